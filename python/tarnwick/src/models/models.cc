/*
 * Builds the Python module `models`: functions that bind a model class to a collection of a
 * database, plan or register its schema, and make index and constraint specs. Binding first reads
 * what it needs from the class, then checks the collection against it or registers it under the
 * handle lock, and last makes an object that holds the database, the class and the plan for
 * converting rows. The schema functions instead turn the class into a name and two JSON texts and
 * call the database object's own method with them.
 */
#include "models/models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async_database.h"
#include "catalog/catalog.h"
#include "catalog/migration.h"
#include "convert/schema_json.h"
#include "handle/handle.h"
#include "models/model_rows.h"
#include "models/model_schema.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "sync/database.h"
#include "module.h"

namespace tarnwick::py {
namespace {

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
  // A null value stands for None: `constrained_impl` stores a None argument that way.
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

const ClassDef kIndexSpec =
    make_class_def<IndexSpecObject>("builtins.IndexSpec", nullptr, nullptr, index_spec_getset);
const ClassDef kConstraintSpec = make_class_def<ConstraintSpecObject>(
    "builtins.ConstraintSpec", nullptr, nullptr, constraint_spec_getset);

// ---------------------------------------------------------------------------------------------
// Module functions.

// `db` must be an object of `expected`: the argument's TypeError otherwise.
bool check_database(const Args& args, size_t i, ClassId expected, std::string_view expected_name) {
  // The callers unwrap the argument by its concrete class right after this, so the test has to
  // come before they touch its state.
  if (is_instance(args[i], expected)) return true;
  type_mismatch(args[i], expected_name);
  args.wrap_conversion_error(i);
  return false;
}

// What `collection` reads of a model class, in its order.
struct BoundModel {
  std::string name;
  std::string primary_key;
  bool is_pydantic = false;
  // `bind_collection` moves the fields and indexes into the engine when it registers the
  // collection; after that only the name and the plan are used.
  std::vector<FieldSpec> fields;
  std::vector<IndexDef> indexes;
  ModelPlan plan;
};

// Runs before `bind_collection` takes a lock, so Python code that reading the class sets off does
// not run under it. The first step that fails ends the reading, with its exception set.
std::optional<BoundModel> read_bound_model(PyObject* model_cls) {
  BoundModel m;
  auto name = model_collection_name(model_cls);
  if (!name) return std::nullopt;
  m.name = std::move(*name);
  auto pk = primary_key_field(model_cls);
  if (!pk) return std::nullopt;
  m.primary_key = std::move(*pk);
  auto pydantic = is_pydantic_model(model_cls);
  if (!pydantic) return std::nullopt;
  auto dataclass = class_is_dataclass(model_cls);
  if (!dataclass) return std::nullopt;
  // Both are optionals of a bool: an empty one was a failed check and has returned above, so a
  // false here really means not of that kind.
  if (!*pydantic && !*dataclass) {
    raise_value_error("model must be a dataclass or a pydantic.BaseModel subclass");
    return std::nullopt;
  }
  m.is_pydantic = *pydantic;
  if (!install_field_refs(model_cls)) return std::nullopt;
  ShapeObjects objects;
  auto shape = std::make_shared<ModelShape>(ModelShape{.pydantic = m.is_pydantic});
  // Kept before the fields are read, because `finish_model_shape` looks up the pydantic methods on
  // `shape->cls`.
  shape->cls = objects.keep(PyRef::borrow(model_cls));
  if (shape->cls == nullptr) return std::nullopt;
  auto fields = model_field_specs(model_cls, 0, shape.get(), &objects);
  if (!fields || !finish_model_shape(*shape, objects)) return std::nullopt;
  // Only the outermost shape gets the collection and the primary key; `ShapeReader` names them in
  // the error for a stored value it cannot read.
  shape->collection = m.name;
  shape->primary_key = objects.keep(new_str(m.primary_key));
  if (shape->primary_key == nullptr) return std::nullopt;
  m.fields = std::move(*fields);
  // The plan takes its own reference to the list, so the raw pointers in the shape stay valid
  // after `objects` goes out of scope.
  m.plan = ModelPlan{.shape = std::move(shape), .objects = objects.list()};
  auto indexes = model_index_defs(model_cls);
  if (!indexes) return std::nullopt;
  m.indexes = std::move(*indexes);
  return m;
}

// The collection of a model: checked against the model when the catalog holds it, registered
// otherwise. Each step holds the handle lock only for its engine work; failures are raised after
// the release.
bool bind_collection(HandleState& state, BoundModel& m) {
  // An optional, so that the result can be filled in under the lock and looked at after the lock's
  // scope has ended.
  std::optional<Result<uint32_t>> existing;
  {
    auto access = lock_for_read(state);
    if (!access) return static_cast<bool>(raise_handle_failure(std::move(access.error())));
    existing.emplace(handle_resolve_collection(access->handle(), m.name));
  }
  if (*existing) {
    // The name is looked up again because the lock was released in between and the first answer
    // may no longer hold. This lookup, the catalog snapshot and the comparison share one read
    // access, so a collection that has gone by now gives an error instead of a check against an
    // old id.
    auto checked = with_read_access(state, [&](const DatabaseHandle& h) -> HandleResult<void> {
      auto id = handle_resolve_collection(h, m.name);
      if (!id) return std::unexpected(HandleFailure(std::move(id.error())));
      auto catalog = h.visit([](const auto& db) { return db.try_catalog_snapshot(); });
      if (!catalog) return std::unexpected(HandleFailure(std::move(catalog.error())));
      const CollectionDef* def = catalog->find(*id);
      if (def == nullptr) return std::unexpected(value_error(std::string(kCollectionMissingText)));
      if (auto ok = check_model_schema(*def, m.primary_key, m.fields, m.indexes); !ok) {
        return std::unexpected(HandleFailure(std::move(ok.error())));
      }
      return {};
    });
    if (!checked) return static_cast<bool>(raise_handle_failure(std::move(checked.error())));
    // An existing collection that matches the model is used as it is; nothing is written.
    return true;
  }
  // Not there, whatever the engine said: register it. An index that names no scalar field of the
  // model is refused by the engine's rule first, with the ValueError that the same index gets
  // through indexes_json (`apply`, `register_collection`). Another thread may have registered the
  // name in between; the engine's duplicate-name error then says so.
  for (const IndexDef& index : m.indexes) {
    // Has to run before the registration below, which moves `m.fields` and `m.indexes` away.
    if (auto fault = index_target_fault(m.fields, index.name, index.path)) {
      raise_value_error(*fault);
      return false;
    }
  }
  // The moves inside the lambda mean that it can do its work once: after it, `m.fields` and
  // `m.indexes` must not be read again. The name and the primary key are not moved here, and the
  // caller still needs the name.
  auto registered =
      with_write_access(state, python_thread_write_wait(state), [&](DatabaseHandle& h) {
        return handle_register_collection(h, m.name, std::move(m.fields), std::move(m.indexes),
                                          m.primary_key);
      });
  if (!registered) return static_cast<bool>(raise_handle_failure(std::move(registered.error())));
  return true;
}

// `collection` and `async_collection`: the same steps on the handle state of either kind of
// database object, all on the calling thread.
PyRef bound_collection(const Args& args, HandleState& state, ClassId cls) {
  PyObject* model_cls = args[1];
  auto m = read_bound_model(model_cls);
  // A new collection is registered before its Python object exists. If making the object then
  // fails, the registration is not undone, and a later call with the same class takes the path for
  // an existing collection.
  if (!m || !bind_collection(state, *m)) return {};
  // The reference to the database object keeps it alive for as long as the collection object is.
  return new_instance(cls, ModelCollectionValue{.name = std::move(m->name),
                                                .db = PyRef::borrow(args[0]),
                                                .model_cls = PyRef::borrow(model_cls),
                                                .plan = std::move(m->plan)});
}

PyRef collection_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::Database, "Database")) return {};
  return bound_collection(args, *database_state(args[0]), ClassId::ModelCollection);
}

