// What every Python object of one opened database shares: the engine database over one of the two
// store kinds (`DatabaseHandle`) under a poisonable reader-writer lock, the record of the
// transaction that owns the handle, and the count of open transactions (`HandleState`); the
// transaction gate, which decides who may use the handle while a transaction is open; the begin
// and finish protocols that `Transaction` and `AsyncTransaction` follow; and the dispatchers that
// run an engine operation on the handle's store kind.
//
// Plain C++ without the interpreter: it runs on Python threads (holding the interpreter lock) and
// on worker-pool threads (without it) alike. How a caller waits for a taken handle lock is its
// `LockWait` (handle.h has the one of Python threads). Refusals are values (`HandleFailure`); the
// caller turns them into Python exceptions once it holds the interpreter lock and no handle lock.
//
// The handle lock is two locks: the writer mutex, which every operation that changes the handle
// holds, and the reader-writer lock proper. Three kinds of access are made of them:
//   read access         the reader-writer lock shared (exclusive while a transaction is open, and
//                       then with the writer mutex as well);
//   maintenance access  the writer mutex and the reader-writer lock shared (exclusive while a
//                       transaction is open): for work that writes to the store but changes
//                       nothing a read sees (a checkpoint, an export, a compaction into another
//                       file, a copy of the image), so that reads go on while writers wait;
//   write access        the writer mutex and the reader-writer lock exclusive.
// The reader-writer lock is taken exclusively only by a holder of the writer mutex, so a holder of
// maintenance access knows that nothing a read sees changes until it lets go, and that only reads
// run beside it. What such work may change under the shared lock is what no read touches: the
// engine database's store, the superblock in force, the format minor and the broken-store error
// (db/database.h lists who reads which of its fields); whatever a read does see it changes only
// after `MaintenanceAccess::exclude_readers` has traded the shared lock for the exclusive one.
//
// Locks, in the order in which they may be taken:
//   interpreter lock -> writer mutex -> reader-writer lock -> the owner record's lock, or the
//   engine's own locks
//   interpreter lock -> gate slot lock -> the owner record's lock (a token dropped in its slot)
// "The handle lock" below is the writer mutex and the reader-writer lock alike. The handle lock
// and a gate slot lock are never held together.
//
// The interpreter lock and the handle lock. Three rules keep the two free of deadlock:
//   1. Nobody blocks on a handle lock while holding the interpreter lock. A Python thread first
//      tries the lock; when it is taken, the thread releases the interpreter lock, blocks, and
//      takes the interpreter lock back only after it has released the handle lock again. For
//      work that waits for the disk it releases the interpreter lock before it even tries
//      (`LockWait::suspend_first`), and takes it back in the same place.
//   2. Nobody takes the interpreter lock while holding a handle lock (worker jobs release the
//      handle lock before they build Python objects; Python threads resume as said in rule 1).
//   3. Nobody runs Python code, or drops a reference to a Python object, while holding a handle
//      lock: either may run arbitrary Python code (a `__del__`, a switch to another thread, a call
//      back into this database, which would then wait for a lock its own thread holds).
// A thread holding a handle lock therefore never waits for anything a thread waiting for it holds:
// a reader holding the shared lock waits for nothing, and one that must trade it for the
// exclusive lock lets it go before it takes the writer mutex.
// The work done through an access guard (`ReadAccess`, `MaintenanceAccess`, `WriteAccess`) must
// touch nothing of Python: it runs with the interpreter lock when the handle lock was free at the
// first try, and without it otherwise. Arguments are converted before the lock is taken, results
// after it is released, engine errors mapped after the release.
//
// The gate is passed twice by every operation: once before the handle lock is taken (so that a
// refused caller does not wait for the lock first), and again once it is held, since a begin of
// another thread may have run in between. Only the check under the lock decides; an operation
// admitted before another thread's begin never ends up inside that transaction.
//
// The committed state without the lock. Each release of the exclusive lock publishes what it left
// committed (the catalog, and for the asyncio face the rows too) as an immutable copy behind an
// atomically swapped pointer: all parts are persistent, so the copy costs O(1). A call that must
// not wait for a job that holds the lock (the call-time steps on an event loop's thread: a
// collection's definition, the model update's existence check) reads that copy instead. While a
// transaction is open its writes are staged where only the lock reaches, and such calls take read
// access as before (waiting, at most, for the transaction's own jobs).
//
// Abandoned transactions. A transaction's token lives in its `TransactionGate` slot; when the
// token goes away while the engine transaction it began is still open (the Python object was
// dropped without its exit, or a begin failed after the engine had begun), nobody can finish that
// transaction any more. The next holder of the exclusive handle lock rolls it back before it does
// anything else, so the handle never stays inside a transaction that nobody owns.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "db/database.h"
#include "error/error.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"

