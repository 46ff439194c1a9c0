// ModelCollection and ModelQuery: thin layers over the Python-level `Database`, `Collection` and
// `Query`. Every engine operation is a call, by name, of a method of the object they hold, exactly
// as user code would make it, so the gate, locks, conversions and error mapping of those classes
// apply unchanged; exceptions of those calls pass unchanged. The one exception is `all` of whole
// rows over a `Query` (or the whole collection): it runs the query through the same operation that
// `Query.all` runs, and makes each instance as soon as its row's dict is made, so that a result's
// dicts never all exist at once.
#include "models/model_classes.h"
#include "models/model_rows.h"
#include "models/model_schema.h"
#include "models/model_methods.h"
#include "ops/query_methods.h"

namespace tarnwick::py {

namespace {

PyRef not_usable() {
  PyErr_SetString(PyExc_RuntimeError, "model object is no longer usable");
  return {};
}

}  // namespace

std::optional<ModelCollectionValue> model_collection_value(PyObject* self) {
  const ModelCollectionValue& v = instance_cast<ModelCollectionValue>(self)->value();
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
  if (a.given(0) && a[0] != Py_None) return AllFields{.fields = PyRef::borrow(a[0])};
  return AllFields{.fields = selection};
}

namespace {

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
    PyRef items = PyRef::steal(PySequence_List(a[0]));
    if (!items) return {};
    const Py_ssize_t n = PyList_Size(items.get());
    selection = PyRef::steal(PyList_New(n));
    if (!selection) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef path = path_argument(PyList_GetItem(items.get(), i));
      if (!path || PyList_SetItem(selection.get(), i, path.release()) < 0) return {};
    }
  } else {
    selection = path_argument(a[0]);
    if (!selection) return {};
  }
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
  PyRef collection = call_method(c->db.get(), "collection", {name.get()});
  if (!collection) return {};
  PyRef path = path_argument(a[0]);
  if (!path) return {};
  PyRef query = call_method(collection.get(), "where", {path.get(), a[1]});
  if (!query) return {};
  return new_model_query(
      cls, ModelQueryValue{.query = std::move(query), .model_cls = c->model_cls, .plan = c->plan});
}

namespace {

// ---------------------------------------------------------------------------------------------
// ModelCollection

PyRef collection_object(const ModelCollectionValue& c) {
  PyRef name = new_str(c.name);
  if (!name) return {};
  return call_method(c.db.get(), "collection", {name.get()});
}

// `db.method(name, arg)`.
PyRef call_with_name(const ModelCollectionValue& c, const char* method, PyObject* arg) {
  PyRef name = new_str(c.name);
  if (!name) return {};
  return call_method(c.db.get(), method, {name.get(), arg});
}

PyRef key_argument(const ModelCollectionValue& c, PyObject* pk_or_obj) {
  return key_of(pk_or_obj, c.model_cls.get(),
                [&] { return primary_key_attribute(c.model_cls.get()); });
}

PyRef all_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  AllFields fields = all_fields(a, PyRef());
  if (!fields.partial())
    return query_models(whole_collection_query(c->db, c->name), *c->plan.shape);
  PyRef collection = collection_object(*c);
  if (!collection) return {};
  PyRef kwargs;
  if (fields.partial()) {
    kwargs = keyword("fields", fields.fields.get());
    if (!kwargs) return {};
  }
  PyRef rows = call_method(collection.get(), "all", {}, kwargs.get());
  if (!rows) return {};
  return rows_to_models(rows.get(), *c->plan.shape, fields.partial());
}

PyRef get_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  PyRef key = key_argument(*c, a[0]);
  if (!key) return {};
  PyRef row = call_with_name(*c, "get", key.get());
  if (!row) return {};
  if (row.get() == Py_None) return row;
  if (!PyDict_Check(row.get())) return type_mismatch(row.get(), "dict");
  return row_to_model(*c->plan.shape, row.get(), false);
}

PyRef delete_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  PyRef key = key_argument(*c, a[0]);
  if (!key || !call_with_name(*c, "delete", key.get())) return {};
  return none();
}

PyRef insert_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  PyRef row = model_to_row(a[0], *c->plan.shape);
  if (!row || !call_with_name(*c, "insert", row.get())) return {};
  return none();
}

PyRef update_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  PyRef row = call_with_name(*c, "get", a[0]);
  if (!row) return {};
  if (row.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "cannot update missing row");
    return {};
  }
  if (!PyDict_Check(row.get())) return type_mismatch(row.get(), "dict");
  PyRef patch = patch_dict(a[1], *c->plan.shape);
  if (!patch) return {};
  PyRef merged = merge_patch(row.get(), patch.get(), *c->plan.shape);
  if (!merged || !call_with_name(*c, "insert", merged.get())) return {};
  return none();
}

// ---------------------------------------------------------------------------------------------
// ModelQuery

PyRef query_all_impl(PyObject* self, const Args& a) {
  auto q = model_query_value(self);
  if (!q) return {};
  AllFields fields = all_fields(a, q->selection);
  if (!fields.partial() && is_instance(q->query.get(), ClassId::Query)) {
    // A copy: the read may wait for the lock, and the query object may go meanwhile.
    QueryState query = instance_cast<QueryValue>(q->query.get())->value().query;
    return query_models(query, *q->plan.shape);
  }
  PyRef kwargs;
  if (fields.partial()) {
    kwargs = keyword("fields", fields.fields.get());
    if (!kwargs) return {};
  }
  PyRef rows = call_method(q->query.get(), "all", {}, kwargs.get());
  if (!rows) return {};
  return rows_to_models(rows.get(), *q->plan.shape, fields.partial());
}

PyRef explain_impl(PyObject* self, const Args&) {
  auto q = model_query_value(self);
  if (!q) return {};
  PyRef plan = call_method(q->query.get(), "explain", {});
  if (!plan) return {};
  std::optional<std::string> text = utf8(plan.get());
  if (!text) return {};
  return new_str(*text);
}

struct Face : model_ops::FaceBodies<ClassId::ModelQuery, all_impl, get_impl, delete_impl,
                                    insert_impl, update_impl, query_all_impl, explain_impl> {
  static constexpr std::string_view kCollectionClass = "ModelCollection";
  static constexpr std::string_view kQueryClass = "ModelQuery";
};

const ClassDef kModelCollection = make_class_def<ModelCollectionValue>(
    "builtins.ModelCollection", "A registered model-backed collection.",
    model_ops::collection_methods<Face>, model_collection_getset);
const ClassDef kModelQuery = make_class_def<ModelQueryValue>(
    "builtins.ModelQuery", "Query builder that returns model instances.",
    model_ops::query_methods<Face>);

}  // namespace

const ClassDef& model_collection_class() { return kModelCollection; }
const ClassDef& model_query_class() { return kModelQuery; }

}  // namespace tarnwick::py
