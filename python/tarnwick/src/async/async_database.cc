// AsyncDatabase and AsyncTransaction.
//
// Each method that returns a future is a call-time step (the same routines as `Database`'s, from
// sync/database.h) followed by one job: a lambda that owns the converted arguments and the
// `HandleState` reference, and runs the same locked operation as the synchronous face with the
// pool thread's wait.
#include "async/async_database.h"

#include <utility>

#include "convert/values_to_py.h"
#include "platform/file_swap.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "sync/database.h"

namespace tarnwick::py {

template <>
struct ToPython<RowPtr> {
  static PyRef make(RowPtr& row) { return row ? row_to_py_dict(*row) : none(); }
};
template <>
struct ToPython<SchemaChangePlan> {
  static PyRef make(SchemaChangePlan& plan) { return plan_dict(plan); }
};
template <>
struct ToPython<Bytes> {
  static PyRef make(Bytes& bytes) { return bytes_object(bytes); }
};

std::shared_ptr<HandleState> async_database_state(PyObject* obj) {
  if (obj == nullptr || !is_instance(obj, ClassId::AsyncDatabase)) {
    type_mismatch(obj == nullptr ? Py_None : obj, "AsyncDatabase");
    return nullptr;
  }
  return instance_cast<AsyncDatabaseObject>(obj)->value().state;
}

PyRef new_async_database(std::shared_ptr<HandleState> state) {
  return new_instance(ClassId::AsyncDatabase, AsyncDatabaseObject{.state = std::move(state)});
}

PyRef start_async_insert(std::shared_ptr<HandleState> state, std::string collection_name, Row row) {
  return future_for_job([state = std::move(state), name = std::move(collection_name), row = std::move(row)]() mutable {
    return unit_result(locked_insert(*state, kPoolThreadWait, name, std::move(row)));
  });
}

PyRef start_async_delete(std::shared_ptr<HandleState> state, std::string collection_name, ScalarValue key) {
  return future_for_job([state = std::move(state), name = std::move(collection_name), key = std::move(key)] {
    return unit_result(locked_delete(*state, kPoolThreadWait, name, key));
  });
}

PyRef start_async_query_all(std::shared_ptr<HandleState> state, const QueryState& query, PyObject* fields) {
  auto def = definition_or_raise(*state, query.collection_name);
  if (!def) return {};
  std::optional<std::vector<FieldSpec>> projection;
  if (fields != nullptr && fields != Py_None) {
    projection = project_fields(*def, fields);
    if (!projection) return {};
  }
  def.reset();
  return future_for_job([state = std::move(state), name = query.collection_name,
                         request = query_request(query, 0), projection = std::move(projection)]() mutable {
    auto rows = locked_query_rows(*state, kPoolThreadWait, name, std::move(request));
    if (!rows) return JobResult<QueryRows>(std::unexpected(JobError(std::move(rows.error()))));
    return JobResult<QueryRows>(QueryRows{.rows = std::move(*rows), .projection = std::move(projection)});
  });
}

PyRef start_async_explain(std::shared_ptr<HandleState> state, const QueryState& query) {
  return future_for_job([state = std::move(state), name = query.collection_name,
                         request = query_request(query, 0)]() mutable {
    return job_result(locked_explain(*state, kPoolThreadWait, name, std::move(request)));
  });
}

namespace {

struct AsyncTransactionObject {
  PyRef db;  // the AsyncDatabase object
  std::shared_ptr<TransactionGate> gate;  // shared with the object's pending jobs

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

std::shared_ptr<HandleState> state_of(PyObject* self) { return instance_cast<AsyncDatabaseObject>(self)->value().state; }

// ---------------------------------------------------------------------------------------------
// Opens and restore: no handle at call time

template <class Open>
PyRef start_open(Open open) {
  return future_for_job([open = std::move(open)]() mutable -> JobResult<OpenedState> {
    Result<DatabaseHandle> handle = open();
    if (!handle) return std::unexpected(JobError(HandleFailure(std::move(handle.error()))));
    return OpenedState{.state = new_database_state(std::move(*handle))};
  });
}

constexpr FunctionSpec kOpen{"AsyncDatabase", "open", TW_DOC("open(path, *, read_only=False, recovery=None)")};
PyRef open_impl(PyObject*, const Args& a) {
  auto path = a.path(0);
  if (!path) return {};
  auto read_only = a.boolean(1, false);
  if (!read_only) return {};
  auto recovery = a.optional_str(2);
  if (!recovery) return {};
  auto mode = parse_recovery_mode_or_raise(*read_only, *recovery);
  if (!mode) return {};
  return start_open([path = std::move(*path), mode = *mode, writable = !*read_only]() -> Result<DatabaseHandle> {
    auto db = FileDatabase::open(path, mode, writable);
    if (!db) return fail(std::move(db.error()));
    return DatabaseHandle(std::move(*db));
  });
}

constexpr FunctionSpec kOpenInMemory{"AsyncDatabase", "open_in_memory", TW_DOC("open_in_memory()")};
PyRef open_in_memory_impl(PyObject*, const Args&) {
  return start_open([]() -> Result<DatabaseHandle> {
    auto db = MemoryDatabase::open_in_memory();
    if (!db) return fail(std::move(db.error()));
    return DatabaseHandle(std::move(*db));
  });
}

constexpr FunctionSpec kOpenSnapshotBytes{"AsyncDatabase", "open_snapshot_bytes", TW_DOC("open_snapshot_bytes(data)")};
PyRef open_snapshot_bytes_impl(PyObject*, const Args& a) {
  auto bytes = image_argument(a, 0, true);
  if (!bytes) return {};
  return start_open([bytes = std::move(*bytes)]() mutable { return open_snapshot_image(std::move(bytes)); });
}

constexpr FunctionSpec kOpenSnapshot{"AsyncDatabase", "open_snapshot", TW_DOC("open_snapshot(path)")};
PyRef open_snapshot_impl(PyObject*, const Args& a) {
  auto path = a.path(0);
  if (!path) return {};
  return start_open([path = std::move(*path)]() -> Result<DatabaseHandle> {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    return open_snapshot_image(std::move(*bytes));
  });
}

constexpr FunctionSpec kRestoreSnapshot{"AsyncDatabase", "restore_snapshot",
                                        TW_DOC("restore_snapshot(snapshot_path, dest_path)")};
PyRef restore_snapshot_impl(PyObject*, const Args& a) {
  auto snapshot_path = a.path(0);
  if (!snapshot_path) return {};
  auto dest_path = a.path(1);
  if (!dest_path) return {};
  return future_for_job([snapshot = std::move(*snapshot_path), dest = std::move(*dest_path)]() -> JobResult<Unit> {
    if (auto r = FileDatabase::restore_snapshot(os_file_ops(), snapshot, dest); !r) {
      return std::unexpected(JobError(HandleFailure(std::move(r.error()))));
    }
    return Unit{};
  });
}

// ---------------------------------------------------------------------------------------------
// Operations on the handle

constexpr FunctionSpec kPath{"AsyncDatabase", "path", TW_DOC("path($self)")};
PyRef path_impl(PyObject* self, const Args&) {
  return future_for_job([state = state_of(self)] { return job_result(locked_path(*state, kPoolThreadWait)); });
}

constexpr FunctionSpec kCollectionNames{"AsyncDatabase", "collection_names", TW_DOC("collection_names($self)")};
PyRef collection_names_impl(PyObject* self, const Args&) {
  return future_for_job(
      [state = state_of(self)] { return job_result(locked_collection_names(*state, kPoolThreadWait)); });
}

constexpr FunctionSpec kSnapshotBytes{"AsyncDatabase", "snapshot_bytes", TW_DOC("snapshot_bytes($self)")};
PyRef snapshot_bytes_impl(PyObject* self, const Args&) {
  return future_for_job([state = state_of(self)] { return job_result(locked_snapshot_bytes(*state, kPoolThreadWait)); });
}

constexpr FunctionSpec kRegisterCollection{
    "AsyncDatabase", "register_collection",
    TW_DOC("register_collection($self, name, fields_json, primary_field, indexes_json=None)")};
PyRef register_collection_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto fields_json = a.str(1);
  if (!fields_json) return {};
  auto primary = a.str(2);
  if (!primary) return {};
  auto indexes_json = a.optional_str(3);
  if (!indexes_json) return {};
  auto schema = parse_schema_or_raise(*fields_json, *indexes_json);
  if (!schema) return {};
  return future_for_job([state = state_of(self), name = std::move(*name), schema = std::move(*schema),
                         primary = std::move(*primary)]() mutable {
    return job_result(
        locked_register_collection(*state, kPoolThreadWait, std::move(name), std::move(schema), std::move(primary)));
  });
}

constexpr FunctionSpec kRegisterSchemaVersion{
    "AsyncDatabase", "register_schema_version",
    TW_DOC("register_schema_version($self, collection_name, fields_json, indexes_json=None, force=False)")};
PyRef register_schema_version_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto fields_json = a.str(1);
  if (!fields_json) return {};
  auto indexes_json = a.optional_str(2);
  if (!indexes_json) return {};
  auto force = a.boolean(3, false);
  if (!force) return {};
  auto schema = parse_schema_or_raise(*fields_json, *indexes_json);
  if (!schema) return {};
  return future_for_job(
      [state = state_of(self), name = std::move(*name), schema = std::move(*schema), force = *force]() mutable {
        return job_result(locked_register_schema_version(*state, kPoolThreadWait, name, std::move(schema), force));
      });
}

constexpr FunctionSpec kPlanSchemaVersion{
    "AsyncDatabase", "plan_schema_version",
    TW_DOC("plan_schema_version($self, collection_name, fields_json, indexes_json=None)")};
PyRef plan_schema_version_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto fields_json = a.str(1);
  if (!fields_json) return {};
  auto indexes_json = a.optional_str(2);
  if (!indexes_json) return {};
  auto schema = parse_schema_or_raise(*fields_json, *indexes_json);
  if (!schema) return {};
  return future_for_job([state = state_of(self), name = std::move(*name), schema = std::move(*schema)]() mutable {
    return job_result(locked_plan_schema_version(*state, kPoolThreadWait, name, std::move(schema)));
  });
}

