/*
 * Tests the handle state: who may take a handle's lock, who owns an open transaction, and what is
 * left after a commit, a rollback, an abandoned token or an exception. Most tests build a state
 * over an in-memory or file database, register the collection "people", and then act on it from
 * the test's thread and from others. Lock order is made visible through a counter of contended
 * acquisitions: a test notes its value, starts a thread and spins until the value changes, which
 * shows that the thread is blocked. That counter, the suspension counts, the transaction ids and
 * the maintenance hook are shared by the whole process, so these tests rely on running one after
 * another. The last part covers reads of the published state, which must succeed while another
 * thread holds the lock.
 */
#include "handle/handle_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

// A default wait without the counting callbacks, so its use does not disturb the suspension counts
// of the HandleLock tests.
constexpr LockWait kBlock{};

// Each call makes an independent database with its own lock and owner record. Rows are not
// published for lock-free reads here; a test that needs them passes PublishedRows::Yes itself.
std::shared_ptr<HandleState> memory_state() {
  auto db = MemoryDatabase::open_in_memory();
  EXPECT_TRUE(db.has_value());
  return new_database_state(DatabaseHandle(std::move(*db)));
}

// A collection "people" with an int64 primary field "id" and a string "name".
void register_people(HandleState& state) {
  // The first collection of a fresh database gets id 1, which later tests use directly.
  auto registered = with_write_access(state, kBlock, [](DatabaseHandle& h) {
    return handle_register_collection(
        h, "people",
        {FieldSpec{FieldPath{"id"}, FieldType::int64(), {}},
         FieldSpec{FieldPath{"name"}, FieldType::optional(FieldType::string()), {}}},
        {}, "id");
  });
  // ASSERT needs a function returning void, and a failure leaves this helper alone: the calling
  // test runs on.
  ASSERT_TRUE(registered.has_value());
}

// Gives just the primary field; "name" is optional, so the row is still complete. The result can
// hold a refusal of the lock layer, an error of the lookup or one of the insert, and the tests
// tell them apart with `refusal` and `engine_error`.
HandleResult<void> insert_person(HandleState& state, int64_t id) {
  return with_write_access(state, kBlock, [&](DatabaseHandle& h) -> Result<void> {
    auto cid = handle_resolve_collection(h, "people");
    if (!cid) return fail(std::move(cid.error()));
    return handle_insert(h, *cid, Row{{"id", RowValue(ScalarValue::int64(id))}});
  });
}

// A missing row is a null RowPtr in a successful result. A failed read also returns false but
// records a test failure, so an EXPECT_FALSE on this function cannot pass because of a refused
// read.
bool has_person(HandleState& state, int64_t id) {
  auto found = with_read_access(state, kBlock, [&](const DatabaseHandle& h) -> Result<RowPtr> {
    auto cid = handle_resolve_collection(h, "people");
    if (!cid) return fail(std::move(cid.error()));
    return handle_get(h, *cid, ScalarValue::int64(id));
  });
  EXPECT_TRUE(found.has_value());
  return found.has_value() && *found != nullptr;
}

// The message of a layer refusal, or "" when the failure is none or an engine error.
template <class T>
std::string refusal(const HandleResult<T>& r) {
  if (r.has_value()) return "";
  // A failure holds either a HandleError, made by the handle layer, or an EngineError. A test that
  // compares with a message therefore fails on success and on an engine error alike.
  const HandleError* e = std::get_if<HandleError>(&r.error());
  return e == nullptr ? "" : e->message;
}

// The counterpart of `refusal`: empty on success and on a refusal of the handle layer. It returns
// a copy, so it can be given a temporary result.
template <class T>
std::optional<EngineError> engine_error(const HandleResult<T>& r) {
  if (r.has_value()) return std::nullopt;
  const EngineError* e = std::get_if<EngineError>(&r.error());
  return e == nullptr ? std::nullopt : std::optional<EngineError>(*e);
}

// Runs `f` on a thread of its own and waits for it.
template <class F>
void on_other_thread(F&& f) {
  // The join lets `f` capture the test's locals by reference and makes its writes visible
  // afterwards. If `f` blocks on a lock the caller holds, the test hangs. An ASSERT inside `f`
  // ends `f`, not the test.
  std::thread t(std::forward<F>(f));
  t.join();
}

// Asks the engine itself, whereas `open_transactions` is asked of the handle state; tests of
// abandoned transactions check both. A refused read counts as false.
bool in_transaction(HandleState& state) {
  auto open = with_read_access(state, kBlock, [](const DatabaseHandle& h) -> Result<bool> {
    return h.visit([](const auto& db) { return db.in_transaction(); });
  });
  return open.has_value() && *open;
}

// The three kinds of access, taken with the calls that take each.
enum class Access : uint8_t { Read, Maintenance, Write };

// Moves the access into the common type HandleAccess, so that a test can keep any of the three in
// one variable. The lock goes with it and is released when the result is destroyed.
HandleResult<HandleAccess> take_access(HandleState& state, Access access) {
  switch (access) {
    case Access::Read: {
      auto a = state.lock_for_read(kBlock);
      if (!a) return std::unexpected(std::move(a.error()));
      return HandleAccess(std::move(*a));
    }
    case Access::Maintenance: {
      auto a = state.lock_for_maintenance(kBlock);
      if (!a) return std::unexpected(std::move(a.error()));
      return HandleAccess(std::move(*a));
    }
    case Access::Write: {
      auto a = state.lock_for_write(kBlock);
      if (!a) return std::unexpected(std::move(a.error()));
      return HandleAccess(std::move(*a));
    }
  }
  // Reached by a value outside the enum alone; it gives every path a return value.
  return std::unexpected(runtime_error("unknown access"));
}

// ---------------------------------------------------------------------------------------------
// The gate

TEST(TransactionGate, AdmitsEveryThreadWhileNoTransactionIsOpen) {
  auto state = memory_state();
  register_people(*state);
  on_other_thread([&] { EXPECT_TRUE(insert_person(*state, 1).has_value()); });
  EXPECT_TRUE(state->check_transaction_gate().has_value());
  EXPECT_TRUE(has_person(*state, 1));
}

TEST(TransactionGate, ReadsShareTheLockWhileNoTransactionIsOpen) {
  auto state = memory_state();
  auto first = state->lock_for_read(kBlock);
  ASSERT_TRUE(first.has_value());
  // A shared hold, which the read on the other thread depends on.
  EXPECT_FALSE(first->exclusive());
  on_other_thread([&] {
    auto second = state->lock_for_read(kBlock);  // would block for ever were the first exclusive
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->exclusive());
  });
}

