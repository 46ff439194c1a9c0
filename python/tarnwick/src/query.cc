/*
 * Defines the Python classes `Collection`, `Query` and `FieldRef` and gives out their definitions
 * by reference. `new_field_ref` moves a path into a `FieldRef` instance, and the `path` attribute
 * copies it back out as a list of str.
 */
#include "query.h"

#include "classes.h"

namespace tarnwick::py {
namespace {

struct CollectionObject {};
struct QueryObject {};

// A fresh list on every read: changing it cannot change the FieldRef.
PyRef field_ref_path(PyObject* self) {
  // Held until the function returns, so the borrow covers the whole loop over the segments.
  auto value = SharedBorrow<FieldRefObject>::take(self);
  if (!value) return {};
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& segment : (*value)->path) {
    PyRef item = new_str(segment);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

// The null setter makes `path` read-only from Python. The all-null entry ends the table, which
// carries no count.
PyGetSetDef field_ref_getset[] = {
    {"path", &getter_thunk<&field_ref_path>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDef kCollection = make_class_def<CollectionObject>("builtins.Collection", nullptr);
const ClassDef kQuery = make_class_def<QueryObject>("builtins.Query", nullptr);
const ClassDef kFieldRef = make_class_def<FieldRefObject>("builtins.FieldRef", nullptr, nullptr, field_ref_getset);

}  // namespace

PyRef new_field_ref(std::vector<std::string> path) {
  return new_instance(ClassId::FieldRef, FieldRefObject{.path = std::move(path)});
}

const ClassDef& collection_class() { return kCollection; }
const ClassDef& query_class() { return kQuery; }
const ClassDef& field_ref_class() { return kFieldRef; }

}  // namespace tarnwick::py
