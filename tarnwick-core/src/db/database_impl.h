// The definitions of the database object's opens, publication, transactions and commit helpers
// (db/database.h). Included by database.cc, which instantiates them for `Pager` and `VecStore`,
// and by tests that run the object over a fault-injecting store.
#pragma once

#include <limits>
#include <optional>
#include <utility>

#include "db/database.h"
#include "store/file_storage.h"
#include "util/parallel.h"

namespace tarnwick {


template <Store S>
CoreDatabase<S>::CoreDatabase(OpenedDatabase<S> opened)
    : recovery_info_(std::move(opened.recovery_info)),
      live_(std::move(opened.live)),
      store_(std::move(opened.store)),
      path_(std::move(opened.path)),
      superblock_(opened.superblock),
      log_start_(opened.log_start),
      last_txn_id_(opened.last_txn_id),
      format_minor_(opened.format_minor) {}

// ---------------------------------------------------------------------------------------------
// Opens

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open(std::string path, RecoveryMode recovery, bool writable)
  requires std::same_as<S, Pager>
{
  // Attach: in the writer's own process, a read-only open reads the writer's published state, and
  // nothing of the file (whose log the writer may be appending to at this moment).
  if (!writable && is_writer_registered(path)) {
    if (SharedStatePtr shared = lookup_shared_state(path)) {
      auto snapshot = shared->current();
      if (!snapshot) return fail(std::move(snapshot.error()));
      auto store = open_file_storage(path, false);
      if (!store) return fail(std::move(store.error()));
      const LiveSnapshot& s = **snapshot;
      CoreDatabase db(OpenedDatabase<Pager>{.store = std::move(*store),
                                            .path = std::move(path),
                                            .recovery_info = {},
                                            .live = s.state,
                                            .log_start = s.log_start,
                                            .last_txn_id = 0,
                                            .format_minor = s.format_minor,
                                            .superblock = {}});
      db.shared_ = std::move(shared);
      db.read_only_ = true;
      return db;
    }
    // Registered, but its shared state is gone: an ordinary read-only open.
  }

  auto store = open_file_storage(path, writable);
  if (!store) return fail(std::move(store.error()));
  auto opened = open_database_file(path, std::move(*store), recovery);
  if (!opened) return fail(std::move(opened.error()));
  CoreDatabase db(std::move(*opened));
  if (!writable) return db;

  // On either failure below `db` is destroyed: file closed, locks and registration released.
  auto registration = register_writer(db.path_);
  if (!registration) return fail(std::move(registration.error()));
  db.writer_registration_.emplace(std::move(*registration));

  auto shared = publish_shared_state(
      db.path_, LiveSnapshot{.state = db.live_, .log_start = db.log_start_, .generation = 0,
                             .format_minor = db.format_minor_});
  if (!shared) return fail(std::move(shared.error()));
  db.shared_ = std::move(*shared);
  return db;
}

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open_in_memory()
  requires std::same_as<S, VecStore>
{
  auto opened = open_vec_store_database(std::string(kMemoryPath), Bytes{}, RecoveryMode::AutoTruncate);
  if (!opened) return fail(std::move(opened.error()));
  return CoreDatabase(std::move(*opened));
}

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open_snapshot_bytes(Bytes bytes)
  requires std::same_as<S, VecStore>
{
  auto opened = open_vec_store_database(std::string(kMemoryPath), std::move(bytes), RecoveryMode::AutoTruncate);
  if (!opened) return fail(std::move(opened.error()));
  return CoreDatabase(std::move(*opened));
}

template <Store S>
Bytes CoreDatabase<S>::snapshot_bytes() const
  requires std::same_as<S, VecStore>
{
  return store_.bytes();
}

// ---------------------------------------------------------------------------------------------
// Publication

template <Store S>
void CoreDatabase<S>::publish_live_snapshot() {
  // An attached handle reads the shared state and must never write into it.
  if (!shared_ || read_only_) return;
  // Built before the lock is taken: the copy is O(collections) and may allocate, and nothing that
  // can fail may run while readers are locked out (invariant 4).
  auto next = std::make_shared<LiveSnapshot>(
      LiveSnapshot{.state = live_, .log_start = log_start_, .generation = 0, .format_minor = format_minor_});
  // A poisoned lock skips the publication; the previous snapshot stays in place.
  (void)shared_->publish_next(std::move(next));
}

// ---------------------------------------------------------------------------------------------
// Commit helpers

template <Store S>
uint64_t CoreDatabase<S>::next_txn_id() {
  if (last_txn_id_ != std::numeric_limits<uint64_t>::max()) ++last_txn_id_;
  return last_txn_id_;
}

template <Store S>
EngineError CoreDatabase<S>::note_write_failure(WriteFailure failure) {
  // After `Broken` the store may hold a transaction the caller was told failed, or a header whose
  // minor is unknown: applying any later change to the live state could make it differ from what
  // the next open replays, so every later write is refused with the same error.
  if (failure.after == AfterFailure::Broken && !broken_) broken_ = failure.error;
  return std::move(failure.error);
}

template <Store S>
EngineError CoreDatabase<S>::note_state_divergence(EngineError error) {
  return note_write_failure(WriteFailure{.error = std::move(error), .after = AfterFailure::Broken});
}

template <Store S>
Result<void> CoreDatabase<S>::apply_catalog_write(Catalog& catalog, CatalogEntry entry) {
  return apply_catalog_entry(catalog, std::move(entry));
}

template <Store S>
Result<void> CoreDatabase<S>::check_store_usable() const {
  if (broken_) return fail(*broken_);
  return {};
}

template <Store S>
Result<void> CoreDatabase<S>::ensure_minor_5() {
  if (auto r = check_store_usable(); !r) return r;
  if (auto r = ensure_format_minor_5(store_, format_minor_); !r) return fail(note_write_failure(std::move(r.error())));
  return {};
}

template <Store S>
Result<void> CoreDatabase<S>::commit_own_transaction(std::span<const StagedSegment> segments) {
  if (auto r = check_store_usable(); !r) return r;
  // The id is used up even when the write then fails.
  const uint64_t txn_id = next_txn_id();
  auto written = append_transaction(store_, log_start_, format_minor_, superblock_, txn_id, segments);
  if (!written) return fail(note_write_failure(std::move(written.error())));
  superblock_ = *written;
  return {};
}

template <Store S>
Result<void> CoreDatabase<S>::write_catalog_change(CatalogEntry entry) {
  Bytes payload = encode_catalog_entry(entry);
  if (staging_) {
    // Entries of indexes this change drops or remakes go in before it.
    staging_->catch_up();
    if (auto r = apply_catalog_write(staging_->state.catalog, std::move(entry)); !r) return r;
    staging_->log.append(SegmentKind::CatalogChange, payload);
    return {};
  }
  // Checks before writes: a refused entry must never reach the log.
  if (auto r = check_catalog_entry(live_.catalog, entry); !r) return r;
  const StagedSegment segment{.kind = SegmentKind::CatalogChange, .payload = std::move(payload)};
  if (auto r = commit_own_transaction(std::span(&segment, 1)); !r) return r;
  // Checked above against this very catalog, so the apply cannot refuse it; should it do so
  // anyway, the entry is in the log and the live catalog is not what the next open reads.
  if (auto r = apply_catalog_write(live_.catalog, std::move(entry)); !r) return fail(note_state_divergence(std::move(r.error())));
  publish_live_snapshot();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Transactions

template <Store S>
Result<void> CoreDatabase<S>::begin_staging() {
  if (staging_) return fail(TransactionError::NestedTransaction);
  if (read_only_) {
    // An attached handle's own copy dates from the attach; start the transaction from what the
    // writer has published since, so that its checks are not made against a stale catalog.
    auto snapshot = read_live_snapshot(shared_);
    if (!snapshot) return fail(std::move(snapshot.error()));
    live_ = (*snapshot)->state;
  }
  const uint64_t txn_id = next_txn_id();
  // O(collections): every part of the state is persistent.
  staging_.emplace(TransactionStaging{.log = StagedLog(txn_id), .state = live_});
  return {};
}

template <Store S>
Result<void> CoreDatabase<S>::commit_staging() {
  if (!staging_) return fail(TransactionError::NoActiveTransaction);
  // From here on no transaction is open, whatever the outcome.
  TransactionStaging staged = std::move(*staging_);
  staging_.reset();
  if (staged.log.empty()) {
    staged.catch_up();
    live_ = std::move(staged.state);
    return {};
  }
  if (auto r = check_store_usable(); !r) return r;
  // The deferred index entries go into the staged state while the log is written and synced: on
  // a thread of their own when there are enough of them to pay for one. The two share nothing.
  std::optional<WriteResult<CurrentSuperblock>> written;
  const auto write = [&] {
    written.emplace(append_transaction(store_, log_start_, format_minor_, superblock_, std::move(staged.log)));
  };
  if (constexpr size_t kEntriesForAThread = 4096; staged.deferred.size() >= kEntriesForAThread) {
    run_concurrently([&] { staged.catch_up(); }, write);
  } else {
    staged.catch_up();
    write();
  }
  if (!*written) return fail(note_write_failure(std::move(written->error())));
  superblock_ = **written;
  live_ = std::move(staged.state);
  publish_live_snapshot();
  return {};
}

template <Store S>
void CoreDatabase<S>::rollback_staging() {
  staging_.reset();
}

// ---------------------------------------------------------------------------------------------
// State for reads

template <Store S>
Result<ReadState> CoreDatabase<S>::read_state() const {
  if (staging_ && !read_only_) catch_up_staging();
  return read_state_without_indexes();
}

template <Store S>
Result<ReadState> CoreDatabase<S>::read_state_without_indexes() const {
  if (read_only_) {
    auto snapshot = read_live_snapshot(shared_);
    if (!snapshot) return fail(std::move(snapshot.error()));
    const DatabaseState* state = &(*snapshot)->state;
    return ReadState{.hold = std::move(*snapshot), .state = state};
  }
  return ReadState{.hold = nullptr, .state = staging_ ? &staging_->state : &live_};
}

}  // namespace tarnwick