TEST(TransactionGate, ATransactionOfOneThreadBlocksEveryOtherThread) {
  auto state = memory_state();
  register_people(*state);
  TransactionGate gate;
  // The flag is false for a transaction bound to its thread and true for an asynchronous one. The
  // token of the new transaction is kept in the slot of `gate`, where the exit looks for it.
  ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());

  on_other_thread([&] {
    // The owner holds no lock between its calls, so nothing here waits: each call is refused at
    // the gate at once.
    EXPECT_EQ(refusal(state->check_transaction_gate()), kOperationBlocked);
    EXPECT_EQ(refusal(state->lock_for_read(kBlock)), kOperationBlocked);
    EXPECT_EQ(refusal(insert_person(*state, 1)), kOperationBlocked);
    TransactionGate other;
    EXPECT_EQ(refusal(enter_transaction(*state, other, false, kBlock)), kOperationBlocked);
    // Having the right slot is not enough: the exit passes the same gate, so another thread cannot
    // end the transaction even with the owner's object.
    EXPECT_EQ(refusal(exit_transaction(*state, gate, true, kBlock)), kOperationBlocked);
  });

  // The owner thread goes on inside its transaction; reads take the lock exclusively meanwhile.
  ASSERT_TRUE(insert_person(*state, 1).has_value());
  auto read = state->lock_for_read(kBlock);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->exclusive());
}

TEST(TransactionGate, ASecondBeginOnTheOwnerThreadIsNestedAndChangesNothing) {
  auto state = memory_state();
  // Two slots, so the second begin finds its own slot empty and the refusal has to come from the
  // transaction that is already open.
  TransactionGate first, second;
  ASSERT_TRUE(enter_transaction(*state, first, false, kBlock).has_value());
  auto nested = enter_transaction(*state, second, false, kBlock);
  auto error = engine_error(nested);
  ASSERT_TRUE(error.has_value());
  // An engine error, not the gate's refusal: the owner thread is let through and then fails to
  // begin.
  EXPECT_EQ(*error->get_if<TransactionError>(), TransactionError::NestedTransaction);
  EXPECT_EQ(state->open_transactions(), 1u);
  on_other_thread([&] { EXPECT_EQ(refusal(state->check_transaction_gate()), kOperationBlocked); });
  // The failed begin left the first slot's token in place, so this commit still finds its
  // transaction.
  EXPECT_TRUE(exit_transaction(*state, first, false, kBlock).has_value());
  EXPECT_EQ(state->open_transactions(), 0u);
}

TEST(TransactionGate, AnAsynchronousTransactionAdmitsEveryThread) {
  auto state = memory_state();
  register_people(*state);
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, true, kBlock).has_value());
  on_other_thread([&] {
    EXPECT_TRUE(insert_person(*state, 7).has_value());
    auto read = state->lock_for_read(kBlock);
    ASSERT_TRUE(read.has_value());
    // Although every thread is admitted, reads do not share the lock while the transaction is
    // open.
    EXPECT_TRUE(read->exclusive());
  });
  // The write from the other thread went into the transaction: a rollback takes it back.
  ASSERT_TRUE(exit_transaction(*state, gate, true, kBlock).has_value());
  EXPECT_FALSE(has_person(*state, 7));
}

TEST(TransactionGate, AnExitEndsOnlyTheTransactionItsOwnSlotBegan) {
  auto state = memory_state();
  register_people(*state);
  TransactionGate owner, stranger;
  ASSERT_TRUE(enter_transaction(*state, owner, true, kBlock).has_value());
  ASSERT_TRUE(insert_person(*state, 3).has_value());
  // Another object's exit, from another thread (an asynchronous owner admits it), touches nothing.
  on_other_thread([&] {
    // The exit passes the gate but its slot holds no token. A commit with nothing to commit is an
    // error, while the rollback below succeeds and does nothing.
    auto error = engine_error(exit_transaction(*state, stranger, false, kBlock));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error->get_if<TransactionError>(), TransactionError::NoActiveTransaction);
    EXPECT_TRUE(exit_transaction(*state, stranger, true, kBlock).has_value());
  });
  // Still the owner's transaction: neither exit of the stranger reached it.
  EXPECT_EQ(state->open_transactions(), 1u);
  ASSERT_TRUE(exit_transaction(*state, owner, false, kBlock).has_value());
  EXPECT_EQ(state->open_transactions(), 0u);
  EXPECT_TRUE(has_person(*state, 3));
  // A token of a transaction that has ended finishes nothing either.
  auto stale = state->begin_transaction(false, kBlock);
  ASSERT_TRUE(stale.has_value());
  // Finishing by id ends the transaction but leaves the token object alive, which is what makes it
  // stale for the next steps.
  ASSERT_TRUE(state->finish_transaction(stale->id(), true, kBlock).has_value());
  // The commit above emptied the slot, so the same gate can hold a new transaction.
  ASSERT_TRUE(enter_transaction(*state, owner, false, kBlock).has_value());
  // The id is compared with that of the open transaction: the old one does not match, so the
  // commit fails and the count below stays at 1.
  EXPECT_TRUE(engine_error(state->finish_transaction(stale->id(), false, kBlock)).has_value());
  EXPECT_EQ(state->open_transactions(), 1u);
  ASSERT_TRUE(exit_transaction(*state, owner, true, kBlock).has_value());
}

TEST(TransactionGate, IsCheckedAgainOnceTheLockIsHeld) {
  auto state = memory_state();
  register_people(*state);
  // Admitted while no transaction is open ...
  ASSERT_TRUE(state->check_transaction_gate().has_value());
  // ... then another thread begins before this one has the lock.
  TransactionGate gate;
  // The thread is joined before the next step, which fixes the order without a race. Its
  // transaction outlives it, and since no later thread shares its identity, the gate stays closed.
  std::thread owner(
      [&] { ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value()); });
  owner.join();
  // This call takes the lock without the first check, as a thread does that was admitted earlier.
  // Without a second check under the lock it would enter the other thread's transaction.
  EXPECT_EQ(refusal(state->lock_exclusive_after_gate(kBlock)), kOperationBlocked);
}

TEST(TransactionGate, ADroppedStaleTokenLeavesTheNewOwnerRecorded) {
  auto state = memory_state();
  // Taken without a slot, so that the test decides when the token is destroyed: here long after
  // its transaction ended and once a new owner is recorded.
  auto first = state->begin_transaction(false, kBlock);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(state->finish_transaction(first->id(), true, kBlock).has_value());
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
  { TransactionOwner stale = std::move(*first); }
  // Dropping a token may clear the owner record just when the record still carries that token's
  // id. Cleared regardless, the gate would now stand open to this thread.
  on_other_thread([&] { EXPECT_EQ(refusal(state->check_transaction_gate()), kOperationBlocked); });
  PoisonCell<std::optional<TransactionOwner>>::Guard slot(gate.slot);
  ASSERT_TRUE(slot->has_value());
  // The record names the transaction whose token is in the slot, not merely some transaction.
  EXPECT_EQ(state->owner_cells()->current_id.load(), (*slot)->id());
}

// ---------------------------------------------------------------------------------------------
// Ids and identities

TEST(TransactionOwner, IdsComeFromOneCounterAcrossDatabases) {
  auto a = memory_state();
  auto b = memory_state();
  // One token of each kind, on two databases: both take their ids from the same counter.
  auto first = a->begin_transaction(false, kBlock);
  auto second = b->begin_transaction(true, kBlock);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_GE(first->id(), 1u);
  // Consecutive ids, for example 5, 6 and then 7 below. This holds because nothing else in the
  // process takes an id meanwhile.
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(next_transaction_id(), second->id() + 1);
}

