// Test functions for the async runtime and bridge (test_hooks.h), which reach paths that the
// public classes reach only by accident (a crash) or not at all yet (native routines awaiting an
// asyncio future). The futures are this module's own: its copy of the runtime and the bridge runs
// them, so a crash of a native routine raises the NativeTaskCrash of the bridge in this file.
//
//   _async_crashing_job(message=None, wait_fd=-1)
//       a future of a job that throws (a std::runtime_error with `message`, or a non-standard
//       exception without any text), after reading one byte from `wait_fd` when one is given.
//   _async_crash_under_write_lock(db)
//       a future of a job that throws while it holds the exclusive lock of the AsyncDatabase `db`.
//   _async_native_crash()
//       a future of a native routine (no job) that throws.
//   _async_await(future)
//       a future of a native routine that awaits the asyncio `future` and yields its result.
//   _async_open_transactions(db)
//       the count of transactions open on the AsyncDatabase `db`'s handle.

#include <unistd.h>

#include <stdexcept>

#include "async/async_database.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "testing/test_hooks.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

// The handle state of an AsyncDatabase that `tarnwick` made. This module's copy of the class is
// not the one `tarnwick` hands out, so the object's type is checked against
// `tarnwick.AsyncDatabase`.
std::shared_ptr<HandleState> database_state(PyObject* obj) {
  PyRef tarnwick = PyRef::steal(PyImport_ImportModule("tarnwick"));
  if (!tarnwick) return nullptr;
  PyRef type = PyRef::steal(PyObject_GetAttrString(tarnwick.get(), "AsyncDatabase"));
  if (!type) return nullptr;
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type.get()) {
    type_mismatch(obj, "AsyncDatabase");
    return nullptr;
  }
  return instance_cast<AsyncDatabaseObject>(obj)->value().state;
}

constexpr FunctionSpec kCrashingJob{"", "_async_crashing_job",
                                    TW_DOC("_async_crashing_job(message=None, wait_fd=-1)")};
PyRef crashing_job_impl(PyObject*, const Args& a) {
  auto message = a.optional_str(0);
  if (!message) return {};
  const long wait_fd = a.given(1) ? PyLong_AsLong(a[1]) : -1;
  if (wait_fd == -1 && PyErr_Occurred()) return {};
  return future_for_job([message = std::move(*message), wait_fd]() -> JobResult<Unit> {
    if (wait_fd >= 0) {
      char byte = 0;
      ignore_result(::read(static_cast<int>(wait_fd), &byte, 1));  // any outcome ends the wait
    }
    if (message) throw std::runtime_error(*message);
    throw 42;
  });
}

constexpr FunctionSpec kCrashUnderLock{"", "_async_crash_under_write_lock",
                                       TW_DOC("_async_crash_under_write_lock(db)")};
PyRef crash_under_lock_impl(PyObject*, const Args& a) {
  std::shared_ptr<HandleState> state = database_state(a[0]);
  if (!state) return {};
  return future_for_job([state = std::move(state)]() -> JobResult<Unit> {
    return unit_result(
        with_write_access(*state, kPoolThreadWait, [](DatabaseHandle&) -> Result<void> {
          throw std::runtime_error("failed inside the lock");
        }));
  });
}

Task<JobResult<Unit>> crashing_routine() {
  throw std::runtime_error("native routine failed");
  co_return Unit{};
}

constexpr FunctionSpec kNativeCrash{"", "_async_native_crash", TW_DOC("_async_native_crash()")};
PyRef native_crash_impl(PyObject*, const Args&) { return future_for(crashing_routine()); }

Task<JobResult<PyRef>> awaiting_routine(PyRef future) {
  co_return co_await await_asyncio_future(std::move(future));
}

constexpr FunctionSpec kAwait{"", "_async_await", TW_DOC("_async_await(future)")};
PyRef await_impl(PyObject*, const Args& a) {
  return future_for(awaiting_routine(PyRef::borrow(a[0])));
}

constexpr FunctionSpec kOpenTransactions{"", "_async_open_transactions",
                                         TW_DOC("_async_open_transactions(db)")};
PyRef open_transactions_impl(PyObject*, const Args& a) {
  std::shared_ptr<HandleState> state = database_state(a[0]);
  if (!state) return {};
  return PyRef::steal(PyLong_FromUnsignedLongLong(state->open_transactions()));
}

PyMethodDef async_test_functions[] = {
    method_def<kCrashingJob, crashing_job_impl>(),
    method_def<kCrashUnderLock, crash_under_lock_impl>(),
    method_def<kNativeCrash, native_crash_impl>(),
    method_def<kAwait, await_impl>(),
    method_def<kOpenTransactions, open_transactions_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* async_test_function_table() { return async_test_functions; }

}  // namespace tarnwick::py
