// What both directions of the value conversion share: the `uuid.UUID` class and the attribute
// names used on every value, imported or made once per process on first need and kept in
// process-wide cells (the module refuses sub-interpreters, so one set serves it), and the bound on
// the C stack that converting nested values takes.
//
// Every function needs the interpreter lock; a null result means a Python exception is set.
#pragma once

#include "runtime/py_ref.h"

namespace tarnwick::py {

// The str `text`, interned, from the process-wide `cell` that keeps it once made (borrowed).
[[nodiscard]] PyObject* interned(PyObject*& cell, const char* text);
// Fills an empty cell with `value` for good. An import runs Python code and may let another
// thread in, which may fill the same cell first: a cell is only ever written while empty.
void fill_cell(PyObject*& cell, PyRef value);

// The class `uuid.UUID` (borrowed), imported on first need.
[[nodiscard]] PyObject* uuid_class();
// The interned str "bytes", the attribute of a `uuid.UUID` that holds its 16 bytes (borrowed).
[[nodiscard]] PyObject* bytes_attribute_name();
// The empty tuple (borrowed): the positional arguments of a call by keywords only.
[[nodiscard]] PyObject* empty_tuple();

// Bounds the C stack that conversion of nested values uses, the way the interpreter bounds its own
// recursion (RecursionError). Types and stored values are nested at most a few dozen levels, so
// this only matters for values built outside the schema's limits.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while converting a row value") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace tarnwick::py