TEST(TransactionOwner, ThreadIdentitiesAreNeverShared) {
  // Stable within a thread: the gate recognises the owner by comparing this value on later calls.
  const ThreadIdentity mine = current_thread_identity();
  EXPECT_EQ(current_thread_identity(), mine);
  ThreadIdentity a = 0, b = 0;
  on_other_thread([&] { a = current_thread_identity(); });
  on_other_thread([&] { b = current_thread_identity(); });  // may reuse the first thread's OS id
  // The two threads run one after the other, so the system may reuse its thread id. An identity
  // that came back would let a new thread pass as the owner of a transaction left by a finished
  // one.
  EXPECT_NE(a, mine);
  EXPECT_NE(b, mine);
  EXPECT_NE(a, b);
}

TEST(TransactionOwner, DroppingTheTokenWithdrawsTheOwnerRecord) {
  auto state = memory_state();
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, true, kBlock).has_value());
  // The same cells are read before and after the exit. An id of 0 means that no transaction is
  // recorded, which is why ids start at 1.
  const OwnerCells& cells = *state->owner_cells();
  EXPECT_NE(cells.current_id.load(), 0u);
  EXPECT_TRUE(cells.async_owner.load());
  ASSERT_TRUE(exit_transaction(*state, gate, false, kBlock).has_value());
  // The commit takes the token out of the slot and destroys it, and that clears both the id and
  // the asynchronous flag.
  EXPECT_EQ(cells.current_id.load(), 0u);
  EXPECT_FALSE(cells.async_owner.load());
  PoisonCell<std::optional<TransactionOwner>>::Guard slot(gate.slot);
  EXPECT_FALSE(slot->has_value());
}

