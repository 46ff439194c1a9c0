/*
 * Each getter builds its object only while its cell is null, so a failed attempt leaves the cell
 * null and the next call tries again.
 */
#include "convert/conversion_common.h"

#include <utility>

namespace tarnwick::py {
namespace {

// Written once each, under the interpreter lock, and never released.
PyObject* uuid_class_cell = nullptr;  // uuid.UUID
PyObject* name_bytes_cell = nullptr;  // "bytes"
PyObject* empty_tuple_cell = nullptr;

}  // namespace

PyObject* interned(PyObject*& cell, const char* text) {
  if (cell == nullptr) cell = PyUnicode_InternFromString(text);
  return cell;
}

void fill_cell(PyObject*& cell, PyRef value) {
  // A full cell keeps its first object, so borrowed pointers already handed out stay valid.
  if (cell == nullptr) cell = value.release();
}

PyObject* uuid_class() {
  if (uuid_class_cell == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
    if (!module) return nullptr;
    PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), "UUID"));
    if (!type) return nullptr;
    fill_cell(uuid_class_cell, std::move(type));
  }
  // Read back from the cell, since another thread may have filled it during the import.
  return uuid_class_cell;
}

PyObject* bytes_attribute_name() { return interned(name_bytes_cell, "bytes"); }

PyObject* empty_tuple() {
  if (empty_tuple_cell == nullptr) empty_tuple_cell = PyTuple_New(0);
  return empty_tuple_cell;
}

}  // namespace tarnwick::py
