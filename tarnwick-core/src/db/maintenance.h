// The maintenance operations of the database object (members declared in db/database.h):
// checkpoint, compaction into another file or in place, snapshot export and restore. Defined and
// instantiated for both stores in maintenance.cc, over `FileOps` (platform/file_swap.h: the
// operating system's, or a test's that fails on command); the checkpoint, which tests also run
// over stores of their own, is defined in maintenance_impl.h.
//
// What none of them may do is lose the database. The rules, and the failure each one rules out:
//  1. A file is never rewritten in place: new content goes to a temporary sibling that is synced
//     and then renamed over the path (platform/file_swap.h), so a crash leaves the old file or the
//     new one under the path, both complete.
//  2. A compaction in place keeps the database locked throughout: the new file is locked, and its
//     lock-file use taken, before it is renamed into place, and the old file keeps its own lock
//     until the object has moved over to the new one. No other writer can start in between.
//  3. A destination is held against writers for the duration of its replacement
//     (`DestinationLock`); the database's own file is never a destination.
//  4. Work inside an open transaction is refused (NestedTransaction): a compaction would otherwise
//     write, or drop, changes that were never committed.
//  5. Every sync is checked; a failed one fails the operation.
//  6. A process killed in the middle leaves no file behind: the new content is written to a file
//     without a name, named only just before the swap (platform/file_swap.h).
//  7. A restore replaces a database only with a database: its source must open as one (read-only,
//     strict) before the destination is locked or touched; otherwise the destination stays as it
//     was, byte for byte.
#pragma once

#include "db/database.h"
#include "error/error.h"

namespace tarnwick {
namespace maintenance_detail {

// The refusal of a checkpoint whose payload the decoder would not accept (checkpoint.h): nothing
// was written, and the database is otherwise sound.
[[nodiscard]] bool is_checkpoint_limit_refusal(const EngineError& e);

}  // namespace maintenance_detail
}  // namespace tarnwick
