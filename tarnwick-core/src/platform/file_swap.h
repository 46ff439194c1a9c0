// Replacing a whole file under its path: what compaction, snapshot export and snapshot restore do
// to the file system.
//
// Every replacement follows one procedure, so that a crash at any instant leaves the path naming a
// complete file, the old one or the new one, never a partial one and never nothing:
//   1. the new content is written to a temporary file in the same directory (so the rename below
//      cannot cross file systems) and synced. The file has no name while it is written
//      (O_TMPFILE): a process killed before the swap leaves nothing behind. It gets the temporary
//      sibling's name only just before step 3. Where the file system has no unnamed files, it is
//      created under that name from the start, and a crash while it is written leaves it there;
//   2. when the path exists, it is hard-linked to the backup sibling (a second name for the old
//      file during the swap; removed again once the swap is durable);
//   3. the temporary sibling is renamed over the path: one atomic replace of the directory entry;
//   4. the directory is synced, which makes the replace durable; only then is the backup removed.
// A failure before step 3 removes the temporary file and leaves the path untouched; a failure of
// the directory sync is reported, with the swap done and the backup kept.
//
// Sibling names: for a path p with parent directory d and final component n ("db.tarnwick" when p
// has none, or when it is not valid UTF-8), d / "{n}.{operation}.{pid}.{nanoseconds}.tmp" and the
// same with ".bak", where the process id and the system time in nanoseconds since the Unix epoch
// (0 before it) are taken once per call. A path without a parent (empty, or the root) fails with
// the Io error "no parent"; a plain file name has an empty parent: its siblings lie in the working
// directory.
//
// `FileOps` is the file system as these operations see it; `os_file_ops` is the operating system's.
// Tests substitute one that fails chosen calls. All of it is stateless and may be used from any
// thread; the callers serialise the work on one path (see `DestinationLock`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/locks.h"
#include "platform/platform_file.h"

namespace tarnwick {

inline constexpr std::string_view kDefaultSiblingFileName = "db.tarnwick";

struct SiblingNames {
  std::string temporary;
  std::string backup;
};

// The siblings of `path` for `operation` ("compact", "restore", "export") with the given process
// id and nanoseconds. Fails with "no parent" (Io, other).
[[nodiscard]] Result<SiblingNames> sibling_names_at(std::string_view path,
                                                    std::string_view operation, uint32_t process_id,
                                                    uint64_t nanoseconds);
// The same with this process's id and the current system time.
[[nodiscard]] Result<SiblingNames> sibling_names(std::string_view path, std::string_view operation);

// Which file a path or descriptor names.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // permission bits
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  }
};

// A new file for content that is to replace a path (step 1 above).
struct TemporaryFile {
  PlatformFile file;
  bool named = false;  // created under the temporary sibling's name (no unnamed files here)
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // A new file in the directory of `temporary`: unnamed where the file system allows it, else
  // created under the name `temporary` (failing when it exists).
  [[nodiscard]] virtual Result<TemporaryFile> create_temporary(const std::string& temporary);
  // Gives an unnamed temporary file the name `temporary`; nothing for one that has it already.
  [[nodiscard]] virtual Result<void> name_temporary(TemporaryFile& file,
                                                    const std::string& temporary);

  // A new file for reading and writing; fails (already exists) when the path exists.
  [[nodiscard]] virtual Result<PlatformFile> create_new(const std::string& path);
  [[nodiscard]] virtual Result<PlatformFile> open_read(const std::string& path);
  // Replaces an existing `to` atomically.
  [[nodiscard]] virtual Result<void> rename(const std::string& from, const std::string& to);
  [[nodiscard]] virtual Result<void> hard_link(const std::string& existing,
                                               const std::string& link);
  [[nodiscard]] virtual Result<void> remove(const std::string& path);
  // None when nothing exists at the path.
  [[nodiscard]] virtual Result<std::optional<FileIdentity>> identity(const std::string& path);
  [[nodiscard]] virtual Result<FileIdentity> identity_of(const PlatformFile& file);
  [[nodiscard]] virtual Result<void> set_mode(PlatformFile& file, uint32_t mode);
  // Writes every byte at `offset` of a file made here (`PlatformFile::write_all_at`).
  [[nodiscard]] virtual Result<void> write_at(PlatformFile& file, uint64_t offset,
                                              std::span<const uint8_t> bytes);
  // Copies the first `length` bytes of `from` to offset 0 of `to` in the kernel where it can
  // (copy_file_range), else through a bounded buffer; never the whole file in memory.
  [[nodiscard]] virtual Result<void> copy(const PlatformFile& from, PlatformFile& to,
                                          uint64_t length);
  // Flushes the file's data and metadata to stable storage.
  [[nodiscard]] virtual Result<void> sync(const PlatformFile& file);
  [[nodiscard]] virtual Result<void> sync_directory_of(const std::string& path);
};

// The operating system's file operations (one process-wide, stateless object).
[[nodiscard]] FileOps& os_file_ops();

// Removes a temporary file that failed before the swap: its name when it has one, ignoring errors.
void discard_temporary(FileOps& files, const TemporaryFile& file, const std::string& temporary);

// Renames the synced and named temporary file over `path` by the procedure at the top of this file
// (steps 2 to 4). On a failure before the rename the temporary file is removed and the path is
// untouched. `swapped` tells whether the rename happened: after it, an error (the directory sync)
// leaves the new file in place.
[[nodiscard]] Result<void> swap_into_place(FileOps& files, const SiblingNames& siblings,
                                           const std::string& path, bool& swapped);

// A destination that is about to be replaced, held against every writer for the duration: no
// writable open of it, in this process or another, can start or be running while this lives.
//   - A destination that is not a regular file is refused first (`refuse_special_file`), before any
//     lock file is made beside it.
//   - In this process: a path registered as open for writing, or whose lock file this process
//     holds, is refused with "writable database already open in this process: {}" (already exists).
//   - Across processes: the lock file ("{}.writer.lock") is taken exclusively and entered in the
//     process's lock-file registry (so this process's own writable opens of the path are refused
//     too); a lock held elsewhere, by a writer or a reader, is refused with "database is locked by
//     another process" (would block). An existing destination file is locked exclusively as a
//     writer locks it: held elsewhere, "database file is locked by another process: {}".
// With `create_lock_file` false, a lock file that does not exist is not created (and not taken):
// no process has ever opened the path as a database, and an export need not leave one behind.
class DestinationLock {
 public:
  [[nodiscard]] static Result<DestinationLock> acquire(const std::string& path,
                                                       bool create_lock_file);

  DestinationLock(DestinationLock&&) noexcept = default;
  DestinationLock& operator=(DestinationLock&&) noexcept = default;
  // Releases the file lock, then the lock-file use.
  ~DestinationLock() = default;

 private:
  DestinationLock() = default;
  std::optional<LockFileGuard> lock_file_;  // released last
  PlatformFile file_;                       // the destination file as it was, locked exclusively
};

}  // namespace tarnwick
