// Read-only views of a range of an open file: mapped where the operating system maps it, or else
// read into a buffer (`ReadBytes`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "platform/heap.h"
#include "platform/platform_file.h"

namespace tarnwick {

// `length` bytes of a file from `offset`, mapped read-only and private: the pages are the file's
// pages in the page cache, nothing is copied or zeroed, and the unmap only drops the view. The
// mapping itself starts at the page holding `offset`; the view points inside it. Every page is
// read in when the range is mapped, so a read error of the file fails the mapping (the caller
// reads instead and gets the error) rather than an access later. Move-only; the range is unmapped
// when destroyed. It outlives the descriptor it was made from.
//
// A mapping shows the file as it is at each access: the file must not shrink below the range
// while it is mapped, or an access to the bytes cut off kills the process (SIGBUS). Whoever maps
// a range answers for that (see the callers). (So would a page that the system dropped under
// memory pressure and then failed to read again: the disk failing between two reads of one page.)
class FileMapping {
 public:
  // The mapping, or none where the system does not map this range (an empty range, a file that
  // cannot be mapped, no address space left, a page that cannot be read): the caller reads the
  // range instead. Never checks the range against the file's length: that is the caller's.
  [[nodiscard]] static std::optional<FileMapping> map(const PlatformFile& file, uint64_t offset, size_t length);

  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  FileMapping(void* base, size_t mapped, const uint8_t* data, size_t size)
      : base_(base), mapped_(mapped), data_(data), size_(size) {}
  void release() noexcept;
  void* base_ = nullptr;  // of the whole mapping, page-aligned
  size_t mapped_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes of a file for a bulk read: a mapping of them, or a buffer they were read into.
class ReadBytes {
 public:
  explicit ReadBytes(ReadBuffer buffer) : bytes_(std::move(buffer)) {}
  explicit ReadBytes(FileMapping mapping) : bytes_(std::move(mapping)) {}

  [[nodiscard]] const uint8_t* data() const {
    return std::visit([](const auto& b) -> const uint8_t* { return b.data(); }, bytes_);
  }
  [[nodiscard]] size_t size() const {
    return std::visit([](const auto& b) { return b.size(); }, bytes_);
  }
  [[nodiscard]] const uint8_t* begin() const { return data(); }
  [[nodiscard]] const uint8_t* end() const { return data() + size(); }
  [[nodiscard]] bool mapped() const { return std::holds_alternative<FileMapping>(bytes_); }

 private:
  std::variant<ReadBuffer, FileMapping> bytes_;
};

}  // namespace tarnwick