namespace tarnwick::py {

// ---------------------------------------------------------------------------------------------
// Failures as values

// A refusal of the handle layer itself (not of the engine), raised as RuntimeError or ValueError
// with `message` as its one argument.
struct HandleError {
  enum class Exception : uint8_t { RuntimeError, ValueError };
  Exception exception = Exception::RuntimeError;
  std::string message;
  friend bool operator==(const HandleError&, const HandleError&) = default;
};

using HandleFailure = std::variant<HandleError, EngineError>;
template <class T>
using HandleResult = std::expected<T, HandleFailure>;

inline constexpr std::string_view kOperationBlocked =
    "operation blocked: a transaction is open on this database handle; finish or roll back the "
    "transaction first";
inline constexpr std::string_view kOwnerLockPoisoned = "transaction owner lock poisoned";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

[[nodiscard]] HandleError runtime_error(std::string message);
[[nodiscard]] HandleError value_error(std::string message);
// RuntimeError "database lock poisoned: poisoned lock: another task failed inside".
[[nodiscard]] HandleError database_lock_poisoned();
// RuntimeError "transaction gate lock poisoned: poisoned lock: another task failed inside".
[[nodiscard]] HandleError transaction_gate_poisoned();

// ---------------------------------------------------------------------------------------------
// Poisonable locks: a lock held while its holder is unwound by an exception (an allocation
// failure deep in an operation, not an ordinary error result) is marked poisoned for good, since
// what it guards may be half changed. Later holders still get the lock, and are told.

// A mutex around one value.
template <class T>
class PoisonCell {
 public:
  class Guard {
   public:
    explicit Guard(PoisonCell& cell)
        : cell_(&cell), lock_(cell.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > uncaught_)
        cell_->poisoned_.store(true, std::memory_order_release);
    }
    [[nodiscard]] bool poisoned() const { return cell_->poisoned_.load(std::memory_order_acquire); }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    PoisonCell* cell_;
    std::lock_guard<std::mutex> lock_;
    int uncaught_;
  };

  PoisonCell() = default;
  explicit PoisonCell(T value) : value_(std::move(value)) {}
  PoisonCell(const PoisonCell&) = delete;
  PoisonCell& operator=(const PoisonCell&) = delete;

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// Thread identity

// A process-unique identity of the calling thread: taken from a process-wide counter (from 1) on
// the thread's first call and never given to another thread, even after this one has ended (an
// operating-system thread id would be reused).
using ThreadIdentity = uint64_t;
[[nodiscard]] ThreadIdentity current_thread_identity();

// ---------------------------------------------------------------------------------------------
// DatabaseHandle

// The opened engine database of one store kind; the kind never changes. Owns the `CoreDatabase`.
class DatabaseHandle {
 public:
  enum class Kind : uint8_t { File, Memory };

  explicit DatabaseHandle(FileDatabase db) : db_(std::in_place_index<0>, std::move(db)) {}
  explicit DatabaseHandle(MemoryDatabase db) : db_(std::in_place_index<1>, std::move(db)) {}
  DatabaseHandle(DatabaseHandle&&) noexcept = default;
  DatabaseHandle& operator=(DatabaseHandle&&) noexcept = default;

  [[nodiscard]] Kind kind() const { return db_.index() == 0 ? Kind::File : Kind::Memory; }
  [[nodiscard]] FileDatabase* file() { return std::get_if<0>(&db_); }
  [[nodiscard]] const FileDatabase* file() const { return std::get_if<0>(&db_); }
  [[nodiscard]] MemoryDatabase* memory() { return std::get_if<1>(&db_); }
  [[nodiscard]] const MemoryDatabase* memory() const { return std::get_if<1>(&db_); }

