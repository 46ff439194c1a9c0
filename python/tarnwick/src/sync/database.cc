// Database and Transaction.
//
// The methods are thin and come in five shapes:
//   A  static opens and restore: no handle, no gate, no lock; the file work (the open and its
//      replay, reading a snapshot, the restore) runs with the interpreter lock released;
//   B  reads under read access (shared, or exclusive while a transaction is open);
//   C  writes and maintenance under the gate and the exclusive lock; what waits for the disk (a
//      write that commits on its own, a transaction's commit, checkpoint, compaction, export)
//      releases the interpreter lock before the handle lock is taken and takes it back after the
//      handle lock is released (`python_thread_io_wait`);
//   D  row operations in two phases: the collection's definition under read access, the values
//      converted by it with no lock held, then the write (or read) under the lock, the collection's
//      id resolved again there since the catalog may have changed in between;
//   E  objects made without touching the handle (`transaction`; `collection` is query.cc's).
// Arguments are parsed first, then the recovery option or schema JSON, then the collection's
// definition, then the values; the engine runs last. Nothing is written when an earlier step fails.
#include "sync/database.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "convert/schema_json.h"
#include "platform/file_swap.h"
#include "platform/platform_file.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "sync/query.h"

namespace tarnwick::py {

struct TransactionObject {
  PyRef db;  // the Database object; declared first so that it goes after the gate
  // Its own allocation: a gate holds a mutex, which cannot move with the object's value.
  std::unique_ptr<TransactionGate> gate;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

HandleState* database_state(PyObject* obj) {
  if (obj == nullptr || !is_instance(obj, ClassId::Database)) {
    type_mismatch(obj == nullptr ? Py_None : obj, "Database");
    return nullptr;
  }
  return instance_cast<DatabaseObject>(obj)->value().state.get();
}

PyRef new_database(DatabaseHandle handle) {
  return new_instance(ClassId::Database, DatabaseObject{.state = new_database_state(std::move(handle))});
}

namespace {

PyRef none_or_raise(HandleResult<void> result) {
  if (!result) return raise_handle_failure(std::move(result.error()));
  return none();
}

// The field whose whole path is `path`, or null.
const FieldSpec* field_with_path(const CollectionDef& def, std::span<const std::string> path) {
  for (const FieldSpec& f : def.fields) {
    if (std::ranges::equal(f.path.segments, path)) return &f;
  }
  return nullptr;
}

// The current field that holds the primary key; null with the ValueError of get and delete.
const FieldSpec* primary_field_spec(const CollectionDef& def) {
  if (!def.primary_field) {
    raise_value_error("collection has no primary key");
    return nullptr;
  }
  const std::string& name = *def.primary_field;
  const FieldSpec* field = field_with_path(def, std::span<const std::string>(&name, 1));
  if (field == nullptr) raise_value_error("primary field not in schema");
  return field;
}

// The byte of one item of an image sequence; the item's conversion error otherwise.
std::optional<uint8_t> image_byte(PyObject* item) {
  const long value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("byte value {} is not in range 0 to 255", value).c_str());
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// Runs `work` on the handle with the collection's id resolved under the same lock.
template <class Work>
auto with_collection_id(const DatabaseHandle& h, const std::string& name, Work&& work) -> decltype(work(uint32_t{})) {
  auto id = handle_resolve_collection(h, name);
  if (!id) return fail(std::move(id.error()));
  return work(*id);
}

}  // namespace

std::optional<ParsedSchema> parse_schema_or_raise(const std::string& fields_json,
                                                  const std::optional<std::string>& indexes_json) {
  auto fields = parse_fields_json(fields_json);
  if (!fields) {
    raise_value_error(fields.error().message);
    return std::nullopt;
  }
  ParsedSchema schema{.fields = std::move(*fields), .indexes = {}};
  if (indexes_json && !trim_white_space(*indexes_json).empty()) {
    auto indexes = parse_indexes_json(*indexes_json, schema.fields);
    if (!indexes) {
      raise_value_error(indexes.error().message);
      return std::nullopt;
    }
    schema.indexes = std::move(*indexes);
  }
  return schema;
}

std::shared_ptr<const CollectionDef> definition_or_raise(HandleState& state, std::string_view name) {
  auto def = resolve_collection_def(state, name);
  if (!def) {
    raise_handle_failure(std::move(def.error()));
    return nullptr;
  }
  return std::move(*def);
}

namespace {

// Under the handle lock: `work()` when `name` still leads to `def`, by which the call's values were
// converted; else an empty result, with `current` set to the definition the name leads to now.
template <class Db, class Work>
auto if_still_defined(const Db& db, const std::string& name, const std::shared_ptr<const CollectionDef>& def,
                      std::shared_ptr<const CollectionDef>& current, Work&& work) -> decltype(work()) {
  auto found = db.collection_by_name(name);
  if (!found) return fail(std::move(found.error()));
  current = std::move(*found);
  if (current != def) return {};
  return work();
}

// The definition `last` remembers for `name`, else the one resolved now.
std::shared_ptr<const CollectionDef> remembered_definition_or_raise(HandleState& state, const LastCollection& last,
                                                                    const std::string& name) {
  if (last.def && last.name == name) return last.def;
  return definition_or_raise(state, name);
}

}  // namespace

std::optional<Row> insert_row_or_raise(HandleState& state, const std::string& name, const Args& a, size_t i) {
  if (!PyDict_Check(a[i])) {
    type_mismatch(a[i], "dict");
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  auto def = definition_or_raise(state, name);
  if (!def) return std::nullopt;
  return row_from_py_dict(a[i], def->fields, def->primary_field);
}

std::optional<ScalarValue> primary_key_or_raise(const CollectionDef& def, PyObject* pk) {
  const FieldSpec* primary = primary_field_spec(def);
  if (primary == nullptr) return std::nullopt;
  return scalar_from_py(pk, primary->type);
}

std::optional<RowValue> top_level_value_or_raise(const CollectionDef& def, const std::string& field,
                                                 PyObject* value) {
  const FieldSpec* spec = field_with_path(def, std::span<const std::string>(&field, 1));
  if (spec == nullptr) {
    raise_value_error(fmt::format("unknown field {}", quote_name(field)));
    return std::nullopt;
  }
  return value_from_py(value, spec->type);
}

std::optional<RowValue> path_value_or_raise(const CollectionDef& def, std::span<const std::string> path,
                                            PyObject* value) {
  const FieldSpec* spec = field_with_path(def, path);
  if (spec == nullptr) {
    raise_value_error(fmt::format("unknown field path {}", quote_name_list(path)));
    return std::nullopt;
  }
  return value_from_py(value, spec->type);
}

std::optional<std::vector<std::string>> str_sequence_argument(const Args& a, size_t i) {
  PyObject* value = a[i];
  std::vector<std::string> out;
  PyRef bad_item;
  switch (read_str_sequence(value, out, &bad_item)) {
    case SequenceShape::Strings: return out;
    case SequenceShape::NotStrings:
      bad_item ? type_mismatch(bad_item.get(), "str") : type_mismatch(value, "Sequence");
      break;
    case SequenceShape::Failed: break;
  }
  a.wrap_conversion_error(i);
  return std::nullopt;
}

std::optional<Bytes> image_argument(const Args& a, size_t i, bool any_sequence) {
  PyObject* data = a[i];
  if (PyBytes_Check(data)) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &buffer, &size) < 0) return std::nullopt;
    const auto* begin = reinterpret_cast<const uint8_t*>(buffer);
    return Bytes(begin, begin + size);
  }
  if (any_sequence && PyByteArray_Check(data)) {
    const auto* begin = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(data));
    return Bytes(begin, begin + PyByteArray_Size(data));
  }
  if (!any_sequence || PyUnicode_Check(data) || !PySequence_Check(data)) {
    type_mismatch(data, any_sequence ? "Sequence" : "bytes");
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(data);
  if (n < 0) {
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  Bytes out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyRef item = PyRef::steal(PySequence_GetItem(data, k));
    std::optional<uint8_t> byte = item ? image_byte(item.get()) : std::nullopt;
    if (!byte) {
      a.wrap_conversion_error(i);
      return std::nullopt;
    }
    out.push_back(*byte);
  }
  return out;
}

