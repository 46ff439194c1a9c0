#include "handle/handle_state.h"

#include <fmt/format.h>

#include "db/file_maintenance.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

// Ids of the Python layer's transactions, shared by every database of the process: 1, 2, 3 ...
std::atomic<uint64_t> transaction_counter{1};
std::atomic<ThreadIdentity> thread_counter{1};

#ifdef TARNWICK_TEST_BUILD
std::atomic<uint64_t> contended_acquisitions{0};
std::mutex maintenance_hold_mutex;
std::function<void()> maintenance_hold;  // guarded by maintenance_hold_mutex

// Runs the armed hold, if any, and disarms it.
void run_maintenance_hold() {
  std::function<void()> hold;
  {
    const std::lock_guard<std::mutex> lock(maintenance_hold_mutex);
    hold = std::exchange(maintenance_hold, nullptr);
  }
  if (hold) hold();
}
#endif

template <class T>
using CellGuard = typename PoisonCell<T>::Guard;

}  // namespace

#ifdef TARNWICK_TEST_BUILD
uint64_t contended_handle_acquisitions() {
  return contended_acquisitions.load(std::memory_order_relaxed);
}
void hold_next_maintenance_access(std::function<void()> hold) {
  const std::lock_guard<std::mutex> lock(maintenance_hold_mutex);
  maintenance_hold = std::move(hold);
}
#endif

HandleError runtime_error(std::string message) {
  return HandleError{.exception = HandleError::Exception::RuntimeError,
                     .message = std::move(message)};
}
HandleError value_error(std::string message) {
  return HandleError{.exception = HandleError::Exception::ValueError,
                     .message = std::move(message)};
}
HandleError database_lock_poisoned() {
  return runtime_error(fmt::format("database lock poisoned: {}", kPoisonedLockText));
}
HandleError transaction_gate_poisoned() {
  return runtime_error(fmt::format("transaction gate lock poisoned: {}", kPoisonedLockText));
}