  // Calls `f` with the engine database of the handle's kind (`FileDatabase&` or `MemoryDatabase&`);
  // both calls must return the same type.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), db_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), db_);
  }

 private:
  std::variant<FileDatabase, MemoryDatabase> db_;
};

// ---------------------------------------------------------------------------------------------
// Owner record, tokens and gate slots

// Who owns the handle's open transaction: its id, the thread that began it, and whether it is an
// AsyncTransaction (whose jobs run on changing worker threads). Empty: no owner.
struct OwnerRecord {
  std::optional<uint64_t> id;
  std::optional<ThreadIdentity> thread;
  bool async_owner = false;
};

// The record of the transaction that owns a handle. Shared (by counted reference) between the
// `HandleState` and every token, so that releasing a token needs nothing else of the state.
//
// A claim and a release each change the whole record under its one lock, and a release clears it
// only when it still names the releasing token's id. A token is released after the handle lock
// was let go (its slot is emptied after the finish), so another thread's begin may claim the
// handle meanwhile: the two never interleave, and the release never wipes the new owner's id or
// thread (a record without a thread would open the gate to every thread). `current_id` and
// `async_owner` mirror the record for lock-free reads; they are written only under the record's
// lock.
struct OwnerCells {
  std::atomic<uint64_t> current_id{0};   // 0 = none
  std::atomic<bool> async_owner{false};  // the owner is an AsyncTransaction
  PoisonCell<OwnerRecord> record;        // locked only for one read or change of the whole record
};

// The token of one owning transaction. Made only by `HandleState::claim_transaction_owner`;
// dropping it (or assigning over it) runs `release`, which clears the owner record when it still
// names this token's id. Move-only; a moved-from token holds nothing.
class TransactionOwner {
 public:
  TransactionOwner(TransactionOwner&& other) noexcept = default;
  TransactionOwner& operator=(TransactionOwner&& other) noexcept;
  TransactionOwner(const TransactionOwner&) = delete;
  TransactionOwner& operator=(const TransactionOwner&) = delete;
  ~TransactionOwner() { release(); }

  [[nodiscard]] uint64_t id() const { return id_; }

 private:
  friend class HandleState;
  TransactionOwner(std::shared_ptr<OwnerCells> cells, uint64_t id)
      : cells_(std::move(cells)), id_(id), alive_(std::make_shared<char>(0)) {}
  void release() noexcept;

  std::shared_ptr<OwnerCells> cells_;
  uint64_t id_ = 0;
  // Lives exactly as long as the token: the handle state watches it (weakly) to learn that the
  // transaction it began has lost its owner.
  std::shared_ptr<const char> alive_;
};

// One per Transaction / AsyncTransaction object: empty when made, holds the token from a
// successful begin to the finish. Its lock is taken with no handle lock held.
struct TransactionGate {
  PoisonCell<std::optional<TransactionOwner>> slot;
};

// ---------------------------------------------------------------------------------------------
// Waiting for the handle lock

// What a caller does around blocking on a taken handle lock. `suspend` runs just before the
// caller blocks and returns a token; `resume` gets that token back after the handle lock has been
// released again (at the end of the access guard). Both empty: just block (worker threads).
// `suspend_first`: suspend before the lock is even tried, so that the whole access (the lock, the
// work under it, the release) runs suspended; for work that waits for the disk.
struct LockWait {
  void* (*suspend)() = nullptr;
  void (*resume)(void*) = nullptr;
  bool suspend_first = false;
};

// ---------------------------------------------------------------------------------------------
// The published committed state

// Whether a state publishes the rows of its committed state beside the catalog. Each publication
// of the rows makes the next write path-copy the row tree's nodes on its path, a cost that only
// the asyncio face, whose call-time checks read rows, has a use for.
enum class PublishedRows : uint8_t { No, Yes };