// Threads that each begin, write and commit transactions of their own, waiting their turn while
// another thread's transaction is open, beside threads that only knock at the gate (which reads
// the owner record). A finishing thread drops its token after it has let go of the handle lock,
// so its release races with the next thread's claim: a release that wiped the new owner's record
// would let a third thread past the gate into that transaction (its begin then fails as nested),
// or leave the owner without its record.
TEST(TransactionOwner, ClaimsAndReleasesFromManyThreadsNeverLoseTheOwner) {
  auto state = memory_state();
  register_people(*state);
  // Six writers with 150 transactions each commit 900 rows. Writer t uses the ids from t * 1000,
  // so writer 5 writes 5000 to 5149; more than 1000 per writer would make the ranges overlap.
  constexpr int kWriters = 6;
  constexpr int kKnockers = 4;
  constexpr int kPerWriter = 150;
  std::atomic<int> failures{0};
  // Counts the writers still at work; the knocking threads run until it reaches 0.
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        TransactionGate gate;
        for (;;) {
          auto entered = enter_transaction(*state, gate, false, kBlock);
          if (entered) break;
          // The gate's refusal is the expected one and leads to another try. Any other failure,
          // such as a nested begin, means that a thread got past the gate wrongly.
          if (refusal(entered) != kOperationBlocked) {
            failures.fetch_add(1);
            break;
          }
          std::this_thread::yield();
        }
        {
          // The guard has a scope of its own because the exit below needs the same slot; held
          // until then, it would block this thread on itself.
          PoisonCell<std::optional<TransactionOwner>>::Guard slot(gate.slot);
          if (!slot->has_value() || state->owner_cells()->current_id.load() != (*slot)->id())
            failures.fetch_add(1);
        }
        if (!insert_person(*state, t * 1000 + i).has_value()) failures.fetch_add(1);
        if (!exit_transaction(*state, gate, false, kBlock).has_value()) failures.fetch_add(1);
      }
      writing.fetch_sub(1);
    });
  }
  for (int k = 0; k < kKnockers; ++k) {
    // The answer is ignored, since admission and refusal are both right depending on the moment.
    // What counts is that the owner record is read while other threads change it.
    threads.emplace_back([&] {
      while (writing.load() > 0) (void)state->check_transaction_gate();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(state->open_transactions(), 0u);
  // Each commit has to be there in the end: a row missing here would mean that a write went into a
  // transaction that was not its own or was lost with one.
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_TRUE(has_person(*state, t * 1000 + i)) << t << " " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Finish

TEST(FinishProtocol, ASecondExitRollsBackNothingAndCommitsNothing) {
  auto state = memory_state();
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
  ASSERT_TRUE(exit_transaction(*state, gate, false, kBlock).has_value());
  // The slot is empty after the first exit. A rollback may be repeated without an error, but a
  // repeated commit reports that there is no transaction.
  EXPECT_TRUE(exit_transaction(*state, gate, true, kBlock).has_value());
  auto error = engine_error(exit_transaction(*state, gate, false, kBlock));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error->get_if<TransactionError>(), TransactionError::NoActiveTransaction);
  EXPECT_EQ(state->open_transactions(), 0u);
}

TEST(FinishProtocol, CommitKeepsTheWritesAndRollbackDropsThem) {
  auto state = memory_state();
  register_people(*state);
  for (bool rollback : {false, true}) {
    TransactionGate gate;
    // Different ids, so that the row committed in the first round cannot hide a rollback that kept
    // its write in the second.
    const int64_t id = rollback ? 2 : 1;
    ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
    ASSERT_TRUE(insert_person(*state, id).has_value());
    ASSERT_TRUE(exit_transaction(*state, gate, rollback, kBlock).has_value());
    EXPECT_EQ(has_person(*state, id), !rollback) << "rollback " << rollback;
    // The engine has to be out of the transaction in both cases, or the next begin would be
    // nested.
    EXPECT_FALSE(in_transaction(*state));
  }
}

// ---------------------------------------------------------------------------------------------
// Commit groups

// The write of person `id` as a write of a commit group; `into` names the collection.
HandleState::CommitGroupWork person_write(int64_t id, std::string into = "people") {
  // Captures by value, because the work runs later, when its group is written. An unknown
  // collection comes back as the result of this write alone.
  return [id, into](DatabaseHandle& h) -> Result<void> {
    auto cid = handle_resolve_collection(h, into);
    if (!cid) return fail(std::move(cid.error()));
    return handle_insert(h, *cid, Row{{"id", RowValue(ScalarValue::int64(id))}});
  };
}

// A group is every write queued when it begins; a write queued while it is written makes the next
// group, which `start_next` is asked to start; each write gets its own result, in queue order.
TEST(CommitGroup, WritesQueuedWhileAGroupIsWrittenMakeTheNextGroupAndEachGetsItsOwnResult) {
  auto state = memory_state();
  register_people(*state);
  std::vector<std::pair<int64_t, bool>> done;  // id, succeeded; in the order handed over
  const auto note = [&](int64_t id) {
    // Keeps the id by value and `done` by reference: the callback runs after `note` has returned,
    // but within the test.
    return [&done, id](HandleResult<void> r) { done.emplace_back(id, r.has_value()); };
  };

  // True tells the caller to start a writer. The writes after it get false, since a writer has
  // already been asked for.
  EXPECT_TRUE(state->queue_commit_group_write(person_write(1), note(1)));
  EXPECT_FALSE(state->queue_commit_group_write(person_write(2, "nobody"), note(2)));  // fails alone
  bool queued_inside = false;
  EXPECT_FALSE(state->queue_commit_group_write(
      [&](DatabaseHandle& h) {
        // Queued while the group is written: the next group's.
        queued_inside = !state->queue_commit_group_write(person_write(4), note(4));
        return person_write(3)(h);
      },
      note(3)));
  int started = 0;
  // Writes 1, 2 and 3. Write 4 is left in the queue, so `start_next` is called once to have its
  // group written.
  state->write_commit_group(kBlock, [&] { ++started; });
  EXPECT_TRUE(queued_inside);
  EXPECT_EQ(started, 1);
  // The failure of 2 sits between two successes: it neither stops the group nor takes back the
  // writes beside it. There is no result for 4 yet.
  EXPECT_EQ(done, (std::vector<std::pair<int64_t, bool>>{{1, true}, {2, false}, {3, true}}));
  EXPECT_TRUE(has_person(*state, 3));
  EXPECT_FALSE(has_person(*state, 4));

  // The second group is write 4 alone. Nothing was queued meanwhile, so `start_next` is not called
  // and the count stays at 1.
  state->write_commit_group(kBlock, [&] { ++started; });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(done.back(), (std::pair<int64_t, bool>{4, true}));
  // Nothing is being written now: the next write asks for a writer again.
  EXPECT_TRUE(state->queue_commit_group_write(person_write(5), note(5)));
  // Hands the failure to the waiting write without running it, for the case that no writer could
  // be started.
  state->fail_queued_commit_group_writes(HandleFailure(runtime_error("no writer")));
  EXPECT_EQ(done.back(), (std::pair<int64_t, bool>{5, false}));
  EXPECT_FALSE(has_person(*state, 5));
  // True again: failing the queue also reset the state in which a writer is expected. Otherwise
  // this write would wait for one that does not come.
  EXPECT_TRUE(state->queue_commit_group_write(person_write(6), note(6)));
  state->write_commit_group(kBlock, [&] { ++started; });
  EXPECT_TRUE(has_person(*state, 6));

  // A refusal of the gate (a transaction of this thread is open) fails every write of the group
  // alike, and writes nothing.
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
  std::vector<std::string> refusals;
  // On another thread, since the thread that owns the transaction would be admitted and the group
  // written into it.
  on_other_thread([&] {
    for (int64_t id : {7, 8}) {
      // The group is written just below, whoever is asked to write it.
      ignore_result(state->queue_commit_group_write(
          person_write(id), [&](HandleResult<void> r) { refusals.push_back(refusal(r)); }));
    }
    state->write_commit_group(kBlock, [] {});
  });
  // One refusal for each of the two writes: the group is refused as a whole, yet each callback is
  // still called.
  EXPECT_EQ(refusals, (std::vector<std::string>(2, std::string(kOperationBlocked))));
  ASSERT_TRUE(exit_transaction(*state, gate, true, kBlock).has_value());
  EXPECT_FALSE(has_person(*state, 7));
}

// ---------------------------------------------------------------------------------------------
// Abandoned transactions

TEST(AbandonedTransaction, IsRolledBackByTheNextExclusiveHolder) {
  auto state = memory_state();
  register_people(*state);
  {
    TransactionGate gate;
    ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
    ASSERT_TRUE(insert_person(*state, 5).has_value());
  }  // gone without its exit
  // Destroying the gate dropped the token and with it the owner record, but the engine's
  // transaction is still open, because dropping a token rolls nothing back.
  EXPECT_EQ(state->open_transactions(), 1u);
  // Another thread is let in (nobody owns the handle) and does not write into the dead transaction.
  on_other_thread([&] { ASSERT_TRUE(insert_person(*state, 6).has_value()); });
  // The insert took the lock exclusively, found a transaction without an owner and rolled it back
  // before its own write. So 5 is gone and 6 was committed outside it.
  EXPECT_EQ(state->open_transactions(), 0u);
  EXPECT_FALSE(in_transaction(*state));
  EXPECT_FALSE(has_person(*state, 5));
  EXPECT_TRUE(has_person(*state, 6));
  TransactionGate next;
  // Not nested: nothing of the abandoned transaction is left to stand in the way.
  EXPECT_TRUE(enter_transaction(*state, next, false, kBlock).has_value());
}

TEST(AbandonedTransaction, ABeginWhoseSlotIsPoisonedLeavesNothingOpen) {
  auto state = memory_state();
  TransactionGate gate;
  try {
    PoisonCell<std::optional<TransactionOwner>>::Guard slot(gate.slot);
    // Leaving the guard's scope by an exception is what poisons the cell.
    throw std::runtime_error("unwound");
  } catch (const std::runtime_error&) {}
  // The begin succeeds in the engine, but its token cannot be put into the poisoned slot, so the
  // transaction is abandoned at once.
  EXPECT_EQ(refusal(enter_transaction(*state, gate, false, kBlock)),
            "transaction gate lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(refusal(exit_transaction(*state, gate, true, kBlock)),
            "transaction gate lock poisoned: poisoned lock: another task failed inside");
  // The exit above held the exclusive lock: the abandoned begin was rolled back first.
  EXPECT_EQ(state->open_transactions(), 0u);
  EXPECT_FALSE(in_transaction(*state));
}

// ---------------------------------------------------------------------------------------------
// Poisoning and waiting

TEST(HandleLock, AHolderThatMayChangeTheHandleUnwoundByAnExceptionPoisonsItForGood) {
  // A reader changes nothing; maintenance may have half written the store, a writer anything.
  for (const auto& [access, poisons] :
       {std::pair{Access::Read, false}, std::pair{Access::Maintenance, true},
        std::pair{Access::Write, true}}) {
    SCOPED_TRACE(static_cast<int>(access));
    auto state = memory_state();
    try {
      // Destroyed during the unwinding, which is how the access learns that its holder failed
      // rather than finished.
      auto held = take_access(*state, access);
      throw std::runtime_error("unwound");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(state->lock_poisoned(), poisons);
    // After a failed reader the lock stays usable, so the refusals below do not apply.
    if (!poisons) continue;
    const std::string poisoned =
        "database lock poisoned: poisoned lock: another task failed inside";
    // Reads are refused as well: they could otherwise see what the failed holder left half done.
    EXPECT_EQ(refusal(state->lock_for_read(kBlock)), poisoned);
    EXPECT_EQ(refusal(state->lock_for_maintenance(kBlock)), poisoned);
    EXPECT_EQ(refusal(state->lock_for_write(kBlock)), poisoned);
    // Also where the lock is not taken: the published state may be half changed too.
    EXPECT_EQ(refusal(resolve_collection_def(*state, "people", kBlock)), poisoned);
    TransactionGate gate;
    EXPECT_EQ(refusal(enter_transaction(*state, gate, false, kBlock)), poisoned);
  }
}

// Global because the callbacks of LockWait capture nothing and have no other way to the counts.
// They are atomic since a waiting thread changes them while the test reads them.
std::atomic<int> suspended{0}, resumed{0};
// Just its address is used, as a token to recognise.
int wait_token = 0;

// A wait that counts its suspensions and resumptions; the counts start again from 0.
LockWait counting_wait(bool suspend_first) {
  // The reset makes this a call for the start of a test, before any wait that counts; the returned
  // value can then serve several waits.
  suspended = 0;
  resumed = 0;
  return LockWait{.suspend = []() -> void* {
                    ++suspended;
                    return &wait_token;
                  },
                  .resume =
                      [](void* t) {
                        // The resumption has to get back the very pointer that the suspension
                        // returned.
                        EXPECT_EQ(t, &wait_token);
                        ++resumed;
                      },
                  .suspend_first = suspend_first};
}

TEST(HandleLock, AWaiterIsSuspendedBeforeItBlocksAndResumedAfterItsRelease) {
  const LockWait counting = counting_wait(false);
  auto state = memory_state();
  {
    auto uncontended = state->lock_for_read(counting);
    ASSERT_TRUE(uncontended.has_value());
  }
  // A free lock costs no suspension, so taking one leaves both counts at 0.
  EXPECT_EQ(suspended, 0);
  EXPECT_EQ(resumed, 0);

  // Noted before the waiter starts. The counter runs for the whole process, so a change is what
  // matters and not its value.
  const uint64_t contended = contended_handle_acquisitions();
  // In an optional, so that the lock can be released in the middle of the test with reset.
  std::optional<HandleResult<WriteAccess>> holder(state->lock_for_write(kBlock));
  std::thread waiter([&] {
    auto access = state->lock_for_read(counting);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(resumed, 0);  // not while the access is held
  });
  while (contended_handle_acquisitions() == contended) std::this_thread::yield();
  // Once the waiter is counted as contended it must already be suspended: the suspension comes
  // before the blocking.
  EXPECT_EQ(suspended, 1);
  holder.reset();
  waiter.join();
  // Looked at after the join, since the waiter resumes while its access is destroyed, after the
  // lock is let go.
  EXPECT_EQ(resumed, 1);
}

TEST(HandleLock, AWaitThatSuspendsFirstHoldsTheWholeAccessSuspendedOnce) {
  const LockWait first = counting_wait(true);
  auto state = memory_state();
  {
    auto uncontended = state->lock_for_write(first);
    ASSERT_TRUE(uncontended.has_value());
    EXPECT_EQ(suspended, 1);  // before the lock, though it was free
    EXPECT_EQ(resumed, 0);
  }
  // The scope above has released the access; until then the caller stays suspended for as long as
  // it holds the lock.
  EXPECT_EQ(resumed, 1);

  // Blocking on a taken lock suspends nobody a second time.
  const uint64_t contended = contended_handle_acquisitions();
  std::optional<HandleResult<WriteAccess>> holder(state->lock_for_write(kBlock));
  std::thread waiter([&] {
    auto access = state->lock_for_write(first);
    ASSERT_TRUE(access.has_value());
    // Still the resumption of the first access: this one adds its own when it is released.
    EXPECT_EQ(resumed, 1);
  });
  while (contended_handle_acquisitions() == contended) std::this_thread::yield();
  // One suspension from the first access and one from this waiter, made before it tried the lock.
  EXPECT_EQ(suspended, 2);
  holder.reset();
  waiter.join();
  EXPECT_EQ(suspended, 2);
  EXPECT_EQ(resumed, 2);
}

// ---------------------------------------------------------------------------------------------
// Maintenance access: writers are kept out, reads go on

TEST(MaintenanceAccess, WaitsForWritesAndMaintenanceAndLetsReadsIn) {
  // One order of two accesses: `held` is taken first, `second` on another thread, and `waits`
  // tells whether the second has to wait for the first. The table below has all nine pairs.
  struct Case {
    Access held;
    Access second;
    bool waits;
  };
  for (const Case& c :
       {Case{Access::Read, Access::Read, false}, Case{Access::Read, Access::Maintenance, false},
        Case{Access::Read, Access::Write, true}, Case{Access::Maintenance, Access::Read, false},
        Case{Access::Maintenance, Access::Maintenance, true},
        Case{Access::Maintenance, Access::Write, true}, Case{Access::Write, Access::Read, true},
        Case{Access::Write, Access::Maintenance, true}, Case{Access::Write, Access::Write, true}}) {
    // Both kinds in one number: maintenance held and a write second shows as 1 * 10 + 2 = 12.
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.second));
    auto state = memory_state();
    std::optional<HandleResult<HandleAccess>> held(take_access(*state, c.held));
    ASSERT_TRUE(held->has_value());
    // Maintenance and writes both hold the writer mutex, which keeps them apart from each other; a
    // write alone also shuts the readers out.
    EXPECT_EQ((*held)->holds_writer(), c.held != Access::Read);
    EXPECT_EQ((*held)->exclusive(), c.held == Access::Write);
    const uint64_t contended = contended_handle_acquisitions();
    std::atomic<bool> got{false};
    std::thread second([&] {
      EXPECT_TRUE(take_access(*state, c.second).has_value());
      got = true;
    });
    if (c.waits) {
      while (contended_handle_acquisitions() == contended) std::this_thread::yield();
      // The second thread is known to be blocked by now, so this is no matter of timing. The
      // release after it lets the thread finish.
      EXPECT_FALSE(got);
      held.reset();
    }
    second.join();  // without waiting for the first: would block for ever were it kept out
    EXPECT_TRUE(got);
  }
}

TEST(MaintenanceAccess, IsExclusiveWhileATransactionIsOpen) {
  auto state = memory_state();
  TransactionGate gate;
  ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
  {
    auto maintenance = state->lock_for_maintenance(kBlock);
    ASSERT_TRUE(maintenance.has_value());
    // With a transaction open there is no shared maintenance: readers are kept out from the start.
    // The scope ends before the exit, which needs the lock itself.
    EXPECT_TRUE(maintenance->exclusive());
  }
  ASSERT_TRUE(exit_transaction(*state, gate, true, kBlock).has_value());
  auto maintenance = state->lock_for_maintenance(kBlock);
  ASSERT_TRUE(maintenance.has_value());
  // With the transaction gone, reads may run beside maintenance again.
  EXPECT_FALSE(maintenance->exclusive());
}

TEST(MaintenanceAccess, ExcludingReadersWaitsForTheReadsThatHoldTheLock) {
  auto state = memory_state();
  register_people(*state);
  std::optional<HandleResult<ReadAccess>> read(state->lock_for_read(kBlock));
  ASSERT_TRUE(read->has_value());
  // Maintenance gets in beside the read without waiting, so the first change of this count comes
  // from `exclude_readers`.
  const uint64_t contended = contended_handle_acquisitions();
  std::atomic<bool> excluded{false};
  std::thread maintainer([&] {
    auto maintenance = state->lock_for_maintenance(kBlock);
    ASSERT_TRUE(maintenance.has_value());
    // Turns the running access into an exclusive one. It returns once the reads that were already
    // in have let go.
    maintenance->exclude_readers();
    excluded = true;
    EXPECT_TRUE(maintenance->exclusive());
  });
  while (contended_handle_acquisitions() == contended) std::this_thread::yield();
  // The read is still held here, so the maintainer cannot have got past the call.
  EXPECT_FALSE(excluded);
  read.reset();
  maintainer.join();
  EXPECT_TRUE(excluded);
}

// ---------------------------------------------------------------------------------------------
// Lookups, recovery option and dispatchers

TEST(ResolveCollectionDef, TrimsTheNameAndHandsOutTheCatalogsOwnDefinition) {
  auto state = memory_state();
  register_people(*state);
  auto def = resolve_collection_def(*state, " \tpeople\n", kBlock);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->name, "people");
  // Fetches the same definition from the engine by id 1, the first collection registered.
  auto shared = with_read_access(*state, kBlock, [](const DatabaseHandle& h) {
    return h.visit([](const auto& db) { return db.collection(1); });
  });
  ASSERT_TRUE(shared.has_value());
  // Compares pointers, not contents: the lookup shares the catalog's object instead of copying it.
  EXPECT_EQ(def->get(), shared->get());

  auto unknown = engine_error(resolve_collection_def(*state, " nobody ", kBlock));
  ASSERT_TRUE(unknown.has_value());
  const SchemaError* schema = unknown->get_if<SchemaError>();
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->kind, SchemaError::Kind::UnknownCollectionName);
  // The error names the trimmed text, not " nobody " as it was passed.
  EXPECT_EQ(schema->name, "nobody");
}

