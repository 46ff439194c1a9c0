// AsyncModelCollection and AsyncModelQuery: the asyncio twins of ModelCollection and ModelQuery.
//
// `get`, `insert`, `update` and `delete` do their argument work on the calling thread (the
// collection's definition, the key or row converted by it, and for `update` the current row, all
// read without waiting for a job outside a transaction: handle_state.h) and return the future of
// a job on the blocking pool. `where` and the query builders run at once. `all` is a
// native routine on the async runtime: it starts the inner `all` of an `AsyncCollection` or
// `AsyncQuery` (Python work, under the interpreter lock), awaits that asyncio future through the
// bridge, and turns the rows into model instances under the interpreter lock again.
//
// Routines and jobs run on runtime threads, which do not hold the interpreter lock. Whatever of
// Python a routine keeps across a suspension lives in its `Held` record, which is dropped under the
// interpreter lock before the routine ends (or leaked once the interpreter has shut down); the
// jobs hold nothing of Python. A routine that never runs (no running loop) is destroyed on the
// calling thread, which holds the lock.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/async_database.h"
#include "async/bridge.h"
#include "async/runtime.h"
#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "models/model_classes.h"
#include "models/model_methods.h"
#include "models/model_rows.h"
#include "models/model_schema.h"
#include "ops/database_ops.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

// The Python objects a routine keeps while it waits.
struct Held {
  PyRef
      first;  // the object whose `all` is called (an AsyncDatabase or an AsyncQuery), or the patch
  ModelPlan plan;
  PyRef fields;  // null: whole rows
};

// Drops the record under the interpreter lock the scope holds, or leaks it when the interpreter
// is shutting down and nothing of Python may be touched.
void drop_held(const PythonScope& py, std::unique_ptr<Held>& held) {
  if (py.entered()) {
    held.reset();
  } else {
    ignore_result(held.release());  // the interpreter is gone: left unreleased
  }
}

JobResult<PyRef> shutting_down() {
  return std::unexpected(JobError(HandleFailure(runtime_error("interpreter is shutting down"))));
}

JobResult<PyRef> raised() { return std::unexpected(JobError(fetch_exception())); }

// What a routine still holds when the interpreter has shut down: left unreleased.
template <class T>
void leak(T value) {
  ignore_result(new T(std::move(value)));
}

// `first.all()` or `first.all(fields=...)`: the inner future, or the raised exception.
PyRef start_inner_all(PyObject* target, const PyRef& fields) {
  PyRef kwargs;
  if (fields) {
    kwargs = keyword("fields", fields.get());
    if (!kwargs) return {};
  }
  return call_method(target, "all", {}, kwargs.get());
}

// The body of both `all`s. For a collection, `collection_name` is set and `held->first` is the
// AsyncDatabase; the collection is looked up here, so a missing one fails the future.
Task<JobResult<PyRef>> all_routine(std::unique_ptr<Held> held,
                                   std::optional<std::string> collection_name) {
  PyRef inner;
  {
    PythonScope py;
    if (!py.entered()) {
      drop_held(py, held);
      co_return shutting_down();
    }
    PyRef target = held->first;
    if (collection_name) {
      PyRef name = new_str(*collection_name);
      target = name ? call_method(held->first.get(), "collection", {name.get()}) : PyRef();
    }
    if (target) inner = start_inner_all(target.get(), held->fields);
    if (!inner) {
      JobResult<PyRef> failure = raised();
      target.reset();
      drop_held(py, held);
      co_return failure;
    }
  }
  // Awaitables are named locals: a temporary inside a co_await expression is not safe with every
  // compiler this code is built with.
  JobResult<PyRef> rows = JobResult<PyRef>(PyRef());
  {
    AsyncioFutureAwaiter waiting = await_asyncio_future(std::move(inner));
    rows = co_await waiting;
  }
  PythonScope py;
  if (!py.entered()) {
    drop_held(py, held);
    leak(std::move(rows));
    co_return shutting_down();
  }
  if (!rows) {
    drop_held(py, held);
    co_return std::move(rows);
  }
  PyRef models = rows_to_models(rows->get(), *held->plan.shape, static_cast<bool>(held->fields));
  JobResult<PyRef> out = models ? JobResult<PyRef>(std::move(models)) : raised();
  rows->reset();
  drop_held(py, held);
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// AsyncModelCollection

// The state and definition of a collection at call time; empty with the exception set.
struct CallTime {
  std::shared_ptr<HandleState> state;
  std::shared_ptr<const CollectionDef> def;
};

std::optional<CallTime> call_time(const ModelCollectionValue& c) {
  std::shared_ptr<HandleState> state = async_database_state(c.db.get());
  if (!state) return std::nullopt;
  std::shared_ptr<const CollectionDef> def = definition_or_raise(*state, c.name);
  if (!def) return std::nullopt;
  return CallTime{.state = std::move(state), .def = std::move(def)};
}

PyRef all_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  AllFields fields = all_fields(a, PyRef());
  auto held =
      std::make_unique<Held>(Held{.first = c->db, .plan = c->plan, .fields = fields.fields});
  return future_for(all_routine(std::move(held), c->name));
}

