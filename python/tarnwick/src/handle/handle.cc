/*
 * Connects the handle layer to Python threads: it supplies the callbacks that give up and retake
 * the interpreter lock, picks between two wait policies, and converts failures into exceptions.
 * Each release yields a token that the matching resume needs on the same thread. Failures stay
 * plain C++ values while the lock is away and become Python objects only once it is held again.
 */
#include "handle/handle.h"

#include <string>
#include <variant>

#include "runtime/errors.h"
#include "runtime/interpreter_gate.h"

namespace tarnwick::py {
namespace {

void* release_interpreter() { return PyEval_SaveThread(); }
void resume_interpreter(void* thread_state) {
  restore_interpreter(static_cast<PyThreadState*>(thread_state));
}

constexpr LockWait kPythonThreadWait{.suspend = &release_interpreter,
                                     .resume = &resume_interpreter};
constexpr LockWait kPythonThreadIoWait{
    .suspend = &release_interpreter, .resume = &resume_interpreter, .suspend_first = true};

// If building the message or the exception fails, the exception raised by that failure is returned
// in its place, so the caller still gets one to raise.
PyRef layer_exception(const HandleError& error) {
  PyObject* type =
      error.exception == HandleError::Exception::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  PyRef message = new_str(error.message);
  if (!message) return fetch_exception();
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  if (!exc) return fetch_exception();
  return exc;
}

}  // namespace

const LockWait& python_thread_wait() { return kPythonThreadWait; }
const LockWait& python_thread_io_wait() { return kPythonThreadIoWait; }

const LockWait& python_thread_commit_wait(const HandleState& state) {
  return state.kind() == DatabaseHandle::Kind::File ? kPythonThreadIoWait : kPythonThreadWait;
}

// For a file database, 0 open transactions select the I/O wait and 1 selects the plain wait; in
// memory both select the plain wait.
const LockWait& python_thread_write_wait(const HandleState& state) {
  return state.open_transactions() == 0 ? python_thread_commit_wait(state) : kPythonThreadWait;
}

InterpreterRelease::InterpreterRelease() : token_(release_interpreter()) {}
InterpreterRelease::~InterpreterRelease() { resume_interpreter(token_); }

Result<FileDatabase> open_file_database(std::string path, RecoveryMode mode, bool writable) {
  // Capturing by reference is sound because the lambda runs once, before this call returns; a
  // failed open comes back as a value for the caller to raise.
  return without_interpreter([&] { return FileDatabase::open(std::move(path), mode, writable); });
}

PyRef handle_failure_exception(HandleFailure failure) {
  if (EngineError* engine = std::get_if<EngineError>(&failure))
    return map_engine_error(std::move(*engine));
  // Anything but an EngineError must be a HandleError here, as `std::get` throws on another
  // alternative.
  return layer_exception(std::get<HandleError>(failure));
}

PyRef raise_handle_failure(HandleFailure failure) {
  PyRef exc = handle_failure_exception(std::move(failure));
  raise(exc);
  return {};
}

std::optional<RecoveryMode> parse_recovery_mode_or_raise(
    bool read_only, const std::optional<std::string>& recovery) {
  auto mode = parse_recovery_mode(read_only, recovery);
  if (!mode) {
    raise_handle_failure(std::move(mode.error()));
    return std::nullopt;
  }
  return *mode;
}

}  // namespace tarnwick::py