TEST(ParseRecoveryMode, ReadsTheTwoWordsAndDefaultsByAccess) {
  // The first argument matters just when no word is given; a word overrides it in both directions,
  // as the next lines show.
  EXPECT_EQ(parse_recovery_mode(true, std::nullopt), RecoveryMode::Strict);
  EXPECT_EQ(parse_recovery_mode(false, std::nullopt), RecoveryMode::AutoTruncate);
  EXPECT_EQ(parse_recovery_mode(true, "auto_truncate"), RecoveryMode::AutoTruncate);
  EXPECT_EQ(parse_recovery_mode(false, "strict"), RecoveryMode::Strict);
  // `shown` is the text as it should appear in the message, in double quotes and with its special
  // characters escaped.
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  for (const Case& c : {Case{"STRICT", R"("STRICT")"}, Case{"auto-truncate", R"("auto-truncate")"},
                        Case{"", R"("")"}, Case{"a\"b\\\n", R"("a\"b\\\n")"}}) {
    auto mode = parse_recovery_mode(false, c.text);
    ASSERT_FALSE(mode.has_value());
    const HandleError& e = std::get<HandleError>(mode.error());
    EXPECT_EQ(e.exception, HandleError::Exception::ValueError);
    EXPECT_EQ(e.message,
              "recovery must be 'strict' or 'auto_truncate', got " + std::string(c.shown));
  }
}

TEST(Dispatchers, TheInMemoryKindRefusesCompactionAndExportsItsImage) {
  auto state = memory_state();
  register_people(*state);
  ASSERT_TRUE(insert_person(*state, 3).has_value());
  auto written =
      with_write_access(*state, kBlock, [](DatabaseHandle& h) -> HandleResult<std::string> {
        EXPECT_EQ(handle_path(h), ":memory:");
        // Refused by the handle layer, not by the engine: `refusal` would return "" for an engine
        // error.
        EXPECT_EQ(refusal(handle_compact(h)),
                  "compact_in_place is only supported for file-backed databases");
        EXPECT_EQ(refusal(handle_compact_to(h, "elsewhere")),
                  "compact_to is only supported for file-backed databases");
        return handle_path(h);
      });
  ASSERT_TRUE(written.has_value());

  // The process id keeps test processes that run side by side from sharing the file.
  const std::filesystem::path dest = std::filesystem::temp_directory_path() /
                                     ("handle_state_export_" + std::to_string(::getpid()) + ".db");
  auto exported = with_write_access(
      *state, kBlock, [&](DatabaseHandle& h) { return handle_export_snapshot(h, dest); });
  ASSERT_TRUE(exported.has_value());
  std::ifstream in(dest, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration. The whole image is
  // in memory before the file is removed.
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(dest);
  // Opening the exported bytes as a new database shows that the file is a complete image and not
  // just that something was written.
  auto reopened = MemoryDatabase::open_snapshot_bytes(std::move(image));
  ASSERT_TRUE(reopened.has_value());
  auto copy = new_database_state(DatabaseHandle(std::move(*reopened)));
  EXPECT_TRUE(has_person(*copy, 3));
}

// A scratch directory of its own, removed with the object.
struct ScratchDir {
  // Process id and test name together give each test its own directory, also when several
  // processes run the suite.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("handle_state_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Null when the open fails, with the failure recorded, so callers assert the pointer before they
// use it. Not writable goes with Strict recovery, writable with AutoTruncate.
std::shared_ptr<HandleState> file_state(const std::filesystem::path& path, bool writable = true) {
  auto db = FileDatabase::open(
      path.string(), writable ? RecoveryMode::AutoTruncate : RecoveryMode::Strict, writable);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  if (!db) return nullptr;
  return new_database_state(DatabaseHandle(std::move(*db)));
}

TEST(Dispatchers, TheFileKindCompactsInPlaceCompactsToAndExportsThroughTheEngine) {
  ScratchDir dir;
  {
    // Lives in an inner scope, so that the database is closed before the files are opened again
    // below.
    auto state = file_state(dir.path / "db.tarnwick");
    ASSERT_TRUE(state);
    register_people(*state);
    ASSERT_TRUE(insert_person(*state, 1).has_value());
    ASSERT_TRUE(insert_person(*state, 2).has_value());
    // One write access for the three operations, stopping at the first that fails. The two copies
    // are thus made from the database as compacted.
    auto done = with_write_access(*state, kBlock, [&](DatabaseHandle& h) -> HandleResult<void> {
      if (auto r = handle_compact(h); !r) return r;
      if (auto r = handle_compact_to(h, (dir.path / "compacted.tarnwick").string()); !r) return r;
      return handle_export_snapshot(h, (dir.path / "exported.tarnwick").string());
    });
    ASSERT_TRUE(done.has_value()) << refusal(done);
    // The handle has to go on working after it was compacted in place.
    EXPECT_TRUE(has_person(*state, 2));
  }
  for (const char* name : {"db.tarnwick", "compacted.tarnwick", "exported.tarnwick"}) {
    // Opened without write access and with Strict recovery, so a damaged tail is not cut off to
    // make the open succeed.
    auto copy = file_state(dir.path / name, false);
    ASSERT_TRUE(copy) << name;
    EXPECT_TRUE(has_person(*copy, 1)) << name;
    EXPECT_TRUE(has_person(*copy, 2)) << name;
  }
  // The operations must not leave temporary files beside their results.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
  }
}

// The people of `ids` as one read sees them: each row, or null.
std::vector<RowPtr> read_people(HandleState& state, const std::vector<int64_t>& ids) {
  auto rows =
      with_read_access(state, kBlock, [&](const DatabaseHandle& h) -> Result<std::vector<RowPtr>> {
        auto cid = handle_resolve_collection(h, "people");
        if (!cid) return fail(std::move(cid.error()));
        std::vector<RowPtr> out;
        for (int64_t id : ids) {
          auto row = handle_get(h, *cid, ScalarValue::int64(id));
          if (!row) return fail(std::move(row.error()));
          out.push_back(std::move(*row));
        }
        return out;
      });
  EXPECT_TRUE(rows.has_value());
  return rows ? std::move(*rows) : std::vector<RowPtr>{};
}

// Compares by position and by content, not by pointer, because a row read again may be another
// object. Two nulls match, and a null against a row does not; that test comes first, so that no
// null is dereferenced.
bool same_rows(const std::vector<RowPtr>& a, const std::vector<RowPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == nullptr) != (b[i] == nullptr)) return false;
    if (a[i] != nullptr && !(*a[i] == *b[i])) return false;
  }
  return true;
}

