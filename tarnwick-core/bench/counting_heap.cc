/*
 * Replaces the global operator new and delete to count a program's heap use. The operators
 * allocate with malloc or aligned_alloc, and pass the block through two helpers that update
 * process-wide atomics, read by the bench_heap functions.
 */
#include "counting_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> allocation_count{0};
std::atomic<int64_t> live{0};

void* counted(void* p) {
  // Thrown before either counter changes, so a failed allocation is not counted.
  if (p == nullptr) throw std::bad_alloc();
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  live.fetch_add(static_cast<int64_t>(malloc_usable_size(p) + 8), std::memory_order_relaxed);
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  // Must precede the free, since the size is read from the block; it subtracts the same sum that
  // was added.
  live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p) + 8), std::memory_order_relaxed);
  std::free(p);
}
size_t aligned_size(size_t n, std::align_val_t a) {
  const auto align = static_cast<size_t>(a);
  // Rounds up to a multiple of a power-of-two alignment: 20 at 16 gives 35 & ~15 = 32.
  return (n + align - 1) & ~(align - 1);
}

}  // namespace

namespace tarnwick::bench_heap {
uint64_t allocations() { return allocation_count.load(std::memory_order_relaxed); }
int64_t live_bytes() { return live.load(std::memory_order_relaxed); }
}  // namespace tarnwick::bench_heap

// The replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t a) {
  // Size 0 becomes 1, which rounds up to one whole alignment unit.
  return counted(std::aligned_alloc(static_cast<size_t>(a), aligned_size(n == 0 ? 1 : n, a)));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
