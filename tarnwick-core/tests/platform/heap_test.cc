#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tarnwick {
namespace {

// Sizes on either side of the one where a block gets a mapping of its own.
class ReadBufferTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadBufferTest, HoldsEveryByteWrittenAndMovesWithItsBytes) {
  const size_t size = GetParam();
  ReadBuffer buffer(size);
  ASSERT_EQ(buffer.size(), size);
  for (size_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<uint8_t>(i * 31 + i / 4093);
  ReadBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.begin(), buffer.end());
  ReadBuffer assigned(1);
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), size);
  size_t wrong = 0;
  for (size_t i = 0; i < size; ++i)
    wrong += assigned.data()[i] != static_cast<uint8_t>(i * 31 + i / 4093);
  EXPECT_EQ(wrong, 0u);
}

TEST(LargeVector, KeepsItsElementsAsItGrowsFromTheHeapIntoBlocksOfItsOwn) {
  LargeVector<uint64_t> v;
  const size_t n = 3 * kLargeBlockBytes / sizeof(uint64_t);
  for (size_t i = 0; i < n; ++i) v.push_back(i * 7919);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += v[i] != i * 7919;
  EXPECT_EQ(wrong, 0u);
  LargeVector<uint64_t> moved = std::move(v);
  EXPECT_EQ(moved.size(), n);
  moved.shrink_to_fit();
  EXPECT_EQ(moved.back(), (n - 1) * 7919);
}

// The bytes before the cut keep their values, for a block from the heap too (whose tail stays);
// a mapped block's tail reads as zeros until written again.
TEST(LargeBlock, ATailGivenBackLeavesTheBytesBeforeIt) {
  for (const size_t bytes : {size_t{2} << 20, kLargeBlockBytes + 12345}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<uint8_t*>(allocate_large_block(bytes));
    for (size_t i = 0; i < bytes; ++i) block[i] = static_cast<uint8_t>(i % 251 + 1);
    const size_t from = (size_t{3} << 19) + 7;
    release_large_block_tail(block, bytes, from);
    size_t wrong = 0, zeros = 0;
    for (size_t i = 0; i < from; ++i) wrong += block[i] != static_cast<uint8_t>(i % 251 + 1);
    for (size_t i = from; i < bytes; ++i) zeros += block[i] == 0;
    EXPECT_EQ(wrong, 0u);
    // The page the cut falls in is kept.
    if (bytes >= kLargeBlockBytes) {
      EXPECT_GT(zeros, bytes - from - 4096);
    } else {
      EXPECT_EQ(zeros, 0u);
    }
    free_large_block(block, bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadBufferTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{4 << 20} - 1,
                                           size_t{4 << 20}, size_t{(6 << 20) + 12345}));

}  // namespace
}  // namespace tarnwick
