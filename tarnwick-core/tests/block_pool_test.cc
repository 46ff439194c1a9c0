#include "util/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/large_block.h"

namespace tarnwick {
namespace {

TEST(BlockPoolTest, SizeClassesHoldTheirSizesWithLittleToSpare) {
  size_t last = 0;
  for (size_t c = 0; c < BlockPool::kClasses; ++c) {
    const size_t bytes = BlockPool::class_bytes(c);
    EXPECT_GT(bytes, last) << c;
    EXPECT_EQ(bytes % kPoolAlignment, 0u) << c;
    EXPECT_EQ(BlockPool::class_of(bytes), c) << bytes;
    EXPECT_EQ(BlockPool::class_of(last + 1), c) << last + 1;
    last = bytes;
  }
  EXPECT_EQ(last, kPoolMaxBytes);
  for (size_t bytes = 1; bytes <= kPoolMaxBytes; ++bytes) {
    const size_t held = BlockPool::class_bytes(BlockPool::class_of(bytes));
    ASSERT_GE(held, bytes);
    ASSERT_LE(held, std::max(bytes + 15, bytes + bytes / 8)) << bytes;
  }
}

// Fills a block with a mark, and checks that it still holds it: two owners of one block would
// see each other's marks.
void mark(void* block, size_t bytes, unsigned char m) { std::memset(block, m, bytes); }
bool marked(const void* block, size_t bytes, unsigned char m) {
  const auto* p = static_cast<const unsigned char*>(block);
  return std::all_of(p, p + bytes, [&](unsigned char b) { return b == m; });
}

TEST(BlockPoolTest, FreedBlocksAreReusedBeforeNewMemoryIsTaken) {
  BlockPool pool;
  PoolCache cache(&pool);
  const size_t c = BlockPool::class_of(656);
  const size_t n = 5 * BlockPool::batch_blocks(c) + 3;
  std::vector<void*> first;
  for (size_t i = 0; i < n; ++i) {
    first.push_back(cache.allocate(c));
    mark(first.back(), BlockPool::class_bytes(c), static_cast<unsigned char>(i));
  }
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()).size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(marked(first[i], BlockPool::class_bytes(c), static_cast<unsigned char>(i)));
  const size_t reserved = pool.reserved_bytes();
  EXPECT_GT(reserved, 0u);
  // What is left of the last batch taken.
  const size_t unused = cache.cached_blocks(c);
  EXPECT_LT(unused, BlockPool::batch_blocks(c));

  for (void* block : first) cache.free(block, c);
  // The cache keeps two batches at most; the rest went back to the pool.
  EXPECT_LE(cache.cached_blocks(c), 2 * BlockPool::batch_blocks(c));
  EXPECT_EQ(cache.cached_blocks(c) + pool.free_blocks(c), n + unused);

  std::vector<void*> again;
  for (size_t i = 0; i < n; ++i) again.push_back(cache.allocate(c));
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(first.begin(), first.end()));
  EXPECT_EQ(pool.reserved_bytes(), reserved);
  for (void* block : again) cache.free(block, c);
  cache.flush();
  EXPECT_EQ(cache.cached_blocks(c), 0u);
  EXPECT_EQ(pool.free_blocks(c), n + unused);
}

TEST(BlockPoolTest, BlocksFreedOnAnotherThreadComeBackToTheAllocatingThread) {
  BlockPool pool;
  PoolCache writer(&pool);
  const size_t c = BlockPool::class_of(100);
  const size_t n = 10 * BlockPool::batch_blocks(c);
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(writer.allocate(c));
  const size_t reserved = pool.reserved_bytes();
  std::thread([&] {
    PoolCache reader(&pool);
    for (void* block : blocks) reader.free(block, c);
    reader.flush();  // as at the end of a thread
  }).join();
  EXPECT_EQ(pool.free_blocks(c), n);
  std::set<void*> again;
  for (size_t i = 0; i < n; ++i) again.insert(writer.allocate(c));
  EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
  EXPECT_EQ(pool.reserved_bytes(), reserved);
  for (void* block : again) writer.free(block, c);
  writer.flush();
}

// Threads allocate blocks of several classes and pass each to the next thread, which checks and
// frees it: no block is handed to two owners at once, and the memory taken stays bounded by the
// blocks in use, not by the blocks ever allocated.
TEST(BlockPoolTest, ThreadsThatFreeEachOthersBlocksNeverShareOneAndStayBounded) {
  BlockPool pool;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr int kPerRound = 64;
  const size_t sizes[] = {16, 48, 656, 3000};
  struct Handoff {
    std::mutex mutex;
    std::vector<std::pair<void*, size_t>> blocks;
  };
  std::vector<Handoff> inbox(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::barrier step(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PoolCache cache(&pool);
      const auto own_mark = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<void*, size_t>> made;
        for (int i = 0; i < kPerRound; ++i) {
          const size_t bytes = sizes[(i + round) % 4];
          void* block = cache.allocate(BlockPool::class_of(bytes));
          mark(block, bytes, own_mark);
          made.emplace_back(block, bytes);
        }
        step.arrive_and_wait();
        std::vector<std::pair<void*, size_t>> received;
        {
          std::lock_guard lock(inbox[t].mutex);
          received.swap(inbox[t].blocks);
        }
        const auto from_mark = static_cast<unsigned char>((t + kThreads - 1) % kThreads + 1);
        for (auto [block, bytes] : received) {
          bad[t] += !marked(block, bytes, from_mark);
          cache.free(block, BlockPool::class_of(bytes));
        }
        {
          std::lock_guard lock(inbox[(t + 1) % kThreads].mutex);
          auto& out = inbox[(t + 1) % kThreads].blocks;
          out.insert(out.end(), made.begin(), made.end());
        }
        step.arrive_and_wait();
      }
      cache.flush();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
  PoolCache rest(&pool);
  for (Handoff& h : inbox)
    for (auto [block, bytes] : h.blocks) rest.free(block, BlockPool::class_of(bytes));
  rest.flush();
  // About 60 KB allocated per round and thread, 48 MB in all; the blocks in flight (two rounds'
  // worth) and the caches fit in one or two large blocks.
  EXPECT_LE(pool.reserved_bytes(), 2 * kLargeBlockBytes);
}

// The engine's pool, as tree nodes and stored rows use it: sizes of every class and past the
// largest (which go to the heap), each block whole and apart from the others while held.
TEST(BlockPoolTest, EngineBlocksOfAnySizeAreWholeAndApart) {
  std::vector<std::pair<void*, size_t>> held;
  for (size_t bytes = 1; bytes <= kPoolMaxBytes + 4096; bytes += 7) {
    void* block = pool_allocate(bytes);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % kPoolAlignment, 0u);
    mark(block, bytes, static_cast<unsigned char>(held.size()));
    held.emplace_back(block, bytes);
  }
  size_t bad = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    bad += !marked(held[i].first, held[i].second, static_cast<unsigned char>(i));
    pool_free(held[i].first, held[i].second);
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace tarnwick
