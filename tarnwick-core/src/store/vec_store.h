// The in-memory store: one growable byte vector holding a complete database image. In-memory
// databases and databases opened from snapshot bytes live in it. It has no durable form: `sync`
// succeeds and does nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace tarnwick {

class VecStore {
 public:
  VecStore() = default;
  explicit VecStore(std::vector<uint8_t> image) : bytes_(std::move(image)) {}

  [[nodiscard]] Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const {
    if (offset > bytes_.size() || buf.size() > bytes_.size() - offset)
      return fail(EngineError::io("read past end of VecStore", IoErrorKind::UnexpectedEof));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
    return {};
  }
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) {
    if (offset > SIZE_MAX - data.size())
      return fail(EngineError::io("overflow", IoErrorKind::InvalidInput));
    const size_t end = static_cast<size_t>(offset) + data.size();
    if (end > bytes_.size()) bytes_.resize(end, 0);
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  [[nodiscard]] Result<uint64_t> len() const { return static_cast<uint64_t>(bytes_.size()); }
  [[nodiscard]] Result<void> sync() { return {}; }
  [[nodiscard]] Result<void> truncate(uint64_t new_length) {
    if (new_length < bytes_.size()) bytes_.resize(static_cast<size_t>(new_length));
    return {};
  }

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tarnwick
