// The test-only module's exception types (errors.h): those of the imported `tarnwick`, so that the
// test functions raise exactly the classes the module users see.
#include <string_view>

#include "runtime/errors.h"

namespace tarnwick::py {

PyObject* new_exception_type(const char* qualified_name, PyObject* base) {
  std::string_view name(qualified_name);
  name.remove_prefix(name.rfind('.') + 1);
  PyRef module = PyRef::steal(PyImport_ImportModule("tarnwick"));
  if (!module) return nullptr;
  PyRef name_str = new_str(name);
  if (!name_str) return nullptr;
  PyRef type = PyRef::steal(PyObject_GetAttr(module.get(), name_str.get()));
  if (!type) return nullptr;
  if (!PyType_Check(type.get()) || !PyObject_IsSubclass(type.get(), base)) {
    type_mismatch(type.get(), "type");
    return nullptr;
  }
  return type.release();
}

}  // namespace tarnwick::py
