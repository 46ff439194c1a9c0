// The engine's database object: one per opened database, over one store (`Pager` for a file,
// `VecStore` for an in-memory image). Every read and write of a database's catalog, rows and
// index entries goes through it.
//
// Which state an operation uses:
//   - reads (db/read.h) of a handle attached to a writer of this process read the writer's
//     current published snapshot, fetched anew at each read; every other handle reads its staged
//     state while a transaction is open, else its live state;
//   - writes, transactions and catalog changes use the staged state while a transaction is open,
//     else the live state; never the snapshot.
//
// Invariants:
//   1. Durable before visible: `live_` changes only after the store write of the change succeeded,
//      and the change is then published at once (when `shared_` is present).
//   2. The live state never diverges from the log: once the commit path reports that the store is
//      in an unknown state (`AfterFailure::Broken`), or a change that is in the log could not be
//      applied to the live state, the object keeps that error and refuses every later write with
//      it; only a reopen (which judges the log afresh) clears it.
//   3. An operation that fails inside an open transaction leaves the transaction exactly as it was
//      before the operation (its staged state and its segment list).
//   4. Publication never allocates under the shared state's lock: the snapshot is built first and
//      swapped in (`SharedDatabaseState::publish_next`), so nothing can poison that lock.
//
// Every part of `DatabaseState` is persistent (state/state.h): copying it for a transaction begin,
// a restore point or a snapshot costs O(number of collections), never O(rows).
//
// Ownership and release: the object owns its store, staging, live state, writer registration and
// its reference to the shared state. It is destroyed in this order: path text; store (for a
// `Pager`: the database file closes, ending its exclusive lock, then its lock-file guard goes);
// live state; staging (an open transaction is lost, nothing is written); writer registration; the
// shared-state reference; the recovery info. Nothing is written on destruction; the store is
// synced first when the superblock slot of the last commit was left for the next sync
// (log/commit.h), so that the release of a writer leaves its file wholly durable.
//
// Concurrency: no lock of its own. The caller (the Python layer's handle lock) serialises every
// write, begin, commit and rollback against everything else; const members may run concurrently
// with each other. The only lock taken here is the shared state's, briefly, to read or swap the
// snapshot reference.
//
// Maintenance beside reads. `checkpoint`, `export_snapshot`, `compact_to`, `snapshot_bytes` and
// `compact_in_place` up to its `before_switch` change nothing that a read sees, so the caller may
// run them while reads (the const members of db/read.h) run on other threads, one at a time and
// never beside a write or a transaction; `snapshot_bytes` is const but reads the store, so it is
// one of them and not a read. That holds because the fields fall in two groups:
//   - read by reads: `live_`, `staging_` (its catch-up under its own mutex), `shared_` (the
//     pointer; the snapshot behind it is swapped under the shared state's lock), `read_only_`,
//     `path_`, `recovery_info_`. Changed only by writes, transactions, an attached handle's begin
//     and `compact_in_place` after its `before_switch`. The maintenance above only reads them: its
//     copies of `live_` (a publication of a raised format minor) share nodes by atomic counts
//     (util/persistent_btree.h), which readers may copy at the same time.
//   - never read by reads: `store_` (a Pager's file, length and page cache, a VecStore's bytes),
//     `superblock_`, `slot_sync_pending_`, `broken_`, `format_minor_`, `log_start_`,
//     `last_txn_id_`, `group_`, `writer_registration_`, `spare_entries_`. A checkpoint (also the
//     one an export makes) changes `store_`, `superblock_`, `slot_sync_pending_`, `broken_` and
//     `format_minor_`; the others are changed by writes alone.
// A read added later must keep to the first group, or the Python layer's maintenance access
// (python/tarnwick/src/handle/handle_state.h) no longer holds.
//
// This header declares; the members are defined beside it: the opens in database.cc; the
// members over any store in database_impl.h (publication, transactions, commit helpers),
// row_write_impl.h (insert, delete) and read_impl.h (reads), all instantiated once for both stores
// in database.cc; the catalog operations in catalog_ops_impl.h, instantiated in catalog_ops.cc;
// maintenance in maintenance.cc, but for the checkpoint, which tests run over their own stores
// too, in maintenance_impl.h. A test includes the *_impl.h headers to instantiate the object over
// a store of its own (a fault-injecting one); the rest of the engine and the binding include only
// this header and link against the two instantiations.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/migration.h"
#include "error/error.h"
#include "index/payload.h"
#include "log/checkpoint.h"
#include "log/commit.h"
#include "log/open.h"
#include "platform/locks.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "state/state.h"
#include "store/pager.h"
#include "store/store.h"
#include "store/vec_store.h"
#include "util/bytes.h"

