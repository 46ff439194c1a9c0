#include "format/crc32c.h"

#include <algorithm>
#include <cstddef>

#include <isa-l/crc.h>

namespace tarnwick {

namespace {
// crc32_iscsi takes the raw register and returns the raw register: it neither presets nor inverts,
// so the standard form is wrapped here. Its length is an int, so long ranges go in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data) {
  uint32_t reg = ~crc;
  while (!data.empty()) {
    const size_t piece = std::min(data.size(), kMaxPiece);
    // The routine only reads the buffer; its parameter is merely not declared const.
    reg = crc32_iscsi(const_cast<unsigned char*>(data.data()), static_cast<int>(piece), reg);
    data = data.subspan(piece);
  }
  return ~reg;
}

uint32_t crc32c(std::span<const uint8_t> data) { return crc32c_extend(0, data); }

}  // namespace tarnwick