PyRef bytes_object(const Bytes& bytes) {
  return PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

namespace {

std::string_view change_text(MigrationPlan::Kind kind) {
  switch (kind) {
    case MigrationPlan::Kind::Safe: return "safe";
    case MigrationPlan::Kind::NeedsMigration: return "needs_migration";
    case MigrationPlan::Kind::Breaking: return "breaking";
  }
  return "breaking";
}

std::string step_text(const MigrationStep& step) {
  switch (step.kind) {
    case MigrationStep::Kind::BackfillTopLevelField: return "backfill_top_level_field:" + step.field;
    case MigrationStep::Kind::BackfillFieldAtPath: return "backfill_field_at_path:" + step.path.dotted();
    case MigrationStep::Kind::RebuildIndexes: return "rebuild_indexes";
  }
  return "rebuild_indexes";
}

}  // namespace

PyRef plan_dict(const SchemaChangePlan& plan) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef change = new_str(change_text(plan.change.kind));
  if (!change || PyDict_SetItemString(dict.get(), "change", change.get()) < 0) return {};
  if (plan.change.kind != MigrationPlan::Kind::Safe) {
    PyRef reason = new_str(plan.change.reason);
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return {};
  }
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return {};
  for (const MigrationStep& step : plan.steps) {
    PyRef text = new_str(step_text(step));
    if (!text || PyList_Append(steps.get(), text.get()) < 0) return {};
  }
  if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return {};
  return dict;
}

