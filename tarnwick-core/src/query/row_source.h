// The iterator every part of a row stream is made of: it yields the matching rows of one
// collection one at a time, each with its primary-key bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "error/error.h"
#include "state/row_table.h"

namespace tarnwick {

struct SourceRow {
  std::span<const uint8_t> pk;  // valid until the source's next call
  RowPtr row;                   // never null
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next row, or none at the end (and at every call after it). After an error the source is
  // not read further.
  [[nodiscard]] virtual Result<std::optional<SourceRow>> next() = 0;
};

}  // namespace tarnwick