// The committed state as `HandleState::read_committed` found it; `hold` keeps alive what the
// pointers point into, for as long as the view is kept.
struct CommittedView {
  std::shared_ptr<const void> hold;
  const Catalog* catalog = nullptr;
  const RowTable* rows = nullptr;  // null where the state publishes no rows
};

// ---------------------------------------------------------------------------------------------
// HandleState

class HandleState;

// Access to the handle under its lock (the kinds are at the top of this file); the lock is
// released when the guard goes, and only then is a suspended caller resumed. Touch nothing of
// Python while a guard lives (see the top of this file). Move-only.
class HandleAccess {
 public:
  HandleAccess(HandleAccess&& other) noexcept;
  HandleAccess& operator=(HandleAccess&&) = delete;
  HandleAccess(const HandleAccess&) = delete;
  ~HandleAccess();

  // The reader-writer lock is held exclusively: nobody else uses the handle.
  [[nodiscard]] bool exclusive() const { return exclusive_; }
  // The writer mutex is held: nobody else changes the handle.
  [[nodiscard]] bool holds_writer() const { return writer_; }
  [[nodiscard]] const DatabaseHandle& handle() const;
  [[nodiscard]] HandleState& state() const { return *state_; }
  // Keeps `kept` until the access has let go of its locks, and drops it before a suspended caller
  // is resumed: for what takes long to free (a whole database, its file and its state), so that
  // neither the handle's other users nor the interpreter wait for it.
  void drop_after_unlock(std::shared_ptr<const void> kept) { kept_ = std::move(kept); }

 private:
  friend class HandleState;
  friend class WriteAccess;
  friend class MaintenanceAccess;
  struct Suspension {
    bool active = false;
    void* token = nullptr;
  };
  HandleAccess(HandleState& state, bool writer, bool exclusive, LockWait wait,
               Suspension suspension);

  HandleState* state_;  // null once moved from
  bool writer_;
  bool exclusive_;
  LockWait wait_;
  Suspension suspension_;
  int uncaught_;  // exceptions in flight when the lock was taken
  std::shared_ptr<const void> kept_;
};

// Read access: the lock is shared while no transaction is open, exclusive otherwise.
class ReadAccess : public HandleAccess {
 public:
  ReadAccess(HandleAccess&& access) noexcept
      : HandleAccess(std::move(access)) {}  // NOLINT: by design
};

// Maintenance access: writers are kept out, reads go on (exclusive while a transaction is open).
// `handle()` is the handle to change, but only in what no read touches (the top of this file)
// until `exclude_readers` has been called. Unwound by an exception, it poisons the lock as write
// access does: the store may be half written.
class MaintenanceAccess : public HandleAccess {
 public:
  MaintenanceAccess(HandleAccess&& access) noexcept
      : HandleAccess(std::move(access)) {}  // NOLINT: by design
  [[nodiscard]] DatabaseHandle& handle() const;
  // Trades the shared lock for the exclusive one, waiting for the reads that hold it to end
  // (as the access's `LockWait` says), for the rest of the access: from here on the handle may be
  // changed in anything. Nothing can change in between, since the writer mutex stays held. Does
  // nothing when the lock is exclusive already.
  void exclude_readers();
};

// Exclusive access: the handle may be changed.
class WriteAccess : public HandleAccess {
 public:
  WriteAccess(HandleAccess&& access) noexcept
      : HandleAccess(std::move(access)) {}  // NOLINT: by design
  [[nodiscard]] DatabaseHandle& handle() const;
};

// Owned by the `Database` object, or shared by an `AsyncDatabase`, the objects made from it and
// its pending jobs; released with its last holder, and with it the handle (there is no close).
class HandleState {
 public:
  explicit HandleState(DatabaseHandle handle, PublishedRows rows = PublishedRows::No);
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  // An open engine transaction goes with the handle, unwritten.
  ~HandleState() = default;