// ---------------------------------------------------------------------------------------------
// The engine operations of both faces

Result<Bytes> read_whole_file(const std::string& path) {
  auto file = PlatformFile::open(path, FileAccess::ReadOnly, FileCreation::OpenExisting);
  if (!file) return fail(std::move(file.error()));
  auto length = file->length();
  if (!length) return fail(std::move(length.error()));
  Bytes bytes(*length);
  if (auto r = file->read_exact_at(0, bytes); !r) return fail(std::move(r.error()));
  return bytes;
}

Result<DatabaseHandle> open_snapshot_image(Bytes bytes) {
  auto db = MemoryDatabase::open_snapshot_bytes(std::move(bytes));
  if (!db) return fail(std::move(db.error()));
  return DatabaseHandle(std::move(*db));
}

HandleResult<std::string> locked_path(HandleState& state, const LockWait& wait) {
  return with_read_access(state, wait, [](const DatabaseHandle& h) -> Result<std::string> { return handle_path(h); });
}

HandleResult<std::vector<std::string>> locked_collection_names(HandleState& state, const LockWait& wait) {
  return with_read_access(state, wait, [](const DatabaseHandle& h) {
    return h.visit([](const auto& db) { return db.try_collection_names(); });
  });
}

HandleResult<Bytes> locked_snapshot_bytes(HandleState& state, const LockWait& wait) {
  return with_read_access(state, wait, [](const DatabaseHandle& h) -> HandleResult<Bytes> {
    const MemoryDatabase* db = h.memory();
    if (db == nullptr) return std::unexpected(value_error("snapshot_bytes is only supported for in-memory databases"));
    return db->snapshot_bytes();
  });
}

HandleResult<std::pair<uint32_t, uint32_t>> locked_register_collection(HandleState& state, const LockWait& wait,
                                                                       std::string name, ParsedSchema schema,
                                                                       std::string primary_field) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return handle_register_collection(h, std::move(name), std::move(schema.fields), std::move(schema.indexes),
                                      std::move(primary_field));
  });
}

