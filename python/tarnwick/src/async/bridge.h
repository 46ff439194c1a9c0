// The asyncio bridge: an asyncio future on the caller's event loop for a native routine that runs
// on the async runtime (runtime.h), and the delivery of the routine's outcome to that future.
//
// One call (`future_for`), on the calling thread with the interpreter lock held:
//   1. the loop and context: those of the bridge task being polled on this thread (a native body
//      that calls back into an asynchronous method), else `asyncio.get_running_loop()` and
//      `contextvars.copy_context()`;
//   2. `loop.create_future()`;
//   3. a native task spawned on the runtime that awaits the routine (first polled on a worker
//      thread, or on the calling thread: `FirstPoll`); the future is returned.
// A failure in 1 or 2 raises from the call, and the routine is destroyed without having run.
//
// When the routine has completed, a delivery step on a blocking-pool thread takes the interpreter
// lock and, unless `future.cancelled()`, turns the outcome into a Python object (`ToPython`) or
// exception (`job_error_exception`) and hands it to the loop with `loop.call_soon_threadsafe`
// (completer, future, set_result or set_exception, object). The completer runs on the loop's
// thread and tests `cancelled()` again before it sets anything. An outcome that cannot be handed
// over (the loop is closed) is printed by Python's standard error printing, and the future stays
// pending. A cancelled future never stops the routine: a started job runs to its end, and its
// outcome is then dropped.
//
// Outcomes (`JobResult<T>`) are plain C++ values until the delivery step converts them, so jobs
// never take the interpreter lock. An outcome that holds Python objects (a `PyRef` value or
// error) is released by the delivery step under the interpreter lock; at interpreter shutdown it
// is left unreleased.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "handle/handle.h"
#include "ops/results.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// A failure that escaped a native routine of the bridge (not a job): raised as the bridge's crash
// exception type, with the runtime's description of it.
struct NativeCrash {
  std::string message;
};

// The error outcome of a job or native routine: a handle-layer or engine failure (mapped at
// delivery), a Python exception already made (by a routine holding the interpreter lock), or a
// crash.
using JobError = std::variant<HandleFailure, PyRef, NativeCrash>;
template <class T>
using JobResult = std::expected<T, JobError>;

// The outcome of an operation without a value; delivered as ().
struct Unit {};