TEST(MaintenanceAccess, ReadsOnAnotherThreadRunWhileTheEngineMaintainsTheDatabase) {
  ScratchDir dir;
  using Work = std::function<HandleResult<void>(MaintenanceAccess&)>;
  // Three of the cases below write to this path, so the later ones replace the copy of an earlier
  // one.
  const std::string copy = (dir.path / "copy.tarnwick").string();
  struct Case {
    const char* name;
    bool file;
    Work work;
  };
  const std::vector<Case> cases = {
      {"checkpoint", true,
       [](MaintenanceAccess& a) -> HandleResult<void> {
         auto r = a.handle().visit([](auto& db) { return db.checkpoint(); });
         // The engine reports an EngineError, which has to be wrapped to fit the result type that
         // all cases share.
         if (!r) return std::unexpected(HandleFailure(std::move(r.error())));
         return {};
       }},
      {"export_snapshot", true,
       [&](MaintenanceAccess& a) { return handle_export_snapshot(a.handle(), copy); }},
      {"compact_to", true,
       [&](MaintenanceAccess& a) { return handle_compact_to(a.handle(), copy); }},
      {"compact", true,
       [](MaintenanceAccess& a) {
         // In-place compaction needs two things from the access: to shut readers out at the end of
         // its work, and to keep the old object alive until the locks are released, so that
         // dropping it happens outside them.
         return handle_compact(
             a.handle(), [&a] { a.exclude_readers(); },
             [&a](std::shared_ptr<void> old) { a.drop_after_unlock(std::move(old)); });
       }},
      {"memory export_snapshot", false,
       [&](MaintenanceAccess& a) { return handle_export_snapshot(a.handle(), copy); }},
  };
  // The ids 1 to 99 are inserted below, so 100 is missing and checks that a null row also stays
  // the same.
  const std::vector<int64_t> ids = {1, 2, 50, 99, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state =
        c.file ? file_state(dir.path / (std::string(c.name) + ".tarnwick")) : memory_state();
    ASSERT_TRUE(state);
    register_people(*state);
    for (int64_t id = 1; id < 100; ++id) ASSERT_TRUE(insert_person(*state, id).has_value());
    const std::vector<RowPtr> before = read_people(*state, ids);
    // Shows that the hook ran. Without it the test would also pass if no read had taken place
    // during the operation.
    bool read_during = false;
    // Where the operation stops letting reads in, its work done: a read on another thread then
    // gets in, and sees what it saw before.
    hold_next_maintenance_access([&] {
      // The join inside the hook holds the operation until the read is done. If readers were kept
      // out at this point, neither side could go on and the test would hang.
      on_other_thread([&] { EXPECT_TRUE(same_rows(read_people(*state, ids), before)); });
      read_during = true;
    });
    auto done = with_maintenance_access(*state, kBlock, c.work);
    // Clears a hook that did not run, as after an early failure: it refers to locals of this round
    // and must not be left for a later access.
    hold_next_maintenance_access(nullptr);
    ASSERT_TRUE(done.has_value()) << refusal(done);
    EXPECT_TRUE(read_during);
    EXPECT_TRUE(same_rows(read_people(*state, ids), before));
  }
}