HandleResult<uint32_t> locked_register_schema_version(HandleState& state, const LockWait& wait,
                                                      const std::string& name, ParsedSchema schema, bool force) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) {
      return h.visit([&](auto& db) {
        return force ? db.register_schema_version_forced(id, std::move(schema.fields), std::move(schema.indexes))
                     : db.register_schema_version(id, std::move(schema.fields), std::move(schema.indexes));
      });
    });
  });
}

HandleResult<SchemaChangePlan> locked_plan_schema_version(HandleState& state, const LockWait& wait,
                                                          const std::string& name, ParsedSchema schema) {
  return with_read_access(state, wait, [&](const DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) {
      return h.visit([&](const auto& db) {
        return db.plan_schema_version(id, std::move(schema.fields), std::move(schema.indexes));
      });
    });
  });
}

HandleResult<void> locked_rebuild_indexes(HandleState& state, const LockWait& wait, const std::string& name) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) { return h.visit([&](auto& db) { return db.rebuild_indexes(id); }); });
  });
}

HandleResult<void> locked_compact(HandleState& state, const LockWait& wait) {
  return with_write_access(state, wait, [](DatabaseHandle& h) { return handle_compact(h); });
}

HandleResult<void> locked_compact_to(HandleState& state, const LockWait& wait, const std::string& dest_path) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) { return handle_compact_to(h, dest_path); });
}

HandleResult<void> locked_export_snapshot(HandleState& state, const LockWait& wait, const std::string& dest_path) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) { return handle_export_snapshot(h, dest_path); });
}

HandleResult<void> locked_checkpoint(HandleState& state, const LockWait& wait) {
  return with_write_access(state, wait, [](DatabaseHandle& h) { return h.visit([](auto& db) { return db.checkpoint(); }); });
}

HandleResult<void> locked_insert(HandleState& state, const LockWait& wait, const std::string& name, Row row) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) { return handle_insert(h, id, std::move(row)); });
  });
}

HandleResult<void> locked_delete(HandleState& state, const LockWait& wait, const std::string& name,
                                 const ScalarValue& key) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) { return handle_delete(h, id, key); });
  });
}

HandleResult<RowPtr> locked_get(HandleState& state, const LockWait& wait, const std::string& name,
                                const ScalarValue& key) {
  return with_read_access(state, wait, [&](const DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) { return handle_get(h, id, key); });
  });
}

HandleResult<void> locked_backfill_top_level_field(HandleState& state, const LockWait& wait, const std::string& name,
                                                   std::string field, RowValue value) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) {
      return h.visit([&](auto& db) { return db.backfill_top_level_field(id, std::move(field), std::move(value)); });
    });
  });
}

HandleResult<void> locked_backfill_field_at_path(HandleState& state, const LockWait& wait, const std::string& name,
                                                 std::vector<std::string> path, RowValue value) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) {
      return h.visit([&](auto& db) { return db.backfill_field_at_path(id, std::move(path), std::move(value)); });
    });
  });
}

