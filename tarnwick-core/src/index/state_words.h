// The word form of 8-byte keys, shared by the files of the index state (state.cc, the bulk build
// in state_build.cc and the ordered walks in state_walks.cc). An 8-byte key is filed by its
// little-endian word (index/state.h); these turn one into the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::index_words {

inline constexpr uint64_t kSignBit = uint64_t{1} << 63;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The little-endian word of an 8-byte key.
inline uint64_t key_word(std::span<const uint8_t> key) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w |= static_cast<uint64_t>(key[i]) << (8 * i);
  return w;
}

// The 8 bytes of a word key as the entry stored them.
inline std::array<uint8_t, 8> word_key_bytes(uint64_t w) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(w >> (8 * i));
  return out;
}

}  // namespace tarnwick::index_words
