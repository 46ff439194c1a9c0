// AsyncModelCollection and AsyncModelQuery: the model methods of models/model_methods.h over an
// `AsyncDatabase`, each delivering its result through a future.
//
// The argument work of `get`, `insert`, `update` and `delete` is done on the calling thread (the
// collection's definition, the key or row converted by it, and for `update` the current row, all
// read without waiting for a job outside a transaction: handle_state.h); the engine's part is a
// job on the blocking pool (an insert or delete of its own commit joins the handle's commit
// group). `get` makes its instance, and `update` merges its patch and converts the row, in a
// native routine under the interpreter lock once the job is done (before it, for the update).
// `all` is a native routine on the async runtime: it starts the inner `all` of an
// `AsyncCollection` or `AsyncQuery` (Python work, under the interpreter lock), awaits that asyncio
// future through the bridge, and turns the rows into model instances under the interpreter lock
// again.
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
  ModelPlan plan;
  AllSource source;  // `all`: what it reads
  AllFields fields;  // `all`: the fields it reads
  PyRef patch;       // `update`: the patch, as `patch_dict` made it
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

JobError shutting_down() {
  return JobError(HandleFailure(runtime_error("interpreter is shutting down")));
}

JobResult<PyRef> raised() { return std::unexpected(JobError(fetch_exception())); }

// What a routine still holds when the interpreter has shut down: left unreleased.
template <class T>
void leak(T value) {
  ignore_result(new T(std::move(value)));
}

// The body of both `all`s: the inner `all` started (for a collection, the collection looked up
// first, so that a missing one fails the future), its rows awaited and made into instances.
Task<JobResult<PyRef>> all_routine(std::unique_ptr<Held> held) {
  PyRef inner;
  {
    PythonScope py;
    if (!py.entered()) {
      drop_held(py, held);
      co_return std::unexpected(shutting_down());
    }
    inner = inner_all(held->source, held->fields);
    if (!inner) {
      JobResult<PyRef> failure = raised();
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
    co_return std::unexpected(shutting_down());
  }
  if (!rows) {
    drop_held(py, held);
    co_return std::move(rows);
  }
  PyRef models = rows_to_models(rows->get(), *held->plan.shape, held->fields.partial());
  JobResult<PyRef> out = models ? JobResult<PyRef>(std::move(models)) : raised();
  rows->reset();
  drop_held(py, held);
  co_return out;
}

// The model get: the row read on the pool, the instance made under the interpreter lock.
Task<JobResult<PyRef>> get_routine(std::shared_ptr<HandleState> state, ops::KeyInput key,
                                   std::unique_ptr<Held> held) {
  auto read = [state = std::move(state), key = std::move(key)]() mutable {
    return job_result(ops::Get::run(*state, kPoolThreadWait, std::move(key)));
  };
  Task<JobResult<RowPtr>> job = run_blocking(std::move(read));
  JobResult<RowPtr> row = co_await std::move(job);
  PythonScope py;
  if (!py.entered()) {
    drop_held(py, held);
    co_return std::unexpected(shutting_down());
  }
  JobResult<PyRef> out = none();
  if (!row) {
    out = std::unexpected(std::move(row.error()));
  } else {
    PyRef instance = model_of_row(*held->plan.shape, *row);
    out = instance ? JobResult<PyRef>(std::move(instance)) : raised();
  }
  drop_held(py, held);
  co_return out;
}

// The model update: the patch merged onto the row read at call time and converted under the
// interpreter lock, then written by a job that resolves the collection again under its lock.
Task<JobResult<Unit>> update_routine(std::shared_ptr<HandleState> state, std::string name,
                                     std::shared_ptr<const CollectionDef> def, RowPtr current,
                                     std::unique_ptr<Held> held) {
  std::optional<Row> merged_row_value;
  {
    PythonScope py;
    if (!py.entered()) {
      drop_held(py, held);
      co_return std::unexpected(shutting_down());
    }
    PyRef merged = merged_row(current, held->patch.get(), *held->plan.shape);
    if (merged) merged_row_value = row_from_py_dict(merged.get(), def->fields, def->primary_field);
    if (!merged_row_value) {
      JobError failure(fetch_exception());
      merged.reset();
      drop_held(py, held);
      co_return std::unexpected(std::move(failure));
    }
    merged.reset();
    drop_held(py, held);
  }
  auto write = [state = std::move(state), name = std::move(name),
                row = std::move(*merged_row_value)]() mutable {
    return unit_result(locked_insert(*state, kPoolThreadWait, name, std::move(row)));
  };
  Task<JobResult<Unit>> job = run_blocking(std::move(write));
  JobResult<Unit> written = co_await std::move(job);
  co_return written;
}

// The asynchronous face of the model classes.
struct Face {
  static constexpr std::string_view kCollectionClass = "AsyncModelCollection";
  static constexpr std::string_view kQueryClass = "AsyncModelQuery";
  static constexpr const char* kCollectionType = "builtins.AsyncModelCollection";
  static constexpr const char* kCollectionDoc =
      "Async model-backed collection (see [`AsyncDatabase`]).";
  static constexpr const char* kQueryType = "builtins.AsyncModelQuery";
  static constexpr const char* kQueryDoc = "Async query builder returning model instances.";
  static constexpr ClassId kQueryId = ClassId::AsyncModelQuery;
  using CallTime = model_ops::CallTime<std::shared_ptr<HandleState>>;

  static std::shared_ptr<HandleState> state_of(PyObject* db) { return async_database_state(db); }

  static PyRef get(std::shared_ptr<HandleState> state, ops::KeyInput key, const ModelPlan& plan) {
    auto held = std::make_unique<Held>(Held{.plan = plan});
    return future_for(get_routine(std::move(state), std::move(key), std::move(held)));
  }

  static PyRef remove(std::shared_ptr<HandleState> state, ops::KeyInput key) {
    return start_async_delete(std::move(state), std::move(key.name), std::move(key.key));
  }

  // The row is converted at the call by the definition read before it was made.
  static std::optional<CallTime> insert_target(const ModelCollectionValue& c);
  static PyRef insert(const ModelCollectionValue& c, CallTime at, PyObject* dict) {
    std::optional<Row> row = row_from_py_dict(dict, at.def->fields, at.def->primary_field);
    if (!row) return {};
    return start_async_insert(std::move(at.state), c.name, std::move(*row));
  }

  static PyRef update(const ModelCollectionValue& c, CallTime at, RowPtr current, PyRef patch) {
    auto held = std::make_unique<Held>(Held{.plan = c.plan, .patch = std::move(patch)});
    return future_for(update_routine(std::move(at.state), c.name, std::move(at.def),
                                     std::move(current), std::move(held)));
  }

  static PyRef all(AllSource source, AllFields fields, const ModelPlan& plan) {
    auto held = std::make_unique<Held>(
        Held{.plan = plan, .source = std::move(source), .fields = std::move(fields)});
    return future_for(all_routine(std::move(held)));
  }
};

std::optional<Face::CallTime> Face::insert_target(const ModelCollectionValue& c) {
  return model_ops::call_time<Face>(c);
}

}  // namespace

const ClassDef& async_model_collection_class() { return model_ops::collection_class<Face>; }
const ClassDef& async_model_query_class() { return model_ops::query_class<Face>; }

}  // namespace tarnwick::py