namespace {

// ---------------------------------------------------------------------------------------------
// Shape A: opens

PyRef database_or_raise(Result<DatabaseHandle> handle) {
  if (!handle) return raise_engine_error(std::move(handle.error()));
  return new_database(std::move(*handle));
}

constexpr FunctionSpec kOpen{"Database", "open", TW_DOC("open(path, *, read_only=False, recovery=None)")};
PyRef open_impl(PyObject*, const Args& a) {
  auto path = a.path(0);
  if (!path) return {};
  auto read_only = a.boolean(1, false);
  if (!read_only) return {};
  auto recovery = a.optional_str(2);
  if (!recovery) return {};
  auto mode = parse_recovery_mode_or_raise(*read_only, *recovery);
  if (!mode) return {};
  auto db = open_file_database(std::move(*path), *mode, !*read_only);
  if (!db) return raise_engine_error(std::move(db.error()));
  return new_database(DatabaseHandle(std::move(*db)));
}

constexpr FunctionSpec kOpenInMemory{"Database", "open_in_memory", TW_DOC("open_in_memory()")};
PyRef open_in_memory_impl(PyObject*, const Args&) {
  auto db = MemoryDatabase::open_in_memory();
  if (!db) return raise_engine_error(std::move(db.error()));
  return new_database(DatabaseHandle(std::move(*db)));
}

constexpr FunctionSpec kOpenSnapshotBytes{"Database", "open_snapshot_bytes", TW_DOC("open_snapshot_bytes(data)")};
PyRef open_snapshot_bytes_impl(PyObject*, const Args& a) {
  auto bytes = image_argument(a, 0, false);
  if (!bytes) return {};
  return database_or_raise(open_snapshot_image(std::move(*bytes)));
}

constexpr FunctionSpec kOpenSnapshot{"Database", "open_snapshot", TW_DOC("open_snapshot(path)")};
PyRef open_snapshot_impl(PyObject*, const Args& a) {
  auto path = a.path(0);
  if (!path) return {};
  return database_or_raise(without_interpreter([&]() -> Result<DatabaseHandle> {
    auto bytes = read_whole_file(*path);
    if (!bytes) return fail(std::move(bytes.error()));
    return open_snapshot_image(std::move(*bytes));
  }));
}

constexpr FunctionSpec kRestoreSnapshot{"Database", "restore_snapshot",
                                        TW_DOC("restore_snapshot(snapshot_path, dest_path)")};
PyRef restore_snapshot_impl(PyObject*, const Args& a) {
  auto snapshot_path = a.path(0);
  if (!snapshot_path) return {};
  auto dest_path = a.path(1);
  if (!dest_path) return {};
  if (auto r = without_interpreter([&] { return FileDatabase::restore_snapshot(os_file_ops(), *snapshot_path, *dest_path); });
      !r) {
    return raise_engine_error(std::move(r.error()));
  }
  return none();
}

// ---------------------------------------------------------------------------------------------
// Shape B: reads

HandleState& state_of(PyObject* self) { return *instance_cast<DatabaseObject>(self)->value().state; }

constexpr FunctionSpec kPath{"Database", "path", TW_DOC("path($self)")};
PyRef path_impl(PyObject* self, const Args&) {
  auto path = locked_path(state_of(self), python_thread_wait());
  if (!path) return raise_handle_failure(std::move(path.error()));
  return new_str(*path);
}

constexpr FunctionSpec kCollectionNames{"Database", "collection_names", TW_DOC("collection_names($self)")};
PyRef collection_names_impl(PyObject* self, const Args&) {
  auto names = locked_collection_names(state_of(self), python_thread_wait());
  if (!names) return raise_handle_failure(std::move(names.error()));
  return str_list(*names);
}

constexpr FunctionSpec kSnapshotBytes{"Database", "snapshot_bytes", TW_DOC("snapshot_bytes($self)")};
PyRef snapshot_bytes_impl(PyObject* self, const Args&) {
  auto image = locked_snapshot_bytes(state_of(self), python_thread_wait());
  if (!image) return raise_handle_failure(std::move(image.error()));
  return bytes_object(*image);
}

PyRef recovery_info_get(PyObject* self) {
  auto info = with_read_access(state_of(self), [](const DatabaseHandle& h) -> Result<RecoveryInfo> {
    if (const FileDatabase* db = h.file()) return db->recovery_info();
    return RecoveryInfo{};  // in memory nothing is ever recovered from a file
  });
  if (!info) return raise_handle_failure(std::move(info.error()));
  PyRef dict = PyRef::steal(PyDict_New());
  PyRef truncated = PyRef::steal(PyLong_FromUnsignedLongLong(info->truncated_bytes));
  PyRef reason = info->truncate_reason ? new_str(*info->truncate_reason) : none();
  if (!dict || !truncated || !reason) return {};
  if (PyDict_SetItemString(dict.get(), "truncated_bytes", truncated.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "truncate_reason", reason.get()) < 0) {
    return {};
  }
  return dict;
}

constexpr FunctionSpec kPlanSchemaVersion{
    "Database", "plan_schema_version",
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
  auto plan = locked_plan_schema_version(state_of(self), python_thread_wait(), *name, std::move(*schema));
  if (!plan) return raise_handle_failure(std::move(plan.error()));
  return plan_dict(*plan);
}

// ---------------------------------------------------------------------------------------------
// Shape C: writes and maintenance

constexpr FunctionSpec kRegisterCollection{
    "Database", "register_collection",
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
  auto registered = locked_register_collection(state_of(self), python_thread_write_wait(state_of(self)), std::move(*name),
                                               std::move(*schema), std::move(*primary));
  if (!registered) return raise_handle_failure(std::move(registered.error()));
  return PyRef::steal(Py_BuildValue("(kk)", static_cast<unsigned long>(registered->first),
                                    static_cast<unsigned long>(registered->second)));
}

constexpr FunctionSpec kRegisterSchemaVersion{
    "Database", "register_schema_version",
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
  auto version = locked_register_schema_version(state_of(self), python_thread_write_wait(state_of(self)), *name,
                                                std::move(*schema), *force);
  if (!version) return raise_handle_failure(std::move(version.error()));
  return PyRef::steal(PyLong_FromUnsignedLong(*version));
}

constexpr FunctionSpec kRebuildIndexes{"Database", "rebuild_indexes", TW_DOC("rebuild_indexes($self, collection_name)")};
PyRef rebuild_indexes_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return none_or_raise(locked_rebuild_indexes(state_of(self), python_thread_write_wait(state_of(self)), *name));
}