constexpr FunctionSpec kRebuildIndexes{"AsyncDatabase", "rebuild_indexes",
                                       TW_DOC("rebuild_indexes($self, collection_name)")};
PyRef rebuild_indexes_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return future_for_job([state = state_of(self), name = std::move(*name)] {
    return unit_result(locked_rebuild_indexes(*state, kPoolThreadWait, name));
  });
}

constexpr FunctionSpec kCompact{"AsyncDatabase", "compact", TW_DOC("compact($self)")};
PyRef compact_impl(PyObject* self, const Args&) {
  return future_for_job([state = state_of(self)] { return unit_result(locked_compact(*state, kPoolThreadWait)); });
}

constexpr FunctionSpec kCompactTo{"AsyncDatabase", "compact_to", TW_DOC("compact_to($self, dest_path)")};
PyRef compact_to_impl(PyObject* self, const Args& a) {
  auto dest = a.path(0);
  if (!dest) return {};
  return future_for_job([state = state_of(self), dest = std::move(*dest)] {
    return unit_result(locked_compact_to(*state, kPoolThreadWait, dest));
  });
}

constexpr FunctionSpec kExportSnapshot{"AsyncDatabase", "export_snapshot", TW_DOC("export_snapshot($self, dest_path)")};
PyRef export_snapshot_impl(PyObject* self, const Args& a) {
  auto dest = a.path(0);
  if (!dest) return {};
  return future_for_job([state = state_of(self), dest = std::move(*dest)] {
    return unit_result(locked_export_snapshot(*state, kPoolThreadWait, dest));
  });
}

