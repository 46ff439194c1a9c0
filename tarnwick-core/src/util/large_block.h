// Large blocks of memory: mapped on their own, aligned to a large page and advised to use large
// pages, for the arrays and node storage a bulk load makes in one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tarnwick {

// Blocks for what a bulk load makes in one go (a checkpoint's payload, the lists read from it, the
// leaves of the trees built from them): a block of at least `kLargeBlockBytes` is mapped on its
// own, aligned to a large page and advised to use large pages, so that its first touches fault once
// per large page rather than once per small one, and its memory goes back to the system as soon as
// it is freed; a smaller block comes from the heap. `free_large_block` takes the size the block was
// allocated with. Allocation failure throws std::bad_alloc, as `new` does (error/error.h says what
// follows).
inline constexpr size_t kLargeBlockBytes = size_t{4} << 20;
[[nodiscard]] void* allocate_large_block(size_t bytes);
void free_large_block(void* block, size_t bytes) noexcept;
// Gives the memory of a block from byte `from` to its end back to the system, for a block whose
// tail will not be used (a large page partly used is otherwise held whole); the block is still
// freed whole by `free_large_block`. Nothing for a block from the heap.
void release_large_block_tail(void* block, size_t bytes, size_t from) noexcept;

// An allocator of such blocks, for vectors (`LargeVector`).
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_block(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_large_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator<U>&) noexcept {
    return true;
  }
};
template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

}  // namespace tarnwick
