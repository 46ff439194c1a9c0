// Filling a module object: every name the module (or a submodule) publishes is added through
// these, which also keep the module's `__all__` list, in the order of addition.
#pragma once

#include <string_view>

#include "runtime/classes.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// Appends `name` to the module's `__all__` (creating the list at the first add) and sets the
// attribute. False with an exception set on failure.
[[nodiscard]] bool module_add(PyObject* module, std::string_view name, PyObject* value);
// A built-in function bound to the module, named by the function's `__name__`. `def` must live as
// long as the process.
[[nodiscard]] bool module_add_function(PyObject* module, PyMethodDef* def);
// The class object, named by its class name.
[[nodiscard]] bool module_add_class(PyObject* module, ClassId id);
// A submodule, named by the last dotted part of its `__name__`. It is not entered in sys.modules.
[[nodiscard]] bool module_add_submodule(PyObject* module, PyObject* submodule);

// The submodules, by the files that own them.
[[nodiscard]] PyRef make_models_module();  // models.cc
[[nodiscard]] PyRef make_dbapi_module();   // dbapi.cc

}  // namespace tarnwick::py
