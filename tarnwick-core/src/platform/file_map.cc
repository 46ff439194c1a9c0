#include "platform/file_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace tarnwick {

std::optional<FileMapping> FileMapping::map(const PlatformFile& file, uint64_t offset, size_t length) {
  if (length == 0 || !file.is_open()) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  const uint64_t start = offset - offset % static_cast<uint64_t>(page);
  const uint64_t lead = offset - start;
  if (start > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > std::numeric_limits<size_t>::max() - lead)
    return std::nullopt;
  const size_t mapped = static_cast<size_t>(lead) + length;
  void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, file.descriptor(), static_cast<off_t>(start));
  if (base == MAP_FAILED) return std::nullopt;
  // Every page is entered now, read from the file where it is not in memory. A page that cannot
  // be read fails this call instead of killing the process (SIGBUS) at its first access, and the
  // caller's read then reports the error as a read does; a system without this advice reads too.
  if (::madvise(base, mapped, MADV_POPULATE_READ) != 0) {
    ::munmap(base, mapped);
    return std::nullopt;
  }
  return FileMapping(base, mapped, static_cast<const uint8_t*>(base) + lead, length);
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() { release(); }

void FileMapping::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tarnwick
