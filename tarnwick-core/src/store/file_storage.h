// The storage opens of the file store: a `Pager` over a database file with the locks its open
// mode needs.
//
//   open                                        lock state           lock-file guard   database
//   file writable                                    none                 held read-write, locked
//   exclusively read-only, this process holds the lock file none                 none read-only,
//   not locked read-only, otherwise                        lock file, shared    none read-only, not
//   locked
//
// A read-only handle reads the database file only while it holds the lock file shared, or, in the
// writer's own process, reads the writer's published snapshot instead; so it never reads a file
// that a writer of another process is changing.
#pragma once

#include <string>

#include "error/error.h"
#include "platform/locks.h"
#include "platform/platform_file.h"
#include "store/pager.h"

namespace tarnwick {

// Opens the database file at `path` (created when missing if writable) and takes its locks.
// Writable errors: "writable storage already open for this path in this process: {}" (already
// exists), "database file is locked by another process: {}" (would block, with the operating
// system's text), "lock poisoned", or the operating system's error of an open or of the lock
// file's lock. Read-only errors: the open's error, or "database is locked by another process"
// (would block). On failure nothing stays open or registered.
[[nodiscard]] Result<Pager> open_file_storage(const std::string& path, bool writable,
                                              LockFileRegistry& registry = lock_file_registry());

}  // namespace tarnwick
