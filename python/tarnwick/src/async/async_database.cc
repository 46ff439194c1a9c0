// AsyncDatabase and AsyncTransaction.
//
// `AsyncDatabase` is the asynchronous adapter of the operations of ops/database_ops.h: each method
// runs the operation's call-time step, then hands one job to the bridge, a lambda that owns the
// converted arguments (and the `HandleState` reference, for an operation on the handle) and runs
// the operation's engine part with the pool thread's wait. The future delivers the value as the
// synchronous face returns it, or () for none; an open delivers a new `AsyncDatabase`.
#include "async/async_database.h"

#include <coroutine>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ops/database_ops.h"
#include "ops/results.h"
#include "runtime/args.h"
#include "runtime/classes.h"

namespace tarnwick::py {
namespace {

// A task whose write a commit group has done, to be resumed (and so deliver its result).
struct WrittenTask {
  std::coroutine_handle<> task;
  TaskLocals* locals;
};

// Set while this thread writes a commit group: the tasks of its writes, resumed once it is done.
thread_local std::vector<WrittenTask>* written_group_tasks = nullptr;

// The pool job that writes a handle's next commit group (HandleState), and asks for another when
// writes were queued meanwhile. Then it resumes the group's tasks, which deliver their results,
// under one hold of the interpreter lock: one hand-over of the lock for the whole group rather
// than one for each write (a delivery takes no handle lock, and takes the interpreter lock again
// only as a nested hold). Dropped unrun by a pool that cannot start a thread, it fails the queued
// writes as a dropped job fails.
class CommitGroupJob {
 public:
  explicit CommitGroupJob(std::shared_ptr<HandleState> state) : state_(std::move(state)) {}
  CommitGroupJob(CommitGroupJob&&) noexcept = default;
  CommitGroupJob& operator=(CommitGroupJob&&) = delete;
  ~CommitGroupJob() {
    if (!state_) return;
    const JoinFailure dropped{
        .id = id_, .kind = JoinFailure::Kind::Dropped, .message = std::nullopt};
    state_->fail_queued_commit_group_writes(HandleFailure(
        runtime_error(fmt::format("{} join error: {}", kBlockingHandOff, dropped.describe()))));
  }

  void operator()() {
    std::shared_ptr<HandleState> state = std::move(state_);
    std::vector<WrittenTask> tasks;
    written_group_tasks = &tasks;
    state->write_commit_group(kPoolThreadWait, [&] { submit_blocking(CommitGroupJob(state)); });
    written_group_tasks = nullptr;
    // Let go before any result can be seen: a caller that drops its last object after the last
    // future has the database closed, and its file free, at once.
    state.reset();
    // Not entered at interpreter shutdown: each delivery then finds the gate closed on its own.
    const PythonScope python;
    for (const WrittenTask& t : tasks) resume_here(t.task, t.locals);
  }

 private:
  std::shared_ptr<HandleState> state_;
  uint64_t id_ = next_runtime_id();
};

// A write of its own commit that joins the handle's commit group, awaited by the routine of an
// async insert or delete: no pool thread waits for it. The pool thread that wrote the group
// resumes the task once the write's result is there (and so delivers it).
class CommitGroupWrite {
 public:
  CommitGroupWrite(std::shared_ptr<HandleState> state, HandleState::CommitGroupWork work)
      : state_(std::move(state)), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) {
    TaskLocals* locals = current_task_locals();
    // Once queued, the write may be done and the task resumed on another thread: from here on
    // nothing of this awaiter is touched but by that resumption.
    std::shared_ptr<HandleState> state = state_;
    const bool start = state->queue_commit_group_write(
        std::move(work_), [this, task, locals](HandleResult<void> r) {
          result_.emplace(std::move(r));
          if (written_group_tasks != nullptr) {
            written_group_tasks->push_back(WrittenTask{.task = task, .locals = locals});
          } else {
            resume_here(task, locals);  // failed without a group being written
          }
        });
    if (start) submit_blocking(CommitGroupJob(std::move(state)));
  }
  HandleResult<void> await_resume() { return std::move(*result_); }