constexpr FunctionSpec kCompact{"Database", "compact", TW_DOC("compact($self)")};
PyRef compact_impl(PyObject* self, const Args&) {
  return none_or_raise(locked_compact(state_of(self), python_thread_io_wait()));
}

constexpr FunctionSpec kCompactTo{"Database", "compact_to", TW_DOC("compact_to($self, dest_path)")};
PyRef compact_to_impl(PyObject* self, const Args& a) {
  auto dest = a.path(0);
  if (!dest) return {};
  return none_or_raise(locked_compact_to(state_of(self), python_thread_io_wait(), *dest));
}

constexpr FunctionSpec kExportSnapshot{"Database", "export_snapshot", TW_DOC("export_snapshot($self, dest_path)")};
PyRef export_snapshot_impl(PyObject* self, const Args& a) {
  auto dest = a.path(0);
  if (!dest) return {};
  return none_or_raise(locked_export_snapshot(state_of(self), python_thread_io_wait(), *dest));
}

constexpr FunctionSpec kCheckpoint{"Database", "checkpoint", TW_DOC("checkpoint($self)")};
PyRef checkpoint_impl(PyObject* self, const Args&) {
  return none_or_raise(locked_checkpoint(state_of(self), python_thread_io_wait()));
}

// ---------------------------------------------------------------------------------------------
// Shape D: row operations

