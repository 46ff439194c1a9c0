#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ on the C library that has malloc_trim
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick {

void return_free_heap_to_system() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void return_free_heap_to_system_in_background() {
#if defined(__GLIBC__)
  // Detached: the trim holds nothing of the caller's, and a process that ends during it loses
  // nothing by that.
  try {
    std::thread(return_free_heap_to_system).detach();
  } catch (const std::system_error&) {
    return_free_heap_to_system();
  }
#endif
}

ReadBuffer::ReadBuffer(size_t size)
    : data_(static_cast<uint8_t*>(allocate_large_block(size))), size_(size) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { release(); }

void ReadBuffer::release() noexcept {
  free_large_block(data_, size_);
  data_ = nullptr;
}

}  // namespace tarnwick