ThreadIdentity current_thread_identity() {
  thread_local const ThreadIdentity identity =
      thread_counter.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

uint64_t next_transaction_id() {
  return transaction_counter.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Tokens

TransactionOwner& TransactionOwner::operator=(TransactionOwner&& other) noexcept {
  if (this != &other) {
    release();
    cells_ = std::move(other.cells_);
    id_ = other.id_;
    alive_ = std::move(other.alive_);
  }
  return *this;
}

void TransactionOwner::release() noexcept {
  if (!cells_) return;
  std::shared_ptr<OwnerCells> cells = std::move(cells_);
  alive_.reset();
  // The record is plain data that no assignment can leave half written, so even a poisoned lock
  // guards a whole record: compare and clear it all the same.
  CellGuard<OwnerRecord> record(cells->record);
  // Another transaction has claimed the handle since: the record is its own.
  if (record->id != id_) return;
  *record = OwnerRecord{};
  cells->current_id.store(0, std::memory_order_release);
  cells->async_owner.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Access guards

namespace {

// Takes one of the handle's locks for a caller that may hold the interpreter lock (rule 1 of the
// header): tries first, and blocks only after the caller has let go of the interpreter lock, which
// it takes back once its access guard has released every handle lock.
template <class TryTake, class Take, class Suspension>
void take_handle_lock(const LockWait& wait, Suspension& suspension, TryTake&& try_take,
                      Take&& take) {
  if (try_take()) return;
  if (!suspension.active && wait.suspend != nullptr) {
    suspension.token = wait.suspend();
    suspension.active = true;
  }
#ifdef TARNWICK_TEST_BUILD
  contended_acquisitions.fetch_add(1, std::memory_order_relaxed);
#endif
  take();
}

}  // namespace

HandleAccess::HandleAccess(HandleState& state, bool writer, bool exclusive, LockWait wait,
                           Suspension suspension)
    : state_(&state),
      writer_(writer),
      exclusive_(exclusive),
      wait_(wait),
      suspension_(suspension),
      uncaught_(std::uncaught_exceptions()) {}

HandleAccess::HandleAccess(HandleAccess&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      writer_(other.writer_),
      exclusive_(other.exclusive_),
      wait_(other.wait_),
      suspension_(std::exchange(other.suspension_, Suspension{})),
      uncaught_(other.uncaught_),
      kept_(std::move(other.kept_)) {}

HandleAccess::~HandleAccess() {
  if (state_ == nullptr) return;
#ifdef TARNWICK_TEST_BUILD
  if (writer_ && !exclusive_) run_maintenance_hold();
#endif
  // Unwound by an exception while the handle (or its store) may be half changed: nobody may trust
  // it again. A reader changes nothing.
  if (writer_ && std::uncaught_exceptions() > uncaught_)
    state_->poisoned_.store(true, std::memory_order_release);
  if (exclusive_) {
    // What the exclusive hold leaves is what the lock-free lookups read from now on (unless it
    // was unwound: then nothing is published).
    if (std::uncaught_exceptions() <= uncaught_) state_->publish_committed();
    state_->lock_.unlock();
  } else {
    state_->lock_.unlock_shared();
  }
  if (writer_) state_->writer_mutex_.unlock();
  kept_.reset();
  // Only now, with the handle lock released, may a suspended caller take the interpreter lock back.
  if (suspension_.active && wait_.resume != nullptr) wait_.resume(suspension_.token);
}

const DatabaseHandle& HandleAccess::handle() const { return state_->handle_; }
DatabaseHandle& WriteAccess::handle() const { return state_->handle_; }
DatabaseHandle& MaintenanceAccess::handle() const { return state_->handle_; }

void MaintenanceAccess::exclude_readers() {
  if (exclusive_) return;
#ifdef TARNWICK_TEST_BUILD
  run_maintenance_hold();
#endif
  std::shared_mutex& lock = state_->lock_;
  lock.unlock_shared();
  // Should the wait throw, the guard must not unlock what it no longer holds: it then holds the
  // writer mutex only, which a shared lock taken back at once stands beside again.
  try {
    take_handle_lock(wait_, suspension_, [&] { return lock.try_lock(); }, [&] { lock.lock(); });
  } catch (...) {
    lock.lock_shared();
    throw;
  }
  exclusive_ = true;
}

// ---------------------------------------------------------------------------------------------
// HandleState

namespace {

// The shared state that an attached handle reads its writer's snapshots from; null for any other.
SharedStatePtr attached_shared_state(const DatabaseHandle& handle) {
  const FileDatabase* db = handle.file();
  return db != nullptr && db->read_only() ? db->shared() : nullptr;
}

}  // namespace

HandleState::HandleState(DatabaseHandle handle, PublishedRows rows)
    : owner_(std::make_shared<OwnerCells>()),
      kind_(handle.kind()),
      handle_(std::move(handle)),
      published_rows_(rows),
      attached_(attached_shared_state(handle_)) {
  publish_committed();
}

std::shared_ptr<HandleState> new_database_state(DatabaseHandle handle, PublishedRows rows) {
  return std::make_shared<HandleState>(std::move(handle), rows);
}

void HandleState::publish_committed() noexcept {
  // An attached handle's committed state is its writer's, read from the writer's snapshots.
  if (attached_) return;
  const DatabaseState* live = nullptr;
  bool staging = false;
  handle_.visit([&](const auto& db) {
    live = &db.live();
    staging = db.in_transaction();
  });
  // The live state changes only outside a transaction (its commit ends it first).
  if (staging) return;
  const bool with_rows = published_rows_ == PublishedRows::Yes;
  // Trees that share their root are the same catalog, in O(1); a changed one differs in a
  // definition's pointer.
  if (!with_rows && published_ != nullptr &&
      published_->catalog.collections() == live->catalog.collections() &&
      published_->catalog.ids_by_name() == live->catalog.ids_by_name()) {
    return;
  }
  try {
    auto next = std::make_shared<const Committed>(
        Committed{.catalog = live->catalog,
                  .rows = with_rows ? std::optional<RowTable>(live->rows) : std::nullopt});
    published_ = next.get();
    committed_.store(std::move(next), std::memory_order_release);
  } catch (...) {
    // Out of memory: nothing stale is left to be read; readers take the lock instead.
    published_ = nullptr;
    committed_.store(nullptr, std::memory_order_release);
  }
}

HandleResult<std::optional<CommittedView>> HandleState::read_committed() const {
  // Staged writes are reached only under the lock; a begin that comes in after this test makes
  // the read one that came before it.
  if (open_transactions() != 0) return std::nullopt;
  if (lock_poisoned()) return std::unexpected(database_lock_poisoned());
  if (attached_) {
    auto snapshot = attached_->current();
    if (!snapshot) return std::unexpected(HandleFailure(std::move(snapshot.error())));
    const DatabaseState& s = (*snapshot)->state;
    return CommittedView{.hold = std::move(*snapshot), .catalog = &s.catalog, .rows = &s.rows};
  }
  std::shared_ptr<const Committed> committed = committed_.load(std::memory_order_acquire);
  if (!committed) return std::nullopt;
  const Catalog* catalog = &committed->catalog;
  const RowTable* rows = committed->rows ? &*committed->rows : nullptr;
  return CommittedView{.hold = std::move(committed), .catalog = catalog, .rows = rows};
}

HandleResult<void> HandleState::check_transaction_gate() const {
  if (open_transactions() == 0) return {};
  CellGuard<OwnerRecord> record(owner_->record);
  if (record.poisoned()) return std::unexpected(runtime_error(std::string(kOwnerLockPoisoned)));
  if (!record->thread.has_value() || *record->thread == current_thread_identity()) return {};
  // The jobs of an asynchronous transaction run on changing worker threads: everyone is let in,
  // and the exclusive lock serialises them.
  if (record->async_owner && record->id.has_value()) return {};
  return std::unexpected(runtime_error(std::string(kOperationBlocked)));
}

HandleResult<HandleAccess> HandleState::acquire(Mode mode, const LockWait& wait) {
  HandleAccess::Suspension suspension;
  if (wait.suspend_first && wait.suspend != nullptr) {
    suspension.token = wait.suspend();
    suspension.active = true;
  }
  // The locks are held by these three until the access guard takes them over; should a wait
  // throw, they let go of what they hold, and the caller is resumed after that.
  std::unique_lock<std::mutex> writer(writer_mutex_, std::defer_lock);
  std::unique_lock<std::shared_mutex> exclusive_hold(lock_, std::defer_lock);
  std::shared_lock<std::shared_mutex> shared_hold(lock_, std::defer_lock);
  const auto take_writer = [&] {
    take_handle_lock(wait, suspension, [&] { return writer.try_lock(); }, [&] { writer.lock(); });
  };
  const auto take_exclusive = [&] {
    take_handle_lock(
        wait, suspension, [&] { return exclusive_hold.try_lock(); },
        [&] { exclusive_hold.lock(); });
  };
  try {
    if (mode == Mode::Read && open_transactions() == 0) {
      take_handle_lock(
          wait, suspension, [&] { return shared_hold.try_lock(); }, [&] { shared_hold.lock(); });
      // A begin came in between the count's read and the lock: while a transaction is open,
      // reads hold the lock exclusively too, which only a holder of the writer mutex may take.
      if (open_transactions() != 0) shared_hold.unlock();
    }
    if (!shared_hold.owns_lock()) {
      take_writer();
      // Held by the writer mutex, the count changes no more until the access ends: every begin,
      // finish and roll-back holds the lock exclusively.
      if (mode == Mode::Maintenance && open_transactions() == 0) {
        take_handle_lock(
            wait, suspension, [&] { return shared_hold.try_lock(); }, [&] { shared_hold.lock(); });
      } else {
        take_exclusive();
      }
    }
  } catch (...) {
    exclusive_hold = {};
    shared_hold = {};
    writer = {};
    if (suspension.active && wait.resume != nullptr) wait.resume(suspension.token);
    throw;
  }
  const bool exclusive = exclusive_hold.owns_lock();
  const bool holds_writer = writer.owns_lock();
  ignore_result(exclusive_hold.release());  // the access guard lets go of them from here on
  ignore_result(shared_hold.release());
  ignore_result(writer.release());
  HandleAccess access(*this, holds_writer, exclusive, wait, suspension);
  if (lock_poisoned()) {
    if (auto gate = check_transaction_gate(); !gate)
      return std::unexpected(std::move(gate.error()));
    return std::unexpected(database_lock_poisoned());
  }
  if (exclusive) roll_back_abandoned();
  // Again, now that the lock is held: decisive, since no begin or finish can run meanwhile.
  if (auto gate = check_transaction_gate(); !gate) return std::unexpected(std::move(gate.error()));
  return access;
}

void HandleState::roll_back_abandoned() noexcept {
  if (!open_transaction_claimed_ || !open_transaction_owner_.expired()) return;
  handle_.visit([](auto& db) { db.rollback_staging(); });
  if (open_transactions_.load(std::memory_order_relaxed) != 0) {
    open_transactions_.fetch_sub(1, std::memory_order_acq_rel);
  }
  open_transaction_claimed_ = false;
  open_transaction_owner_.reset();
}

HandleResult<ReadAccess> HandleState::lock_for_read(const LockWait& wait) {
  if (auto gate = check_transaction_gate(); !gate) return std::unexpected(std::move(gate.error()));
  auto access = acquire(Mode::Read, wait);
  if (!access) return std::unexpected(std::move(access.error()));
  return ReadAccess(std::move(*access));
}

HandleResult<MaintenanceAccess> HandleState::lock_for_maintenance(const LockWait& wait) {
  if (auto gate = check_transaction_gate(); !gate) return std::unexpected(std::move(gate.error()));
  auto access = acquire(Mode::Maintenance, wait);
  if (!access) return std::unexpected(std::move(access.error()));
  return MaintenanceAccess(std::move(*access));
}

HandleResult<WriteAccess> HandleState::lock_for_write(const LockWait& wait) {
  if (auto gate = check_transaction_gate(); !gate) return std::unexpected(std::move(gate.error()));
  return lock_exclusive_after_gate(wait);
}

HandleResult<WriteAccess> HandleState::lock_exclusive_after_gate(const LockWait& wait) {
  auto access = acquire(Mode::Write, wait);
  if (!access) return std::unexpected(std::move(access.error()));
  return WriteAccess(std::move(*access));
}

namespace {

// The engine commit group of one `write_group`, ended also on the way out of an exception.
class CommitGroupScope {
 public:
  explicit CommitGroupScope(DatabaseHandle& h) : h_(h) {
    h_.visit([](auto& db) { db.begin_commit_group(); });
  }
  CommitGroupScope(const CommitGroupScope&) = delete;
  CommitGroupScope& operator=(const CommitGroupScope&) = delete;
  ~CommitGroupScope() {
    if (open_) ignore_result(end());  // unwinding: the writes of the group are failed by the caller
  }
  [[nodiscard]] Result<void> end() {
    open_ = false;
    return h_.visit([](auto& db) { return db.end_commit_group(); });
  }

 private:
  DatabaseHandle& h_;
  bool open_ = true;
};

}  // namespace

bool HandleState::queue_commit_group_write(CommitGroupWork work, CommitGroupDone done) {
  const std::lock_guard<std::mutex> lock(commit_mutex_);
  commit_queue_.push_back(GroupedWrite{.work = std::move(work), .done = std::move(done)});
  return !std::exchange(group_writing_, true);
}

void HandleState::write_commit_group(const LockWait& wait,
                                     const std::function<void()>& start_next) {
  std::vector<GroupedWrite> group;
  {
    const std::lock_guard<std::mutex> lock(commit_mutex_);
    group = std::exchange(commit_queue_, {});
  }
  std::vector<HandleResult<void>> results = write_group(wait, group);
  bool more = false;
  {
    const std::lock_guard<std::mutex> lock(commit_mutex_);
    more = !commit_queue_.empty();
    if (!more) group_writing_ = false;
  }
  // The next group is written while this one's results are handed over.
  if (more) start_next();
  for (size_t i = 0; i < group.size(); ++i) group[i].done(std::move(results[i]));
}

void HandleState::fail_queued_commit_group_writes(const HandleFailure& failure) {
  std::vector<GroupedWrite> queued;
  {
    const std::lock_guard<std::mutex> lock(commit_mutex_);
    queued = std::exchange(commit_queue_, {});
    group_writing_ = false;
  }
  for (GroupedWrite& w : queued) w.done(std::unexpected(failure));
}

std::vector<HandleResult<void>> HandleState::write_group(const LockWait& wait,
                                                         std::span<GroupedWrite> group) {
  std::vector<HandleResult<void>> results;
  results.reserve(group.size());
  try {
    auto access = lock_for_write(wait);
    if (!access) {
      results.assign(group.size(), HandleResult<void>(std::unexpected(std::move(access.error()))));
      return results;
    }
    DatabaseHandle& h = access->handle();
    CommitGroupScope scope(h);
    for (GroupedWrite& w : group) {
      Result<void> written = w.work(h);
      w.work = nullptr;  // what the write held (its row) goes before the group's sync
      if (written) {
        results.emplace_back();
      } else {
        results.emplace_back(std::unexpected(HandleFailure(std::move(written.error()))));
      }
    }
    if (auto ended = scope.end(); !ended) {
      for (auto& r : results) {
        if (r) r = std::unexpected(HandleFailure(ended.error()));
      }
    }
  } catch (...) {
    // The lock is poisoned now (its guard saw the exception go by), and the group's commit point
    // unknown: every write of the group fails as each later use of the lock will.
    results.assign(group.size(),
                   HandleResult<void>(std::unexpected(HandleFailure(database_lock_poisoned()))));
  }
  return results;
}

TransactionOwner HandleState::claim_transaction_owner(bool async_owner) {
  const uint64_t id = next_transaction_id();
  TransactionOwner token(owner_, id);
  CellGuard<OwnerRecord> record(owner_->record);
  *record = OwnerRecord{.id = id, .thread = current_thread_identity(), .async_owner = async_owner};
  owner_->current_id.store(id, std::memory_order_release);
  owner_->async_owner.store(async_owner, std::memory_order_release);
  return token;
}

HandleResult<TransactionOwner> HandleState::begin_transaction(bool async_owner,
                                                              const LockWait& wait) {
  auto access = lock_for_write(wait);
  if (!access) return std::unexpected(std::move(access.error()));
  // Nested: the open transaction, its owner record and the count stay as they are.
  if (auto begun = handle_.visit([](auto& db) { return db.begin_staging(); }); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  TransactionOwner token = claim_transaction_owner(async_owner);
  open_transactions_.fetch_add(1, std::memory_order_acq_rel);
  open_transaction_owner_ = token.alive_;
  open_transaction_claimed_ = true;
  return token;
}

HandleResult<void> HandleState::finish_transaction(uint64_t owner_id, bool rollback,
                                                   const LockWait& wait) {
  // Not this caller's to finish: whatever is open belongs to someone else, or nothing is.
  auto not_own = [&]() -> HandleResult<void> {
    if (rollback) return {};
    return std::unexpected(EngineError(TransactionError::NoActiveTransaction));
  };
  auto access = lock_for_write(wait);
  if (!access) return std::unexpected(std::move(access.error()));
  if (owner_id == 0 || !open_transaction_claimed_ || open_transaction_owner_.expired() ||
      owner_->current_id.load(std::memory_order_acquire) != owner_id) {
    return not_own();
  }
  Result<void> finished = handle_finish_transaction(handle_, rollback);
  // Whatever the outcome, no transaction is open any more (a failed commit has ended it too).
  if (open_transactions_.load(std::memory_order_relaxed) != 0) {
    open_transactions_.fetch_sub(1, std::memory_order_acq_rel);
  }
  open_transaction_claimed_ = false;
  open_transaction_owner_.reset();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Gate slots and the whole protocols

HandleResult<void> store_transaction_owner(TransactionGate& gate, TransactionOwner token) {
  CellGuard<std::optional<TransactionOwner>> slot(gate.slot);
  if (slot.poisoned()) return std::unexpected(transaction_gate_poisoned());
  *slot = std::move(token);
  return {};
}

HandleResult<void> clear_transaction_owner(TransactionGate& gate) {
  CellGuard<std::optional<TransactionOwner>> slot(gate.slot);
  if (slot.poisoned()) return std::unexpected(transaction_gate_poisoned());
  slot->reset();
  return {};
}

HandleResult<void> enter_transaction(HandleState& state, TransactionGate& gate, bool async_owner,
                                     const LockWait& wait) {
  auto token = state.begin_transaction(async_owner, wait);
  if (!token) return std::unexpected(std::move(token.error()));
  return store_transaction_owner(gate, std::move(*token));
}

HandleResult<void> exit_transaction(HandleState& state, TransactionGate& gate, bool rollback,
                                    const LockWait& wait) {
  uint64_t owner_id = 0;
  {
    CellGuard<std::optional<TransactionOwner>> slot(gate.slot);
    if (slot->has_value()) owner_id = (*slot)->id();
  }
  HandleResult<void> finished = state.finish_transaction(owner_id, rollback, wait);
  // A refused or failed lock leaves the transaction open, and its token where it is.
  if (!finished && std::holds_alternative<HandleError>(finished.error())) return finished;
  if (auto cleared = clear_transaction_owner(gate); !cleared) return cleared;
  return finished;
}

namespace {

HandleResult<std::shared_ptr<const CollectionDef>> found_definition(
    Result<std::shared_ptr<const CollectionDef>> def) {
  if (!def) return std::unexpected(HandleFailure(std::move(def.error())));
  if (*def == nullptr) return std::unexpected(value_error("collection missing after resolve"));
  return std::move(*def);
}

}  // namespace

HandleResult<std::shared_ptr<const CollectionDef>> resolve_collection_def(HandleState& state,
                                                                          std::string_view name,
                                                                          const LockWait& wait) {
  auto committed = state.read_committed();
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (*committed) return found_definition(find_named_collection_def(*(*committed)->catalog, name));
  auto access = state.lock_for_read(wait);
  if (!access) return std::unexpected(std::move(access.error()));
  // One read of the current state for both steps, so that an attached handle cannot see the name
  // in one published snapshot and miss the definition in the next.
  return found_definition(
      access->handle().visit([&](const auto& db) { return db.collection_by_name(name); }));
}

HandleResult<std::optional<RowPtr>> committed_get(const HandleState& state, std::string_view name,
                                                  const ScalarValue& key) {
  auto committed = state.read_committed();
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (!*committed || (*committed)->rows == nullptr) return std::nullopt;
  auto row = find_named_row(*(*committed)->catalog, *(*committed)->rows, name, key);
  if (!row) return std::unexpected(HandleFailure(std::move(row.error())));
  return std::optional<RowPtr>(std::move(*row));
}

HandleResult<RecoveryMode> parse_recovery_mode(bool read_only,
                                               std::optional<std::string_view> recovery) {
  if (!recovery) return read_only ? RecoveryMode::Strict : RecoveryMode::AutoTruncate;
  if (auto mode = recovery_mode_from_text(*recovery)) return *mode;
  return std::unexpected(value_error(
      fmt::format("recovery must be 'strict' or 'auto_truncate', got {}", quote_name(*recovery))));
}

// ---------------------------------------------------------------------------------------------
// Dispatchers

namespace {

template <class T>
HandleResult<T> as_handle_result(Result<T> result) {
  if (!result) return std::unexpected(HandleFailure(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

HandleResult<void> handle_compact(DatabaseHandle& h, const std::function<void()>& before_switch,
                                  const std::function<void(std::shared_ptr<void>)>& retire) {
  FileDatabase* db = h.file();
  if (db == nullptr)
    return std::unexpected(
        value_error("compact_in_place is only supported for file-backed databases"));
  return as_handle_result(compact_file_in_place(*db, before_switch, retire));
}

HandleResult<void> handle_compact_to(DatabaseHandle& h, const std::string& dest_path) {
  FileDatabase* db = h.file();
  if (db == nullptr)
    return std::unexpected(value_error("compact_to is only supported for file-backed databases"));
  return as_handle_result(compact_file_to(*db, dest_path));
}

HandleResult<void> handle_export_snapshot(DatabaseHandle& h, const std::string& dest_path) {
  return as_handle_result(h.visit([&](auto& db) { return export_snapshot_file(db, dest_path); }));
}

Result<void> handle_finish_transaction(DatabaseHandle& h, bool rollback) {
  return h.visit([&](auto& db) -> Result<void> {
    if (rollback) {
      db.rollback_staging();
      return {};
    }
    Result<void> committed = db.commit_staging();
    if (!committed)
      db.rollback_staging();  // commit_staging ends it already; never leave one behind
    return committed;
  });
}

}  // namespace tarnwick::py