  // The number of transactions open on the handle (0 or 1). Changed only under the exclusive
  // handle lock; a read without the lock is only a hint.
  [[nodiscard]] uint64_t open_transactions() const {
    return open_transactions_.load(std::memory_order_acquire);
  }
  // The store kind of the handle, which never changes: readable without the lock.
  [[nodiscard]] DatabaseHandle::Kind kind() const { return kind_; }
  [[nodiscard]] const std::shared_ptr<OwnerCells>& owner_cells() const { return owner_; }
  [[nodiscard]] bool lock_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // The committed state as the last release of the exclusive lock published it (for a handle
  // attached to a writer: that writer's current snapshot), read without the handle lock, so that
  // it never waits for a job. Empty while a transaction is open, or when the last publication
  // could not be made: the caller then takes read access. A poisoned handle lock gives
  // `database_lock_poisoned`, as read access would.
  [[nodiscard]] HandleResult<std::optional<CommittedView>> read_committed() const;

  // The gate: admits the calling thread, or refuses it ("operation blocked", or "transaction
  // owner lock poisoned"). Decides for good only when called under the handle lock.
  [[nodiscard]] HandleResult<void> check_transaction_gate() const;

  // Gate, then the lock: shared while no transaction is open, exclusive otherwise (the count is
  // read again under the lock, and a shared lock traded for an exclusive one when a begin came in
  // between); then the gate again under the lock. Refused: the gate's error; poisoned lock:
  // `database_lock_poisoned`; the lock is released in both cases.
  [[nodiscard]] HandleResult<ReadAccess> lock_for_read(const LockWait& wait);
  // The same with the lock always exclusive.
  [[nodiscard]] HandleResult<WriteAccess> lock_for_write(const LockWait& wait);
  // Gate, the writer mutex, then the lock shared while no transaction is open (the count, read
  // once the writer mutex is held, cannot change before it is let go), exclusive otherwise; the
  // gate again under the lock. Refusals as for `lock_for_read`.
  [[nodiscard]] HandleResult<MaintenanceAccess> lock_for_maintenance(const LockWait& wait);

  // Group commit of writes that are each a commit of their own, for callers that are told their
  // result rather than waiting for it (the asyncio bridge). `queue_commit_group_write` queues a
  // write (`work`, run on the handle under write access as `with_write_access` runs it) with the
  // call that hands over its result (`done`); true tells the caller to have `write_commit_group`
  // run, on a thread that may block, since no group is being written or about to be. A group is
  // every write queued when it begins: `write_commit_group` writes them in the order they came
  // under one hold of the write lock, inside one engine commit group (db/database.h) whose one
  // sync is the commit point of them all; then, holding no lock, it calls `start_next` when writes
  // were queued meanwhile (the next group, for whatever `start_next` starts to write), and then
  // each `done` of its group in order. A write that succeeded gets the group's failure when the
  // group's commit point failed; a refusal of the gate or of the lock fails every write of the
  // group alike. `fail_queued_commit_group_writes` hands every queued write `failure` instead, for
  // a `write_commit_group` that was asked for and can never run.
  using CommitGroupWork = std::move_only_function<Result<void>(DatabaseHandle&)>;
  using CommitGroupDone = std::move_only_function<void(HandleResult<void>)>;
  [[nodiscard]] bool queue_commit_group_write(CommitGroupWork work, CommitGroupDone done);
  void write_commit_group(const LockWait& wait, const std::function<void()>& start_next);
  void fail_queued_commit_group_writes(const HandleFailure& failure);
  // The exclusive lock under the gate's check made once the lock is held (for callers that ran
  // `check_transaction_gate` themselves just before).
  [[nodiscard]] HandleResult<WriteAccess> lock_exclusive_after_gate(const LockWait& wait);

  // The begin protocol: gate, exclusive lock, the engine's `begin_staging`, then (still locked)
  // the caller recorded as owner and the count raised. The engine's "nested_transaction" error
  // changes nothing. The caller stores the token in its gate slot (`store_transaction_owner`).
  [[nodiscard]] HandleResult<TransactionOwner> begin_transaction(bool async_owner,
                                                                 const LockWait& wait);

