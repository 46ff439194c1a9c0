// Entry points from the interpreter into the module.
//
// Every C function that CPython calls (module execution, methods, getters, slots) runs its C++
// body through `guarded`, so that no C++ exception ever unwinds into the interpreter: an escaping
// exception becomes a Python exception (MemoryError for an allocation failure, SystemError with
// the exception's message for anything else) and the function returns its error value.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "runtime/py_ref.h"

namespace tarnwick::py {

// Sets the Python exception for a C++ exception caught at an entry point. Never throws.
void raise_internal_failure(const std::exception_ptr& failure) noexcept;

// Runs `body` (returning PyRef) and hands its reference to the interpreter: null with an
// exception set on failure.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyRef result = body();
    if (!result && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    return result.release();
  } catch (...) {
    raise_internal_failure(std::current_exception());
    return nullptr;
  }
}

// Runs `body` (returning bool: false means an exception is set); 0 on success, -1 on failure,
// the convention of the slots that return int.
template <class F>
int guarded_status(F&& body) noexcept {
  try {
    return body() ? 0 : -1;
  } catch (...) {
    raise_internal_failure(std::current_exception());
    return -1;
  }
}

}  // namespace tarnwick::py
