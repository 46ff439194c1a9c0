// The thin platform layer under the file store: one open file of the operating system.
//
// Everything the storage layer needs of a file goes through `PlatformFile`: open or create,
// positioned reads and writes that finish the whole transfer, length, set-length, flush to stable
// storage, and whole-file, non-blocking locks. It is the only place in the engine that issues
// file system calls for database files, so the rules that keep the data safe live here:
//   - every descriptor is opened close-on-exec, so a child process never inherits a database file
//     or its lock;
//   - no descriptor is ever opened in append mode: positioned writes on an append-mode descriptor
//     would silently land at the end of the file instead of at their offset;
//   - reads and writes are positioned (they never move a shared file position), retry on EINTR and
//     loop over short transfers.
//
// Locks are open-file-description locks over the whole file. They belong to the descriptor that
// took them, not to the process: a second descriptor of the same file in the same process conflicts
// with them like another process does, and closing some other descriptor of the file leaves them in
// place. Classic record locks would do neither, and would let a second writer in this process in.
//
// Ownership: a `PlatformFile` owns its descriptor and closes it when destroyed (which also ends
// every lock taken through it). It is move-only. One `PlatformFile` may be read from several
// threads at once; its owner serialises writes, set-length and lock changes against everything
// else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.h"

namespace tarnwick {

enum class FileAccess : uint8_t { ReadOnly, ReadWrite };
enum class FileCreation : uint8_t { OpenExisting, CreateIfMissing };
enum class LockOutcome : uint8_t { Acquired, WouldBlock };

class PlatformFile {
 public:
  // platform/temp_file.h makes files of its own kind and hands them out as PlatformFile.
  friend Result<PlatformFile> create_private_temp_file(const std::string& directory);

  PlatformFile() = default;  // holds no descriptor
  ~PlatformFile();
  PlatformFile(PlatformFile&& other) noexcept;
  PlatformFile& operator=(PlatformFile&& other) noexcept;
  PlatformFile(const PlatformFile&) = delete;
  PlatformFile& operator=(const PlatformFile&) = delete;

  // Opens `path`; with CreateIfMissing a missing file is created empty (mode 0666 less the umask).
  // Only a regular file is opened: anything else is refused as `refuse_special_file` says, and the
  // open never waits (a FIFO). Other errors are the operating system's, unchanged.
  [[nodiscard]] static Result<PlatformFile> open(const std::string& path, FileAccess access,
                                                 FileCreation creation);

  // A new, empty file in `directory` that has no name (O_TMPFILE), for reading and writing: it
  // vanishes with its last descriptor unless `link_as` names it first, so nothing of it outlives a
  // crash. The operating system's error where the file system does not support such files.
  [[nodiscard]] static Result<PlatformFile> create_unnamed(const std::string& directory);
  // Gives a file made by `create_unnamed` the name `path`, which must not exist.
  [[nodiscard]] Result<void> link_as(const std::string& path) const;

  [[nodiscard]] int descriptor() const { return fd_; }

  // Fills the whole buffer from `offset`. A transfer of zero bytes before the buffer is full (the
  // file ended) fails with "failed to fill whole buffer" (unexpected end of file).
  [[nodiscard]] Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Writes every byte at `offset`, extending the file as needed. A transfer of zero bytes fails
  // with "failed to write whole buffer" (write zero). On failure a prefix may have been written.
  [[nodiscard]] Result<void> write_all_at(uint64_t offset, std::span<const uint8_t> bytes);

  [[nodiscard]] Result<uint64_t> length() const;
  // Sets the end of the file; a longer length extends it with zero bytes.
  [[nodiscard]] Result<void> set_length(uint64_t new_length);
  // Flushes the file's data, and the metadata needed to read it back (its length), to stable
  // storage.
  [[nodiscard]] Result<void> sync_data();
  // Asks the system to start writing a range of the file to stable storage now, without waiting
  // for it: a later `sync_data` then waits only for what is still on its way. Only advice: the
  // system may ignore it, and nothing is durable until `sync_data` returns.
  void start_writeback(uint64_t offset, uint64_t length);

  // Whole-file locks that never wait. An exclusive lock needs a descriptor open for writing.
  // try_lock_exclusive reports a lock held elsewhere as the operating system's error;
  // try_lock_shared reports it as WouldBlock.
  [[nodiscard]] Result<void> try_lock_exclusive();
  [[nodiscard]] Result<LockOutcome> try_lock_shared();
  [[nodiscard]] Result<void> unlock();

  // Closes the descriptor now (a no-op when none is held).
  void close();

 private:
  explicit PlatformFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A range of a file mapped into memory for reading: a bulk read (a checkpoint's payload) that
// takes the file system's cached pages as they are, where a read would first have the system zero
// fresh memory and then copy every byte into it. The pages are entered when the range is mapped,
// in one call, not by a trap at the first touch of each. Move-only; the range is unmapped when the
// mapping is destroyed.
//
// The bytes stay valid only while the file keeps them: a file cut below the range while it is
// mapped makes a later touch of the lost pages fatal to the process. The engine maps only bytes
// that it never cuts or rewrites while any handle may read them (a published checkpoint), and
// only for the length of an open.
class FileMapping {
 public:
  FileMapping() = default;  // maps nothing
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps `length` bytes of `file` from `offset`, which the caller has checked against the file's
  // length. The operating system's error when it refuses (the caller reads instead).
  [[nodiscard]] static Result<FileMapping> map(const PlatformFile& file, uint64_t offset,
                                               size_t length);

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {base_ + skip_, length_}; }

 private:
  void unmap() noexcept;
  const uint8_t* base_ = nullptr;  // the mapping, from the system page holding `offset`
  size_t skip_ = 0;                // bytes before `offset` in that page
  size_t length_ = 0;
};

// Refuses a path that names something other than a regular file (a directory, a FIFO, a socket, a
// device), with "not a regular file: {path} is a {what}" (invalid input; EISDIR for a directory);
// nothing for a regular file or for a path that names nothing (yet).
[[nodiscard]] Result<void> refuse_special_file(const std::string& path);

// The absolute path of an existing file as the file system resolves it (relative parts and
// symbolic links resolved); the operating system's error when it cannot be resolved.
[[nodiscard]] Result<std::string> final_path(const std::string& path);

// Flushes the directory that holds `path` (its entry for the file, so a newly created file is not
// lost with its directory entry). A path without a directory part means the working directory.
[[nodiscard]] Result<void> sync_parent_directory(const std::string& path);

}  // namespace tarnwick