  // Steps 1 to 4 of the finish protocol for the transaction of the token `owner_id` (0 for no
  // token): gate and exclusive lock (a refusal changes nothing); then, decided under the lock, only
  // when that transaction is the one open on the handle: commit or roll it back
  // (`handle_finish_transaction`) and lower the count, also when the commit failed (it has ended
  // all the same). Any other transaction is left alone: a rollback then succeeds without effect,
  // a commit fails with the engine's "no_active_transaction". The caller then empties its gate
  // slot (`clear_transaction_owner`).
  [[nodiscard]] HandleResult<void> finish_transaction(uint64_t owner_id, bool rollback,
                                                      const LockWait& wait);

 private:
  friend class HandleAccess;
  friend class WriteAccess;
  friend class MaintenanceAccess;

  enum class Mode : uint8_t { Read, Maintenance, Write };
  // Lock steps shared by the lock_for_* functions; a read or maintenance access may end up
  // exclusive on the way (a transaction is open).
  [[nodiscard]] HandleResult<HandleAccess> acquire(Mode mode, const LockWait& wait);
  // Under the exclusive lock: rolls back the open transaction whose token has gone.
  void roll_back_abandoned() noexcept;
  // Under the exclusive lock, as it is released: publishes the live state for `read_committed`.
  void publish_committed() noexcept;
  // Under the exclusive lock, after a successful `begin_staging`.
  [[nodiscard]] TransactionOwner claim_transaction_owner(bool async_owner);

  struct GroupedWrite {
    CommitGroupWork work;
    CommitGroupDone done;
  };
  // Writes `group` in order under one hold of the write lock; one result for each write.
  [[nodiscard]] std::vector<HandleResult<void>> write_group(const LockWait& wait,
                                                            std::span<GroupedWrite> group);

  std::shared_ptr<OwnerCells> owner_;
  const DatabaseHandle::Kind kind_;
  std::mutex writer_mutex_;  // held by every holder of lock_ exclusively, and by maintenance
  std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
  // Guarded by lock_; changed under writer_mutex_ with lock_ shared only in what no read touches
  // (maintenance access, the top of this file).
  DatabaseHandle handle_;
  std::atomic<uint64_t> open_transactions_{0};  // changed under lock_ held exclusively
  std::weak_ptr<const char>
      open_transaction_owner_;             // guarded by lock_: token of the open transaction
  bool open_transaction_claimed_ = false;  // guarded by lock_: the open transaction has a token

  struct Committed {
    Catalog catalog;
    std::optional<RowTable> rows;
  };
  const PublishedRows published_rows_;
  const SharedStatePtr attached_;  // the writer's shared state of an attached handle, else null
  // Replaced under lock_ held exclusively; read by anyone.
  std::atomic<std::shared_ptr<const Committed>> committed_;
  const Committed* published_ = nullptr;  // guarded by lock_: what committed_ holds

  std::mutex commit_mutex_;  // held only briefly, and no other lock is taken under it
  std::vector<GroupedWrite>
      commit_queue_;            // guarded by commit_mutex_: the writes of the next group
  bool group_writing_ = false;  // guarded by commit_mutex_: a group is written or asked for
};

// Runs `work` on the handle under read access (`work(const DatabaseHandle&)`) or write access
// (`work(DatabaseHandle&)`) and returns its result once the access is released; `work` returns a
// `Result<T>` or a `HandleResult<T>`, and a refusal of the gate or the lock comes back as the
// error. `work` must touch nothing of Python.
template <class Work>
auto with_read_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, const DatabaseHandle&>::value_type>;
template <class Work>
auto with_write_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, DatabaseHandle&>::value_type>;
// The same under maintenance access (`work(MaintenanceAccess&)`).
template <class Work>
auto with_maintenance_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, MaintenanceAccess&>::value_type>;

#ifdef TARNWICK_TEST_BUILD
// Test builds only (the C++ tests and the test-only module define TARNWICK_TEST_BUILD): how many
// acquisitions of a handle lock (the writer mutex or the reader-writer lock), of any state in this
// binary, found it taken and had to wait (counted once the waiter has been suspended, just before
// it blocks).
[[nodiscard]] uint64_t contended_handle_acquisitions();
// Test builds only: `hold` runs once, when the next maintenance access of any state and thread in
// this binary stops letting reads in (it is released, or `exclude_readers` is called), on that
// access's thread, its work up to there done and its locks still held; so a test can hold a
// checkpoint or an export open while it reads and writes from other threads. Null disarms it.
void hold_next_maintenance_access(std::function<void()> hold);
#endif

