// The process heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tarnwick {

// Hands the heap's free memory back to the operating system where the C library can (glibc's
// `malloc_trim`), else does nothing. An open frees most of what it allocated (the checkpoint's
// bytes, the decoded records, the log it replayed) while the rows it keeps stay spread over the
// same pages; without this the process keeps those pages resident for as long as it runs.
void return_free_heap_to_system();

// Blocks for the large, short-lived arrays of a bulk load (a checkpoint's payload, the lists read
// from it): a block of at least `kLargeBlockBytes` is mapped on its own, aligned to a large page
// and advised to use large pages, so that its first touches fault once per large page rather than
// once per small one, and its memory goes back to the system as soon as it is freed; a smaller
// block comes from the heap. `free_large_block` takes the size the block was allocated with.
// Allocation failure throws std::bad_alloc, as `new` does.
inline constexpr size_t kLargeBlockBytes = size_t{4} << 20;
[[nodiscard]] void* allocate_large_block(size_t bytes);
void free_large_block(void* block, size_t bytes) noexcept;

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

// A block of bytes that a bulk read fills (a checkpoint's payload): not zeroed first, and a large
// block when big enough (above). Move-only; the block is freed when destroyed.
class ReadBuffer {
 public:
  // A block of `size` bytes of unspecified content. Allocation failure is fatal, as for `new`.
  explicit ReadBuffer(size_t size);
  ReadBuffer(ReadBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] uint8_t* begin() const { return data_; }
  [[nodiscard]] uint8_t* end() const { return data_ + size_; }

 private:
  void release() noexcept;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tarnwick