namespace tarnwick {

class FileOps;        // platform/file_swap.h
struct QueryRequest;  // query/planner.h

// The path of every in-memory database and of one opened from snapshot bytes.
inline constexpr std::string_view kMemoryPath = ":memory:";

// The refusal of a write, or of maintenance, on a handle that may not write.
[[nodiscard]] inline EngineError read_only_error() {
  return EngineError::io("database opened read-only", IoErrorKind::PermissionDenied);
}

// The open transaction of one database object.
struct TransactionStaging {
  StagedLog log;  // every segment the transaction's writes produced, framed in order; its id fixed
                  // at begin
  DatabaseState state;  // staged copy of catalog, rows and indexes, taken at begin
  // The non-unique index entries of the transaction's new rows that `state` does not hold yet: a
  // run of inserts puts them in together, in key order. A new row's own write still changes the
  // row table and the unique indexes (trees of their own) at once; `catch_up` applies these
  // entries before the index state is read, or the state copied or changed in any other way.
  IndexState::NonUniqueBatch deferred;
  // Held by `catch_up`, which reads call, and reads may run side by side.
  std::unique_ptr<std::mutex> catch_up_mutex = std::make_unique<std::mutex>();
  // Once the transaction has written many rows (a bulk load), the stored rows of its new rows are
  // carved out of the large blocks of a slab (record/stored_row.h): one allocation for thousands
  // of rows, without a heap header each. The rows of a small transaction are allocations of their
  // own, so that it holds no block.
  std::unique_ptr<StoredRowSlab> row_slab;
  size_t rows_written = 0;

  // The slab for the stored row of the next row write, or null.
  StoredRowSlab* slab_for_row() {
    static constexpr size_t kRowsBeforeSlab = 1024;
    if (++rows_written < kRowsBeforeSlab) return nullptr;
    if (!row_slab) row_slab = std::make_unique<StoredRowSlab>();
    row_slab->expect_at_least(StoredRowSlab::kBlockBytes);
    return row_slab.get();
  }

  void catch_up() {
    const std::lock_guard<std::mutex> lock(*catch_up_mutex);
    if (!deferred.empty()) state.indexes.apply_batch(deferred);
  }
};

// One migration step of a schema-change plan.
struct MigrationStep {
  enum class Kind : uint8_t { BackfillTopLevelField, BackfillFieldAtPath, RebuildIndexes };
  Kind kind = Kind::RebuildIndexes;
  std::string field;  // BackfillTopLevelField
  FieldPath path;     // BackfillFieldAtPath
  friend bool operator==(const MigrationStep&, const MigrationStep&) = default;
};

// What `plan_schema_version` returns: the steps the change asks for (none or one) and the verdict.
struct SchemaChangePlan {
  std::vector<MigrationStep> steps;
  MigrationPlan change;
  friend bool operator==(const SchemaChangePlan&, const SchemaChangePlan&) = default;
};

// The state a read works on. `hold` keeps a published snapshot alive while `state` points into
// it; for the handle's own states it is empty and `state` is valid until the next write.
struct ReadState {
  LiveSnapshotPtr hold;
  const DatabaseState* state = nullptr;
};

// Reads of a committed state held apart from its database object (a copy of its `live()` state,
// or a writer's published snapshot), for a reader that does not go through the object: the same
// lookups as the object's `collection_by_name`, and its `get` after `resolve_collection`.
// The shared definition of the collection named `name` (trimmed of white space), or null when the
// catalog names an id it has no definition for.
[[nodiscard]] Result<std::shared_ptr<const CollectionDef>> find_named_collection_def(
    const Catalog& catalog, std::string_view name);
// The stored row of `key` in the collection named `name` (trimmed), null when there is none.
[[nodiscard]] Result<RowPtr> find_named_row(const Catalog& catalog, const RowTable& rows,
                                            std::string_view name, const ScalarValue& key);

template <Store S>
class CoreDatabase {
 public:
  // ---------------------------------------------------------------------------------------------
  // Opens (database.cc)

