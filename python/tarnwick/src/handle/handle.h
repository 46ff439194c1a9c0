// The handle state (handle_state.h) as Python threads use it: the way they wait for the handle
// lock, the Python-thread forms of the locking and transaction protocols, and the one place where
// the handle layer's failures become Python exceptions.
//
// A Python thread holds the interpreter lock when it calls any of these. When the handle lock is
// taken it releases the interpreter lock while it blocks, and takes it back only after the access
// guard has released the handle lock (rules 1 and 2 of handle_state.h); work that waits for the
// disk releases it before it even tries the lock (`python_thread_io_wait`). So, between taking an
// access guard and dropping it, the calling code may or may not hold the interpreter lock: it must
// touch nothing of Python there (no PyRef made, copied or dropped, no exception raised). Raise the
// failures with `raise_handle_failure` after the guard is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "handle/handle_state.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// Waiting for the handle lock on a Python thread that holds the interpreter lock.
[[nodiscard]] const LockWait& python_thread_wait();
// The same for work that waits for the disk: the interpreter lock is released before the handle
// lock is taken, whether or not the lock is free, and taken back after the handle lock has been
// released, so that other Python threads run meanwhile. Reads of the state in memory keep to
// `python_thread_wait`: for them the release and the retaking would cost more than the work.
[[nodiscard]] const LockWait& python_thread_io_wait();
// The wait of a commit on the handle: `python_thread_io_wait` for a file database, whose commit
// appends to the log and syncs, `python_thread_wait` in memory.
[[nodiscard]] const LockWait& python_thread_commit_wait(const HandleState& state);
// The wait of a write: that of a commit while no transaction is open (the write then commits on
// its own), `python_thread_wait` otherwise (staged in memory until the transaction commits). The
// count is read without the lock: when a transaction begins or ends in between, the write merely
// waits the other way.
[[nodiscard]] const LockWait& python_thread_write_wait(const HandleState& state);

// Releases the interpreter lock, which the calling thread holds, for the guard's lifetime; taken
// back the way a wait for the handle lock takes it back. Nothing of Python may be touched while
// it lives.
class InterpreterRelease {
 public:
  InterpreterRelease();
  ~InterpreterRelease();
  InterpreterRelease(const InterpreterRelease&) = delete;
  InterpreterRelease& operator=(const InterpreterRelease&) = delete;

 private:
  void* token_;
};

// Runs `work`, which must touch nothing of Python, with the interpreter lock released, and gives
// its result back once the lock is held again.
template <class Work>
[[nodiscard]] auto without_interpreter(Work&& work) -> std::invoke_result_t<Work&> {
  std::optional<std::invoke_result_t<Work&>> result;
  {
    InterpreterRelease released;
    result.emplace(work());
  }
  return std::move(*result);
}

// The engine's open of a file database, its replay included, with the interpreter lock released.
[[nodiscard]] Result<FileDatabase> open_file_database(std::string path, RecoveryMode mode,
                                                      bool writable);

// The exception of a failure: an engine error by `map_engine_error`, the handle layer's own as
// RuntimeError / ValueError with its message. Consumes the failure; never null. Needs the
// interpreter lock and no handle lock.
[[nodiscard]] PyRef handle_failure_exception(HandleFailure failure);
// Sets that exception on the calling thread and returns null.
PyRef raise_handle_failure(HandleFailure failure);

// The Python-thread forms of the handle state's operations.
[[nodiscard]] inline HandleResult<ReadAccess> lock_for_read(HandleState& state) {
  return state.lock_for_read(python_thread_wait());
}
[[nodiscard]] inline HandleResult<WriteAccess> lock_for_write(HandleState& state) {
  return state.lock_for_write(python_thread_wait());
}
[[nodiscard]] inline HandleResult<std::shared_ptr<const CollectionDef>> resolve_collection_def(
    HandleState& state, std::string_view name) {
  return resolve_collection_def(state, name, python_thread_wait());
}

template <class Work>
[[nodiscard]] auto with_read_access(HandleState& state, Work&& work) {
  return with_read_access(state, python_thread_wait(), std::forward<Work>(work));
}
template <class Work>
[[nodiscard]] auto with_write_access(HandleState& state, Work&& work) {
  return with_write_access(state, python_thread_wait(), std::forward<Work>(work));
}

// `parse_recovery_mode` with its refusal raised (ValueError); empty then.
[[nodiscard]] std::optional<RecoveryMode> parse_recovery_mode_or_raise(
    bool read_only, const std::optional<std::string>& recovery);

}  // namespace tarnwick::py
