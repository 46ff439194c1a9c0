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

namespace {

// The reflected polynomial; bit 31 of a register is the coefficient of x^0.
constexpr uint32_t kPolynomial = 0x82F63B78;

// a * b modulo the polynomial.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = uint32_t{1} << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 n) modulo the polynomial, by squaring: x^(2^k) for each bit k of 8 n.
uint32_t x_to_8n(uint64_t n) {
  uint32_t result = uint32_t{1} << 31;  // x^0
  uint32_t square = uint32_t{1} << 23;  // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1) result = multiply_mod(square, result);
    square = multiply_mod(square, square);
  }
  return result;
}

}  // namespace

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  // The register over a then b is a's register carried over |b| bytes (times x^(8|b|)) plus b's
  // from zero; the preset and the final inversion cancel between the two.
  return multiply_mod(x_to_8n(length_b), crc_a) ^ crc_b;
}

}  // namespace tarnwick
