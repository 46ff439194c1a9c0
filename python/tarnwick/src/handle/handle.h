// The handle state (handle_state.h) as Python threads use it: the way they wait for the handle
// lock, the Python-thread forms of the locking and transaction protocols, and the one place where
// the handle layer's failures become Python exceptions.
//
// A Python thread holds the interpreter lock when it calls any of these. When the handle lock is
// taken it releases the interpreter lock while it blocks, and takes it back only after the access
// guard has released the handle lock (rules 1 and 2 of handle_state.h). So, between taking an
// access guard and dropping it, the calling code may or may not hold the interpreter lock: it must
// touch nothing of Python there (no PyRef made, copied or dropped, no exception raised). Raise the
// failures with `raise_handle_failure` after the guard is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "handle/handle_state.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// Waiting for the handle lock on a Python thread that holds the interpreter lock.
[[nodiscard]] const LockWait& python_thread_wait();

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
[[nodiscard]] inline HandleResult<std::shared_ptr<const CollectionDef>> resolve_collection_def(HandleState& state,
                                                                                               std::string_view name) {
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
[[nodiscard]] std::optional<RecoveryMode> parse_recovery_mode_or_raise(bool read_only,
                                                                       const std::optional<std::string>& recovery);

}  // namespace tarnwick::py
