// The maintenance members of the database object (db/maintenance.h) that run over the two stores
// and the operating system's file operations (or a test's, platform/file_swap.h), and their
// instantiation; the checkpoint, which tests run over other stores too, is in maintenance_impl.h.
#include "db/maintenance.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/compaction.h"
#include "db/database.h"
#include "db/maintenance_impl.h"
#include "platform/file_swap.h"
#include "store/file_storage.h"

namespace tarnwick {
namespace maintenance_detail {

bool is_checkpoint_limit_refusal(const EngineError& e) {
  using Limit = FormatError::Limit;
  const FormatError* f = e.get_if<FormatError>();
  return f != nullptr && f->kind == FormatError::Kind::InvalidCatalogPayload &&
         (f->limit == Limit::EntryCount || f->limit == Limit::PayloadLength ||
          f->limit == Limit::RecordValueCount);
}

}  // namespace maintenance_detail

namespace {

// Refuses a destination that is the database file itself: replacing it would pull the file away
// from under the open store.
[[nodiscard]] Result<void> check_not_own_file(FileOps& files, const PlatformFile& own,
                                              const std::string& dest) {
  auto dest_id = files.identity(dest);
  if (!dest_id) return fail(std::move(dest_id.error()));
  if (!*dest_id) return {};
  auto own_id = files.identity_of(own);
  if (!own_id) return fail(std::move(own_id.error()));
  if (**dest_id == *own_id)
    return fail(EngineError::io(fmt::format("destination is the database's own file: {}", dest),
                                IoErrorKind::InvalidInput));
  return {};
}

// Writes a new temporary file with `write(file)`, syncs it, names it and swaps it in. On any
// failure before the swap the temporary file is gone and the destination untouched.
template <class Write>
[[nodiscard]] Result<void> replace_file(FileOps& files, const SiblingNames& names,
                                        const std::string& dest, Write&& write) {
  {
    auto file = files.create_temporary(names.temporary);
    if (!file) return fail(std::move(file.error()));
    Result<void> written = write(file->file);
    if (written) written = files.sync(file->file);
    if (written) written = files.name_temporary(*file, names.temporary);
    if (!written) {
      file->file.close();
      discard_temporary(files, *file, names.temporary);
      return written;
    }
  }
  bool swapped = false;
  return swap_into_place(files, names, dest, swapped);
}

// The writer of a compacted image of `state` into a destination file, for `replace_file`.
auto compacted_image_of(const DatabaseState& state) {
  return [&state](PlatformFile& file) -> Result<void> {
    FileWriteStore out(file);
    auto image = write_compacted_image(state, out);
    if (!image) return fail(std::move(image.error()));
    return {};
  };
}

}  // namespace

template <Store S>
Result<void> CoreDatabase<S>::compact_to(FileOps& files, const std::string& dest_path)
  requires std::same_as<S, Pager>
{
  if (staging_) return fail(TransactionError::NestedTransaction);
  auto names = sibling_names(dest_path, "compact");
  if (!names) return fail(std::move(names.error()));
  if (auto r = check_not_own_file(files, store_.file(), dest_path); !r) return r;
  auto held = DestinationLock::acquire(dest_path, false);
  if (!held) return fail(std::move(held.error()));
  // Every row a read can get: an attached handle's is the writer's current snapshot.
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  return replace_file(files, *names, dest_path, compacted_image_of(*read->state));
}

template <Store S>
Result<void> CoreDatabase<S>::compact_in_place(
    FileOps& files, const std::function<void()>& before_switch,
    const std::function<void(std::shared_ptr<void>)>& retire)
  requires std::same_as<S, Pager>
{
  if (staging_) return fail(TransactionError::NestedTransaction);
  // Only the writer may replace the file: a read-only handle does not hold its locks.
  if (read_only_ || !writer_registration_ || !store_.holds_lock_file_guard())
    return fail(read_only_error());
  auto names = sibling_names(path_, "compact");
  if (!names) return fail(std::move(names.error()));
  auto own = files.identity_of(store_.file());
  if (!own) return fail(std::move(own.error()));

  auto file = files.create_temporary(names->temporary);
  if (!file) return fail(std::move(file.error()));
  const auto discard = [&](EngineError e) -> Result<void> {
    discard_temporary(files, *file, names->temporary);
    return fail(std::move(e));
  };
  if (auto r = files.set_mode(file->file, own->mode); !r) return discard(std::move(r.error()));
  // Rule 2: the new file is this writer's before anyone can reach it under the path.
  if (auto r = file->file.try_lock_exclusive(); !r) return discard(std::move(r.error()));
  // The state a reopen of the image would replay, built while the image is written: a replay of
  // the whole file would hold a second copy of every row and take as long again.
  DatabaseState reopened;
  auto image = [&] {
    FileWriteStore out(file->file);
    return write_compacted_image(live_, out, &reopened);
  }();
  if (!image) return discard(std::move(image.error()));
  if (auto r = files.sync(file->file); !r) return discard(std::move(r.error()));
  // A second use of the lock file that this writer already holds: it stays locked when the old
  // store lets go of its own use.
  auto lock_use = lock_file_registry().acquire(writer_lock_path(path_));
  if (!lock_use) return discard(std::move(lock_use.error()));
  // Named only now, just before the swap: a process killed while it wrote the image left nothing.
  if (auto r = files.name_temporary(*file, names->temporary); !r)
    return discard(std::move(r.error()));
  OpenedDatabase<Pager> opened{
      .store = Pager(std::move(file->file), Pager::kDefaultPageSize, Pager::kDefaultCacheCapacity,
                     std::nullopt, std::move(*lock_use)),
      .path = path_,
      .recovery_info = {},
      .live = std::move(reopened),
      .log_start = kLogStart,
      .last_txn_id = 0,
      .format_minor = kCurrentFormatMinor,
      .superblock = image->superblock};

  bool swapped = false;
  Result<void> swap = swap_into_place(files, *names, path_, swapped);
  if (!swapped) return swap;  // the temporary file is gone; the database goes on as it was
  // Up to here the object was only read (the swap renames files, which no read looks at); from
  // here on it changes.
  if (before_switch) before_switch();

  // The path names the new file: from here the object must follow it, whatever else fails, or
  // its writes would go to a file that no longer has the database's name.
  CoreDatabase next = from_opened(std::move(opened));
  next.writer_registration_ = std::move(writer_registration_);
  next.shared_ = shared_;
  auto published = publish_shared_state(path_, LiveSnapshot{.state = next.live_,
                                                            .log_start = next.log_start_,
                                                            .generation = 0,
                                                            .format_minor = next.format_minor_});
  if (published) next.shared_ = std::move(*published);
  // The object as it was goes to `retire` when given, else it goes here: its store closes, ending
  // its lock on the old file and freeing the old file's blocks, and its state goes, row by row.
  auto retired = std::make_shared<CoreDatabase>(std::move(*this));
  *this = std::move(next);
  if (retire) retire(std::move(retired));
  if (!published) return fail(std::move(published.error()));
  publish_live_snapshot();
  return swap;
}

template <Store S>
Result<void> CoreDatabase<S>::export_snapshot(FileOps& files, const std::string& dest_path) {
  if constexpr (std::same_as<S, Pager>) {
    if (staging_) return fail(TransactionError::NestedTransaction);
  }
  auto names = sibling_names(dest_path, "export");
  if (!names) return fail(std::move(names.error()));
  if constexpr (std::same_as<S, Pager>) {
    if (auto r = check_not_own_file(files, store_.file(), dest_path); !r) return r;
  }
  auto held = DestinationLock::acquire(dest_path, false);
  if (!held) return fail(std::move(held.error()));

  if constexpr (std::same_as<S, Pager>) {
    // An attached handle's file is the writer's, changing under it: the snapshot it reads is
    // written out as a compacted image instead.
    if (read_only_) {
      auto read = read_state();
      if (!read) return fail(std::move(read.error()));
      return replace_file(files, *names, dest_path, compacted_image_of(*read->state));
    }
    // The copy's superblock then names a checkpoint of the whole state, so it opens without a
    // replay of the log. A state too large for a checkpoint is copied as it is: the file is a
    // complete image either way. A handle opened read-only copies the file as it is.
    if (writer_registration_) {
      if (auto r = checkpoint(); !r && !maintenance_detail::is_checkpoint_limit_refusal(r.error()))
        return r;
    }
    auto length = store_.len();
    if (!length) return fail(std::move(length.error()));
    return replace_file(files, *names, dest_path, [&](PlatformFile& file) {
      return files.copy(store_.file(), file, *length);
    });
  } else {
    // The committed image; staged changes of an open transaction are not in it.
    return replace_file(files, *names, dest_path,
                        [&](PlatformFile& file) { return file.write_all_at(0, store_.bytes()); });
  }
}

template <Store S>
Result<void> CoreDatabase<S>::restore_snapshot(FileOps& files, const std::string& snapshot_path,
                                               const std::string& dest_path) {
  auto names = sibling_names(dest_path, "restore");
  if (!names) return fail(std::move(names.error()));
  // Rule 7: the source must be a database before the destination is touched. It is opened as a
  // read-only open would open it, in strict recovery, and what that open refuses is the answer.
  auto source = files.open_read(snapshot_path);
  if (!source) return fail(std::move(source.error()));
  auto checked = open_database_file(snapshot_path, Pager(std::move(*source)), RecoveryMode::Strict,
                                    EmptyStore::Refuse);
  if (!checked) return fail(std::move(checked.error()));
  const PlatformFile& image = checked->store.file();
  auto length = image.length();
  if (!length) return fail(std::move(length.error()));
  // Held until the swap is durable: no writer of the destination, here or elsewhere, is running
  // or can start on the file being replaced.
  auto held = DestinationLock::acquire(dest_path, true);
  if (!held) return fail(std::move(held.error()));
  // The bytes copied are those of the file just checked, through the same descriptor.
  return replace_file(files, *names, dest_path,
                      [&](PlatformFile& file) { return files.copy(image, file, *length); });
}

template Result<void> CoreDatabase<Pager>::checkpoint(const CheckpointLimits&);
template Result<void> CoreDatabase<VecStore>::checkpoint(const CheckpointLimits&);
template Result<void> CoreDatabase<Pager>::compact_to(FileOps&, const std::string&);
template Result<void> CoreDatabase<Pager>::compact_in_place(
    FileOps&, const std::function<void()>&, const std::function<void(std::shared_ptr<void>)>&);
template Result<void> CoreDatabase<Pager>::export_snapshot(FileOps&, const std::string&);
template Result<void> CoreDatabase<VecStore>::export_snapshot(FileOps&, const std::string&);
template Result<void> CoreDatabase<Pager>::restore_snapshot(FileOps&, const std::string&,
                                                            const std::string&);

}  // namespace tarnwick
