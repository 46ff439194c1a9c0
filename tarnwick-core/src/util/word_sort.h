// Sorting of 64-bit words by their bytes, for lists whose words differ in few of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

// Sorts `words` ascending, with `scratch` (resized as needed) as a second buffer: a radix sort
// from the least significant byte up, one stable counting pass per byte, skipping the bytes in
// which every word agrees. Words that differ only in their low three bytes (integer ids below
// 2^24, the keys of most tables) take three passes, O(n) each, where a comparison sort of
// scattered words mispredicts a branch at nearly every step. Short lists take std::sort.
inline void sort_words(std::span<uint64_t> words, std::vector<uint64_t>& scratch) {
  const size_t n = words.size();
  if (n < 64) {
    std::sort(words.begin(), words.end());
    return;
  }
  uint64_t differ = 0;
  for (const uint64_t w : words) differ |= w ^ words[0];
  scratch.resize(n);
  uint64_t* from = words.data();
  uint64_t* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    size_t at[256] = {};
    for (size_t i = 0; i < n; ++i) ++at[(from[i] >> shift) & 0xFF];
    size_t start = 0;
    for (size_t& c : at) start += std::exchange(c, start);
    for (size_t i = 0; i < n; ++i) to[at[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != words.data()) std::copy(from, from + n, words.data());
}

}  // namespace tarnwick