  // A database file. A read-only open in a process that holds the path's writer attaches to the
  // writer's published state and reads nothing of the file; see its definition (database.cc) for
  // the steps. Only a writable open makes a new image in an empty file; a read-only one refuses it.
  [[nodiscard]] static Result<CoreDatabase> open(std::string path, RecoveryMode recovery,
                                                 bool writable)
    requires std::same_as<S, Pager>;
  // A new, empty database image in memory; path ":memory:".
  [[nodiscard]] static Result<CoreDatabase> open_in_memory()
    requires std::same_as<S, VecStore>;
  // A database whose image is `bytes` (taken over, not copied); path ":memory:". An unclean tail is
  // cut off in memory and reported in `recovery_info`. No bytes are no image: refused as a
  // truncated header, like a read-only open of an empty file.
  [[nodiscard]] static Result<CoreDatabase> open_snapshot_bytes(Bytes bytes)
    requires std::same_as<S, VecStore>;

  // The object over an opened store, with nothing of its own yet: no staging, writer registration
  // or shared state, not read-only. For a reopen in place and for tests over other stores.
  [[nodiscard]] static CoreDatabase from_opened(OpenedDatabase<S> opened) {
    return CoreDatabase(std::move(opened));
  }

  // A copy of the whole image: a complete database file. Staged segments are not in it.
  [[nodiscard]] Bytes snapshot_bytes() const
    requires std::same_as<S, VecStore>;

  CoreDatabase(CoreDatabase&&) noexcept = default;
  CoreDatabase& operator=(CoreDatabase&&) noexcept = default;
  CoreDatabase(const CoreDatabase&) = delete;
  CoreDatabase& operator=(const CoreDatabase&) = delete;
  ~CoreDatabase();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const RecoveryInfo& recovery_info() const { return recovery_info_; }
  // True only for a handle attached to a writer's published state.
  [[nodiscard]] bool read_only() const { return read_only_; }
  [[nodiscard]] bool in_transaction() const { return staging_.has_value(); }
  [[nodiscard]] uint16_t format_minor() const { return format_minor_; }
  [[nodiscard]] uint64_t log_start() const { return log_start_; }
  [[nodiscard]] uint64_t last_txn_id() const { return last_txn_id_; }
  [[nodiscard]] const SharedStatePtr& shared() const { return shared_; }
  [[nodiscard]] const S& store() const { return store_; }
  // Direct access to the bytes, bypassing every rule here: for maintenance and tests only.
  [[nodiscard]] S& store() { return store_; }
  // The error that left the store in an unknown state, when one did (invariant 2).
  [[nodiscard]] const std::optional<EngineError>& broken() const { return broken_; }

  // ---------------------------------------------------------------------------------------------
  // Row writes (row_write_impl.h)

  // Stores `row` in the collection, replacing a row of the same primary key.
  [[nodiscard]] Result<void> insert(uint32_t collection_id, Row row);
  // The same for a row its caller has written as the record of an insert under the collection's
  // current schema (`RowWritePlan::prepare_record`): the result of that insert, or none, having
  // changed nothing, when the plan does not take the record, for the caller to insert the row.
  [[nodiscard]] std::optional<Result<void>> insert_record(uint32_t collection_id,
                                                          Bytes record_payload);
  // Removes the row of `key`; a key without a row succeeds and writes nothing. (`delete` in the
  // database's own vocabulary; the word is taken in C++.)
  [[nodiscard]] Result<void> delete_row(uint32_t collection_id, const ScalarValue& key);

  // ---------------------------------------------------------------------------------------------
  // Transactions (database_impl.h)

  [[nodiscard]] Result<void> begin_staging();
  // Closes the transaction whatever the outcome; on failure nothing of it is visible.
  [[nodiscard]] Result<void> commit_staging();
  void rollback_staging();

  // ---------------------------------------------------------------------------------------------
  // Group commit (database_impl.h)

  // From `begin_commit_group` to `end_commit_group`, every commit (a write outside a transaction,
  // or the commit of a transaction) appends its transaction and publish marker and changes the live
  // state as ever, but is not synced: the end's one sync is the commit point of them all
  // (log/commit.h). Until then nothing of the group is published to attached readers, and the
  // caller holds the handle's write lock from the begin to the end, so that nobody else sees the
  // group's changes either. The end writes the superblock slot naming the last marker and
  // publishes the live state. When that fails, or a commit of the group left the store broken, the
  // live state goes back to what it was at the begin and the error is returned: every commit of
  // the group that succeeded on its own is then to be reported failed with it. Unless the slot
  // write was what failed, the group's transactions are also cut back off the store (best effort,
  // log/commit.h), so that a reopen does not find them either. A begin inside an open group
  // changes nothing; an end without one succeeds.
  void begin_commit_group();
  [[nodiscard]] Result<void> end_commit_group();

