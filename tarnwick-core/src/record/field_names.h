// The process-wide table of field names: every name a stored row uses (top-level fields and object
// members) gets a small integer id, so that a stored row carries ids instead of name strings and a
// reader compares ids instead of strings (record/stored_row.h).
//
// The table only grows: an id, once given, names the same name for the life of the process, and
// nothing is ever removed. Names come from schemas (rows hold only fields their collection's
// schemas name), so the table holds the distinct field names of every schema the process has
// stored rows under.
//
// Thread safety: every function may be called from any thread at any time. `intern` and `find`
// take the table's lock; `name` takes none: the text of an id is written before the id is handed
// out and never changes or moves afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

class FieldNames {
 public:
  // The id of `name`, given now when the name has none yet. Ids count up from 0.
  static uint32_t intern(std::string_view name);
  // The id of `name`, or none when no row has used the name yet (so no stored row holds it).
  [[nodiscard]] static std::optional<uint32_t> find(std::string_view name);
  // The text of an id `intern` gave; valid for the life of the process.
  [[nodiscard]] static std::string_view name(uint32_t id);
};

}  // namespace tarnwick
