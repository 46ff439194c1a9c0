#include "models/model_rows.h"

#include <utility>
#include <vector>

#include "convert/timestamps.h"
#include "models/model_schema.h"

namespace tarnwick::py {
namespace {

// The entries of a dict, held: walking them calls Python code.
std::vector<std::pair<PyRef, PyRef>> dict_entries(PyObject* dict) {
  std::vector<std::pair<PyRef, PyRef>> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(dict)));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  return entries;
}

bool converts(double (*convert)(PyObject*), PyObject* value) {
  const double v = convert(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool converts_to_i64(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// What is stored for one top-level value: an enum member's value when the row conversion can take
// it (str, number, bool), else its name; any other value unchanged.
PyRef enum_to_value(PyObject* value) {
  PyRef enum_type = import_attr("enum", "Enum");
  if (!enum_type) {
    PyErr_Clear();
    return PyRef::borrow(value);
  }
  const int member = PyObject_IsInstance(value, enum_type.get());
  if (member < 0) return {};
  if (member == 0) return PyRef::borrow(value);
  PyRef inner = PyRef::steal(PyObject_GetAttrString(value, "value"));
  if (!inner) return {};
  PyObject* v = inner.get();
  if (PyUnicode_Check(v) || converts_to_i64(v) || converts(&PyFloat_AsDouble, v) || PyBool_Check(v)) return inner;
  return PyRef::steal(PyObject_GetAttrString(value, "name"));
}

bool set_item(PyObject* dict, PyObject* key, const PyRef& value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

PyRef deep_merge_dicts(PyObject* base, PyObject* patch) {
  PyRef out = PyRef::steal(PyDict_Copy(base));
  if (!out) return {};
  for (const auto& [key, value] : dict_entries(patch)) {
    PyRef held = PyRef::borrow(PyDict_GetItemWithError(out.get(), key.get()));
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

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args, PyObject* kwargs) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  for (PyObject* arg : args) {
    if (PyTuple_SetItem(tuple.get(), i++, PyRef::borrow(arg).release()) < 0) return {};
  }
  return PyRef::steal(PyObject_Call(method.get(), tuple.get(), kwargs));
}

PyRef keyword(const char* name, PyObject* value) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), name, value) < 0) return {};
  return kwargs;
}

PyRef model_to_row(PyObject* obj, bool is_pydantic) {
  PyRef dumped;
  if (is_pydantic) {
    dumped = call_method(obj, "model_dump", {});
  } else {
    PyRef asdict = import_attr("dataclasses", "asdict");
    if (!asdict) return {};
    dumped = PyRef::steal(PyObject_CallFunctionObjArgs(asdict.get(), obj, nullptr));
  }
  if (!dumped) return {};
  if (!PyDict_Check(dumped.get())) return type_mismatch(dumped.get(), "dict");
  PyRef row = PyRef::steal(PyDict_New());
  if (!row) return {};
  for (const auto& [key, value] : dict_entries(dumped.get())) {
    if (!set_item(row.get(), key.get(), enum_to_value(value.get()))) return {};
  }
  return row;
}

PyRef row_to_model(PyObject* model_cls, PyObject* row, bool is_pydantic, bool partial) {
  PyRef hints = type_hints(model_cls);
  if (!hints) return {};
  PyRef datetime_type = import_attr("datetime", "datetime");
  if (!datetime_type) return {};
  PyRef values = PyRef::steal(PyDict_New());
  if (!values) return {};
  for (const auto& [key, value] : dict_entries(row)) {
    if (!PyUnicode_Check(key.get())) return type_mismatch(key.get(), "str");
    PyObject* hint = PyDict_GetItemWithError(hints.get(), key.get());
    if (hint == nullptr) {
      if (PyErr_Occurred()) return {};
      continue;
    }
    PyRef held = PyRef::borrow(hint);  // the hint test runs Python code
    std::optional<bool> timestamp = hint_includes_type(held.get(), datetime_type.get());
    if (!timestamp) return {};
    PyRef stored = value;
    if (*timestamp) {
      const long long micros = PyLong_AsLongLong(value.get());
      if (micros == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // None, or a datetime already: kept as it is
      } else {
        stored = micros_to_datetime(static_cast<int64_t>(micros));
        if (!stored) return {};
      }
    }
    if (PyDict_SetItem(values.get(), key.get(), stored.get()) < 0) return {};
  }
  if (is_pydantic && !partial) return call_method(model_cls, "model_validate", {values.get()});
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return {};
  if (is_pydantic) {
    PyRef construct = PyRef::steal(PyObject_GetAttrString(model_cls, "model_construct"));
    if (!construct) return {};
    return PyRef::steal(PyObject_Call(construct.get(), no_args.get(), values.get()));
  }
  return PyRef::steal(PyObject_Call(model_cls, no_args.get(), values.get()));
}

PyRef rows_to_models(PyObject* rows, PyObject* model_cls, bool is_pydantic, bool partial) {
  if (!PyList_Check(rows)) return type_mismatch(rows, "list");
  PyRef items = PyRef::steal(PySequence_List(rows));  // the conversions may run code that changes `rows`
  if (!items) return {};
  const Py_ssize_t n = PyList_Size(items.get());
  PyRef out = PyRef::steal(PyList_New(n));
  if (!out) return {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GetItem(items.get(), i);
    if (!PyDict_Check(row)) return type_mismatch(row, "dict");
    PyRef instance = row_to_model(model_cls, row, is_pydantic, partial);
    if (!instance || PyList_SetItem(out.get(), i, instance.release()) < 0) return {};
  }
  return out;
}

PyRef patch_dict(PyObject* patch, bool is_pydantic) {
  if (PyDict_Check(patch)) return PyRef::borrow(patch);
  return model_to_row(patch, is_pydantic);
}

PyRef merge_patch(PyObject* row, PyObject* patch) {
  for (const auto& entry : dict_entries(patch)) {
    if (!PyUnicode_Check(entry.first.get())) return type_mismatch(entry.first.get(), "str");
  }
  return deep_merge_dicts(row, patch);
}

PyRef primary_key_attribute(PyObject* model_cls) {
  std::optional<std::string> field = primary_key_field(model_cls);
  if (!field) return {};
  return new_str(*field);
}

}  // namespace tarnwick::py