// The model get: the row read on the pool, the instance made under the interpreter lock.
Task<JobResult<PyRef>> get_routine(std::shared_ptr<HandleState> state, std::string name,
                                   ScalarValue key, std::unique_ptr<Held> held) {
  auto read = [state = std::move(state), name = std::move(name), key = std::move(key)] {
    return job_result(locked_get(*state, kPoolThreadWait, name, key));
  };
  Task<JobResult<RowPtr>> job = run_blocking(std::move(read));
  JobResult<RowPtr> row = co_await std::move(job);
  PythonScope py;
  if (!py.entered()) {
    drop_held(py, held);
    co_return shutting_down();
  }
  JobResult<PyRef> out = none();
  if (!row) {
    out = std::unexpected(std::move(row.error()));
  } else if (*row) {
    PyRef dict = row_to_py_dict(**row);
    PyRef instance = dict ? row_to_model(*held->plan.shape, dict.get(), false) : PyRef();
    out = instance ? JobResult<PyRef>(std::move(instance)) : raised();
  }
  drop_held(py, held);
  co_return out;
}

// The key of `get` and `delete` converted for the collection's primary field, and the state and
// definition it was converted by; empty with the exception set.
struct CallTimeKey {
  CallTime at;
  ScalarValue key;
};

std::optional<CallTimeKey> call_time_key(const ModelCollectionValue& c, PyObject* pk_or_obj) {
  PyObject* cls = c.model_cls.get();
  PyRef key = key_of(pk_or_obj, cls, [&] { return primary_key_attribute(cls); });
  if (!key) return std::nullopt;
  auto t = call_time(c);
  if (!t) return std::nullopt;
  std::optional<ScalarValue> scalar = primary_key_or_raise(*t->def, key.get());
  if (!scalar) return std::nullopt;
  return CallTimeKey{.at = std::move(*t), .key = std::move(*scalar)};
}

PyRef get_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  auto k = call_time_key(*c, a[0]);
  if (!k) return {};
  auto held = std::make_unique<Held>(Held{.plan = c->plan});
  return future_for(
      get_routine(std::move(k->at.state), c->name, std::move(k->key), std::move(held)));
}

PyRef delete_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  auto k = call_time_key(*c, a[0]);
  if (!k) return {};
  return start_async_delete(std::move(k->at.state), c->name, std::move(k->key));
}

PyRef insert_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  std::shared_ptr<HandleState> state = async_database_state(c->db.get());
  if (!state) return {};
  std::shared_ptr<const CollectionDef> def = definition_or_raise(*state, c->name);
  if (!def) return {};
  PyRef dict = model_to_row(a[0], *c->plan.shape);
  if (!dict) return {};
  std::optional<Row> row = row_from_py_dict(dict.get(), def->fields, def->primary_field);
  if (!row) return {};
  return start_async_insert(std::move(state), c->name, std::move(*row));
}