  // ---------------------------------------------------------------------------------------------
  // Reads (read_impl.h)

  [[nodiscard]] Result<uint32_t> resolve_collection(std::string_view name) const;
  // The collection's one shared, immutable definition (no copy): what the Python layer fetches on
  // every row operation.
  [[nodiscard]] Result<std::shared_ptr<const CollectionDef>> collection(
      uint32_t collection_id) const;
  // Resolve a name (trimmed as `resolve_collection` does) straight to the shared definition.
  [[nodiscard]] Result<std::shared_ptr<const CollectionDef>> collection_by_name(
      std::string_view name) const;
  // A copy of the catalog: its two maps are copied, the definitions shared.
  [[nodiscard]] Result<Catalog> try_catalog_snapshot() const;
  [[nodiscard]] Result<std::vector<std::string>> try_collection_names() const;
  [[nodiscard]] Result<RowPtr> get(uint32_t collection_id, const ScalarValue& key) const;
  // The same over the collection named `name` (trimmed as `resolve_collection` does), which is
  // resolved in the very state the query reads: one read of the state, one lookup of the name. The
  // request's collection id is replaced. A name the catalog lacks fails the call; otherwise the
  // definition comes back with the query's own outcome.
  struct NamedQueryRows {
    std::shared_ptr<const CollectionDef> def;
    Result<std::vector<RowPtr>> rows;
  };
  [[nodiscard]] Result<NamedQueryRows> execute_named_query(std::string_view name,
                                                           QueryRequest request) const;
  [[nodiscard]] Result<std::string> explain_named_query(std::string_view name,
                                                        QueryRequest request) const;

  // ---------------------------------------------------------------------------------------------
  // Catalog operations (catalog_ops_impl.h)

  [[nodiscard]] Result<std::pair<uint32_t, uint32_t>> register_collection(
      std::string name, std::vector<FieldSpec> fields, std::vector<IndexDef> indexes,
      std::string primary_field);
  [[nodiscard]] Result<uint32_t> register_schema_version(uint32_t collection_id,
                                                         std::vector<FieldSpec> fields,
                                                         std::vector<IndexDef> indexes);
  [[nodiscard]] Result<uint32_t> register_schema_version_forced(uint32_t collection_id,
                                                                std::vector<FieldSpec> fields,
                                                                std::vector<IndexDef> indexes);
  [[nodiscard]] Result<SchemaChangePlan> plan_schema_version(uint32_t collection_id,
                                                             std::vector<FieldSpec> fields,
                                                             std::vector<IndexDef> indexes) const;
  [[nodiscard]] Result<void> backfill_field_at_path(uint32_t collection_id,
                                                    std::vector<std::string> path, RowValue value);
  [[nodiscard]] Result<void> backfill_top_level_field(uint32_t collection_id, std::string field,
                                                      RowValue value);
  [[nodiscard]] Result<void> rebuild_indexes(uint32_t collection_id);
  [[nodiscard]] Result<void> rewrite_collection_rows(uint32_t collection_id);

  // ---------------------------------------------------------------------------------------------
  // >>> Maintenance (db/maintenance.h, defined in db/maintenance.cc, the checkpoint in
  // db/maintenance_impl.h). `files` is the file system these operations use: `os_file_ops()`
  // (platform/file_swap.h), or a test's that fails on command.
  // `limits` are the format's; only tests lower them, to write checkpoints of several parts.
  [[nodiscard]] Result<void> checkpoint(const CheckpointLimits& limits = {});
  [[nodiscard]] Result<void> compact_to(FileOps& files, const std::string& dest_path)
    requires std::same_as<S, Pager>;
  // `before_switch`, when given, runs once the new file has taken the path, just before the object
  // moves over to it: up to there the object is only read (see the top of this file), so the
  // caller need keep readers out only from there on. `retire`, when given, receives the object as
  // it was before the switch, for the caller to release where that keeps nobody waiting: closing
  // the old file frees its blocks, and its state goes row by row.
  [[nodiscard]] Result<void> compact_in_place(
      FileOps& files, const std::function<void()>& before_switch = {},
      const std::function<void(std::shared_ptr<void>)>& retire = {})
    requires std::same_as<S, Pager>;
  [[nodiscard]] Result<void> export_snapshot(FileOps& files, const std::string& dest_path);
  [[nodiscard]] static Result<void> restore_snapshot(FileOps& files,
                                                     const std::string& snapshot_path,
                                                     const std::string& dest_path);
  // <<< Maintenance

