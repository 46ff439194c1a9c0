#include "store/file_storage.h"

#include <fmt/format.h>

#include <utility>

namespace tarnwick {
namespace {

Result<Pager> open_writable(const std::string& path, LockFileRegistry& registry) {
  auto file = PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  if (!file) return fail(std::move(file.error()));
  // From here every early return closes `file`, which ends its lock.

  const std::string lock_path = writer_lock_path(path);
  // Refused before the file is locked or read: the first handle keeps everything it has.
  if (registry.contains(lock_path))
    return fail(EngineError::io(
        fmt::format("writable storage already open for this path in this process: {}", path),
        IoErrorKind::AlreadyExists));

  // The database file's lock is taken without the registry mutex; it conflicts with every other
  // handle of the file, this process's included (another spelling of the same path).
  if (auto locked = file->try_lock_exclusive(); !locked)
    return fail(database_file_locked(locked.error()));

  // Another open of this process may have entered the lock file since the check; it then just
  // gains a use.
  auto guard = registry.acquire(lock_path);
  if (!guard) return fail(std::move(guard.error()));
  return Pager(std::move(*file), Pager::kDefaultPageSize, Pager::kDefaultCacheCapacity,
               std::nullopt, std::move(*guard));
}

Result<Pager> open_read_only(const std::string& path, LockFileRegistry& registry) {
  auto file = PlatformFile::open(path, FileAccess::ReadOnly, FileCreation::OpenExisting);
  if (!file) return fail(std::move(file.error()));

  const std::string lock_path = writer_lock_path(path);
  // This process is the writer: the read-only handle reads the writer's snapshot, not the file,
  // and must not take a lock that would conflict with the writer's own.
  if (registry.contains(lock_path)) return Pager(std::move(*file));

  // Opened for writing only so that it can be created; it is never written.
  auto lock_file =
      PlatformFile::open(lock_path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  if (!lock_file) return fail(std::move(lock_file.error()));
  auto shared = lock_file->try_lock_shared();
  if (!shared) {
    const IoError* os = shared.error().get_if<IoError>();
    return fail(locked_by_another_process(os ? os->os_code : 0));
  }
  if (*shared != LockOutcome::Acquired) return fail(locked_by_another_process());
  return Pager(std::move(*file), Pager::kDefaultPageSize, Pager::kDefaultCacheCapacity,
               std::move(*lock_file), std::nullopt);
}

}  // namespace

Result<Pager> open_file_storage(const std::string& path, bool writable,
                                LockFileRegistry& registry) {
  return writable ? open_writable(path, registry) : open_read_only(path, registry);
}

}  // namespace tarnwick