template <class T>
[[nodiscard]] JobResult<T> job_result(HandleResult<T> result) {
  if (!result) return std::unexpected(JobError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
[[nodiscard]] inline JobResult<Unit> unit_result(HandleResult<void> result) {
  if (!result) return std::unexpected(JobError(std::move(result.error())));
  return Unit{};
}

// The Python object of a job's value: `make` returns a new reference, or null with the exception
// set; it runs with the interpreter lock. The values of the engine operations are made as the
// synchronous face makes them (`result_object`); other kinds of value specialise it.
template <class T>
struct ToPython {
  static PyRef make(T& value) { return result_object(value); }
};

template <>
struct ToPython<Unit> {
  static PyRef make(Unit&) { return PyRef::steal(PyTuple_New(0)); }
};
template <>
struct ToPython<bool> {
  static PyRef make(bool& b) { return new_bool(b); }
};
template <>
struct ToPython<PyRef> {
  static PyRef make(PyRef& obj) { return std::move(obj); }
};

// The exception of an error outcome; never null. Needs the interpreter lock and no handle lock.
[[nodiscard]] PyRef job_error_exception(JobError error);

// The bridge's crash exception type (a RuntimeError subclass of the bridge's internal module);
// borrowed, process-wide, made on first use. Null with an exception set when that fails.
[[nodiscard]] PyObject* native_crash_type();

namespace detail {

struct Delivery {
  PyRef object;
  bool exception = false;
};

struct BridgeCall {
  uint64_t task_id = 0;
  PyRef future;
  TaskLocals locals;
};

// Steps 1 and 2, and the runtime made; null with the exception set.
[[nodiscard]] std::unique_ptr<BridgeCall> new_bridge_call();
// The delivery step, on the blocking pool (at once when called on a pool thread). `convert` runs
// with the interpreter lock, and
// is destroyed with it (or leaked at interpreter shutdown).
void deliver(std::unique_ptr<BridgeCall> call,
             std::move_only_function<Delivery()> convert) noexcept;
// The crash outcome of the exception being handled.
[[nodiscard]] NativeCrash current_native_crash(uint64_t task_id);

template <class T>
Delivery delivered(JobResult<T>& outcome) {
  if (!outcome)
    return Delivery{.object = job_error_exception(std::move(outcome.error())), .exception = true};
  PyRef value = ToPython<T>::make(*outcome);
  if (!value) return Delivery{.object = fetch_exception(), .exception = true};
  return Delivery{.object = std::move(value), .exception = false};
}

template <class T>
DetachedTask bridge_task(Task<JobResult<T>> routine, std::unique_ptr<BridgeCall> call) {
  std::optional<JobResult<T>> outcome;
  try {
    outcome.emplace(co_await std::move(routine));
  } catch (...) {
    outcome.emplace(std::unexpected(JobError(current_native_crash(call->task_id))));
  }
  deliver(std::move(call), [result = std::move(*outcome)]() mutable { return delivered(result); });
}

}  // namespace detail

// Where a routine's first poll runs: on a worker thread, or at once on the calling thread, which
// saves waking a worker for it; `Here` only for a routine whose first poll neither blocks nor
// touches Python, but only hands its work on (to the blocking pool, or to a queue that a pool
// job drains).
enum class FirstPoll : uint8_t { OnWorker, Here };

// The asyncio future of a native routine (see the top of this file); null with the exception set.
// Needs the interpreter lock.
template <class T>
[[nodiscard]] PyRef future_for(Task<JobResult<T>> routine, FirstPoll first = FirstPoll::OnWorker) {
  std::unique_ptr<detail::BridgeCall> call = detail::new_bridge_call();
  if (!call) return {};
  PyRef future = call->future;
  TaskLocals* locals = &call->locals;
  DetachedTask task = detail::bridge_task<T>(std::move(routine), std::move(call));
  if (first == FirstPoll::Here) {
    resume_here(task.handle, locals);
  } else {
    schedule(task.handle, locals);
  }
  return future;
}

// Awaits a job on the blocking pool: the job (a callable returning `JobResult<T>`) is handed over
// at the routine's first poll; a job that crashed or was dropped gives RuntimeError
// "hand_to_blocking_pool join error: {}" with the runtime's description of the failure.
template <class Job>
auto run_blocking(Job job) -> Task<std::invoke_result_t<Job&>> {
  auto joined = co_await hand_to_blocking_pool(std::move(job));
  if (!joined) {
    co_return std::unexpected(JobError(HandleFailure(runtime_error(
        fmt::format("{} join error: {}", kBlockingHandOff, joined.error().describe())))));
  }
  co_return std::move(*joined);
}

// The future of one blocking job: `future_for(run_blocking(job))`.
template <class Job>
[[nodiscard]] PyRef future_for_job(Job job) {
  return future_for(run_blocking(std::move(job)));
}

// Awaited inside a native routine of the bridge: suspends the task until `future` (an asyncio
// future of the task's loop) is done, through a done callback added on the loop's thread with
// `loop.call_soon_threadsafe`. Yields the future's result, or its exception (CancelledError for a
// cancelled future) as a `PyRef` error. Takes the interpreter lock itself; the caller must not
// hold it. Outside a bridge task, or once the interpreter shuts down, it fails with RuntimeError.
class AsyncioFutureAwaiter {
 public:
  explicit AsyncioFutureAwaiter(PyRef future) : future_(std::move(future)) {}
  AsyncioFutureAwaiter(AsyncioFutureAwaiter&&) noexcept = default;
  ~AsyncioFutureAwaiter();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task);
  JobResult<PyRef> await_resume();

 private:
  PyRef future_;  // touched only with the interpreter lock
  std::optional<JobError> failed_;
};

[[nodiscard]] inline AsyncioFutureAwaiter await_asyncio_future(PyRef future) {
  return AsyncioFutureAwaiter(std::move(future));
}

}  // namespace tarnwick::py
