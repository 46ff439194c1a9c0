// CRC-32C (Castagnoli): the checksum of every checksummed byte range in a database image.
//
// The standard form: reflected polynomial 0x82F63B78, register preset to all ones, result
// inverted. The check value of "123456789" is 0xE3069283. The processor's CRC instruction is used
// where present (the routine picks its path at run time).
//
// A CRC computed over a byte range in consecutive pieces equals the CRC of the whole range:
//   crc32c_extend(crc32c(a), b) == crc32c(a ++ b), and crc32c(x) == crc32c_extend(0, x).
// Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick {

// The CRC-32C of `data`; 0 for an empty range.
[[nodiscard]] uint32_t crc32c(std::span<const uint8_t> data);

// Continues a finished CRC-32C `crc` (of the bytes before `data`) over `data`.
[[nodiscard]] uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data);

// The CRC-32C of a ++ b from crc32c(a), crc32c(b) and the length of b, without the bytes: for
// writers that checksum the pieces of one range side by side.
[[nodiscard]] uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace tarnwick