PyRef async_collection_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::AsyncDatabase, "AsyncDatabase")) return {};
  // Held in a local for the whole call, since `bound_collection` takes the state by plain
  // reference.
  std::shared_ptr<HandleState> state = async_database_state(args[0]);
  if (!state) return {};
  return bound_collection(args, *state, ClassId::AsyncModelCollection);
}

// The three arguments of `plan_schema_version` / `register_schema_version` for a model class: its
// collection name, fields JSON and indexes JSON.
PyRef schema_arguments(PyObject* model_cls) {
  // Reads the name, fields and indexes with the same functions as `read_bound_model`, but passes
  // no shape to fill, as no instance is converted here.
  auto name = model_collection_name(model_cls);
  if (!name) return {};
  auto fields = model_field_specs(model_cls, 0);
  if (!fields) return {};
  auto indexes = model_index_defs(model_cls);
  if (!indexes) return {};
  auto fields_json = build_fields_json(*fields);
  if (!fields_json) return raise_value_error(fields_json.error().message);
  auto indexes_json = build_indexes_json(*indexes);
  if (!indexes_json) return raise_value_error(indexes_json.error().message);
  PyRef n = new_str(*name);
  PyRef f = new_str(*fields_json);
  PyRef i = new_str(*indexes_json);
  // One test for the three strings, each of which may have failed. `PyTuple_Pack` takes references
  // of its own, so these locals can let go of theirs.
  if (!n || !f || !i) return {};
  return PyRef::steal(PyTuple_Pack(3, n.get(), f.get(), i.get()));
}

PyRef call_schema_method(PyObject* db, const char* method, PyObject* model_cls, PyObject* kwargs) {
  PyRef arguments = schema_arguments(model_cls);
  if (!arguments) return {};
  // The method is found by attribute, so a Python subclass that overrides it is respected.
  // `kwargs` may be null, which calls the method without keywords. The result is returned as it
  // comes; an async database's result is not awaited here.
  PyRef bound = PyRef::steal(PyObject_GetAttrString(db, method));
  if (!bound) return {};
  return PyRef::steal(PyObject_Call(bound.get(), arguments.get(), kwargs));
}

