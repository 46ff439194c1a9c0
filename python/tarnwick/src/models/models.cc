#include "models/models.h"

#include "runtime/args.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "module.h"

namespace tarnwick::py {
namespace {

// The model classes' values arrive with the model layer.
struct ModelCollectionObject {};
struct ModelQueryObject {};
struct AsyncModelCollectionObject {};
struct AsyncModelQueryObject {};

// ---------------------------------------------------------------------------------------------
// IndexSpec and ConstraintSpec attributes: read-only.

PyRef index_spec_field(PyObject* self) {
  auto spec = SharedBorrow<IndexSpecObject>::take(self);
  if (!spec) return {};
  return new_str((*spec)->field);
}

PyRef index_spec_name(PyObject* self) {
  auto spec = SharedBorrow<IndexSpecObject>::take(self);
  if (!spec) return {};
  return (*spec)->name ? new_str(*(*spec)->name) : none();
}

PyRef index_spec_unique(PyObject* self) {
  auto spec = SharedBorrow<IndexSpecObject>::take(self);
  if (!spec) return {};
  return new_bool((*spec)->unique);
}

PyRef constraint_spec_kind(PyObject* self) {
  auto spec = SharedBorrow<ConstraintSpecObject>::take(self);
  if (!spec) return {};
  return new_str((*spec)->kind);
}

PyRef constraint_spec_value(PyObject* self) {
  auto spec = SharedBorrow<ConstraintSpecObject>::take(self);
  if (!spec) return {};
  return (*spec)->value ? (*spec)->value : none();
}

PyGetSetDef index_spec_getset[] = {
    {"field", &getter_thunk<&index_spec_field>, nullptr, nullptr, nullptr},
    {"name", &getter_thunk<&index_spec_name>, nullptr, nullptr, nullptr},
    {"unique", &getter_thunk<&index_spec_unique>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef constraint_spec_getset[] = {
    {"kind", &getter_thunk<&constraint_spec_kind>, nullptr, nullptr, nullptr},
    {"value", &getter_thunk<&constraint_spec_value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDef kModelCollection =
    make_class_def<ModelCollectionObject>("builtins.ModelCollection", "A registered model-backed collection.");
const ClassDef kModelQuery =
    make_class_def<ModelQueryObject>("builtins.ModelQuery", "Query builder that returns model instances.");
const ClassDef kAsyncModelCollection = make_class_def<AsyncModelCollectionObject>(
    "builtins.AsyncModelCollection", "Async model-backed collection (see [`AsyncDatabase`]).");
const ClassDef kAsyncModelQuery = make_class_def<AsyncModelQueryObject>(
    "builtins.AsyncModelQuery", "Async query builder returning model instances.");
const ClassDef kIndexSpec = make_class_def<IndexSpecObject>("builtins.IndexSpec", nullptr, nullptr, index_spec_getset);
const ClassDef kConstraintSpec =
    make_class_def<ConstraintSpecObject>("builtins.ConstraintSpec", nullptr, nullptr, constraint_spec_getset);

// ---------------------------------------------------------------------------------------------
// Module functions.

// `db` must be an object of `expected`: the argument's TypeError otherwise.
bool check_database(const Args& args, size_t i, ClassId expected, std::string_view expected_name) {
  if (is_instance(args[i], expected)) return true;
  type_mismatch(args[i], expected_name);
  args.wrap_conversion_error(i);
  return false;
}

// The functions that need a database check their arguments now; their work arrives with the
// model layer, until then the engine's "not implemented".
PyRef with_database(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::Database, "Database")) return {};
  return raise_engine_error(NotImplementedError{});
}

PyRef with_async_database(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::AsyncDatabase, "AsyncDatabase")) return {};
  return raise_engine_error(NotImplementedError{});
}

PyRef apply_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::Database, "Database") || !args.boolean(2, false)) return {};
  return raise_engine_error(NotImplementedError{});
}

PyRef async_apply_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::AsyncDatabase, "AsyncDatabase") || !args.boolean(2, false)) return {};
  return raise_engine_error(NotImplementedError{});
}

