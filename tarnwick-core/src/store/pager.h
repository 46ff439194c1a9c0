// The file store: a `Store` over one file on disk, with a cache of whole pages of it.
//
// Reads are served by pages of `page_size` bytes (16384 in every Pager the engine builds) kept in
// a least-recently-used `PageCache` of 512 pages. Writes go straight to the file and then drop
// every cached page they touched, so the cache never holds bytes that are not in the file and is
// never filled by writes; appending the log evicts nothing but the pages it overwrites.
//
// Invariants of the cache against the file (each one is what keeps a read from returning stale
// bytes after a write):
//   1. A cached page is the file's bytes as read, zero-padded past the end of a short last page.
//      The padding stays true while the file grows by writes to later pages or by set-length,
//      because the file system reads those gaps as zeros; a write into the page itself drops it.
//   2. A write drops its pages whether it succeeded or not: a failed write may have put part of
//      its bytes in the file.
//   3. A truncation drops every page not wholly below the new end, the page holding it included.
//   4. A page read from the file is entered in the cache only when no write or truncation dropped
//      pages since the read began (the invalidation counter did not move), so a read that races a
//      write cannot put back the bytes the write replaced.
//   5. Every read first checks its range against the file's length, so the padding of a short page
//      is never handed out as if it were file content.
//   6. A read of `kDirectReadPages` pages or more reads the file itself and neither consults nor
//      fills the cache: the file is what the cache only mirrors, so it is never stale.
//
// Ownership and lifetime: the Pager owns its file and closes it when destroyed; destruction closes
// the database file first (ending its lock), then releases the lock-file guard (closing the lock
// file when this was its last use), then closes the lock file held shared, if any. Move-only; a
// moved-from Pager may only be destroyed or assigned to.
//
// Threads: the cache is guarded by `CacheCell::mu`, held only to look a page up, enter it or drop
// pages: never during file I/O, and no other lock is taken while it is held. Reads use positioned
// I/O and may run concurrently with each other; the owner serialises writes, truncation and sync
// against everything else (the database object's exclusive use, or the spill store's single user).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "platform/locks.h"
#include "platform/platform_file.h"
#include "store/page_cache.h"
#include "store/store.h"

namespace tarnwick {

class Pager {
 public:
  static constexpr uint64_t kDefaultPageSize = 16384;
  static constexpr uint64_t kDefaultCacheCapacity = 512;
  static constexpr uint64_t kMinPageSize = 512;
  static constexpr uint64_t kDirectReadPages = 16;

  // A Pager over an opened file with no locks of its own: 16384-byte pages, 512 cached.
  explicit Pager(PlatformFile file);
  // A page size below 512 is raised to 512; the cache holds max(cache_capacity, 1) pages.
  Pager(PlatformFile file, uint64_t page_size, uint64_t cache_capacity);
  // The storage open's form: `lock_state` is the lock file held shared by a read-only open in a
  // process that is not the writer; `lock_file_guard` is a writable open's lock-file registration.
  Pager(PlatformFile file, uint64_t page_size, uint64_t cache_capacity,
        std::optional<PlatformFile> lock_state, std::optional<LockFileGuard> lock_file_guard);

  Pager(Pager&&) noexcept = default;
  // Releases what this Pager held in the destructor's order before taking over `other`'s.
  Pager& operator=(Pager&& other) noexcept;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  ~Pager() = default;

  // Store operations. Reads may run side by side (see Threads above).
  static constexpr bool kConcurrentReads = true;
  // Writes to ranges that do not overlap may run side by side, when nothing else uses the store:
  // each is positioned, and drops the pages it touches under the cache's lock.
  static constexpr bool kConcurrentWrites = true;
  [[nodiscard]] Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  [[nodiscard]] Result<uint64_t> len() const;
  // The bytes of a range mapped rather than read (platform/platform_file.h), for a bulk load of
  // bytes the engine never cuts while they are mapped; fails as `read_at` does for a range past
  // the end, and with the system's error where the file cannot be mapped. The cache is neither
  // consulted nor filled (invariant 6).
  [[nodiscard]] Result<FileMapping> map_range(uint64_t offset, size_t length) const;
  [[nodiscard]] Result<void> sync();
  // Starts writing a range of the file to stable storage (PlatformFile::start_writeback), for a
  // writer of many megabytes that syncs at its end: the disk then works while it writes on.
  void start_writeback(uint64_t offset, uint64_t length) { file_.start_writeback(offset, length); }
  [[nodiscard]] Result<void> truncate(uint64_t new_length);

  // Puts `file` under this Pager in place of its file, which closes (ending its lock); the locks
  // the Pager holds stay, and the cache starts empty. For a new file that has taken the old one's
  // place under the path (store/file_install.h).
  void replace_file(PlatformFile file);

  [[nodiscard]] uint64_t page_size() const { return page_size_; }
  [[nodiscard]] const PlatformFile& file() const { return file_; }
  [[nodiscard]] bool holds_lock_file_guard() const {
    return lock_file_guard_.has_value() && lock_file_guard_->active();
  }

 private:
  friend struct EngineTesting;  // the tests' door to private state (tests/test_entry_points.h)
  struct CacheCell {
    explicit CacheCell(uint64_t capacity) : cache(capacity) {}
    std::mutex mu;
    PageCache cache;             // guarded by mu
    uint64_t invalidations = 0;  // guarded by mu; raised whenever a write or truncation drops pages
  };

  // A range within the file (invariant 5): the file's length error, "overflow" for a range whose
  // end cannot be named, or "read past end of store".
  [[nodiscard]] Result<void> check_range(uint64_t offset, uint64_t n) const;
  // Reads page `p` from the file (the cache missed) and enters it unless pages were dropped since
  // `invalidations_seen`.
  [[nodiscard]] Result<PageBytes> load_page(uint64_t p, uint64_t invalidations_seen) const;
  void drop_pages(uint64_t first, uint64_t last);

  // Declaration order is release order reversed: the file closes first, the lock state last.
  std::optional<PlatformFile> lock_state_;
  std::optional<LockFileGuard> lock_file_guard_;
  std::unique_ptr<CacheCell> cache_;
  PlatformFile file_;
  uint64_t page_size_;
};

static_assert(ConcurrentReadStore<Pager>);
static_assert(MappedReadStore<Pager>);

}  // namespace tarnwick
