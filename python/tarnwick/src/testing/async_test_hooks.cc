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
//   _async_hold_write_lock(db, held_fd, release_fd)
//       a future of a job that takes the exclusive lock of `db`'s handle, writes one byte to
//       held_fd, waits for one byte on release_fd and then lets the lock go: True when the byte
//       came, False when it did not come within 20 seconds (so that a test whose calls wait
//       for the job fails rather than hangs).
//   _async_fail_syncs(db)
//       puts /dev/zero in place of the file descriptor of the file database `db` (writes land
//       nowhere and succeed, every sync fails with EINVAL) and returns a descriptor of the file
//       itself, for `_async_restore_syncs(db, saved_fd)`, which puts it back and closes it. Both
//       under the exclusive lock.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "async/async_database.h"
#include "handle/handle.h"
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

constexpr FunctionSpec kHoldWriteLock{"", "_async_hold_write_lock",
                                      TW_DOC("_async_hold_write_lock(db, held_fd, release_fd)")};
PyRef hold_write_lock_impl(PyObject*, const Args& a) {
  std::shared_ptr<HandleState> state = database_state(a[0]);
  auto held_fd = a.u64(1, 0);
  auto release_fd = a.u64(2, 0);
  if (!state || !held_fd || !release_fd) return {};
  return future_for_job([state = std::move(state), held = static_cast<int>(*held_fd),
                         release = static_cast<int>(*release_fd)]() -> JobResult<bool> {
    return job_result(
        with_write_access(*state, kPoolThreadWait, [&](DatabaseHandle&) -> Result<bool> {
          char byte = 'x';
          ignore_result(::write(held, &byte, 1));  // a failure shows as a test that waits in vain
          constexpr int kGuardMs = 20'000;
          pollfd ready{.fd = release, .events = POLLIN, .revents = 0};
          if (::poll(&ready, 1, kGuardMs) != 1) return false;
          return ::read(release, &byte, 1) == 1;
        }));
  });
}

// The descriptor of the file database behind `db`, under the exclusive lock given to `work`.
template <class Work>
PyRef with_database_descriptor(PyObject* db, Work work) {
  std::shared_ptr<HandleState> state = database_state(db);
  if (!state) return {};
  int io_errno = 0;
  auto done = with_write_access(*state, [&](DatabaseHandle& h) -> Result<long> {
    if (h.file() == nullptr) return fail(EngineError::io("not a file database"));
    const long result = work(h.file()->store().file().descriptor());
    if (result < 0) io_errno = errno;
    return result;
  });
  if (!done) return raise_handle_failure(std::move(done.error()));
  if (*done < 0) {
    errno = io_errno;
    return PyRef::steal(PyErr_SetFromErrno(PyExc_OSError));
  }
  return PyRef::steal(PyLong_FromLong(*done));
}

constexpr FunctionSpec kFailSyncs{"", "_async_fail_syncs", TW_DOC("_async_fail_syncs(db)")};
PyRef fail_syncs_impl(PyObject*, const Args& a) {
  return with_database_descriptor(a[0], [](int fd) -> long {
    const int saved = ::dup(fd);
    const int zero = saved < 0 ? -1 : ::open("/dev/zero", O_RDWR | O_CLOEXEC);
    if (zero < 0 || ::dup2(zero, fd) < 0) {
      if (saved >= 0) ::close(saved);
      if (zero >= 0) ::close(zero);
      return -1;
    }
    ::close(zero);
    return saved;
  });
}

constexpr FunctionSpec kRestoreSyncs{"", "_async_restore_syncs",
                                     TW_DOC("_async_restore_syncs(db, saved_fd)")};
PyRef restore_syncs_impl(PyObject*, const Args& a) {
  auto saved = a.u64(1, 0);
  if (!saved) return {};
  return with_database_descriptor(a[0], [saved = static_cast<int>(*saved)](int fd) -> long {
    if (::dup2(saved, fd) < 0) return -1;
    return ::close(saved);
  });
}

PyMethodDef async_test_functions[] = {
    method_def<kCrashingJob, crashing_job_impl>(),
    method_def<kCrashUnderLock, crash_under_lock_impl>(),
    method_def<kNativeCrash, native_crash_impl>(),
    method_def<kAwait, await_impl>(),
    method_def<kOpenTransactions, open_transactions_impl>(),
    method_def<kHoldWriteLock, hold_write_lock_impl>(),
    method_def<kFailSyncs, fail_syncs_impl>(),
    method_def<kRestoreSyncs, restore_syncs_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* async_test_function_table() { return async_test_functions; }

}  // namespace tarnwick::py
