/*
 * Turns model instances into row dicts and row dicts back into instances, and merges update
 * patches onto stored rows. Outgoing values end in `shape_row_values`, whether they come from
 * `model_to_row` or from a merge; incoming dicts end in a `ShapeReader`, which the loops create
 * once and reuse for all their rows. An update runs `patch_dict` first, then `merge_patch` or
 * `merged_row` with its result. A failed step returns an empty reference at once and drops what
 * was built so far.
 */
#include "models/model_rows.h"

#include <utility>
#include <vector>

#include "convert/values_to_py.h"
#include "models/model_schema.h"
#include "sync/database.h"

namespace tarnwick::py {
namespace {

// The copy is shallow, so `base` stays as it was, and a nested dict is rebuilt only where both
// sides hold a dict. With base {"a": {"x": 1, "y": 2}, "b": 3} and patch {"a": {"y": 5}, "b":
// None} the result is {"a": {"x": 1, "y": 5}, "b": None}: a None replaces the value, it does not
// remove the key.
PyRef deep_merge_dicts(PyObject* base, PyObject* patch) {
  PyRef out = PyRef::steal(PyDict_Copy(base));
  if (!out) return {};
  for (const auto& [key, value] : dict_entries(patch)) {
    PyRef held = PyRef::borrow(PyDict_GetItemWithError(out.get(), key.get()));
    // Null without an exception means the key is new, which the plain store below handles.
    if (!held && PyErr_Occurred()) return {};
    if (held && PyDict_Check(held.get()) && PyDict_Check(value.get())) {
      if (!set_item(out.get(), key.get(), deep_merge_dicts(held.get(), value.get()))) return {};
    } else if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) {
      return {};
    }
  }
  return out;
}

}  // namespace

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                  PyObject* kwargs) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  for (PyObject* arg : args) {
    // PyTuple_SetItem takes over a reference even when it fails, while the caller keeps its own,
    // so a new one is made here to give away.
    if (PyTuple_SetItem(tuple.get(), i++, PyRef::borrow(arg).release()) < 0) return {};
  }
  return PyRef::steal(PyObject_Call(method.get(), tuple.get(), kwargs));
}

PyRef keyword(const char* name, PyObject* value) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), name, value) < 0) return {};
  return kwargs;
}

PyRef model_to_row(PyObject* obj, const ModelShape& shape) {
  PyRef dumped;
  if (shape.pydantic) {
    dumped = call_method(obj, "model_dump", {});
  } else {
    PyRef asdict = import_attr("dataclasses", "asdict");
    if (!asdict) return {};
    dumped = PyRef::steal(PyObject_CallFunctionObjArgs(asdict.get(), obj, nullptr));
  }
  if (!dumped) return {};
  // A class can override `model_dump`, so the type of the result is checked before it is read as a
  // dict.
  if (!PyDict_Check(dumped.get())) return type_mismatch(dumped.get(), "dict");
  return shape_row_values(shape, dumped.get());
}

PyRef row_to_model(const ModelShape& shape, PyObject* row, bool partial) {
  return ShapeReader(shape, partial).instance(row);
}

PyRef model_of_row(const ModelShape& shape, const RowPtr& row) {
  if (!row) return none();
  PyRef dict = row_to_py_dict(*row);
  if (!dict) return {};
  return row_to_model(shape, dict.get(), false);
}

PyRef rows_to_models(PyObject* rows, const ModelShape& shape, bool partial) {
  if (!PyList_Check(rows)) return type_mismatch(rows, "list");
  PyRef items =
      PyRef::steal(PySequence_List(rows));  // the conversions may run code that changes `rows`
  if (!items) return {};
  const Py_ssize_t n = PyList_Size(items.get());
  PyRef out = PyRef::steal(PyList_New(n));
  if (!out) return {};
  ShapeReader reader(shape, partial);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GetItem(items.get(), i);
    if (!PyDict_Check(row)) return type_mismatch(row, "dict");
    PyRef instance = reader.instance(row);
    // Slots not yet filled are null, which list deallocation accepts, so an early return may drop
    // `out` half built.
    if (!instance || PyList_SetItem(out.get(), i, instance.release()) < 0) return {};
  }
  return out;
}

PyRef query_models(const QueryState& query, const ModelShape& shape) {
  if (!query.db) {
    PyErr_SetString(PyExc_RuntimeError, "query is no longer usable");
    return {};
  }
  HandleState* state = database_state(query.db.get());
  if (state == nullptr) return {};
  auto rows = locked_query_rows(*state, python_thread_wait(), query.collection_name,
                                query_request(query, 0));
  if (!rows) return raise_handle_failure(std::move(rows.error()));
  const size_t n = rows->size();
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out) return {};
  RowDicts dicts(n);
  ShapeReader reader(shape, false);
  for (size_t i = 0; i < n; ++i) {
    PyRef dict = dicts.dict(*(*rows)[i]);
    PyRef instance = dict ? reader.instance(dict.get()) : PyRef();
    if (!instance || PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), instance.release()) < 0)
      return {};
  }
  return out;
}

PyRef patch_dict(PyObject* patch, const ModelShape& shape) {
  // A dict is passed on unconverted: `merge_patch` converts the merged result as a whole.
  if (PyDict_Check(patch)) return PyRef::borrow(patch);
  return model_to_row(patch, shape);
}

PyRef merge_patch(PyObject* row, PyObject* patch, const ModelShape& shape) {
  // Tested before anything is copied; keys of nested dicts are not looked at here.
  for (const auto& entry : dict_entries(patch)) {
    if (!PyUnicode_Check(entry.first.get())) return type_mismatch(entry.first.get(), "str");
  }
  PyRef merged = deep_merge_dicts(row, patch);
  if (!merged) return {};
  return shape_row_values(shape, merged.get());
}

PyRef merged_row(const RowPtr& current, PyObject* patch, const ModelShape& shape) {
  // `current` must point to a row: unlike `model_of_row`, this dereferences it without a test.
  PyRef dict = row_to_py_dict(*current);
  if (!dict) return {};
  return merge_patch(dict.get(), patch, shape);
}

PyRef primary_key_attribute(PyObject* model_cls) {
  std::optional<std::string> field = primary_key_field(model_cls);
  if (!field) return {};
  return new_str(*field);
}

}  // namespace tarnwick::py
