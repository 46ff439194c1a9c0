// The module's entry into the interpreter: multi-phase initialisation with one execution slot.
//
// The module itself keeps no state: its classes and exception types are process-wide (see
// classes.h, errors.h). For that reason it refuses to run in a sub-interpreter: objects of one
// interpreter must not be handed to another, and a class created by whichever interpreter came
// first would be.

#include "module.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "runtime/interpreter_gate.h"

namespace tarnwick::py {
namespace {

// Handed to Python as the module's docstring by module_body, since m_doc in the definition stays
// null. Python shows it unchanged in help(), so the double backquotes and line breaks are part of
// what users read.
constexpr const char* kModuleDoc =
    "Python bindings of tarnwick, a typed embedded document database.\n"
    "\n"
    "Import ``Database`` (``open``, ``register_collection``, ``insert``, ``get``, ...) or\n"
    "``AsyncDatabase`` for asyncio (``db = await AsyncDatabase.open(path)``). Reads on one handle\n"
    "may run concurrently; writes and open transactions are exclusive. The experimental\n"
    "``tarnwick.dbapi`` module provides a small read-only DB-API 2.0 adapter (minimal SELECT\n"
    "subset). The package README describes ``fields_json`` and the error mapping.";

// The order here is the order in which the classes enter `__all__`, because module_body walks the
// array from front to back.
constexpr ClassId kModuleClasses[] = {
    ClassId::Database,   ClassId::Transaction, ClassId::AsyncDatabase,   ClassId::AsyncTransaction,
    ClassId::Collection, ClassId::Query,       ClassId::AsyncCollection, ClassId::AsyncQuery};

// Paired by index with kExceptionNames: entry i here is published under name i there. An exception
// added to one array must be added to the other at the same position.
constexpr ExceptionId kModuleExceptions[] = {ExceptionId::Format, ExceptionId::Schema,
                                             ExceptionId::Validation, ExceptionId::Query,
                                             ExceptionId::Transaction};

// The loop in module_body takes its bound from kModuleExceptions, so a shorter list of names would
// be read past its end.
constexpr std::string_view kExceptionNames[] = {"TarnwickFormatError", "TarnwickSchemaError",
                                                "TarnwickValidationError", "TarnwickQueryError",
                                                "TarnwickTransactionError"};

// CPython gives the main interpreter the ID 0; sub-interpreters get higher ones.
bool in_main_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0; }

// Fills the module in a fixed order and stops at the first failure, leaving that step's Python
// exception for the import to report. The gate hook comes first, so if it cannot be registered
// nothing has been published yet.
bool module_body(PyObject* module) {
  if (!register_interpreter_gate_hook()) return false;
  PyRef doc = new_str(kModuleDoc);
  // The dunder names go through module_add as well, so `__doc__` and `__version__` are the first
  // two entries of `__all__`.
  if (!doc || !module_add(module, "__doc__", doc.get())) return false;
  PyRef version = new_str(TARNWICK_VERSION);
  if (!version || !module_add(module, "__version__", version.get())) return false;
  for (ClassId id : kModuleClasses) {
    if (!module_add_class(module, id)) return false;
  }
  for (size_t i = 0; i < std::size(kModuleExceptions); ++i) {
    PyObject* type = exception_type(kModuleExceptions[i]);
    if (type == nullptr || !module_add(module, kExceptionNames[i], type)) return false;
  }
  PyRef models = make_models_module();
  if (!models || !module_add_submodule(module, models.get())) return false;
  PyRef dbapi = make_dbapi_module();
  return dbapi && module_add_submodule(module, dbapi.get());
}

int module_exec(PyObject* module) {
  // The slot protocol wants an int status while the steps inside report a bool; guarded_status
  // stands between the two.
  return guarded_status([&] {
    if (!PyModule_Check(module)) {
      type_mismatch(module, "module");
      return false;
    }
    // Must come before module_body, which is where the shared class objects and exception types
    // are first asked for.
    if (!in_main_interpreter()) {
      PyErr_SetString(
          PyExc_ImportError,
          "tarnwick cannot be imported in a sub-interpreter: its classes and exception types "
          "are shared by the whole process");
      return false;
    }
    return module_body(module);
  });
}

// The zero entry ends the array; the interpreter reads slots until it meets it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// Needs static storage, because the interpreter keeps using the definition after PyInit_tarnwick
// has returned it. Multi-phase initialisation also requires m_size not to be negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",    // m_name
    nullptr,       // m_doc: set by the body
    0,             // m_size: no per-module state
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

bool module_add(PyObject* module, std::string_view name, PyObject* value) {
  PyRef name_str = new_str(name);
  if (!name_str) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` means that this is the first add. Another error from the lookup is
    // passed on instead of being hidden by a new list.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The list is attached to the module while still empty; the append below then changes that
    // same list object, so it need not be set again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    type_mismatch(all.get(), "list");
    return false;
  }
  if (PyList_Append(all.get(), name_str.get()) < 0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
    return false;
  }
  // Setting the attribute takes its own reference, so the caller keeps the one it holds on
  // `value`.
  return PyObject_SetAttr(module, name_str.get(), value) == 0;
}

bool module_add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return false;
  // The third argument becomes the function's `__module__`, and `module` is what the C function
  // receives as its self.
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  std::optional<std::string> text = utf8(name.get());
  return text && module_add(module, *text, function.get());
}

bool module_add_class(PyObject* module, ClassId id) {
  PyTypeObject* type = class_object(id);
  if (type == nullptr) return false;
  std::string_view name(class_def(id).name);
  // Keeps what follows the last dot: in "tarnwick.Database" the dot is at 8, so 9 characters go
  // and "Database" stays. Without a dot rfind gives npos, and npos + 1 wraps to 0, which removes
  // nothing.
  name.remove_prefix(name.rfind('.') + 1);
  return module_add(module, name, reinterpret_cast<PyObject*>(type));
}

bool module_add_submodule(PyObject* module, PyObject* submodule) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(submodule, "__name__"));
  if (!name) return false;
  std::optional<std::string> text = utf8(name.get());
  if (!text) return false;
  // A view into `text`, which therefore has to stay alive until module_add has returned.
  std::string_view short_name(*text);
  if (size_t dot = short_name.rfind('.'); dot != std::string_view::npos)
    short_name.remove_prefix(dot + 1);
  return module_add(module, short_name, submodule);
}

}  // namespace tarnwick::py

// The module's only exported symbol. It creates nothing: the interpreter runs the execution slot.
PyMODINIT_FUNC PyInit_tarnwick(void) { return PyModuleDef_Init(&tarnwick::py::module_def); }
