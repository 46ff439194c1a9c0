// The containers that hold a database in memory, and the published form through which read-only
// handles of the writer's own process read it.
//
// A `DatabaseState` is one database's catalog, rows and index entries. The database object keeps
// one live, an open transaction keeps a staged copy, replay and checkpoint load build one, and
// every `LiveSnapshot` holds one. All three parts are persistent structures: copying a state is
// O(1) and a copy never sees later changes of the state it was taken from (nor the other way
// round), which is the observable behaviour of a deep copy at a fraction of the cost.
//
// A `SharedDatabaseState` is the per-path cell holding the current `LiveSnapshot` of a writer. The
// writer replaces the snapshot after every write; attached read-only handles take a reference to
// it and read without any lock. Snapshots are immutable once published.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "catalog/catalog.h"
#include "error/error.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "state/row_table.h"

namespace tarnwick {

struct DatabaseState {
  Catalog catalog;
  RowTable rows;
  IndexState indexes;
};

struct LiveSnapshot {
  DatabaseState state;
  uint64_t log_start = 0;
  uint64_t generation = 0;  // 0 for a path's first snapshot in the process, then +1 (saturating)
  uint16_t format_minor = 0;
};

using LiveSnapshotPtr = std::shared_ptr<const LiveSnapshot>;

// Guards one reference to the current snapshot. The lock is held only to copy or swap that
// reference; nobody reads a snapshot while holding it.
struct SharedDatabaseState {
  explicit SharedDatabaseState(LiveSnapshotPtr first) : current_(std::move(first)) {}

  // A new reference to the current snapshot; fails with "shared database lock poisoned".
  [[nodiscard]] Result<LiveSnapshotPtr> current() const;
  [[nodiscard]] Result<uint64_t> current_generation() const;

  // Makes `next` current, its generation one past the current one's (saturating). The caller builds
  // `next` outside the lock, so nothing allocates while the lock is held. A poisoned lock skips the
  // publication and reports it as false.
  bool publish_next(std::shared_ptr<LiveSnapshot> next);
  // Makes `next` current with its generation as given.
  [[nodiscard]] Result<void> replace(std::shared_ptr<LiveSnapshot> next);

 private:
  friend struct EngineTesting;  // the tests' door to private state (tests/test_entry_points.h)
  mutable std::shared_mutex mu_;
  LiveSnapshotPtr current_;  // guarded by mu_
  bool poisoned_ = false;    // guarded by mu_; never cleared
};

using SharedStatePtr = std::shared_ptr<SharedDatabaseState>;

// A new reference to the current snapshot of `shared`. Fails with "read-only attached handle
// missing shared state" without one, and "shared database lock poisoned" when poisoned.
[[nodiscard]] Result<LiveSnapshotPtr> read_live_snapshot(const SharedStatePtr& shared);

// Enters `content` as the current snapshot of `path`'s shared state in the process's handle
// registry: generation 0 in a new shared state, or one past the current generation of the state an
// earlier writer of the path left. Registry mutex first, then the state's lock.
[[nodiscard]] Result<SharedStatePtr> publish_shared_state(const std::string& path,
                                                          LiveSnapshot content);

}  // namespace tarnwick