PyRef make_index_spec(const Args& args, bool unique) {
  std::optional<std::string> field = args.str(0);
  if (!field) return {};
  std::optional<std::optional<std::string>> name = args.optional_str(1);
  if (!name) return {};
  return new_instance(ClassId::IndexSpec,
                      IndexSpecObject{.field = std::move(*field), .name = std::move(*name), .unique = unique});
}

PyRef index_impl(PyObject*, const Args& args) { return make_index_spec(args, false); }
PyRef unique_impl(PyObject*, const Args& args) { return make_index_spec(args, true); }

// Kinds and values are checked only when a model class is read.
PyRef constrained_impl(PyObject*, const Args& args) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(args.var_keywords(), &pos, &key, &value)) {
    Py_ssize_t size = 0;
    const char* kind = PyUnicode_AsUTF8AndSize(key, &size);
    if (kind == nullptr) return {};
    PyRef spec = new_instance(
        ClassId::ConstraintSpec,
        ConstraintSpecObject{.kind = std::string(kind, static_cast<size_t>(size)),
                             .value = value == Py_None ? PyRef() : PyRef::borrow(value)});
    if (!spec || PyList_Append(list.get(), spec.get()) < 0) return {};
  }
  return list;
}

constexpr FunctionSpec kCollection{"", "collection", TW_DOC("collection(db, model_cls)")};
constexpr FunctionSpec kAsyncCollection{"", "async_collection", TW_DOC("async_collection(db, model_cls)")};
constexpr FunctionSpec kPlan{"", "plan", TW_DOC("plan(db, model_cls)")};
constexpr FunctionSpec kApply{"", "apply", TW_DOC("apply(db, model_cls, *, force=False)")};
constexpr FunctionSpec kAsyncPlan{"", "async_plan", TW_DOC("async_plan(db, model_cls)")};
constexpr FunctionSpec kAsyncApply{"", "async_apply", TW_DOC("async_apply(db, model_cls, *, force=False)")};
constexpr FunctionSpec kIndex{"", "index", TW_DOC("index(field, name=None)")};
constexpr FunctionSpec kUnique{"", "unique", TW_DOC("unique(field, name=None)")};
constexpr FunctionSpec kConstrained{
    "", "constrained",
    TW_DOC_TEXT("constrained(**kwargs)",
                "Create a constraint spec for `typing.Annotated` metadata.\n"
                "\n"
                "Example:\n"
                "    year: Annotated[int, tarnwick.models.constrained(min_i64=0)]")};

PyMethodDef models_functions[] = {
    method_def<kCollection, with_database>(),
    method_def<kAsyncCollection, with_async_database>(),
    method_def<kPlan, with_database>(),
    method_def<kApply, apply_impl>(),
    method_def<kAsyncPlan, with_async_database>(),
    method_def<kAsyncApply, async_apply_impl>(),
    method_def<kIndex, index_impl>(),
    method_def<kUnique, unique_impl>(),
    method_def<kConstrained, constrained_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassId kModelsClasses[] = {ClassId::ModelCollection, ClassId::ModelQuery, ClassId::AsyncModelCollection,
                                      ClassId::AsyncModelQuery, ClassId::IndexSpec,  ClassId::ConstraintSpec,
                                      ClassId::FieldRef};

}  // namespace

const ClassDef& model_collection_class() { return kModelCollection; }
const ClassDef& model_query_class() { return kModelQuery; }
const ClassDef& async_model_collection_class() { return kAsyncModelCollection; }
const ClassDef& async_model_query_class() { return kAsyncModelQuery; }
const ClassDef& index_spec_class() { return kIndexSpec; }
const ClassDef& constraint_spec_class() { return kConstraintSpec; }

PyRef make_models_module() {
  PyRef module = PyRef::steal(PyModule_New("models"));
  if (!module) return {};
  for (PyMethodDef* def = models_functions; def->ml_name != nullptr; ++def) {
    if (!module_add_function(module.get(), def)) return {};
  }
  for (ClassId id : kModelsClasses) {
    if (!module_add_class(module.get(), id)) return {};
  }
  return module;
}

}  // namespace tarnwick::py