TEST(MaintenanceAccess, CheckpointsAndExportsRunWhileOtherThreadsKeepReading) {
  ScratchDir dir;
  auto state = file_state(dir.path / "db.tarnwick");
  ASSERT_TRUE(state);
  register_people(*state);
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 500; ++id) {
    ASSERT_TRUE(insert_person(*state, id).has_value());
    ids.push_back(id);
  }
  const std::vector<RowPtr> expected = read_people(*state, ids);
  std::atomic<bool> stop{false};
  // Counts complete passes over the 500 rows. The maintenance thread waits for it to advance,
  // which proves that readers get in.
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each pass must see exactly the rows read before the maintenance began; a half-finished
    // checkpoint or export would show up here.
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_TRUE(same_rows(read_people(*state, ids), expected));
        ++reads;
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    const uint64_t reads_before = reads;
    auto done =
        with_maintenance_access(*state, kBlock, [&](MaintenanceAccess& a) -> HandleResult<void> {
          if (auto r = a.handle().visit([](auto& db) { return db.checkpoint(); }); !r)
            return std::unexpected(HandleFailure(std::move(r.error())));
          // Reads keep getting in while the access is held.
          while (reads < reads_before + 3) std::this_thread::yield();
          if (auto r = handle_export_snapshot(a.handle(), (dir.path / "export.tarnwick").string());
              !r)
            return r;
          return handle_compact_to(a.handle(), (dir.path / "compact.tarnwick").string());
        });
    ASSERT_TRUE(done.has_value()) << refusal(done);
    // Writes between the rounds, so that the next checkpoint has something new. The ids 1000 to
    // 1003 lie outside those the readers compare.
    ASSERT_TRUE(insert_person(*state, 1000 + round).has_value());
  }
  // Set before the joins, or the readers would loop for ever.
  stop = true;
  for (std::thread& t : readers) t.join();
  // Closes the database, so that the reopening reads what is in the file.
  state.reset();
  auto reopened = file_state(dir.path / "db.tarnwick");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(same_rows(read_people(*reopened, ids), expected));
  // The write of the last round, 1000 + 3, made after the last checkpoint: the reopened database
  // has to hold it too.
  EXPECT_TRUE(has_person(*reopened, 1003));
}

TEST(Dispatchers, ExportToAPathWithoutDirectoryIsAnIoError) {
  auto state = memory_state();
  auto exported = with_write_access(*state, kBlock, [](DatabaseHandle& h) {
    return handle_export_snapshot(h, "/nonexistent-directory/x.db");
  });
  auto error = engine_error(exported);
  ASSERT_TRUE(error.has_value());
  // The failure comes through as the engine's own error with its category, not as a message of the
  // handle layer.
  EXPECT_EQ(error->category(), EngineError::Category::Io);
}