// The model update: the row read at call time and the patch merged and converted under the
// interpreter lock, then written by a job that resolves the collection again under its lock.
Task<JobResult<Unit>> update_routine(std::shared_ptr<HandleState> state, std::string name,
                                     std::shared_ptr<const CollectionDef> def, RowPtr current,
                                     std::unique_ptr<Held> held) {
  std::optional<Row> merged_row;
  {
    PythonScope py;
    if (!py.entered()) {
      drop_held(py, held);
      co_return std::unexpected(
          JobError(HandleFailure(runtime_error("interpreter is shutting down"))));
    }
    PyRef dict = row_to_py_dict(*current);
    PyRef merged = dict ? merge_patch(dict.get(), held->first.get(), *held->plan.shape) : PyRef();
    if (merged) merged_row = row_from_py_dict(merged.get(), def->fields, def->primary_field);
    if (!merged_row) {
      JobError failure(fetch_exception());
      dict.reset();
      merged.reset();
      drop_held(py, held);
      co_return std::unexpected(std::move(failure));
    }
    dict.reset();
    merged.reset();
    drop_held(py, held);
  }
  auto write = [state = std::move(state), name = std::move(name),
                row = std::move(*merged_row)]() mutable {
    return unit_result(locked_insert(*state, kPoolThreadWait, name, std::move(row)));
  };
  Task<JobResult<Unit>> job = run_blocking(std::move(write));
  JobResult<Unit> written = co_await std::move(job);
  co_return written;
}

PyRef update_impl(PyObject* self, const Args& a) {
  auto c = model_collection_value(self);
  if (!c) return {};
  auto t = call_time(*c);
  if (!t) return {};
  std::optional<ScalarValue> key = primary_key_or_raise(*t->def, a[0]);
  if (!key) return {};
  HandleResult<RowPtr> current = call_time_get(*t->state, c->name, *key);
  if (!current) return raise_handle_failure(std::move(current.error()));
  if (!*current) {
    PyErr_SetString(PyExc_ValueError, "cannot update missing row");
    return {};
  }
  PyRef patch = patch_dict(a[1], *c->plan.shape);
  if (!patch) return {};
  auto held = std::make_unique<Held>(Held{.first = std::move(patch), .plan = c->plan});
  return future_for(update_routine(std::move(t->state), c->name, std::move(t->def),
                                   std::move(*current), std::move(held)));
}

// ---------------------------------------------------------------------------------------------
// AsyncModelQuery

PyRef query_all_impl(PyObject* self, const Args& a) {
  auto q = model_query_value(self);
  if (!q) return {};
  AllFields fields = all_fields(a, q->selection);
  auto held =
      std::make_unique<Held>(Held{.first = q->query, .plan = q->plan, .fields = fields.fields});
  return future_for(all_routine(std::move(held), std::nullopt));
}

PyRef explain_impl(PyObject* self, const Args&) {
  auto q = model_query_value(self);
  if (!q) return {};
  return call_method(q->query.get(), "explain", {});
}

struct Face : model_ops::FaceBodies<ClassId::AsyncModelQuery, all_impl, get_impl, delete_impl,
                                    insert_impl, update_impl, query_all_impl, explain_impl> {
  static constexpr std::string_view kCollectionClass = "AsyncModelCollection";
  static constexpr std::string_view kQueryClass = "AsyncModelQuery";
};

const ClassDef kAsyncModelCollection = make_class_def<ModelCollectionValue>(
    "builtins.AsyncModelCollection", "Async model-backed collection (see [`AsyncDatabase`]).",
    model_ops::collection_methods<Face>, model_collection_getset);
const ClassDef kAsyncModelQuery = make_class_def<ModelQueryValue>(
    "builtins.AsyncModelQuery", "Async query builder returning model instances.",
    model_ops::query_methods<Face>);

}  // namespace

const ClassDef& async_model_collection_class() { return kAsyncModelCollection; }
const ClassDef& async_model_query_class() { return kAsyncModelQuery; }

}  // namespace tarnwick::py