// A new state over an opened handle: owner record empty, lock free, no transaction open.
[[nodiscard]] std::shared_ptr<HandleState> new_database_state(
    DatabaseHandle handle, PublishedRows rows = PublishedRows::No);

// The process-wide counter's next transaction id (1, 2, 3 ... across all databases).
[[nodiscard]] uint64_t next_transaction_id();

// Stores a token from a successful begin in the gate slot, dropping any token it still held.
// Poisoned slot: `transaction_gate_poisoned`, and the token is dropped (its transaction, now
// without owner, is rolled back by the next exclusive holder of the handle lock).
[[nodiscard]] HandleResult<void> store_transaction_owner(TransactionGate& gate,
                                                         TransactionOwner token);
// Empties the gate slot, dropping its token. Poisoned slot: `transaction_gate_poisoned`, and the
// token stays.
[[nodiscard]] HandleResult<void> clear_transaction_owner(TransactionGate& gate);

// The whole begin (`begin_transaction` then `store_transaction_owner`) and finish (the id of the
// slot's token, read even from a poisoned slot so that its owner can still end its transaction;
// `finish_transaction` with it; then `clear_transaction_owner`, whose error replaces the
// finish's). A finish through a slot without the token of the open transaction (never entered,
// finished already, or another object's transaction is open) ends nothing.
[[nodiscard]] HandleResult<void> enter_transaction(HandleState& state, TransactionGate& gate,
                                                   bool async_owner, const LockWait& wait);
[[nodiscard]] HandleResult<void> exit_transaction(HandleState& state, TransactionGate& gate,
                                                  bool rollback, const LockWait& wait);

// The collection's definition: the name resolved (trimmed by the engine; unknown: its schema
// error) and the shared, immutable definition handed out (never a copy of the catalog). Read from
// the published committed state outside a transaction (no lock, no wait), else under the gate and
// read access, from the staged catalog. ValueError "collection missing after resolve" when the
// catalog has no definition for the resolved id.
[[nodiscard]] HandleResult<std::shared_ptr<const CollectionDef>> resolve_collection_def(
    HandleState& state, std::string_view name, const LockWait& wait);
// The stored row of `key` in the collection named `name` (null when there is none), as the
// engine's `get` after the name's resolve gives it, read from the published committed state
// without the lock. Empty where that state is not to be read (a transaction is open, or the state
// publishes no rows): the caller then reads under read access.
[[nodiscard]] HandleResult<std::optional<RowPtr>> committed_get(const HandleState& state,
                                                                std::string_view name,
                                                                const ScalarValue& key);

// No text: Strict when read-only, else AutoTruncate. "strict" / "auto_truncate" exactly; anything
// else ValueError "recovery must be 'strict' or 'auto_truncate', got {}" with the text quoted.
[[nodiscard]] HandleResult<RecoveryMode> parse_recovery_mode(
    bool read_only, std::optional<std::string_view> recovery);

// ---------------------------------------------------------------------------------------------
// Dispatchers: one engine operation on the handle's kind. The caller holds the access the
// operation needs (read access for the const ones, write access for the others).

[[nodiscard]] inline Result<uint32_t> handle_resolve_collection(const DatabaseHandle& h,
                                                                std::string_view name) {
  return h.visit([&](const auto& db) { return db.resolve_collection(name); });
}
[[nodiscard]] inline Result<std::pair<uint32_t, uint32_t>> handle_register_collection(
    DatabaseHandle& h, std::string name, std::vector<FieldSpec> fields,
    std::vector<IndexDef> indexes, std::string primary_field) {
  return h.visit([&](auto& db) {
    return db.register_collection(std::move(name), std::move(fields), std::move(indexes),
                                  std::move(primary_field));
  });
}
[[nodiscard]] inline Result<RowPtr> handle_get(const DatabaseHandle& h, uint32_t collection_id,
                                               const ScalarValue& key) {
  return h.visit([&](const auto& db) { return db.get(collection_id, key); });
}
[[nodiscard]] inline Result<void> handle_delete(DatabaseHandle& h, uint32_t collection_id,
                                                const ScalarValue& key) {
  return h.visit([&](auto& db) { return db.delete_row(collection_id, key); });
}
[[nodiscard]] inline Result<void> handle_insert(DatabaseHandle& h, uint32_t collection_id,
                                                Row row) {
  return h.visit([&](auto& db) { return db.insert(collection_id, std::move(row)); });
}
// The database path the engine holds (":memory:" for every in-memory database).
[[nodiscard]] inline const std::string& handle_path(const DatabaseHandle& h) {
  return h.visit([](const auto& db) -> const std::string& { return db.path(); });
}

