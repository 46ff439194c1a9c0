/*
 * Forwards maintenance requests to the database object's members with the operating system's file
 * operations filled in, while reading a snapshot file goes straight to the platform file and
 * involves no database object.
 */
#include "db/file_maintenance.h"

#include <utility>

#include "platform/file_swap.h"
#include "platform/platform_file.h"

namespace tarnwick {

Result<void> compact_file_in_place(FileDatabase& db, const std::function<void()>& before_switch,
                                   const std::function<void(std::shared_ptr<void>)>& retire) {
  return db.compact_in_place(os_file_ops(), before_switch, retire);
}

Result<void> compact_file_to(FileDatabase& db, const std::string& dest_path) {
  return db.compact_to(os_file_ops(), dest_path);
}

template <Store S>
Result<void> export_snapshot_file(CoreDatabase<S>& db, const std::string& dest_path) {
  return db.export_snapshot(os_file_ops(), dest_path);
}
// The template's body is visible only here, so a store type without its own instantiation below
// would fail to link.
template Result<void> export_snapshot_file(FileDatabase&, const std::string&);
template Result<void> export_snapshot_file(MemoryDatabase&, const std::string&);

// Called on the type, not on an object: a restore needs no open database.
Result<void> restore_snapshot_file(const std::string& snapshot_path, const std::string& dest_path) {
  return FileDatabase::restore_snapshot(os_file_ops(), snapshot_path, dest_path);
}

Result<Bytes> read_snapshot_file(const std::string& path) {
  auto file = PlatformFile::open(path, FileAccess::ReadOnly, FileCreation::OpenExisting);
  if (!file) return fail(std::move(file.error()));
  auto length = file->length();
  if (!length) return fail(std::move(length.error()));
  // Sized from the length just taken, so bytes appended to the file afterwards are not part of the
  // result.
  Bytes bytes(*length);
  if (auto r = file->read_exact_at(0, bytes); !r) return fail(std::move(r.error()));
  return bytes;
}

}  // namespace tarnwick
