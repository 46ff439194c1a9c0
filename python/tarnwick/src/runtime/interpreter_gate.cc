#include "runtime/interpreter_gate.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "runtime/py_ref.h"

namespace tarnwick::py {
namespace {

struct InterpreterGate {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;
  std::thread::id closer;  // the thread that closed it
  size_t inside = 0;
};

InterpreterGate& interpreter_gate() {
  static auto* gate = new InterpreterGate();  // never destroyed: threads outlive exit
  return *gate;
}

// Runs at interpreter shutdown, before the interpreter stops: closes the gate, then waits, with
// the interpreter lock released, for the threads that are inside to leave.
PyObject* close_interpreter_gate(PyObject*, PyObject*) noexcept {
  InterpreterGate& gate = interpreter_gate();
  Py_BEGIN_ALLOW_THREADS std::unique_lock<std::mutex> lock(gate.mutex);
  gate.open = false;
  gate.closer = std::this_thread::get_id();
  gate.idle.wait(lock, [&] { return gate.inside == 0; });
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_interpreter_gate", &close_interpreter_gate, METH_NOARGS,
                              nullptr};

}  // namespace

bool enter_interpreter_gate() {
  InterpreterGate& gate = interpreter_gate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (!gate.open && gate.closer != std::this_thread::get_id()) return false;
  ++gate.inside;
  return true;
}

void leave_interpreter_gate() {
  InterpreterGate& gate = interpreter_gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    --gate.inside;
  }
  gate.idle.notify_all();
}

void restore_interpreter(PyThreadState* thread_state) {
  if (!enter_interpreter_gate()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(thread_state);
  leave_interpreter_gate();
}

bool register_interpreter_gate_hook() {
  static bool registered_once = false;  // under the interpreter lock
  if (registered_once) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&close_gate_def, nullptr, nullptr));
  if (!hook) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  registered_once = static_cast<bool>(registered);
  return registered_once;
}

}  // namespace tarnwick::py