  // ---------------------------------------------------------------------------------------------
  // Engine-internal building blocks (database_impl.h), for the operations above and maintenance.

  // The state writes work on: the staged one while a transaction is open, else the live one.
  [[nodiscard]] DatabaseState& write_state() {
    if (!staging_) return live_;
    staging_->catch_up();
    return staging_->state;
  }
  [[nodiscard]] const DatabaseState& write_state() const {
    if (!staging_) return live_;
    catch_up_staging();
    return staging_->state;
  }
  [[nodiscard]] TransactionStaging* staging() {
    if (!staging_) return nullptr;
    staging_->catch_up();
    return &*staging_;
  }
  [[nodiscard]] const DatabaseState& live() const { return live_; }

  // The state a read uses (see the top of this file). An attached handle fails with the errors of
  // `read_live_snapshot`.
  [[nodiscard]] Result<ReadState> read_state() const;
  // `read_state()` for a read of the catalog and the rows only: a transaction's deferred index
  // entries are left where they are.
  [[nodiscard]] Result<ReadState> read_state_without_indexes() const;

  // The broken-store error (invariant 2), or nothing. Every path that writes to the store checks
  // it.
  [[nodiscard]] Result<void> check_store_usable() const;

  // Raises an older file to format minor 5 before its first row write.
  [[nodiscard]] Result<void> ensure_minor_5();

  // Writes `segments` (at least one) as one transaction of their own, outside any open transaction:
  // takes the next transaction id, appends through the commit path, keeps the new superblock. The
  // live state is not touched: the caller applies the change after success, then publishes.
  [[nodiscard]] Result<void> commit_own_transaction(std::span<const StagedSegment> segments);

  // Writes one catalog change: staged (applied to the staged catalog, then its segment appended)
  // inside a transaction; otherwise checked against the live catalog, written as a transaction of
  // its own, applied and published.
  [[nodiscard]] Result<void> write_catalog_change(CatalogEntry entry);

  // Runs `change` (returning Result<T>) and, when a transaction is open and `change` fails, puts
  // the transaction back as it was before (invariant 3). Outside a transaction it just runs
  // `change`.
  template <class Change>
  auto with_staging_restored_on_failure(Change&& change) -> decltype(change()) {
    if (!staging_) return change();
    staging_->catch_up();
    DatabaseState saved = staging_->state;  // persistent: O(collections)
    const StagedLog::Mark saved_log = staging_->log.mark();
    auto result = change();
    if (!result && staging_) {
      staging_->state = std::move(saved);
      staging_->deferred.clear();  // entries of the failed change, which `saved` does not name
      staging_->log.cut_back(saved_log);
    }
    return result;
  }

  // Publishes the live state to the shared state, if there is one. Cannot fail: a poisoned lock
  // skips the publication and leaves the previous snapshot in place.
  void publish_live_snapshot();

 private:
  explicit CoreDatabase(OpenedDatabase<S> opened);

  // Takes a commit path failure: a `Broken` one is kept for good (invariant 2).
  [[nodiscard]] EngineError note_write_failure(WriteFailure failure);
  // Takes the failure of a change that is in the log but that the live state could not take: the
  // live state no longer matches the log, so the error is kept as for a broken store (invariant 2).
  [[nodiscard]] EngineError note_state_divergence(EngineError error);