constexpr FunctionSpec kInsert{"Database", "insert", TW_DOC("insert($self, collection_name, row)")};
PyRef insert_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  HandleState& state = state_of(self);
  if (!PyDict_Check(a[1])) {
    type_mismatch(a[1], "dict");
    a.wrap_conversion_error(1);
    return {};
  }
  // As in `get`: the row is made by the remembered definition, and the write access resolves the
  // name once, inserting only when it still leads to that definition.
  LastCollection& last = instance_cast<DatabaseObject>(self)->value().last_collection;
  std::shared_ptr<const CollectionDef> def = remembered_definition_or_raise(state, last, *name);
  for (;;) {
    if (!def) return {};
    if (last.def != def) last = LastCollection{.name = *name, .def = def};
    if (!last.rows) {
      last.rows = std::make_shared<RowConverter>(def->fields, def->primary_field);
      last.records = RowRecordWriter::make(*def);
    }
    // Under the handle lock, while the name still leads to `def`: `insert(db)`, true for a row
    // inserted, false for a record the engine did not take.
    std::shared_ptr<const CollectionDef> current;
    auto insert_locked = [&](auto&& insert) {
      return with_write_access(state, python_thread_write_wait(state), [&](DatabaseHandle& h) -> Result<bool> {
        return h.visit([&](auto& db) -> Result<bool> {
          return if_still_defined(db, *name, def, current, [&]() -> Result<bool> { return insert(db); });
        });
      });
    };
    // The common row goes in as the record written from it (no Python code runs while it is
    // written); any other, or one the engine does not take, goes the ordinary way, which takes it
    // or raises what it must.
    std::optional<Bytes> record = last.records ? last.records->write(a[1]) : std::nullopt;
    HandleResult<bool> written = false;
    if (record) {
      written = insert_locked([&](auto& db) -> Result<bool> {
        std::optional<Result<void>> inserted = db.insert_record(def->collection_id, std::move(*record));
        if (!inserted) return false;
        if (!*inserted) return fail(std::move(inserted->error()));
        return true;
      });
    }
    if (!record || (written && !*written && current == def)) {
      std::shared_ptr<RowConverter> rows = last.rows;
      std::optional<Row> row = rows->convert(a[1]);
      if (!row) {
        // A remembered definition may be out of date: its refusal counts only if it is current.
        PyRef refusal = fetch_exception();
        current = definition_or_raise(state, *name);
        if (current == def && refusal) raise(refusal);
        if (current == def || !current) return {};
        def = std::move(current);
        continue;
      }
      written = insert_locked([&](auto& db) -> Result<bool> {
        if (auto r = db.insert(def->collection_id, std::move(*row)); !r) return fail(std::move(r.error()));
        return true;
      });
    }
    if (!written) {
      last = LastCollection{};
      return raise_handle_failure(std::move(written.error()));
    }
    if (current != def) {
      def = std::move(current);
      continue;
    }
    return none();
  }
}

constexpr FunctionSpec kDelete{"Database", "delete", TW_DOC("delete($self, collection_name, pk)")};
PyRef delete_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  HandleState& state = state_of(self);
  auto def = definition_or_raise(state, *name);
  if (!def) return {};
  auto key = primary_key_or_raise(*def, a[1]);
  if (!key) return {};
  return none_or_raise(locked_delete(state, python_thread_write_wait(state), *name, *key));
}

constexpr FunctionSpec kGet{"Database", "get", TW_DOC("get($self, collection_name, pk)")};
PyRef get_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  HandleState& state = state_of(self);
  LastCollection& last = instance_cast<DatabaseObject>(self)->value().last_collection;
  std::shared_ptr<const CollectionDef> def = remembered_definition_or_raise(state, last, *name);
  for (;;) {
    if (!def) return {};
    if (last.def != def) last = LastCollection{.name = *name, .def = def};
    auto key = primary_key_or_raise(*def, a[1]);
    if (!key) return {};
    std::shared_ptr<const CollectionDef> current;
    auto row = with_read_access(state, [&](const DatabaseHandle& h) -> Result<RowPtr> {
      return h.visit([&](const auto& db) -> Result<RowPtr> {
        return if_still_defined(db, *name, def, current, [&] { return db.get(def->collection_id, *key); });
      });
    });
    if (!row) {
      last = LastCollection{};
      return raise_handle_failure(std::move(row.error()));
    }
    if (current != def) {
      def = std::move(current);
      continue;
    }
    if (!*row) return none();
    return row_to_py_dict(**row);
  }
}

constexpr FunctionSpec kBackfillTopLevelField{"Database", "backfill_top_level_field",
                                              TW_DOC("backfill_top_level_field($self, collection_name, field, value)")};
PyRef backfill_top_level_field_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto field = a.str(1);
  if (!field) return {};
  HandleState& state = state_of(self);
  auto def = definition_or_raise(state, *name);
  if (!def) return {};
  std::optional<RowValue> value = top_level_value_or_raise(*def, *field, a[2]);
  if (!value) return {};
  return none_or_raise(
      locked_backfill_top_level_field(state, python_thread_write_wait(state), *name, std::move(*field), std::move(*value)));
}

