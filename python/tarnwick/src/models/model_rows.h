// Model instances and row dicts, both ways, and the pieces the synchronous and asynchronous model
// classes share: calling methods by name, the patch merge of `update`, the rows of `all` as
// instances.
//
// Into a row: `model_dump()` (pydantic) or `dataclasses.asdict` (dataclass), then every value
// converted by the class's declared type at every depth (model_shape.h). Out of a row: the values
// converted back by their declared types, keys the class does not declare dropped, and the class
// called: `model_validate` (pydantic), `model_construct(**row)` for a partial row (a field
// selection applied; no validation), or the dataclass constructor.
//
// Interpreter lock held throughout; null / empty means a Python exception is set.
#pragma once

#include <initializer_list>

#include "models/model_shape.h"
#include "ops/query.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// `obj.name(*args, **kwargs)`, the method looked up now; `kwargs` may be null.
[[nodiscard]] PyRef call_method(PyObject* obj, const char* name,
                                std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr);
// A new dict holding one keyword argument.
[[nodiscard]] PyRef keyword(const char* name, PyObject* value);

[[nodiscard]] PyRef model_to_row(PyObject* obj, const ModelShape& shape);
// The instance of a row dict that the database made for this call (it is converted in place).
[[nodiscard]] PyRef row_to_model(const ModelShape& shape, PyObject* row, bool partial);
// The instance of a whole row the engine read, or None for no row.
[[nodiscard]] PyRef model_of_row(const ModelShape& shape, const RowPtr& row);
// The result of an inner `all`, which must be a list of dicts, as a new list of instances.
[[nodiscard]] PyRef rows_to_models(PyObject* rows, const ModelShape& shape, bool partial);
// The instances of the whole rows that `query` (over a `Database`) finds: what `rows_to_models`
// makes of the query's `all()`, through the same gate, lock and errors, but each instance made as
// its row's dict is, so that the dicts of a result never all exist at once.
[[nodiscard]] PyRef query_models(const QueryState& query, const ModelShape& shape);

// `update`'s merge: a copy of `row`, then each entry of `patch` (a dict, or a model instance
// through `model_to_row`), dict onto dict merged recursively, anything else replacing, and the
// result converted by the class's declared types, as `model_to_row` converts. Top-level patch keys
// must be str (TypeError otherwise).
[[nodiscard]] PyRef patch_dict(PyObject* patch, const ModelShape& shape);
[[nodiscard]] PyRef merge_patch(PyObject* row, PyObject* patch, const ModelShape& shape);
// The row dict `update` writes: `patch` (what `patch_dict` made) merged onto the stored row.
[[nodiscard]] PyRef merged_row(const RowPtr& current, PyObject* patch, const ModelShape& shape);

// The key of `get` and `delete`: the named attribute of an instance of `model_cls`, else the
// object itself. `field` gives the attribute's name (called only for an instance).
template <class FieldName>
PyRef key_of(PyObject* pk_or_obj, PyObject* model_cls, FieldName&& field) {
  const int instance = PyObject_IsInstance(pk_or_obj, model_cls);
  if (instance < 0) return {};
  if (instance == 0) return PyRef::borrow(pk_or_obj);
  PyRef name = field();
  if (!name) return {};
  return PyRef::steal(PyObject_GetAttr(pk_or_obj, name.get()));
}

// The primary-key attribute name from `__tarnwick_primary_key__`, as a new str.
[[nodiscard]] PyRef primary_key_attribute(PyObject* model_cls);

}  // namespace tarnwick::py