  // Apply a change to `state` (the staged state, or the live one once the change is in the log).
  // A row write: its index entries, then its stored row (null: the row of `pk_key` is removed). The
  // entries were checked by `check_entries_apply` and a catalog entry by `check_catalog_entry`, so
  // on a state that matches its log neither fails; a failure means the state does not match it.
  [[nodiscard]] Result<void> apply_row_write(DatabaseState& state, uint32_t collection_id,
                                             std::span<const uint8_t> pk_key,
                                             std::span<const IndexEntry> entries, RowPtr row);
  // A row write of a key the state's table does not hold, with at most the one unique entry
  // `unique` (which it checks by inserting it); none, having changed nothing, when the table holds
  // the key (row_write_impl.h).
  [[nodiscard]] std::optional<Result<void>> apply_new_row(
      DatabaseState& state, uint32_t collection_id, std::span<const uint8_t> pk_key,
      std::span<const IndexEntry> entries, const IndexEntry* unique, const RowPtr& row,
      IndexState::NonUniqueBatch* deferred = nullptr);
  [[nodiscard]] Result<void> apply_catalog_write(Catalog& catalog, CatalogEntry entry);
  // Stages or commits a checked row write and applies it (row_write_impl.h).
  [[nodiscard]] Result<void> write_row_change(uint32_t collection_id,
                                              std::span<const uint8_t> pk_key,
                                              std::span<const IndexEntry> entries,
                                              Bytes record_payload, RowPtr row);
  // In a transaction, the write of a row whose key the staged table does not hold, when it has at
  // most one unique entry; none, having changed nothing, for any other write (row_write_impl.h).
  [[nodiscard]] std::optional<Result<void>> stage_new_row(uint32_t collection_id,
                                                          const PreparedRowWrite& prepared);
  // The rest of an insert once its row is prepared against `state`'s catalog (row_write_impl.h).
  [[nodiscard]] Result<void> insert_prepared(DatabaseState& state, uint32_t collection_id,
                                             PreparedRowWrite prepared);
  // The state an insert starts from: `write_state()`, but in a transaction without the catch-up
  // (a new row's write needs none; any other write catches up when it finds it is one).
  [[nodiscard]] DatabaseState& insert_state() { return staging_ ? staging_->state : live_; }
  // The staged state's catch-up for const callers: it only puts in what writes made already.
  void catch_up_staging() const { const_cast<TransactionStaging&>(*staging_).catch_up(); }
  // Stages the segments of an applied row write.
  void stage_row_write_segments(std::span<const IndexEntry> entries,
                                std::span<const uint8_t> record_payload);
  [[nodiscard]] uint64_t next_txn_id();
  // Keeps the superblock a commit published, whose slot waits for the next sync.
  void note_commit(const CurrentSuperblock& published);
  // Appends `log` as one transaction and commits it, or, in a commit group, leaves its commit
  // point to the group's end. A failure is noted (`note_write_failure`).
  [[nodiscard]] Result<void> commit_log(StagedLog log);

  struct CommitGroup {
    DatabaseState base;                     // the live state at the begin
    std::optional<uint64_t> appended_from;  // the store's length before the group's first append
    std::optional<uint64_t> last_marker;    // the publish marker of the group's last append
    bool publish = false;                   // a publication waits for the end
    bool broken_before = false;             // the store was broken already at the begin
  };

  // Whether the store holds a superblock slot written since its last sync. Cleared in an object
  // moved from, whose store went with the move.
  class SlotSyncPending {
   public:
    SlotSyncPending() = default;
    SlotSyncPending(SlotSyncPending&& o) noexcept : pending_(std::exchange(o.pending_, false)) {}
    SlotSyncPending& operator=(SlotSyncPending&& o) noexcept {
      pending_ = std::exchange(o.pending_, false);
      return *this;
    }
    void set(bool pending) { pending_ = pending; }
    explicit operator bool() const { return pending_; }

   private:
    bool pending_ = false;
  };

  // Declared in the reverse of the release order (members are destroyed last to first).
  RecoveryInfo recovery_info_;
  SharedStatePtr shared_;  // writer: publishes into it; attached handle: reads from it
  std::optional<WriterGuard> writer_registration_;  // writable file databases only
  std::optional<TransactionStaging> staging_;
  std::optional<CommitGroup> group_;  // open from `begin_commit_group` to `end_commit_group`
  DatabaseState live_;  // the committed state; for an attached handle, the copy taken at attach
  S store_;
  std::string path_;  // as passed to the open; ":memory:" for in-memory databases

  CurrentSuperblock superblock_;  // the superblock in force; the next commit publishes after it
  SlotSyncPending slot_sync_pending_;
  std::optional<EngineError> broken_;
  uint64_t log_start_ = kLogStart;
  uint64_t last_txn_id_ = 0;
  uint16_t format_minor_ = kCurrentFormatMinor;
  bool read_only_ = false;
  // The index entries of the last row write, handed to the next one to be made in again.
  std::vector<IndexEntry> spare_entries_;
};

using FileDatabase = CoreDatabase<Pager>;
using MemoryDatabase = CoreDatabase<VecStore>;

// Instantiated once, in database.cc, with the reads and row writes.
extern template class CoreDatabase<Pager>;
extern template class CoreDatabase<VecStore>;

}  // namespace tarnwick
