#include "util/block_pool.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <utility>

#include "util/large_block.h"

namespace tarnwick {

namespace {

// The large blocks carved, each mapped on its own (util/large_block.h).
constexpr size_t kCarvedBytes = kLargeBlockBytes;

void*& next_of(void* block) noexcept { return *static_cast<void**>(block); }
// A batch's first block chains it to the next batch of its class in the pool.
void*& next_batch_of(void* block) noexcept { return static_cast<void**>(block)[1]; }

// The engine's pool, never destroyed: blocks may be freed until the process ends.
BlockPool& engine_pool() {
  static BlockPool* const pool = [] {
    auto* made = new BlockPool;
    // As the heap does with its own locks: a child forked while another thread carved or handed
    // back blocks would otherwise find the lock taken forever.
    ::pthread_atfork([] { engine_pool().lock_for_fork(); }, [] { engine_pool().unlock_after_fork(); },
                     [] { engine_pool().unlock_after_fork(); });
    return made;
  }();
  return *pool;
}

// Each thread's cache of the engine's pool. It is constant-initialised and trivially destroyed,
// so that it stays usable to the end of the thread; `CacheFlush` hands its blocks back when the
// thread's objects are destroyed. Blocks freed by code that runs after that stay in the cache.
constinit thread_local PoolCache t_cache{nullptr};
struct CacheFlush {
  bool armed = false;
  ~CacheFlush() {
    if (armed) t_cache.flush();
  }
};
thread_local CacheFlush t_flush;

PoolCache& thread_cache() {
  if (t_cache.pool() == nullptr) [[unlikely]] {
    t_cache.set_pool(&engine_pool());
    t_flush.armed = true;
  }
  return t_cache;
}

}  // namespace

static_assert(BlockPool::class_bytes(BlockPool::kClasses - 1) == kPoolMaxBytes);
static_assert(kPoolAlignment >= 2 * sizeof(void*), "a batch's first block holds two links");

BlockPool::~BlockPool() {
  for (void* block : blocks_) free_large_block(block, kCarvedBytes);
}

BlockPool::List BlockPool::take_batch(size_t size_class) {
  const size_t size = class_bytes(size_class);
  const size_t want = batch_blocks(size_class);
  std::byte* begin = nullptr;
  size_t carved = 0;
  {
    std::lock_guard lock(mutex_);
    ClassFree& f = free_[size_class];
    if (f.batches != nullptr) {
      void* head = f.batches;
      f.batches = next_batch_of(head);
      --f.batch_count;
      return {head, want};
    }
    if (f.loose.count != 0) {
      List out{f.loose.head, 0};
      void* last = nullptr;
      for (void* at = f.loose.head; at != nullptr && out.count < want; at = next_of(at)) {
        last = at;
        ++out.count;
      }
      f.loose.head = next_of(last);
      f.loose.count -= out.count;
      next_of(last) = nullptr;
      return out;
    }
    if (static_cast<size_t>(carve_end_ - carve_at_) < size) {
      blocks_.reserve(blocks_.size() + 1);
      auto* block = static_cast<std::byte*>(allocate_large_block(kCarvedBytes));
      blocks_.push_back(block);
      carve_at_ = block;
      carve_end_ = block + kCarvedBytes;
    }
    carved = std::min(want, static_cast<size_t>(carve_end_ - carve_at_) / size);
    begin = carve_at_;
    carve_at_ += carved * size;
  }
  // Linked outside the lock: this is the blocks' first touch.
  for (size_t i = 0; i + 1 < carved; ++i) next_of(begin + i * size) = begin + (i + 1) * size;
  next_of(begin + (carved - 1) * size) = nullptr;
  return {begin, carved};
}

void BlockPool::give(size_t size_class, List blocks) noexcept {
  if (blocks.count == 0) return;
  if (blocks.count == batch_blocks(size_class)) {
    std::lock_guard lock(mutex_);
    ClassFree& f = free_[size_class];
    next_batch_of(blocks.head) = f.batches;
    f.batches = blocks.head;
    ++f.batch_count;
    return;
  }
  void* last = blocks.head;
  while (next_of(last) != nullptr) last = next_of(last);
  std::lock_guard lock(mutex_);
  ClassFree& f = free_[size_class];
  next_of(last) = f.loose.head;
  f.loose.head = blocks.head;
  f.loose.count += blocks.count;
}

size_t BlockPool::reserved_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return blocks_.size() * kCarvedBytes;
}

size_t BlockPool::free_blocks(size_t size_class) const noexcept {
  std::lock_guard lock(mutex_);
  const ClassFree& f = free_[size_class];
  return f.batch_count * batch_blocks(size_class) + f.loose.count;
}

void* PoolCache::allocate(size_t size_class) {
  BlockPool::List& list = current_[size_class];
  if (list.head == nullptr) {
    if (spare_[size_class].head != nullptr) {
      list = std::exchange(spare_[size_class], {});
    } else {
      list = pool_->take_batch(size_class);
    }
  }
  void* block = list.head;
  list.head = next_of(block);
  --list.count;
  return block;
}

void PoolCache::free(void* block, size_t size_class) noexcept {
  BlockPool::List& list = current_[size_class];
  if (list.count == BlockPool::batch_blocks(size_class)) {
    // A full list becomes the spare; a spare already there goes back to the pool.
    pool_->give(size_class, std::exchange(spare_[size_class], list));
    list = {};
  }
  next_of(block) = list.head;
  list.head = block;
  ++list.count;
}

void PoolCache::flush() noexcept {
  for (size_t c = 0; c < BlockPool::kClasses; ++c) {
    pool_->give(c, std::exchange(current_[c], {}));
    pool_->give(c, std::exchange(spare_[c], {}));
  }
}

void* pool_allocate(size_t bytes) {
  if (kPoolIsHeap || bytes > kPoolMaxBytes) return ::operator new(bytes);
  return thread_cache().allocate(BlockPool::class_of(bytes));
}

void pool_free(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (kPoolIsHeap || bytes > kPoolMaxBytes) {
    ::operator delete(block);
    return;
  }
  thread_cache().free(block, BlockPool::class_of(bytes));
}

size_t pool_reserved_bytes() noexcept { return engine_pool().reserved_bytes(); }

}  // namespace tarnwick