constexpr FunctionSpec kCheckpoint{"AsyncDatabase", "checkpoint", TW_DOC("checkpoint($self)")};
PyRef checkpoint_impl(PyObject* self, const Args&) {
  return future_for_job([state = state_of(self)] { return unit_result(locked_checkpoint(*state, kPoolThreadWait)); });
}

// ---------------------------------------------------------------------------------------------
// Row operations: the collection's definition and the values at call time

constexpr FunctionSpec kInsert{"AsyncDatabase", "insert", TW_DOC("insert($self, collection_name, row)")};
PyRef insert_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  std::shared_ptr<HandleState> state = state_of(self);
  std::optional<Row> row = insert_row_or_raise(*state, *name, a, 1);
  if (!row) return {};
  return start_async_insert(std::move(state), std::move(*name), std::move(*row));
}

// The key of get and delete, by the collection's definition read at call time.
std::optional<ScalarValue> key_or_raise(HandleState& state, const std::string& name, PyObject* pk) {
  auto def = definition_or_raise(state, name);
  if (!def) return std::nullopt;
  return primary_key_or_raise(*def, pk);
}

constexpr FunctionSpec kDelete{"AsyncDatabase", "delete", TW_DOC("delete($self, collection_name, pk)")};
PyRef delete_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  std::shared_ptr<HandleState> state = state_of(self);
  auto key = key_or_raise(*state, *name, a[1]);
  if (!key) return {};
  return start_async_delete(std::move(state), std::move(*name), std::move(*key));
}

