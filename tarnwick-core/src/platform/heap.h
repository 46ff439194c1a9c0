// The process heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/large_block.h"

namespace tarnwick {

// Hands the heap's free memory back to the operating system where the C library can (glibc's
// `malloc_trim`), else does nothing. An open frees most of what it allocated (the checkpoint's
// bytes, the decoded records, the log it replayed) while the rows it keeps stay spread over the
// same pages; without this the process keeps those pages resident for as long as it runs. The
// open of a small file does without (log/open.cc).
void return_free_heap_to_system();
// The same on a thread of its own, which the caller does not wait for: the heap's free memory
// goes back while the caller goes on (a trim walks every free block of every arena, and gives
// each back with a call to the system). Run here when no thread can be had.
void return_free_heap_to_system_in_background();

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
