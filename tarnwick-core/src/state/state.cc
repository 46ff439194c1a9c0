/*
 * Hands out and swaps the current database snapshot. Readers copy the pointer under a shared lock,
 * writers exchange it under an exclusive one, and each of these first checks the poisoned flag.
 * Publishing by path goes through the process's handle registry, which supplies the existing cell
 * or null.
 */
#include "state/state.h"

#include <limits>
#include <mutex>

#include "platform/locks.h"

namespace tarnwick {
namespace {

uint64_t next_generation(uint64_t g) {
  // Stays at the maximum instead of wrapping to 0, the number of a first snapshot.
  return g == std::numeric_limits<uint64_t>::max() ? g : g + 1;
}

EngineError poisoned() { return EngineError::io("shared database lock poisoned"); }

}  // namespace

Result<LiveSnapshotPtr> SharedDatabaseState::current() const {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(poisoned());
  return current_;
}

Result<uint64_t> SharedDatabaseState::current_generation() const {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(poisoned());
  return current_ ? current_->generation : 0;
}

bool SharedDatabaseState::publish_next(std::shared_ptr<LiveSnapshot> next) {
  LiveSnapshotPtr old;  // released after the lock, so no snapshot is freed while it is held
  std::unique_lock lock(mu_);
  if (poisoned_) return false;
  // Numbered inside the same exclusive lock as the swap, so two publishers cannot both follow the
  // same generation. It must precede the exchange, after which the snapshot is reachable only as
  // const.
  next->generation = current_ ? next_generation(current_->generation) : 0;
  old = std::exchange(current_, std::move(next));
  return true;
}

Result<void> SharedDatabaseState::replace(std::shared_ptr<LiveSnapshot> next) {
  LiveSnapshotPtr old;
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(poisoned());
  old = std::exchange(current_, std::move(next));
  return {};
}

Result<LiveSnapshotPtr> read_live_snapshot(const SharedStatePtr& shared) {
  if (!shared) return fail(EngineError::io("read-only attached handle missing shared state"));
  return shared->current();
}

Result<SharedStatePtr> publish_shared_state(const std::string& path, LiveSnapshot content) {
  auto snapshot = std::make_shared<LiveSnapshot>(std::move(content));
  return HandleRegistry::process().publish(
      path, [&](SharedStatePtr current) -> Result<SharedStatePtr> {
        if (!current) {
          snapshot->generation = 0;
          return std::make_shared<SharedDatabaseState>(std::move(snapshot));
        }
        auto g = current->current_generation();
        if (!g) return fail(g.error());
        snapshot->generation = next_generation(*g);
        if (auto r = current->replace(std::move(snapshot)); !r) return fail(r.error());
        // The same cell goes back to the registry, so handles already holding it see the new
        // snapshot on their next read.
        return current;
      });
}

}  // namespace tarnwick
