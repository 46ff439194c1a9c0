#include "store/pager.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwick {
namespace {

EngineError read_past_end() {
  return EngineError::io("read past end of store", IoErrorKind::UnexpectedEof);
}

}  // namespace

Pager::Pager(PlatformFile file) : Pager(std::move(file), kDefaultPageSize, kDefaultCacheCapacity) {}

Pager::Pager(PlatformFile file, uint64_t page_size, uint64_t cache_capacity)
    : Pager(std::move(file), page_size, cache_capacity, std::nullopt, std::nullopt) {}

Pager::Pager(PlatformFile file, uint64_t page_size, uint64_t cache_capacity,
             std::optional<PlatformFile> lock_state, std::optional<LockFileGuard> lock_file_guard)
    : lock_state_(std::move(lock_state)),
      lock_file_guard_(std::move(lock_file_guard)),
      cache_(std::make_unique<CacheCell>(cache_capacity)),
      file_(std::move(file)),
      page_size_(std::max(page_size, kMinPageSize)) {}

Pager& Pager::operator=(Pager&& other) noexcept {
  if (this != &other) {
    // `old` takes over what this Pager holds and releases it, in the destructor's order, at the end
    // of this block: the database file before the lock-file guard before the shared lock file.
    Pager old(std::move(*this));
    lock_state_ = std::move(other.lock_state_);
    lock_file_guard_ = std::move(other.lock_file_guard_);
    cache_ = std::move(other.cache_);
    file_ = std::move(other.file_);
    page_size_ = other.page_size_;
  }
  return *this;
}

Result<void> Pager::check_range(uint64_t offset, uint64_t n) const {
  auto file_len = file_.length();
  if (!file_len) return fail(std::move(file_len.error()));
  if (offset > UINT64_MAX - n) return fail(EngineError::io("overflow", IoErrorKind::InvalidInput));
  if (offset + n > *file_len) return fail(read_past_end());
  return {};
}

Result<void> Pager::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t n = buf.size();
  if (auto r = check_range(offset, n); !r) return r;
  // A bulk read (a checkpoint's payload) goes to the file: through the cache it would copy every
  // byte twice and evict every page other reads use (invariant 6).
  if (n >= kDirectReadPages * page_size_) return file_.read_exact_at(offset, buf);

  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t p = at / page_size_;
    const uint64_t in_page = at % page_size_;
    const uint64_t chunk = std::min(page_size_ - in_page, n - done);

    PageBytes page;
    uint64_t invalidations_seen;
    {
      std::lock_guard lock(cache_->mu);
      page = cache_->cache.get(p);
      invalidations_seen = cache_->invalidations;
    }
    if (!page) {
      auto loaded = load_page(p, invalidations_seen);
      if (!loaded) return fail(std::move(loaded.error()));
      page = std::move(*loaded);
    }
    // Only the bytes asked for are copied, and outside the lock: the page is immutable.
    std::memcpy(buf.data() + done, page.get() + in_page, static_cast<size_t>(chunk));
    done += chunk;
  }
  return {};
}

Result<FileMapping> Pager::map_range(uint64_t offset, size_t length) const {
  if (auto r = check_range(offset, length); !r) return fail(std::move(r.error()));
  return FileMapping::map(file_, offset, length);
}

Result<PageBytes> Pager::load_page(uint64_t p, uint64_t invalidations_seen) const {
  auto file_len = file_.length();
  if (!file_len) return fail(std::move(file_len.error()));
  if (p > UINT64_MAX / page_size_)
    return fail(EngineError::io("page offset overflow", IoErrorKind::InvalidInput));
  const uint64_t start = p * page_size_;
  if (start >= *file_len) return fail(read_past_end());

  // Zero-filled, so a short last page is padded with zeros past the end of the file.
  std::shared_ptr<uint8_t[]> bytes = std::make_shared<uint8_t[]>(static_cast<size_t>(page_size_));
  const uint64_t present = std::min(page_size_, *file_len - start);
  if (auto r =
          file_.read_exact_at(start, std::span<uint8_t>(bytes.get(), static_cast<size_t>(present)));
      !r)
    return fail(std::move(r.error()));

  PageBytes page = std::move(bytes);
  {
    std::lock_guard lock(cache_->mu);
    // A write or truncation since the lookup may have changed these bytes in the file: this read
    // still uses what it read, but the cache must not keep it.
    if (cache_->invalidations == invalidations_seen) cache_->cache.insert(p, page);
  }
  return page;
}

Result<void> Pager::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  Result<void> written = file_.write_all_at(offset, bytes);
  // Dropped on failure too: a failed write may have put part of its bytes in the file.
  if (!bytes.empty()) {
    const uint64_t last_byte =
        offset > UINT64_MAX - (bytes.size() - 1) ? UINT64_MAX : offset + (bytes.size() - 1);
    drop_pages(offset / page_size_, last_byte / page_size_);
  }
  return written;
}

void Pager::drop_pages(uint64_t first, uint64_t last) {
  std::lock_guard lock(cache_->mu);
  cache_->cache.remove_range(first, last);
  ++cache_->invalidations;
}

Result<uint64_t> Pager::len() const { return file_.length(); }

// fdatasync also flushes the file length when it changed, which is what a reader needs to find
// appended bytes after a crash; the rest of the metadata (times) does not matter to the format.
Result<void> Pager::sync() { return file_.sync_data(); }

Result<void> Pager::truncate(uint64_t new_length) {
  if (auto r = file_.set_length(new_length); !r) return r;
  std::lock_guard lock(cache_->mu);
  cache_->cache.retain_below(new_length, page_size_);
  ++cache_->invalidations;
  return {};
}

void Pager::replace_file(PlatformFile file) {
  {
    std::lock_guard lock(cache_->mu);
    cache_->cache.retain_below(0, page_size_);
    ++cache_->invalidations;
  }
  file_ = std::move(file);
}

}  // namespace tarnwick