// ---------------------------------------------------------------------------------------------
// The committed state, read without the lock

// Holds the exclusive lock on a thread of its own, from its making (after `work` has run on the
// handle under it) to `release()`; a holder never released lets go after a minute, so that a read
// that waits for it fails the test rather than hanging it.
class LockHolder {
 public:
  // The thread captures `this` and the state by reference, so both must outlive it; the destructor
  // joins it. The constructor returns once the lock is held and `work` has run.
  explicit LockHolder(HandleState& state, std::function<void(DatabaseHandle&)> work = {})
      : thread_([this, &state, work = std::move(work)] {
          {
            auto access = state.lock_for_write(kBlock);
            EXPECT_TRUE(access.has_value());
            if (access && work) work(access->handle());
            // Signalled even if the access failed, since the constructor would otherwise wait for
            // ever.
            held_.set_value();
            // Written by the thread and read in `release` after the join, so it needs no lock of
            // its own.
            released_in_time_ =
                released_.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
          }
        }) {
    held_.get_future().wait();
  }
  // The running thread points at this very object, so it cannot be copied.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // True when the holder was still holding the lock: whatever ran before did not wait for it.
  bool release() {
    // Makes a second call harmless, as when the destructor follows an explicit release: the
    // promise may be set just once.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
    return released_in_time_;
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  // Taken from release_, which therefore has to be declared before it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_in_time_ = false;
  std::thread thread_;  // last: started once the rest is made
};

// Two kinds of nothing: an empty optional means that the committed rows cannot answer and the lock
// is needed, while a null RowPtr inside means that there is no such row.
std::optional<RowPtr> committed_person(const HandleState& state, int64_t id) {
  auto row = committed_get(state, "people", ScalarValue::int64(id));
  EXPECT_TRUE(row.has_value());
  return row ? *row : std::nullopt;
}

// The definition and the rows come from what the last release of the exclusive lock published:
// a holder's write is seen once it lets go, never before, and nobody waits for the holder.
TEST(CommittedState, ReadsDoNotWaitForTheLockAndSeeWhatEachReleaseLeftCommitted) {
  auto db = MemoryDatabase::open_in_memory();
  ASSERT_TRUE(db.has_value());
  // Rows have to be published for this test; without the option, `committed_get` would give an
  // empty optional.
  auto state = new_database_state(DatabaseHandle(std::move(*db)), PublishedRows::Yes);
  register_people(*state);
  ASSERT_TRUE(insert_person(*state, 1).has_value());
  // Inserts person 2 and then keeps the lock, so the write exists but its access has not ended.
  LockHolder holder(*state, [](DatabaseHandle& h) {
    EXPECT_TRUE(handle_insert(h, 1, Row{{"id", RowValue(ScalarValue::int64(2))}}).has_value());
  });
  auto def = resolve_collection_def(*state, " people ", kBlock);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->name, "people");
  // An unknown name is also answered from the published catalog, without waiting for the holder.
  auto unknown = engine_error(resolve_collection_def(*state, "nobody", kBlock));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->get_if<SchemaError>()->kind, SchemaError::Kind::UnknownCollectionName);
  auto one = committed_person(*state, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(*one, nullptr);
  auto two = committed_person(*state, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, nullptr);  // written, but the lock is still held
  // True shows that the reads above finished while the lock was held; had one of them waited, the
  // holder would have given up after its minute.
  EXPECT_TRUE(holder.release());
  two = committed_person(*state, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(*two, nullptr);
}

// Inside a transaction the staged catalog is read under the lock; only a commit publishes it.
TEST(CommittedState, ATransactionsCatalogIsReadUnderTheLockAndPublishedByItsCommitAlone) {
  auto state = memory_state();  // no rows published
  register_people(*state);
  const auto register_pets = [&] {
    auto registered = with_write_access(*state, kBlock, [](DatabaseHandle& h) {
      return handle_register_collection(
          h, "pets", {FieldSpec{FieldPath{"id"}, FieldType::int64(), {}}}, {}, "id");
    });
    ASSERT_TRUE(registered.has_value());
  };
  // The outer layer is the result of the gate and lock checks; the inner one is empty when there
  // is no committed state to read from.
  auto committed = state->read_committed();
  ASSERT_TRUE(committed.has_value() && committed->has_value());
  EXPECT_EQ((*committed)->rows, nullptr);
  auto no_rows = committed_get(*state, "people", ScalarValue::int64(1));
  ASSERT_TRUE(no_rows.has_value());
  EXPECT_FALSE(no_rows->has_value());  // to be read under the lock

  // The rollback has to come first: once the commit has published "pets", it could not be
  // registered again in a second round.
  for (bool rollback : {true, false}) {
    TransactionGate gate;
    ASSERT_TRUE(enter_transaction(*state, gate, false, kBlock).has_value());
    register_pets();
    committed = state->read_committed();
    ASSERT_TRUE(committed.has_value());
    // With a transaction open the committed state is not offered, which sends the lookup below to
    // the staged catalog under the lock.
    EXPECT_FALSE(committed->has_value());
    EXPECT_TRUE(resolve_collection_def(*state, "pets", kBlock).has_value());
    on_other_thread([&] {
      EXPECT_EQ(refusal(resolve_collection_def(*state, "pets", kBlock)), kOperationBlocked);
    });
    ASSERT_TRUE(exit_transaction(*state, gate, rollback, kBlock).has_value());
    // Keeps the lock taken during the lookup, so the answer can come from the published catalog
    // alone: no "pets" after the rollback, "pets" after the commit.
    LockHolder holder(*state);
    EXPECT_EQ(resolve_collection_def(*state, "pets", kBlock).has_value(), !rollback) << rollback;
    EXPECT_TRUE(holder.release());
  }
}

// An attached handle reads its writer's latest snapshot, whoever holds its own lock.
TEST(CommittedState, AnAttachedHandleReadsItsWritersLatestSnapshot) {
  ScratchDir dir;
  auto writer = file_state(dir.path / "db.tarnwick");
  ASSERT_TRUE(writer);
  // Opened before the writer registers or inserts anything, so what it finds below was not there
  // at its opening.
  auto reader = file_state(dir.path / "db.tarnwick", false);
  ASSERT_TRUE(reader);
  register_people(*writer);
  ASSERT_TRUE(insert_person(*writer, 7).has_value());
  // Holds the reader's own lock, not the writer's. Both lookups below must get through without it.
  LockHolder holder(*reader);
  EXPECT_TRUE(resolve_collection_def(*reader, "people", kBlock).has_value());
  auto seven = committed_person(*reader, 7);
  ASSERT_TRUE(seven.has_value());
  EXPECT_NE(*seven, nullptr);
  EXPECT_TRUE(holder.release());
}

}  // namespace
}  // namespace tarnwick::py