constexpr FunctionSpec kGet{"AsyncDatabase", "get", TW_DOC("get($self, collection_name, pk)")};
PyRef get_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  std::shared_ptr<HandleState> state = state_of(self);
  auto key = key_or_raise(*state, *name, a[1]);
  if (!key) return {};
  return future_for_job([state = std::move(state), name = std::move(*name), key = std::move(*key)] {
    return job_result(locked_get(*state, kPoolThreadWait, name, key));
  });
}

constexpr FunctionSpec kBackfillTopLevelField{"AsyncDatabase", "backfill_top_level_field",
                                              TW_DOC("backfill_top_level_field($self, collection_name, field, value)")};
PyRef backfill_top_level_field_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto field = a.str(1);
  if (!field) return {};
  std::shared_ptr<HandleState> state = state_of(self);
  auto def = definition_or_raise(*state, *name);
  if (!def) return {};
  std::optional<RowValue> value = top_level_value_or_raise(*def, *field, a[2]);
  if (!value) return {};
  return future_for_job([state = std::move(state), name = std::move(*name), field = std::move(*field),
                         value = std::move(*value)]() mutable {
    return unit_result(
        locked_backfill_top_level_field(*state, kPoolThreadWait, name, std::move(field), std::move(value)));
  });
}

constexpr FunctionSpec kBackfillFieldAtPath{"AsyncDatabase", "backfill_field_at_path",
                                            TW_DOC("backfill_field_at_path($self, collection_name, path, value)")};
PyRef backfill_field_at_path_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto path = str_sequence_argument(a, 1);
  if (!path) return {};
  std::shared_ptr<HandleState> state = state_of(self);
  auto def = definition_or_raise(*state, *name);
  if (!def) return {};
  std::optional<RowValue> value = path_value_or_raise(*def, *path, a[2]);
  if (!value) return {};
  return future_for_job([state = std::move(state), name = std::move(*name), path = std::move(*path),
                         value = std::move(*value)]() mutable {
    return unit_result(locked_backfill_field_at_path(*state, kPoolThreadWait, name, std::move(path), std::move(value)));
  });
}

// ---------------------------------------------------------------------------------------------
// Objects made at once

constexpr FunctionSpec kCollectionMethod{"AsyncDatabase", "collection", TW_DOC("collection($self, name)")};
PyRef collection_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return async_collection_new(state_of(self), *name);
}

constexpr FunctionSpec kTransactionMethod{"AsyncDatabase", "transaction", TW_DOC("transaction($self)")};
PyRef transaction_impl(PyObject* self, const Args&) {
  return new_instance(ClassId::AsyncTransaction, AsyncTransactionObject{.db = PyRef::borrow(self),
                                                                        .gate = std::make_shared<TransactionGate>()});
}

// ---------------------------------------------------------------------------------------------
// AsyncTransaction