constexpr FunctionSpec kBackfillFieldAtPath{"Database", "backfill_field_at_path",
                                            TW_DOC("backfill_field_at_path($self, collection_name, path, value)")};
PyRef backfill_field_at_path_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  auto path = str_sequence_argument(a, 1);
  if (!path) return {};
  HandleState& state = state_of(self);
  auto def = definition_or_raise(state, *name);
  if (!def) return {};
  std::optional<RowValue> value = path_value_or_raise(*def, *path, a[2]);
  if (!value) return {};
  return none_or_raise(
      locked_backfill_field_at_path(state, python_thread_write_wait(state), *name, std::move(*path), std::move(*value)));
}

// ---------------------------------------------------------------------------------------------
// Shape E: objects

constexpr FunctionSpec kCollectionMethod{"Database", "collection", TW_DOC("collection($self, name)")};
PyRef collection_impl(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return database_collection(state_of(self), PyRef::borrow(self), *name);
}

constexpr FunctionSpec kTransactionMethod{"Database", "transaction", TW_DOC("transaction($self)")};
PyRef transaction_impl(PyObject* self, const Args&) {
  return new_instance(ClassId::Transaction,
                      TransactionObject{.db = PyRef::borrow(self), .gate = std::make_unique<TransactionGate>()});
}

// ---------------------------------------------------------------------------------------------
// Transaction

// The handle state and gate of a Transaction whose fields are borrowed exclusively; null with an
// exception set when the object was cleared by the cycle collector.
HandleState* transaction_state(const TransactionObject& txn) {
  if (!txn.db || !txn.gate) {
    PyErr_SetString(PyExc_RuntimeError, "transaction is no longer usable");
    return nullptr;
  }
  return database_state(txn.db.get());
}

constexpr FunctionSpec kEnter{"Transaction", "__enter__", TW_DOC("__enter__($self)")};
PyRef enter_impl(PyObject* self, const Args&) {
  auto txn = ExclusiveBorrow<TransactionObject>::take(self);
  if (!txn) return {};
  HandleState* state = transaction_state(**txn);
  if (state == nullptr) return {};
  return none_or_raise(enter_transaction(*state, *(*txn)->gate, false, python_thread_wait()));
}

constexpr FunctionSpec kExit{"Transaction", "__exit__",
                             TW_DOC("__exit__($self, exc_type=None, _exc_value=None, _traceback=None)")};
PyRef exit_impl(PyObject* self, const Args& a) {
  const bool rollback = a.given(0) && a[0] != Py_None;
  auto txn = ExclusiveBorrow<TransactionObject>::take(self);
  if (!txn) return {};
  HandleState* state = transaction_state(**txn);
  if (state == nullptr) return {};
  const LockWait& wait = rollback ? python_thread_wait() : python_thread_commit_wait(*state);
  if (auto finished = exit_transaction(*state, *(*txn)->gate, rollback, wait); !finished) {
    return raise_handle_failure(std::move(finished.error()));
  }
  return new_bool(false);
}

// ---------------------------------------------------------------------------------------------
// Class tables

PyMethodDef database_methods[] = {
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

PyGetSetDef database_getset[] = {
    {"recovery_info", &getter_thunk<&recovery_info_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef transaction_methods[] = {
    method_def<kEnter, enter_impl>(),
    method_def<kExit, exit_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kDatabase = make_class_def<DatabaseObject>(
    "builtins.Database", "Python `Database`: Tarnwick engine with concurrent reads and exclusive writes.",
    database_methods, database_getset);
const ClassDef kTransaction = make_class_def<TransactionObject>(
    "builtins.Transaction",
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``).",
    transaction_methods);

}  // namespace

const ClassDef& database_class() { return kDatabase; }
const ClassDef& transaction_class() { return kTransaction; }

}  // namespace tarnwick::py