// Maintenance that differs by kind; the caller holds maintenance access or write access (a Python
// thread, or a worker thread that took it with an empty `LockWait`). The file kind runs the
// engine's operations over the operating system's file operations. The in-memory kind refuses
// compaction with ValueError "compact_in_place is only supported for file-backed databases" /
// "compact_to is only supported for file-backed databases", without touching the engine. An export
// of either kind goes through the engine, which replaces the destination by a synced temporary
// sibling: an exported in-memory snapshot is on disk when the call returns. A compaction in place
// writes and swaps in its new file reading only the state, and calls `before_switch` (when given)
// just before the engine database moves over to it: the caller's cue to keep readers out from
// there on; what the engine database was before goes to `retire` (when given) to be released
// later (`HandleAccess::drop_after_unlock`).
[[nodiscard]] HandleResult<void> handle_compact(
    DatabaseHandle& h, const std::function<void()>& before_switch = {},
    const std::function<void(std::shared_ptr<void>)>& retire = {});
[[nodiscard]] HandleResult<void> handle_compact_to(DatabaseHandle& h, const std::string& dest_path);
[[nodiscard]] HandleResult<void> handle_export_snapshot(DatabaseHandle& h,
                                                        const std::string& dest_path);

// Ends whatever transaction is open on the handle. Rollback: discards it (no error when none is
// open). Commit: `commit_staging`, which ends it also when it fails; none open:
// "no_active_transaction".
[[nodiscard]] Result<void> handle_finish_transaction(DatabaseHandle& h, bool rollback);

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class R>
auto released_result(std::optional<R>& result) -> HandleResult<typename R::value_type> {
  if (!*result) return std::unexpected(HandleFailure(std::move(result->error())));
  if constexpr (std::is_void_v<typename R::value_type>) {
    return {};
  } else {
    return std::move(**result);
  }
}
}  // namespace detail

namespace detail {
// `call(access)` under the access that `lock()` takes (a HandleResult of it); the result of type
// `R` handed back once the access is released.
template <class R, class Lock, class Call>
auto with_access(Lock&& lock, Call&& call) -> HandleResult<typename R::value_type> {
  std::optional<R> result;
  {
    auto access = lock();
    if (!access) return std::unexpected(std::move(access.error()));
    result.emplace(call(*access));
  }
  return released_result(result);
}
}  // namespace detail

template <class Work>
auto with_read_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, const DatabaseHandle&>::value_type> {
  return detail::with_access<std::invoke_result_t<Work&, const DatabaseHandle&>>(
      [&] { return state.lock_for_read(wait); }, [&](ReadAccess& a) { return work(a.handle()); });
}

template <class Work>
auto with_write_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, DatabaseHandle&>::value_type> {
  return detail::with_access<std::invoke_result_t<Work&, DatabaseHandle&>>(
      [&] { return state.lock_for_write(wait); }, [&](WriteAccess& a) { return work(a.handle()); });
}

template <class Work>
auto with_maintenance_access(HandleState& state, const LockWait& wait, Work&& work)
    -> HandleResult<typename std::invoke_result_t<Work&, MaintenanceAccess&>::value_type> {
  return detail::with_access<std::invoke_result_t<Work&, MaintenanceAccess&>>(
      [&] { return state.lock_for_maintenance(wait); },
      [&](MaintenanceAccess& a) { return work(a); });
}

}  // namespace tarnwick::py
