#include "util/word_sort.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Lists a byte-skipping radix sort can get wrong: words that differ in one byte only, in the low
// bytes, in the top byte (the sign flip of signed keys), in scattered bytes, short lists that take
// the comparison sort, and lists with repeats; each must come out as std::sort puts it.
TEST(SortWords, PutsEveryListInTheOrderOfAComparisonSort) {
  std::mt19937_64 rng(20261217);
  const std::vector<uint64_t> masks = {
      0, 0xFF, 0xFFFFFF, 0xFF00000000000000, 0x00FF00FF0000FF00, ~uint64_t{0}};
  std::vector<uint64_t> scratch;
  for (const uint64_t mask : masks) {
    for (const size_t n :
         {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{20000}}) {
      std::vector<uint64_t> words(n);
      const uint64_t base = rng();
      for (uint64_t& w : words) w = (base & ~mask) | (rng() & mask);
      std::vector<uint64_t> want = words;
      std::sort(want.begin(), want.end());
      sort_words(words, scratch);
      EXPECT_EQ(words, want) << "mask " << std::hex << mask << std::dec << " n " << n;
    }
  }
}

}  // namespace
}  // namespace tarnwick
