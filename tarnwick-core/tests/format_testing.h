// Helpers for the file-format record tests: pulling the FormatError out of a result, readable
// failure output, and byte surgery on encoded records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"

namespace tarnwick {

inline void PrintTo(const FormatError& e, std::ostream* os) {
  *os << "FormatError{kind=" << static_cast<int>(e.kind) << " magic=" << std::hex << int(e.magic[0])
      << "," << int(e.magic[1]) << "," << int(e.magic[2]) << "," << int(e.magic[3]) << std::dec
      << " got=" << e.got << " expected=" << e.expected << " major=" << e.major
      << " minor=" << e.minor << " message=\"" << e.message << "\"}";
}

}  // namespace tarnwick

namespace tarnwick::testutil {

// The FormatError of a failed result; a test failure (and a default error) for anything else.
template <class T>
FormatError format_error(const Result<T>& r) {
  if (r.has_value()) {
    ADD_FAILURE() << "expected a format error, got a value";
    return {};
  }
  const auto* f = r.error().template get_if<FormatError>();
  if (f == nullptr) {
    ADD_FAILURE() << "expected a format error, got category "
                  << static_cast<int>(r.error().category());
    return {};
  }
  return *f;
}

// The IoError of a failed result; a test failure for anything else.
template <class T>
IoError io_error(const Result<T>& r) {
  if (r.has_value()) {
    ADD_FAILURE() << "expected an i/o error, got a value";
    return {};
  }
  const auto* e = r.error().template get_if<IoError>();
  if (e == nullptr) {
    ADD_FAILURE() << "expected an i/o error, got category "
                  << static_cast<int>(r.error().category());
    return {};
  }
  return *e;
}

inline FormatError kind_only(FormatError::Kind k) { return FormatError::simple(k); }

inline std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

inline void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  for (size_t i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes from a string of hex digit pairs; blanks are skipped ("4b 44 42 30").
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tarnwick::testutil
