// Small blocks of memory for what the engine makes by the million and frees on any thread: the
// nodes of its persistent trees and its stored rows.
//
// Why. A bulk insert or a reopen makes a tree node or a stored row for every few entries, and the
// general heap gives each its own small allocation whose memory is touched for the first time one
// 4 KiB page after another. The pool takes its memory in large blocks (util/large_block.h: mapped
// on their own, advised to use large pages, so a first touch faults once per large page), carves
// them into blocks of a size class, and keeps freed blocks on a free list of their class for the
// next allocation of that class.
//
// Shape. Sizes up to `kPoolMaxBytes` fall in size classes (16-byte steps up to 1 KiB, then eight
// steps per doubling); a larger size goes to the heap. Each thread keeps a cache of free blocks
// per class, which it allocates from and frees to without a lock. A cache that runs dry takes a
// batch of blocks from the shared pool (a batch freed by some thread, or else new blocks carved
// from the current large block); a cache that grows past two batches hands one batch back. So a
// block freed on one thread (a snapshot dropped by a reader) comes back to the threads that
// allocate. A thread's cache goes back to the shared pool when the thread ends.
//
// Memory. Free blocks stay with their size class and are reused by it; the large blocks are never
// returned to the system. What the pool holds is bounded by the most blocks of each class that
// were ever in use at once, plus at most two batches per class and thread.
//
// Blocks are aligned to 16 bytes. `pool_free` takes the size that `pool_allocate` was given (any
// size of the same class will do). Allocation failure throws std::bad_alloc, as `new` does.
//
// Under AddressSanitizer every block comes from the heap instead (`kPoolIsHeap`), so that a use
// after free of a node or a row is caught there as it would be for any heap object: a block reused
// from a free list would hide it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarnwick {

inline constexpr size_t kPoolMaxBytes = 8192;
inline constexpr size_t kPoolAlignment = 16;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolIsHeap = true;
#else
inline constexpr bool kPoolIsHeap = false;
#endif

[[nodiscard]] void* pool_allocate(size_t bytes);
void pool_free(void* block, size_t bytes) noexcept;

// Bytes of large blocks the pool has taken from the system so far (for memory accounting).
[[nodiscard]] size_t pool_reserved_bytes() noexcept;

// The pool itself, as the functions above use it; its own tests make private pools, which must
// outlive every cache over them and every block taken from them.
class BlockPool {
 public:
  static constexpr size_t kClasses = 64 + 24;

  // The class of a size up to kPoolMaxBytes, and the block size of a class: 16-byte steps up to
  // 1 KiB, then eight steps per doubling (at most an eighth of a block unused).
  [[nodiscard]] static constexpr size_t class_of(size_t bytes) noexcept {
    if (bytes <= 1024) return bytes == 0 ? 0 : (bytes + 15) / 16 - 1;
    const size_t k = static_cast<size_t>(std::bit_width(bytes - 1)) - 1;  // 2^k < bytes <= 2^(k+1)
    const size_t step = (size_t{1} << k) / 8;
    return 64 + (k - 10) * 8 + (bytes - (size_t{1} << k) + step - 1) / step - 1;
  }
  [[nodiscard]] static constexpr size_t class_bytes(size_t size_class) noexcept {
    if (size_class < 64) return 16 * (size_class + 1);
    const size_t k = 10 + (size_class - 64) / 8;
    return (size_t{1} << k) + ((size_class - 64) % 8 + 1) * ((size_t{1} << k) / 8);
  }
  // Blocks a batch holds: what a thread's cache takes from the pool and gives back at a time,
  // about 32 KiB.
  [[nodiscard]] static constexpr size_t batch_blocks(size_t size_class) noexcept {
    return std::clamp<size_t>((size_t{32} << 10) / class_bytes(size_class), 8, 256);
  }

  // A list of free blocks of one class, linked through their first word.
  struct List {
    void* head = nullptr;
    size_t count = 0;
  };

  constexpr BlockPool() noexcept = default;
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A batch of free blocks of a class: one handed back, or else new blocks carved from the
  // current large block.
  [[nodiscard]] List take_batch(size_t size_class);
  // Takes back free blocks of a class: a whole batch, or any list at a thread's end.
  void give(size_t size_class, List blocks) noexcept;

  // Held across a fork, so that the child does not start with a lock another thread held.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }

  [[nodiscard]] size_t reserved_bytes() const noexcept;
  // Free blocks of a class held here, not in the threads' caches.
  [[nodiscard]] size_t free_blocks(size_t size_class) const noexcept;

 private:
  // Batches of a class, chained through the second word of each batch's first block, and loose
  // blocks (from lists of any length) that are made into batches again when none is left.
  struct ClassFree {
    void* batches = nullptr;
    size_t batch_count = 0;
    List loose;
  };
  mutable std::mutex mutex_;
  ClassFree free_[kClasses];
  std::byte* carve_at_ = nullptr;   // the rest of the current large block
  std::byte* carve_end_ = nullptr;
  std::vector<void*> blocks_;       // every large block taken, for the destructor of a private pool
};

// A thread's cache of free blocks over a pool: the engine's pool has one per thread; tests make
// their own to play several threads on one pool. It holds at most two batches a class: the list
// allocated from and freed to, and one full spare, so that a thread that frees what it
// allocates stays off the pool's lock.
class PoolCache {
 public:
  constexpr explicit PoolCache(BlockPool* pool) noexcept : pool_(pool) {}
  PoolCache(const PoolCache&) = delete;
  PoolCache& operator=(const PoolCache&) = delete;

  [[nodiscard]] void* allocate(size_t size_class);
  void free(void* block, size_t size_class) noexcept;
  // Hands every cached block back to the pool; the cache stays usable.
  void flush() noexcept;

  [[nodiscard]] BlockPool* pool() const noexcept { return pool_; }
  void set_pool(BlockPool* pool) noexcept { pool_ = pool; }
  [[nodiscard]] size_t cached_blocks(size_t size_class) const noexcept {
    return current_[size_class].count + spare_[size_class].count;
  }

 private:
  BlockPool* pool_;
  BlockPool::List current_[BlockPool::kClasses] = {};
  BlockPool::List spare_[BlockPool::kClasses] = {};
};

}  // namespace tarnwick
