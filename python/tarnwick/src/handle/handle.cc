#include "handle/handle.h"

#include <string>
#include <variant>

#include "runtime/errors.h"

namespace tarnwick::py {
namespace {

void* release_interpreter() { return PyEval_SaveThread(); }
void resume_interpreter(void* thread_state) { PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state)); }

constexpr LockWait kPythonThreadWait{.suspend = &release_interpreter, .resume = &resume_interpreter};

PyRef layer_exception(const HandleError& error) {
  PyObject* type = error.exception == HandleError::Exception::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  PyRef message = new_str(error.message);
  if (!message) return fetch_exception();
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  if (!exc) return fetch_exception();
  return exc;
}

}  // namespace

const LockWait& python_thread_wait() { return kPythonThreadWait; }

PyRef handle_failure_exception(HandleFailure failure) {
  if (EngineError* engine = std::get_if<EngineError>(&failure)) return map_engine_error(std::move(*engine));
  return layer_exception(std::get<HandleError>(failure));
}

PyRef raise_handle_failure(HandleFailure failure) {
  PyRef exc = handle_failure_exception(std::move(failure));
  raise(exc);
  return {};
}

std::optional<RecoveryMode> parse_recovery_mode_or_raise(bool read_only, const std::optional<std::string>& recovery) {
  auto mode = parse_recovery_mode(read_only, recovery);
  if (!mode) {
    raise_handle_failure(std::move(mode.error()));
    return std::nullopt;
  }
  return *mode;
}

}  // namespace tarnwick::py
