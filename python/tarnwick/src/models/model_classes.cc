// The values of the model classes and what both faces' model methods share of them: the builders
// and `where`, which call the inner object's methods by name, and the inner `all`.
#include "models/model_classes.h"

#include <optional>
#include <utility>

#include "models/model_rows.h"
#include "models/model_schema.h"

namespace tarnwick::py {

namespace {

PyRef not_usable() {
  PyErr_SetString(PyExc_RuntimeError, "model object is no longer usable");
  return {};
}

}  // namespace

std::optional<ModelCollectionValue> model_collection_value(PyObject* self) {
  const ModelCollectionValue& v = instance_cast<ModelCollectionValue>(self)->value();
  // A cleared object has lost these references, so both are tested before the copy is made;
  // callers can then use db and model_cls without a null check.
  if (!v.db || !v.model_cls) {
    not_usable();
    return std::nullopt;
  }
  return v;
}

std::optional<ModelQueryValue> model_query_value(PyObject* self) {
  const ModelQueryValue& v = instance_cast<ModelQueryValue>(self)->value();
  if (!v.query || !v.model_cls) {
    not_usable();
    return std::nullopt;
  }
  return v;
}

PyRef new_model_query(ClassId cls, ModelQueryValue value) {
  return new_instance(cls, std::move(value));
}

AllFields all_fields(const Args& a, const PyRef& selection) {
  // An explicit None counts as no argument here: after select("a"), all(fields=None) still reads
  // "a", while all(fields="b") reads "b" for that call alone.
  if (a.given(0) && a[0] != Py_None) return AllFields{.fields = PyRef::borrow(a[0])};
  return AllFields{.fields = selection};
}

namespace {

// Skips the check that model_collection_value makes, since the name is a plain string and needs
// neither db nor model_cls.
PyRef name_attribute(PyObject* self) {
  return new_str(instance_cast<ModelCollectionValue>(self)->value().name);
}

}  // namespace

PyGetSetDef model_collection_getset[] = {
    {"name", &getter_thunk<&name_attribute>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// A model query over what the query's builder returned, the rest copied.
PyRef next_query(const ModelQueryValue& q, PyRef built, ClassId cls) {
  // Callers pass the result of call_method straight in, so a failed builder call ends here with
  // its exception still set.
  if (!built) return {};
  if (cls == ClassId::AsyncModelQuery && !is_instance(built.get(), ClassId::AsyncQuery)) {
    return type_mismatch(built.get(), "AsyncQuery");
  }
  return new_model_query(cls, ModelQueryValue{.query = std::move(built),
                                              .model_cls = q.model_cls,
                                              .selection = q.selection,
                                              .plan = q.plan});
}

}  // namespace

PyRef model_query_limit(PyObject* self, const Args& a, ClassId cls) {
  // Only the check matters: the converted number is dropped and the inner limit receives the
  // caller's own object.
  if (!a.u64(0, 0)) return {};
  auto q = model_query_value(self);
  if (!q) return {};
  return next_query(*q, call_method(q->query.get(), "limit", {a[0]}), cls);
}

PyRef model_query_select(PyObject* self, const Args& a, ClassId cls) {
  auto q = model_query_value(self);
  if (!q) return {};
  PyRef selection;
  if (PyList_Check(a[0])) {
    // The loop walks a private copy, so n stays right and the items stay alive even if the
    // caller's list changes while paths are made. An empty list gives an empty selection, which is
    // non-null and so still counts as partial.
    PyRef items = PyRef::steal(PySequence_List(a[0]));
    if (!items) return {};
    const Py_ssize_t n = PyList_Size(items.get());
    selection = PyRef::steal(PyList_New(n));
    if (!selection) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef path = path_argument(PyList_GetItem(items.get(), i));
      // PyList_SetItem takes over the reference even when it fails, hence release().
      if (!path || PyList_SetItem(selection.get(), i, path.release()) < 0) return {};
    }
  } else {
    selection = path_argument(a[0]);
    if (!selection) return {};
  }
  // q is a copy, so the model query behind self keeps its old selection. The inner query is shared
  // unchanged, and the new selection replaces the earlier one: select("a").select("b") reads only
  // "b".
  q->selection = std::move(selection);
  return new_model_query(cls, std::move(*q));
}

PyRef model_query_order_by(PyObject* self, const Args& a, ClassId cls) {
  auto desc = a.boolean(1, false);
  if (!desc) return {};
  auto q = model_query_value(self);
  if (!q) return {};
  PyRef path = path_argument(a[0]);
  if (!path) return {};
  PyRef kwargs = keyword("desc", *desc ? Py_True : Py_False);
  if (!kwargs) return {};
  return next_query(*q, call_method(q->query.get(), "order_by", {path.get()}, kwargs.get()), cls);
}

PyRef model_query_and_where(PyObject* self, const Args& a, ClassId cls) {
  auto q = model_query_value(self);
  if (!q) return {};
  PyRef path = path_argument(a[0]);
  if (!path) return {};
  return next_query(*q, call_method(q->query.get(), "and_where", {path.get(), a[1]}), cls);
}

PyRef model_collection_where(PyObject* self, const Args& a, ClassId cls) {
  auto c = model_collection_value(self);
  if (!c) return {};
  PyRef name = new_str(c->name);
  if (!name) return {};
  // The lookup comes before the path is made, so a missing collection is reported ahead of a bad
  // path.
  PyRef collection = call_method(c->db.get(), "collection", {name.get()});
  if (!collection) return {};
  PyRef path = path_argument(a[0]);
  if (!path) return {};
  PyRef query = call_method(collection.get(), "where", {path.get(), a[1]});
  if (!query) return {};
  return new_model_query(
      cls, ModelQueryValue{.query = std::move(query), .model_cls = c->model_cls, .plan = c->plan});
}

PyRef inner_all(const AllSource& source, const AllFields& fields) {
  PyRef target = source.object;
  if (source.collection) {
    PyRef name = new_str(*source.collection);
    // A failed name and a failed lookup both leave target null, so one test covers them.
    target = name ? call_method(source.object.get(), "collection", {name.get()}) : PyRef();
    if (!target) return {};
  }
  // Stays null for whole rows, which makes the call below pass no keywords at all.
  PyRef kwargs;
  if (fields.partial()) {
    kwargs = keyword("fields", fields.fields.get());
    if (!kwargs) return {};
  }
  return call_method(target.get(), "all", {}, kwargs.get());
}

}  // namespace tarnwick::py
