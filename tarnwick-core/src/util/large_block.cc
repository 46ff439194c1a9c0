#include "util/large_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "util/ignore_result.h"

namespace tarnwick {

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

// A large block's mapping: its size rounded up to whole large pages, so that every part of it can
// be one.
size_t mapped_length(size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

}  // namespace

void* allocate_large_block(size_t bytes) {
  if (bytes < kLargeBlockBytes) return bytes == 0 ? nullptr : ::operator new(bytes);
  const size_t length = mapped_length(bytes);
  // One large page more than needed, to cut an aligned mapping out of it.
  void* raw = ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(raw);
  const size_t skip = (kLargePage - reinterpret_cast<uintptr_t>(base) % kLargePage) % kLargePage;
  if (skip != 0) ::munmap(base, skip);
  ::munmap(base + skip + length, kLargePage - skip);
#if defined(MADV_HUGEPAGE)
  // Advice only: without large pages the block is an ordinary mapping.
  ignore_result(::madvise(base + skip, length, MADV_HUGEPAGE));
#endif
  return base + skip;
}

void free_large_block(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlockBytes) {
    ::operator delete(block);
  } else {
    ::munmap(block, mapped_length(bytes));
  }
}

void release_large_block_tail(void* block, size_t bytes, size_t from) noexcept {
  if (block == nullptr || bytes < kLargeBlockBytes) return;
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t begin = (from + page - 1) / page * page;
  const size_t end = mapped_length(bytes);
  if (begin >= end) return;
  // Advice only: where it is refused the pages stay until the block is freed. The tail is taken
  // out of large pages first, so that they are not made whole again in the background.
#if defined(MADV_NOHUGEPAGE)
  ignore_result(::madvise(static_cast<uint8_t*>(block) + begin, end - begin, MADV_NOHUGEPAGE));
#endif
  ignore_result(::madvise(static_cast<uint8_t*>(block) + begin, end - begin, MADV_DONTNEED));
}

}  // namespace tarnwick