 private:
  std::shared_ptr<HandleState> state_;
  HandleState::CommitGroupWork work_;
  std::optional<HandleResult<void>> result_;
};

template <class Op>
Task<JobResult<Unit>> commit_group_write(std::shared_ptr<HandleState> state,
                                         typename Op::Input input) {
  HandleResult<void> written =
      co_await CommitGroupWrite(std::move(state), Op::commit_group_work(std::move(input)));
  co_return unit_result(std::move(written));
}

// The job of operation `Op` on the handle: its engine part on the blocking pool. A write that is a
// commit of its own joins the handle's commit group instead, so that the writes waiting at once
// share one sync.
template <class Op>
PyRef start_job(std::shared_ptr<HandleState> state, typename Op::Input input) {
  if constexpr (requires { &Op::commit_group_work; }) {
    return future_for(commit_group_write<Op>(std::move(state), std::move(input)), FirstPoll::Here);
  } else {
    return future_for_job([state = std::move(state), input = std::move(input)]() mutable {
      auto done = Op::run(*state, kPoolThreadWait, std::move(input));
      if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
        return unit_result(std::move(done));
      } else {
        return job_result(std::move(done));
      }
    });
  }
}

}  // namespace

std::shared_ptr<HandleState> async_database_state(PyObject* obj) {
  if (obj == nullptr || !is_instance(obj, ClassId::AsyncDatabase)) {
    type_mismatch(obj == nullptr ? Py_None : obj, "AsyncDatabase");
    return nullptr;
  }
  return instance_cast<AsyncDatabaseObject>(obj)->value().state;
}

PyRef new_async_database(std::shared_ptr<HandleState> state) {
  return new_instance(ClassId::AsyncDatabase, AsyncDatabaseObject{.state = std::move(state)});
}

PyRef start_async_insert(std::shared_ptr<HandleState> state, std::string collection_name, Row row) {
  return start_job<ops::Insert>(std::move(state),
                                {.name = std::move(collection_name), .row = std::move(row)});
}

PyRef start_async_delete(std::shared_ptr<HandleState> state, std::string collection_name,
                         ScalarValue key) {
  return start_job<ops::Delete>(std::move(state),
                                {.name = std::move(collection_name), .key = std::move(key)});
}

PyRef start_async_query_all(std::shared_ptr<HandleState> state, const QueryState& query,
                            PyObject* fields) {
  auto def = definition_or_raise(*state, query.collection_name);
  if (!def) return {};
  std::optional<std::vector<FieldSpec>> projection;
  if (fields != nullptr && fields != Py_None) {
    projection = project_fields(*def, fields);
    if (!projection) return {};
  }
  def.reset();
  return future_for_job([state = std::move(state), name = query.collection_name,
                         request = query_request(query, 0),
                         projection = std::move(projection)]() mutable {
    auto rows = locked_query_rows(*state, kPoolThreadWait, name, std::move(request));
    if (!rows) return JobResult<QueryRows>(std::unexpected(JobError(std::move(rows.error()))));
    return JobResult<QueryRows>(
        QueryRows{.rows = std::move(*rows), .projection = std::move(projection)});
  });
}

PyRef start_async_explain(std::shared_ptr<HandleState> state, const QueryState& query) {
  return future_for_job([state = std::move(state), name = query.collection_name,
                         request = query_request(query, 0)]() mutable {
    return job_result(locked_explain(*state, kPoolThreadWait, name, std::move(request)));
  });
}

namespace {

struct AsyncTransactionObject {
  PyRef db;                               // the AsyncDatabase object
  std::shared_ptr<TransactionGate> gate;  // shared with the object's pending jobs

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

// The asynchronous face: the engine part as a job, the value delivered through the future.
struct AsyncFace {
  static constexpr std::string_view kDatabaseClass = "AsyncDatabase";
  static constexpr ops::Face kFace = ops::Face::Async;

  static std::shared_ptr<HandleState> state_of(PyObject* self) {
    return instance_cast<AsyncDatabaseObject>(self)->value().state;
  }

  template <class Op>
  static PyRef call(PyObject* self, const Args& a) {
    return ops::call<AsyncFace, Op>(self, a);
  }

