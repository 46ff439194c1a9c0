#include "runtime/classes.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::py {
namespace {

// The process-wide cells. Written once each, under the interpreter lock; never released.
std::array<PyObject*, kClassCount> class_cells{};

PyRef create_class(const ClassDef& def) {
  std::vector<PyType_Slot> slots;
  if (def.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  if (def.gc) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(def.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(def.clear)});
  }
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  if (def.getset != nullptr) slots.push_back({Py_tp_getset, def.getset});
  slots.insert(slots.end(), def.extra_slots.begin(), def.extra_slots.end());
  slots.push_back({0, nullptr});
  // No Py_TPFLAGS_BASETYPE: the classes cannot be subclassed.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (def.gc) flags |= Py_TPFLAGS_HAVE_GC;
  // The type keeps pointing at the PyType_Spec name (a literal) but copies everything else it
  // needs.
  PyType_Spec spec{.name = def.name,
                   .basicsize = def.basicsize,
                   .itemsize = 0,
                   .flags = flags,
                   .slots = slots.data()};
  return PyRef::steal(PyType_FromSpec(&spec));
}

}  // namespace

const ClassDef& class_def(ClassId id) {
  switch (id) {
    case ClassId::Database: return database_class();
    case ClassId::Transaction: return transaction_class();
    case ClassId::AsyncDatabase: return async_database_class();
    case ClassId::AsyncTransaction: return async_transaction_class();
    case ClassId::Collection: return collection_class();
    case ClassId::Query: return query_class();
    case ClassId::AsyncCollection: return async_collection_class();
    case ClassId::AsyncQuery: return async_query_class();
    case ClassId::ModelCollection: return model_collection_class();
    case ClassId::ModelQuery: return model_query_class();
    case ClassId::AsyncModelCollection: return async_model_collection_class();
    case ClassId::AsyncModelQuery: return async_model_query_class();
    case ClassId::IndexSpec: return index_spec_class();
    case ClassId::ConstraintSpec: return constraint_spec_class();
    case ClassId::FieldRef: return field_ref_class();
    case ClassId::Connection: return connection_class();
    case ClassId::Cursor: return cursor_class();
  }
  return database_class();  // unreachable: every id is listed above
}

PyTypeObject* class_object(ClassId id) {
  PyObject*& cell = class_cells[static_cast<size_t>(id)];
  if (cell == nullptr) {
    const ClassDef& def = class_def(id);
    PyRef type = create_class(def);
    if (!type) {
      PyRef cause = fetch_exception();
      std::string_view name(def.name);
      name.remove_prefix(name.rfind('.') + 1);
      PyErr_SetString(PyExc_RuntimeError,
                      fmt::format("failed to initialise class {}", name).c_str());
      if (cause) {
        PyRef error = fetch_exception();
        PyException_SetCause(error.get(), cause.release());
        raise(error);
      }
      return nullptr;
    }
    // Creating the type may have run Python code (it cannot here, but the cell is re-checked so
    // that a cell is never overwritten).
    if (cell == nullptr) cell = type.release();
  }
  return reinterpret_cast<PyTypeObject*>(cell);
}

}  // namespace tarnwick::py
