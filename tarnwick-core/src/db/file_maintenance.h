// The maintenance operations of the database object (db/maintenance.h) over the operating system's
// file system, and the reading of a snapshot file: what a client of the engine calls, so that it
// needs nothing of platform/. Each does what the member of its name does with `os_file_ops()`
// (platform/file_swap.h) and fails as that member fails; tests that fail chosen file system calls
// call the members with file operations of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/database.h"
#include "error/error.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

// `before_switch` and `retire` as `CoreDatabase::compact_in_place` takes them.
[[nodiscard]] Result<void> compact_file_in_place(
    FileDatabase& db, const std::function<void()>& before_switch = {},
    const std::function<void(std::shared_ptr<void>)>& retire = {});
[[nodiscard]] Result<void> compact_file_to(FileDatabase& db, const std::string& dest_path);
// Instantiated for both stores.
template <Store S>
[[nodiscard]] Result<void> export_snapshot_file(CoreDatabase<S>& db, const std::string& dest_path);
[[nodiscard]] Result<void> restore_snapshot_file(const std::string& snapshot_path,
                                                 const std::string& dest_path);

// The whole content of the file at `path`, read once (the file is not kept open), for
// `MemoryDatabase::open_snapshot_bytes`: a snapshot opened from a file reads nothing of it later.
// The operating system's error when the file cannot be opened or read.
[[nodiscard]] Result<Bytes> read_snapshot_file(const std::string& path);

}  // namespace tarnwick