  template <class Op>
  static PyRef start(std::shared_ptr<HandleState> state, typename Op::Input input) {
    return start_job<Op>(std::move(state), std::move(input));
  }

  template <class Op>
  static PyRef start_static(typename Op::Input input) {
    return future_for_job(
        [input = std::move(input)]() mutable { return opened(Op::run(std::move(input))); });
  }

  // The outcome of an open (a new state over the handle) and of the restore.
  static JobResult<OpenedState> opened(Result<DatabaseHandle> handle) {
    if (!handle) return std::unexpected(JobError(HandleFailure(std::move(handle.error()))));
    // The call-time checks of the model update read rows without the lock (handle_state.h).
    return OpenedState{.state = new_database_state(std::move(*handle), PublishedRows::Yes)};
  }
  static JobResult<Unit> opened(Result<void> restored) {
    if (!restored) return std::unexpected(JobError(HandleFailure(std::move(restored.error()))));
    return Unit{};
  }
};

template <>
PyRef AsyncFace::call<ops::CollectionMethod>(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return async_collection_new(AsyncFace::state_of(self), *name);
}

template <>
PyRef AsyncFace::call<ops::TransactionMethod>(PyObject* self, const Args&) {
  return new_instance(ClassId::AsyncTransaction,
                      AsyncTransactionObject{.db = PyRef::borrow(self),
                                             .gate = std::make_shared<TransactionGate>()});
}

// ---------------------------------------------------------------------------------------------
// AsyncTransaction

// The state and gate for a job of this transaction; null with an exception set when the object
// was cleared by the cycle collector.
std::optional<std::pair<std::shared_ptr<HandleState>, std::shared_ptr<TransactionGate>>>
transaction_parts(PyObject* self) {
  auto txn = SharedBorrow<AsyncTransactionObject>::take(self);
  if (!txn) return std::nullopt;
  if (!(*txn)->db) {
    PyErr_SetString(PyExc_RuntimeError, "transaction is no longer usable");
    return std::nullopt;
  }
  std::shared_ptr<HandleState> state = async_database_state((*txn)->db.get());
  if (!state) return std::nullopt;
  return std::make_pair(std::move(state), (*txn)->gate);
}

constexpr FunctionSpec kAenter{"AsyncTransaction", "__aenter__", TW_DOC("__aenter__($self)")};
PyRef aenter_impl(PyObject* self, const Args&) {
  auto parts = transaction_parts(self);
  if (!parts) return {};
  return future_for_job([state = std::move(parts->first), gate = std::move(parts->second)] {
    return unit_result(enter_transaction(*state, *gate, true, kPoolThreadWait));
  });
}

constexpr FunctionSpec kAexit{
    "AsyncTransaction", "__aexit__",
    TW_DOC("__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)")};
PyRef aexit_impl(PyObject* self, const Args& a) {
  const bool rollback = a.given(0) && a[0] != Py_None;
  auto parts = transaction_parts(self);
  if (!parts) return {};
  return future_for_job([state = std::move(parts->first), gate = std::move(parts->second),
                         rollback]() -> JobResult<bool> {
    if (auto finished = exit_transaction(*state, *gate, rollback, kPoolThreadWait); !finished) {
      return std::unexpected(JobError(std::move(finished.error())));
    }
    return false;
  });
}

// ---------------------------------------------------------------------------------------------
// Class tables

PyMethodDef async_transaction_methods[] = {
    method_def<kAenter, aenter_impl>(),
    method_def<kAexit, aexit_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kAsyncDatabase =
    make_class_def<AsyncDatabaseObject>("builtins.AsyncDatabase",
                                        "The asyncio ``Database`` handle: the same engine as "
                                        "``Database``, with every operation run on a "
                                        "thread pool.",
                                        ops::database_methods<AsyncFace>);
const ClassDef kAsyncTransaction = make_class_def<AsyncTransactionObject>(
    "builtins.AsyncTransaction", "Async context manager for ``AsyncDatabase.transaction()``.",
    async_transaction_methods);

}  // namespace

const ClassDef& async_database_class() { return kAsyncDatabase; }
const ClassDef& async_transaction_class() { return kAsyncTransaction; }

}  // namespace tarnwick::py
