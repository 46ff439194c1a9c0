// How the module makes its exception types (errors.h): once per process, by the interpreter.
#include "runtime/errors.h"

namespace tarnwick::py {

PyObject* new_exception_type(const char* qualified_name, PyObject* base) {
  // No docstring and no class dictionary: the types add nothing to their base.
  return PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
}

}  // namespace tarnwick::py
