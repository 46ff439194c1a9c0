// The order the engine keeps primary keys in: the order of a collection's rows in the row table
// (state/row_table.h) and of the rows filed under one key of a non-unique index (index/state.h).
//
// Primary keys are `scalar_key_bytes` (record/scalar.h): untagged, and for the 64-bit types
// little-endian, so their byte order scatters ascending integers (1, 256, 2, ...). Keyed by this
// order instead, rows inserted in ascending order of such keys land side by side at the end of a
// tree rather than all over it. The order: the empty key first (the start of a walk), then every
// key of eight bytes as a little-endian signed 64-bit value (the order of Int64 and Timestamp keys;
// of Uint64 keys below the sign bit), then keys of other lengths in byte order (a prefix first). A
// string key of eight bytes takes the value order too: the order is the engine's own (callers are
// promised none where it shows), and one total order over every key is all that a tree needs.
//
// Header only, without a call: a tree descent compares a key with a dozen or more.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/bytes.h"

namespace tarnwick {

struct PrimaryKeyOrder {
  [[nodiscard]] static std::strong_ordering compare(std::string_view a,
                                                    std::string_view b) noexcept {
    const int ra = rank(a.size()), rb = rank(b.size());
    if (ra != rb) return ra <=> rb;
    if (ra == 1) return value_word(a.data()) <=> value_word(b.data());
    return compare_bytes(a, b);
  }
  [[nodiscard]] static bool less(std::string_view a, std::string_view b) noexcept {
    return compare(a, b) < 0;
  }
  [[nodiscard]] static bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    return less(view(a), view(b));
  }
  // Eight little-endian bytes as a word that orders as their signed value.
  [[nodiscard]] static uint64_t value_word(const void* p) noexcept {
    return little_endian_u64(p) ^ (uint64_t{1} << 63);
  }

 private:
  static std::string_view view(std::span<const uint8_t> s) noexcept {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  // The empty key, then keys of eight bytes, then the rest.
  static int rank(size_t n) noexcept { return n == 0 ? 0 : n == 8 ? 1 : 2; }
  // Byte order (the order of std::string), eight bytes at a time where both have them.
  static std::strong_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t x = big_endian_word(a.data() + i), y = big_endian_word(b.data() + i);
      if (x != y) return x <=> y;
    }
    for (; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) <=> static_cast<uint8_t>(b[i]);
    }
    return a.size() <=> b.size();
  }
};

}  // namespace tarnwick