// The state and gate for a job of this transaction; null with an exception set when the object
// was cleared by the cycle collector.
std::optional<std::pair<std::shared_ptr<HandleState>, std::shared_ptr<TransactionGate>>> transaction_parts(
    PyObject* self) {
  auto txn = SharedBorrow<AsyncTransactionObject>::take(self);
  if (!txn) return std::nullopt;
  if (!(*txn)->db) {
    PyErr_SetString(PyExc_RuntimeError, "transaction is no longer usable");
    return std::nullopt;
  }
  std::shared_ptr<HandleState> state = async_database_state((*txn)->db.get());
  if (!state) return std::nullopt;
  return std::make_pair(std::move(state), (*txn)->gate);
}

constexpr FunctionSpec kAenter{"AsyncTransaction", "__aenter__", TW_DOC("__aenter__($self)")};
PyRef aenter_impl(PyObject* self, const Args&) {
  auto parts = transaction_parts(self);
  if (!parts) return {};
  return future_for_job([state = std::move(parts->first), gate = std::move(parts->second)] {
    return unit_result(enter_transaction(*state, *gate, true, kPoolThreadWait));
  });
}

constexpr FunctionSpec kAexit{"AsyncTransaction", "__aexit__",
                              TW_DOC("__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)")};
PyRef aexit_impl(PyObject* self, const Args& a) {
  const bool rollback = a.given(0) && a[0] != Py_None;
  auto parts = transaction_parts(self);
  if (!parts) return {};
  return future_for_job([state = std::move(parts->first), gate = std::move(parts->second), rollback]() -> JobResult<bool> {
    if (auto finished = exit_transaction(*state, *gate, rollback, kPoolThreadWait); !finished) {
      return std::unexpected(JobError(std::move(finished.error())));
    }
    return false;
  });
}

// ---------------------------------------------------------------------------------------------
// Class tables

PyMethodDef async_database_methods[] = {
    static_method_def<kOpen, open_impl>(),
    method_def<kPath, path_impl>(),
    method_def<kRegisterCollection, register_collection_impl>(),
    method_def<kCollectionNames, collection_names_impl>(),
    method_def<kCollectionMethod, collection_impl>(),
    method_def<kInsert, insert_impl>(),
    method_def<kDelete, delete_impl>(),
    method_def<kRegisterSchemaVersion, register_schema_version_impl>(),
    method_def<kPlanSchemaVersion, plan_schema_version_impl>(),
    method_def<kBackfillTopLevelField, backfill_top_level_field_impl>(),
    method_def<kBackfillFieldAtPath, backfill_field_at_path_impl>(),
    method_def<kRebuildIndexes, rebuild_indexes_impl>(),
    method_def<kGet, get_impl>(),
    static_method_def<kOpenInMemory, open_in_memory_impl>(),
    static_method_def<kOpenSnapshotBytes, open_snapshot_bytes_impl>(),
    static_method_def<kOpenSnapshot, open_snapshot_impl>(),
    method_def<kSnapshotBytes, snapshot_bytes_impl>(),
    method_def<kExportSnapshot, export_snapshot_impl>(),
    static_method_def<kRestoreSnapshot, restore_snapshot_impl>(),
    method_def<kCompactTo, compact_to_impl>(),
    method_def<kCompact, compact_impl>(),
    method_def<kCheckpoint, checkpoint_impl>(),
    method_def<kTransactionMethod, transaction_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef async_transaction_methods[] = {
    method_def<kAenter, aenter_impl>(),
    method_def<kAexit, aexit_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kAsyncDatabase = make_class_def<AsyncDatabaseObject>(
    "builtins.AsyncDatabase",
    "The asyncio ``Database`` handle: the same engine as ``Database``, with every operation run on a "
    "thread pool.",
    async_database_methods);
const ClassDef kAsyncTransaction = make_class_def<AsyncTransactionObject>(
    "builtins.AsyncTransaction", "Async context manager for ``AsyncDatabase.transaction()``.",
    async_transaction_methods);

}  // namespace

const ClassDef& async_database_class() { return kAsyncDatabase; }
const ClassDef& async_transaction_class() { return kAsyncTransaction; }

}  // namespace tarnwick::py
