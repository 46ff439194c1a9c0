// The members of the database object (db/database.h) that work over any store: construction and
// release, publication, the commit helpers, transactions, group commit and the state for reads.
// database.cc includes this to instantiate them, with the reads (db/read_impl.h) and the row
// writes (db/row_write_impl.h), for the two stores; a test includes it to instantiate the object
// over a store of its own (a fault-injecting one). Nothing else includes it: every other user of
// the object links against those two instantiations.
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "db/database.h"
#include "util/ignore_result.h"
#include "util/parallel.h"

namespace tarnwick {

// ---------------------------------------------------------------------------------------------
// Construction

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

template <Store S>
CoreDatabase<S>::~CoreDatabase() {
  // Nothing depends on this sync for correctness: a crash that loses the slot leaves the older
  // one current, and the open replays the durable log after it. An error has no one to go to.
  if (slot_sync_pending_) ignore_result(store_.sync());
}

template <Store S>
void CoreDatabase<S>::note_commit(const CurrentSuperblock& published) {
  superblock_ = published;
  slot_sync_pending_.set(true);
}

// ---------------------------------------------------------------------------------------------
// Publication

template <Store S>
void CoreDatabase<S>::publish_live_snapshot() {
  if (group_) {
    group_->publish = true;  // not before the group's commit point
    return;
  }
  // An attached handle reads the shared state and must never write into it.
  if (!shared_ || read_only_) return;
  // Built before the lock is taken: the copy is O(collections) and may allocate, and nothing that
  // can fail may run while readers are locked out (invariant 4).
  auto next = std::make_shared<LiveSnapshot>(LiveSnapshot{
      .state = live_, .log_start = log_start_, .generation = 0, .format_minor = format_minor_});
  // A poisoned lock skips the publication; the previous snapshot stays in place.
  ignore_result(shared_->publish_next(std::move(next)));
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
  if (auto r = ensure_format_minor_5(store_, format_minor_); !r)
    return fail(note_write_failure(std::move(r.error())));
  return {};
}

template <Store S>
Result<void> CoreDatabase<S>::commit_own_transaction(std::span<const StagedSegment> segments) {
  if (auto r = check_store_usable(); !r) return r;
  // The id is used up even when the write then fails.
  const uint64_t txn_id = next_txn_id();
  return commit_log(staged_log_of(txn_id, segments));
}

template <Store S>
Result<void> CoreDatabase<S>::commit_log(StagedLog log) {
  if (group_) {
    if (!group_->appended_from) {
      auto length = store_.len();
      if (!length) return fail(std::move(length.error()));  // nothing written
      group_->appended_from = *length;
    }
    auto appended =
        append_unpublished_transaction(store_, log_start_, format_minor_, std::move(log));
    if (!appended) return fail(note_write_failure(std::move(appended.error())));
    group_->last_marker = *appended;
    return {};
  }
  auto written = append_transaction(store_, log_start_, format_minor_, superblock_, std::move(log));
  if (!written) return fail(note_write_failure(std::move(written.error())));
  note_commit(*written);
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
  if (auto r = apply_catalog_write(live_.catalog, std::move(entry)); !r)
    return fail(note_state_divergence(std::move(r.error())));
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
  std::optional<Result<void>> written;
  const auto write = [&] { written.emplace(commit_log(std::move(staged.log))); };
  if (constexpr size_t kEntriesForAThread = 4096; staged.deferred.size() >= kEntriesForAThread) {
    run_concurrently([&] { staged.catch_up(); }, write);
  } else {
    staged.catch_up();
    write();
  }
  if (!*written) return std::move(*written);
  live_ = std::move(staged.state);
  publish_live_snapshot();
  return {};
}

template <Store S>
void CoreDatabase<S>::rollback_staging() {
  staging_.reset();
}

// ---------------------------------------------------------------------------------------------
// Group commit

template <Store S>
void CoreDatabase<S>::begin_commit_group() {
  if (!group_) group_.emplace(CommitGroup{.base = live_, .broken_before = broken_.has_value()});
}

template <Store S>
Result<void> CoreDatabase<S>::end_commit_group() {
  if (!group_) return {};
  CommitGroup group = std::move(*group_);
  group_.reset();
  Result<void> ended;
  if (broken_ && !group.broken_before) {
    // A write of the group left the store broken: the group's transactions appended before it are
    // reported failed with it, and must not be found by the next open either. No slot names them.
    if (group.appended_from) cut_back_unacknowledged(store_, *group.appended_from);
    ended = fail(*broken_);
  } else if (group.last_marker) {
    // A marker was appended, so the group's first append noted where the group began.
    auto published =
        publish_appended(store_, *group.appended_from, *group.last_marker, superblock_);
    if (published) {
      note_commit(*published);
    } else {
      ended = fail(note_write_failure(std::move(published.error())));
    }
  }
  if (!ended) {
    // Nothing of the group is acknowledged: the state is the one the group began with.
    live_ = std::move(group.base);
    return ended;
  }
  if (group.publish) publish_live_snapshot();
  return {};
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