PyRef plan_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::Database, "Database")) return {};
  return call_schema_method(args[0], "plan_schema_version", args[1], nullptr);
}

// `register_schema_version(..., force=force)` of `db`, whose result is passed on unchanged.
PyRef register_schema_version_of(const Args& args) {
  auto force = args.boolean(2, false);
  if (!force) return {};
  // Passed explicitly even when it is false, the default.
  PyRef kwargs = keyword("force", *force ? Py_True : Py_False);
  if (!kwargs) return {};
  return call_schema_method(args[0], "register_schema_version", args[1], kwargs.get());
}

PyRef async_plan_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::AsyncDatabase, "AsyncDatabase")) return {};
  return call_schema_method(args[0], "plan_schema_version", args[1], nullptr);
}

PyRef async_apply_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::AsyncDatabase, "AsyncDatabase")) return {};
  return register_schema_version_of(args);
}

PyRef apply_impl(PyObject*, const Args& args) {
  if (!check_database(args, 0, ClassId::Database, "Database")) return {};
  PyRef version = register_schema_version_of(args);
  if (!version) return {};
  // The largest unsigned long is both a possible value and the failure mark, so the exception
  // decides. Where unsigned long has 64 bits, 4294967296 gets through this call and is refused by
  // the range test below; where it has 32, the call itself raises OverflowError.
  const unsigned long v = PyLong_AsUnsignedLong(version.get());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return {};
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError,
                    "schema version out of range for an unsigned 32-bit integer");
    return {};
  }
  return PyRef::steal(PyLong_FromUnsignedLong(v));
}

PyRef make_index_spec(const Args& args, bool unique) {
  std::optional<std::string> field = args.str(0);
  if (!field) return {};
  // Two levels: the outer optional is empty when the argument could not be converted, the inner
  // one when there is no name. For `index("title")` the spec holds the field `title` and no name.
  std::optional<std::optional<std::string>> name = args.optional_str(1);
  if (!name) return {};
  return new_instance(
      ClassId::IndexSpec,
      IndexSpecObject{.field = std::move(*field), .name = std::move(*name), .unique = unique});
}

PyRef index_impl(PyObject*, const Args& args) { return make_index_spec(args, false); }
PyRef unique_impl(PyObject*, const Args& args) { return make_index_spec(args, true); }

// Kinds and values are checked only when a model class is read.
PyRef constrained_impl(PyObject*, const Args& args) {
  // Makes one spec per keyword, in the order of the call: `constrained(min_i64=0)` returns a list
  // with one spec of kind `min_i64` and value 0.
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

// The functions above read their arguments by position, so these signatures and those numbers have
// to change together: `model_cls` is 1 and `force` is 2, `field` is 0 and `name` is 1.
constexpr FunctionSpec kCollection{"", "collection", TW_DOC("collection(db, model_cls)")};
constexpr FunctionSpec kAsyncCollection{"", "async_collection",
                                        TW_DOC("async_collection(db, model_cls)")};
constexpr FunctionSpec kPlan{"", "plan", TW_DOC("plan(db, model_cls)")};
constexpr FunctionSpec kApply{"", "apply", TW_DOC("apply(db, model_cls, *, force=False)")};
constexpr FunctionSpec kAsyncPlan{"", "async_plan", TW_DOC("async_plan(db, model_cls)")};
constexpr FunctionSpec kAsyncApply{"", "async_apply",
                                   TW_DOC("async_apply(db, model_cls, *, force=False)")};
constexpr FunctionSpec kIndex{"", "index", TW_DOC("index(field, name=None)")};
constexpr FunctionSpec kUnique{"", "unique", TW_DOC("unique(field, name=None)")};
constexpr FunctionSpec kConstrained{
    "", "constrained",
    TW_DOC_TEXT("constrained(**kwargs)",
                "Create a constraint spec for `typing.Annotated` metadata.\n"
                "\n"
                "Example:\n"
                "    year: Annotated[int, tarnwick.models.constrained(min_i64=0)]")};

// Has static storage because a Python function object keeps a pointer to its entry and may outlive
// the call that made it. The null entry ends the loop in `make_models_module`.
PyMethodDef models_functions[] = {
    method_def<kCollection, collection_impl>(),
    method_def<kAsyncCollection, async_collection_impl>(),
    method_def<kPlan, plan_impl>(),
    method_def<kApply, apply_impl>(),
    method_def<kAsyncPlan, async_plan_impl>(),
    method_def<kAsyncApply, async_apply_impl>(),
    method_def<kIndex, index_impl>(),
    method_def<kUnique, unique_impl>(),
    method_def<kConstrained, constrained_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassId kModelsClasses[] = {
    ClassId::ModelCollection, ClassId::ModelQuery, ClassId::AsyncModelCollection,
    ClassId::AsyncModelQuery, ClassId::IndexSpec,  ClassId::ConstraintSpec,
    ClassId::FieldRef};

}  // namespace

const ClassDef& index_spec_class() { return kIndexSpec; }
const ClassDef& constraint_spec_class() { return kConstraintSpec; }

PyRef make_models_module() {
  // A failure in either loop drops the one reference to the module, so a caller gets a complete
  // module or null.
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
