#include "platform/heap.h"

#include <sys/mman.h>

#include <cstdlib>  // defines __GLIBC__ on the C library that has malloc_trim
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick {

namespace {

// Blocks below this come from the heap: a mapping of their own would cost more than it saves.
constexpr size_t kMappedAtLeast = size_t{4} << 20;
constexpr size_t kLargePage = size_t{2} << 20;

}  // namespace

void return_free_heap_to_system() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

ReadBuffer::ReadBuffer(size_t size) : size_(size) {
  // Rounded up to whole large pages, and aligned to one, so that every part of it can be one.
  const size_t length = (size + kLargePage - 1) / kLargePage * kLargePage;
  void* raw = size < kMappedAtLeast ? MAP_FAILED
                                    : ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    data_ = size == 0 ? nullptr : static_cast<uint8_t*>(::operator new(size));
    return;
  }
  auto* base = static_cast<uint8_t*>(raw);
  const size_t skip = (kLargePage - reinterpret_cast<uintptr_t>(base) % kLargePage) % kLargePage;
  if (skip != 0) ::munmap(base, skip);
  if (kLargePage - skip != 0) ::munmap(base + skip + length, kLargePage - skip);
  data_ = base + skip;
  mapped_ = length;
#if defined(MADV_HUGEPAGE)
  // Advice only: without large pages the block is an ordinary mapping.
  (void)::madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { release(); }

void ReadBuffer::release() noexcept {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else if (data_ != nullptr) {
    ::operator delete(data_);
  }
  data_ = nullptr;
}

}  // namespace tarnwick
