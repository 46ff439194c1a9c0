// The test-only module `_tarnwick_testing` (test_hooks.h): multi-phase initialisation with one
// execution slot, which imports `tarnwick` first (its exception types are the ones raised here)
// and adds every test function.
#include "module.h"
#include "runtime/entry.h"
#include "runtime/errors.h"
#include "runtime/interpreter_gate.h"
#include "testing/test_hooks.h"

namespace tarnwick::py {
namespace {

int testing_module_exec(PyObject* module) {
  return guarded_status([&] {
    PyRef tarnwick = PyRef::steal(PyImport_ImportModule("tarnwick"));
    if (!tarnwick || !register_interpreter_gate_hook()) return false;
    for (PyMethodDef* table :
         {engine_error_test_functions(), row_values_test_functions(), handle_test_function_table(),
          async_test_function_table(), maintenance_test_function_table()}) {
      for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) {
        if (!module_add_function(module, def)) return false;
      }
    }
    return true;
  });
}

PyModuleDef_Slot testing_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&testing_module_exec)},
    {0, nullptr},
};

PyModuleDef testing_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarnwick_testing",   // m_name
    nullptr,               // m_doc
    0,                     // m_size: no per-module state
    nullptr,               // m_methods
    testing_module_slots,  // m_slots
    nullptr,               // m_traverse
    nullptr,               // m_clear
    nullptr,               // m_free
};

}  // namespace
}  // namespace tarnwick::py

PyMODINIT_FUNC PyInit__tarnwick_testing(void) {
  return PyModuleDef_Init(&tarnwick::py::testing_module_def);
}
