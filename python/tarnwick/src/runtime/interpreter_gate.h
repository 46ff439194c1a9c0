// Whether a thread of this process may still take the interpreter lock through this module.
//
// Once the interpreter has begun to shut down, it ends every thread that asks for the interpreter
// lock by unwinding it from inside the request. Unwound through this module's C++ frames (access
// guards, destructors, which may not throw), that aborts the process. So every place of the module
// that takes the interpreter lock on a thread that does not hold it (a Python thread coming back
// from engine work it did without the lock, a runtime thread entering Python) first enters this
// gate, and leaves it once it holds the lock.
//
// An atexit hook, registered when the module is loaded (`register_interpreter_gate_hook`), closes
// the gate while the interpreter is still whole, and waits, with the interpreter lock released,
// for the threads inside to leave. After that only the thread that closed it (the one shutting the
// interpreter down) is let through; any other thread arriving at the gate never touches Python
// again. The threads that are still running then are daemon threads, which the shutdown would end
// anyway.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick::py {

// True: the caller is inside and may take the interpreter lock; it calls `leave_interpreter_gate`
// once it holds it (or has done what it needed it for). False: the gate is closed.
[[nodiscard]] bool enter_interpreter_gate();
void leave_interpreter_gate();

// Takes back the interpreter lock that the calling Python thread gave up with
// `PyEval_SaveThread`. Once the gate is closed the thread waits here until the process ends,
// holding nothing: the caller must hold no lock that the shutting-down thread could need.
void restore_interpreter(PyThreadState* thread_state);

// Registers the hook that closes the gate at interpreter shutdown; needs the interpreter lock.
// False with an exception set when that fails.
[[nodiscard]] bool register_interpreter_gate_hook();

}  // namespace tarnwick::py
