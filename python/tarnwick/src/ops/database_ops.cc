// The operations of both database faces: the call-time steps, then the engine's part.
#include "ops/database_ops.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "convert/values_from_py.h"
#include "convert/schema_json.h"
#include "db/file_maintenance.h"
#include "runtime/errors.h"

namespace tarnwick::py {
namespace {

// The field whose whole path is `path`, or null.
const FieldSpec* field_with_path(const CollectionDef& def, std::span<const std::string> path) {
  // Whole paths are compared, so {"a"} does not match a field at {"a", "b"}. The result points
  // into `def.fields` and is valid only as long as the definition is.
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
  // The primary key is looked up as a path of one segment, so a nested field with the same last
  // name is not taken for it. The span refers to the string inside `def`, not to a copy.
  const std::string& name = *def.primary_field;
  const FieldSpec* field = field_with_path(def, std::span<const std::string>(&name, 1));
  if (field == nullptr) raise_value_error("primary field not in schema");
  return field;
}

// The value of a backfill for the field at `path`; `unknown` is the ValueError when there is none.
std::optional<RowValue> field_value_or_raise(const CollectionDef& def,
                                             std::span<const std::string> path, PyObject* value,
                                             const std::string& unknown) {
  const FieldSpec* spec = field_with_path(def, path);
  // The path is checked before the value is converted, so an unknown field is reported even when
  // the value would not convert either.
  if (spec == nullptr) {
    raise_value_error(unknown);
    return std::nullopt;
  }
  return value_from_py(value, spec->type, ValuePath(path));
}

// A sequence of str (a str itself refused); the argument's TypeError otherwise.
std::optional<std::vector<std::string>> str_sequence_argument(const Args& a, size_t i) {
  PyObject* value = a[i];
  std::vector<std::string> out;
  PyRef bad_item;
  // With NotStrings, a set `bad_item` means that one element is at fault and the error names that
  // element; a null one means that the value as a whole is not an acceptable sequence. Failed adds
  // no error of its own here. Both ways out go through wrap_conversion_error, which ties the
  // failure to argument `i`.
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

// The byte of one item of an image sequence; the item's conversion error otherwise.
std::optional<uint8_t> image_byte(PyObject* item) {
  const long value = PyLong_AsLong(item);
  // PyLong_AsLong returns -1 both for a failure and for the integer -1; only a pending exception
  // tells them apart. A real -1 goes on to the range check and is refused there.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  // Checked before the cast, which would otherwise wrap: 256 would become 0 and -1 would become
  // 255.
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError,
                    fmt::format("byte value {} is not in range 0 to 255", value).c_str());
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// The image argument of `open_snapshot_bytes` (see database_ops.h), copied.
std::optional<Bytes> image_argument(const Args& a, size_t i, bool any_sequence) {
  PyObject* data = a[i];
  // bytes is accepted in both modes and copied in one go, without visiting the items through
  // Python.
  if (PyBytes_Check(data)) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &buffer, &size) < 0) return std::nullopt;
    const auto* begin = reinterpret_cast<const uint8_t*>(buffer);
    return Bytes(begin, begin + size);
  }
  // A shortcut for bytearray, which the item loop below would also accept, one Python integer at a
  // time. With `any_sequence` false it is passed over and the object is refused as not being
  // bytes.
  if (any_sequence && PyByteArray_Check(data)) {
    const auto* begin = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(data));
    return Bytes(begin, begin + PyByteArray_Size(data));
  }
  // A str passes PySequence_Check, so it has to be refused by name; otherwise the failure would
  // come from its first character, or an empty str would count as an empty image.
  if (!any_sequence || PyUnicode_Check(data) || !PySequence_Check(data)) {
    type_mismatch(data, any_sequence ? "Sequence" : "bytes");
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(data);
  // PySequence_Size runs the object's own `__len__` and gives -1 when that raises. This must be
  // caught before the cast to size_t, where -1 would become a huge reservation.
  if (n < 0) {
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  Bytes out;
  out.reserve(static_cast<size_t>(n));
  // The length is read once. A sequence that shrinks meanwhile makes PySequence_GetItem fail,
  // which ends in the error branch; items added beyond `n` are not read.
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyRef item = PyRef::steal(PySequence_GetItem(data, k));
    // A failed fetch and an item that is no byte both give an empty optional, so they share one
    // error path. For [1, 2, 300] the third item fails and the two bytes already collected are
    // dropped.
    std::optional<uint8_t> byte = item ? image_byte(item.get()) : std::nullopt;
    if (!byte) {
      a.wrap_conversion_error(i);
      return std::nullopt;
    }
    out.push_back(*byte);
  }
  return out;
}

// The shared end of OpenSnapshotBytes and OpenSnapshot: the image becomes an in-memory database,
// whether it came from a Python object or from a file.
Result<DatabaseHandle> open_snapshot_image(Bytes bytes) {
  auto db = MemoryDatabase::open_snapshot_bytes(std::move(bytes));
  if (!db) return fail(std::move(db.error()));
  return DatabaseHandle(std::move(*db));
}

// The collection name and schema JSON of `plan_schema_version` and `register_schema_version`
// (arguments 0 to 2); the schema is parsed by `parse` once the caller has read the rest.
struct SchemaTexts {
  std::string name;
  std::string fields_json;
  std::optional<std::string> indexes_json;

  // To be called once: on success `name` is moved out and the object is left without it. The move
  // waits until the schema has parsed. On failure a ValueError is set.
  [[nodiscard]] std::optional<ops::SchemaInput> parse() {
    auto schema = parse_schema_or_raise(fields_json, indexes_json);
    if (!schema) return std::nullopt;
    return ops::SchemaInput{.name = std::move(name), .schema = std::move(*schema)};
  }
};

// Reads the arguments from left to right and stops at the first that does not convert, so its
// error is the one reported. No JSON is looked at yet.
std::optional<SchemaTexts> schema_texts(const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  auto fields_json = a.str(1);
  if (!fields_json) return std::nullopt;
  // Two optionals are nested here: an empty outer one means that the conversion failed, an empty
  // inner one that no index text was given. Only the first is an error.
  auto indexes_json = a.optional_str(2);
  if (!indexes_json) return std::nullopt;
  return SchemaTexts{.name = std::move(*name),
                     .fields_json = std::move(*fields_json),
                     .indexes_json = std::move(*indexes_json)};
}

// Runs `work` on the handle with the collection's id resolved under the same lock.
template <class Work>
auto with_collection_id(const DatabaseHandle& h, const std::string& name, Work&& work)
    -> decltype(work(uint32_t{})) {
  // The id is used only inside the access that resolved it, so the name and the id cannot drift
  // apart between two lock periods. If the name does not resolve, `work` is not called and the
  // error is returned in its result type.
  auto id = handle_resolve_collection(h, name);
  if (!id) return fail(std::move(id.error()));
  return work(*id);
}

// `work(db, id)` on the engine database of the handle's kind under write access, the collection's
// id resolved under the lock.
template <class Work>
HandleResult<void> on_collection(HandleState& state, const LockWait& wait, const std::string& name,
                                 Work&& work) {
  // The inner lambda is generic because visit hands it the engine database of either kind; `work`
  // must therefore compile for both. The locals are captured by reference, which holds because the
  // call finishes before this function returns.
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(
        h, name, [&](uint32_t id) { return h.visit([&](auto& db) { return work(db, id); }); });
  });
}

}  // namespace

std::optional<ParsedSchema> parse_schema_or_raise(const std::string& fields_json,
                                                  const std::optional<std::string>& indexes_json) {
  // Fields come first because the index parser needs them to check against. Either parser's
  // message becomes a ValueError, so the caller only has to test for an empty result.
  auto fields = parse_fields_json(fields_json);
  if (!fields) {
    raise_value_error(fields.error().message);
    return std::nullopt;
  }
  ParsedSchema schema{.fields = std::move(*fields), .indexes = {}};
  // No index text, an empty one and one of nothing but white space all mean a schema without
  // indexes; only other text reaches the parser.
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

std::shared_ptr<const CollectionDef> definition_or_raise(HandleState& state,
                                                         std::string_view name) {
  // Turns a failed lookup into a Python exception, so it belongs to the call-time steps and not to
  // the work done under a lock. The shared pointer keeps the definition alive while the caller
  // converts values against it.
  auto def = resolve_collection_def(state, name);
  if (!def) {
    raise_handle_failure(std::move(def.error()));
    return nullptr;
  }
  return std::move(*def);
}

std::optional<ScalarValue> primary_key_or_raise(const CollectionDef& def, PyObject* pk) {
  // The key's type comes from the definition, so a collection without a primary key, or whose
  // primary field is not among its fields, fails here with a ValueError before `pk` is looked at.
  const FieldSpec* primary = primary_field_spec(def);
  if (primary == nullptr) return std::nullopt;
  return scalar_from_py(pk, primary->type, ValuePath(primary->path.segments));
}

// Takes the row by value and moves it on inside the nested lambdas, so the work can use it only
// once. The name is resolved to an id under the same write access as the insert.
HandleResult<void> locked_insert(HandleState& state, const LockWait& wait, const std::string& name,
                                 Row row) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, name,
                              [&](uint32_t id) { return handle_insert(h, id, std::move(row)); });
  });
}

// The read counterpart of locked_insert: the lookup of the name and of the row share one read
// access, and the key is only borrowed.
HandleResult<RowPtr> locked_get(HandleState& state, const LockWait& wait, const std::string& name,
                                const ScalarValue& key) {
  return with_read_access(state, wait, [&](const DatabaseHandle& h) {
    return with_collection_id(h, name, [&](uint32_t id) { return handle_get(h, id, key); });
  });
}

HandleResult<RowPtr> call_time_get(HandleState& state, const std::string& name,
                                   const ScalarValue& key) {
  // There are three outcomes: an error, which is returned; an answer, which is returned without
  // asking for read access here; and no answer, which is not an error but sends the call on to the
  // locked read.
  auto committed = committed_get(state, name, key);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // The first star opens the result and the second the optional inside it, which leaves the row
  // pointer.
  if (*committed) return std::move(**committed);
  return locked_get(state, python_thread_wait(), name, key);
}

namespace ops {

// ---------------------------------------------------------------------------------------------
// Opens and restore

std::optional<Open::Input> Open::prepare(const Args& a, Face) {
  auto path = a.path(0);
  if (!path) return std::nullopt;
  auto read_only = a.boolean(1, false);
  if (!read_only) return std::nullopt;
  auto recovery = a.optional_str(2);
  if (!recovery) return std::nullopt;
  // Parsed together with `read_only`, because the two arguments are judged as a pair. A refused
  // combination leaves its exception set, and no file has been touched.
  auto mode = parse_recovery_mode_or_raise(*read_only, *recovery);
  if (!mode) return std::nullopt;
  // The Python argument says read-only and the engine wants writable, hence the negation: leaving
  // the argument out gives false and so a writable database.
  return Input{.path = std::move(*path), .mode = *mode, .writable = !*read_only};
}

Result<DatabaseHandle> Open::run(Input in) {
  // Uses nothing but the prepared input and reports failure as a Result, not as a Python
  // exception. The engine database is then wrapped in the handle type that also holds in-memory
  // ones.
  auto db = FileDatabase::open(std::move(in.path), in.mode, in.writable);
  if (!db) return fail(std::move(db.error()));
  return DatabaseHandle(std::move(*db));
}

Result<DatabaseHandle> OpenInMemory::run(Input) {
  auto db = MemoryDatabase::open_in_memory();
  if (!db) return fail(std::move(db.error()));
  return DatabaseHandle(std::move(*db));
}

std::optional<OpenSnapshotBytes::Input> OpenSnapshotBytes::prepare(const Args& a, Face face) {
  // Only the async face accepts a general sequence of integers; the other face takes bytes alone.
  return image_argument(a, 0, face == Face::Async);
}

Result<DatabaseHandle> OpenSnapshotBytes::run(Input image) {
  return open_snapshot_image(std::move(image));
}

std::optional<OpenSnapshot::Input> OpenSnapshot::prepare(const Args& a, Face) { return a.path(0); }

Result<DatabaseHandle> OpenSnapshot::run(Input path) {
  // The file is read whole into memory first, and then takes the same way as an image passed as
  // bytes. A read error is returned before a database is created.
  auto bytes = read_snapshot_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  return open_snapshot_image(std::move(*bytes));
}

std::optional<RestoreSnapshot::Input> RestoreSnapshot::prepare(const Args& a, Face) {
  auto snapshot_path = a.path(0);
  if (!snapshot_path) return std::nullopt;
  auto dest_path = a.path(1);
  if (!dest_path) return std::nullopt;
  // Both paths are converted before either is used, so a bad destination argument is reported
  // without the snapshot having been read.
  return Input{.snapshot_path = std::move(*snapshot_path), .dest_path = std::move(*dest_path)};
}

Result<void> RestoreSnapshot::run(Input in) {
  return restore_snapshot_file(in.snapshot_path, in.dest_path);
}

// ---------------------------------------------------------------------------------------------
// Reads

HandleResult<std::string> Path::run(HandleState& state, const LockWait& wait, Input) {
  return with_read_access(
      state, wait, [](const DatabaseHandle& h) -> Result<std::string> { return handle_path(h); });
}

HandleResult<std::vector<std::string>> CollectionNames::run(HandleState& state,
                                                            const LockWait& wait, Input) {
  // Read access is held only while the names are collected; the vector returned belongs to the
  // caller.
  return with_read_access(state, wait, [](const DatabaseHandle& h) {
    return h.visit([](const auto& db) { return db.try_collection_names(); });
  });
}

HandleResult<Bytes> SnapshotBytes::run(HandleState& state, const LockWait& wait, Input) {
  // A copy of the store, which a checkpoint may be appending to: maintenance access, not a read.
  return with_maintenance_access(state, wait, [](MaintenanceAccess& a) -> HandleResult<Bytes> {
    // memory() gives null when the handle holds a file database. That case is answered with an
    // error value and not a raised exception, since this runs in the engine's part and not in the
    // call-time steps.
    const MemoryDatabase* db = a.handle().memory();
    if (db == nullptr)
      return std::unexpected(
          value_error("snapshot_bytes is only supported for in-memory databases"));
    return db->snapshot_bytes();
  });
}

std::optional<SchemaInput> PlanSchemaVersion::prepare(HandleState&, const Args& a) {
  // Argument errors come before JSON errors: all three texts are read as str before the first of
  // them is parsed.
  auto texts = schema_texts(a);
  if (!texts) return std::nullopt;
  return texts->parse();
}

HandleResult<SchemaChangePlan> PlanSchemaVersion::run(HandleState& state, const LockWait& wait,
                                                      Input in) {
  // Planning only looks at the collection, so read access is enough. The schema is moved into the
  // engine call, which is why `in` cannot be used again afterwards.
  return with_read_access(state, wait, [&](const DatabaseHandle& h) {
    return with_collection_id(h, in.name, [&](uint32_t id) {
      return h.visit([&](const auto& db) {
        return db.plan_schema_version(id, std::move(in.schema.fields),
                                      std::move(in.schema.indexes));
      });
    });
  });
}

std::optional<KeyInput> Get::prepare(HandleState& state, const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  // The definition is needed at call time to know which type the key must have. Only the name is
  // carried on to run, which resolves it again under its own lock.
  auto def = definition_or_raise(state, *name);
  if (!def) return std::nullopt;
  auto key = primary_key_or_raise(*def, a[1]);
  if (!key) return std::nullopt;
  return KeyInput{.name = std::move(*name), .key = std::move(*key)};
}

HandleResult<RowPtr> Get::run(HandleState& state, const LockWait& wait, Input in) {
  // The key was already converted by prepare, so no Python object is touched from here on.
  return locked_get(state, wait, in.name, in.key);
}

// ---------------------------------------------------------------------------------------------
// Writes and maintenance

std::optional<RegisterCollection::Input> RegisterCollection::prepare(HandleState&, const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  auto fields_json = a.str(1);
  if (!fields_json) return std::nullopt;
  auto primary = a.str(2);
  if (!primary) return std::nullopt;
  auto indexes_json = a.optional_str(3);
  if (!indexes_json) return std::nullopt;
  // Parsed only after all four arguments have been read, so a primary field that is not a str is
  // reported before malformed JSON. Whether that field exists in the schema is not checked here.
  auto schema = parse_schema_or_raise(*fields_json, *indexes_json);
  if (!schema) return std::nullopt;
  return Input{
      .name = std::move(*name), .schema = std::move(*schema), .primary_field = std::move(*primary)};
}

HandleResult<std::pair<uint32_t, uint32_t>> RegisterCollection::run(HandleState& state,
                                                                    const LockWait& wait,
                                                                    Input in) {
  // No id is resolved first, unlike in the other writes: the name goes straight to the engine, as
  // the collection may not exist yet.
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return handle_register_collection(h, std::move(in.name), std::move(in.schema.fields),
                                      std::move(in.schema.indexes), std::move(in.primary_field));
  });
}

std::optional<RegisterSchemaVersion::Input> RegisterSchemaVersion::prepare(HandleState&,
                                                                           const Args& a) {
  auto texts = schema_texts(a);
  if (!texts) return std::nullopt;
  // Read between the texts and their parsing, so a `force` of the wrong type is reported even when
  // the JSON is malformed too.
  auto force = a.boolean(3, false);
  if (!force) return std::nullopt;
  auto named = texts->parse();
  if (!named) return std::nullopt;
  return Input{.named = std::move(*named), .force = *force};
}

HandleResult<uint32_t> RegisterSchemaVersion::run(HandleState& state, const LockWait& wait,
                                                  Input in) {
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, in.named.name, [&](uint32_t id) {
      return h.visit([&](auto& db) {
        ParsedSchema& schema = in.named.schema;
        // Both branches move the same schema, but only the chosen one is evaluated, so it is moved
        // once. Leaving `force` out gives false and with it the ordinary registration.
        return in.force ? db.register_schema_version_forced(id, std::move(schema.fields),
                                                            std::move(schema.indexes))
                        : db.register_schema_version(id, std::move(schema.fields),
                                                     std::move(schema.indexes));
      });
    });
  });
}

std::optional<NameInput> RebuildIndexes::prepare(HandleState&, const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  return NameInput{.name = std::move(*name)};
}

HandleResult<void> RebuildIndexes::run(HandleState& state, const LockWait& wait, Input in) {
  // The generic lambda lets one body serve file and in-memory databases; on_collection supplies
  // the write access and the id.
  return on_collection(state, wait, in.name,
                       [](auto& db, uint32_t id) { return db.rebuild_indexes(id); });
}

HandleResult<void> Compact::run(HandleState& state, const LockWait& wait, Input) {
  // Reads go on while the new file is written; only the engine database's move to it keeps them
  // out. What it leaves behind (the old file, whose close frees its blocks, and the old state) is
  // released once the access has let them in again.
  return with_maintenance_access(state, wait, [](MaintenanceAccess& a) {
    return handle_compact(
        a.handle(), [&a] { a.exclude_readers(); },
        [&a](std::shared_ptr<void> old) { a.drop_after_unlock(std::move(old)); });
  });
}

std::optional<DestInput> CompactTo::prepare(HandleState&, const Args& a) {
  auto dest = a.path(0);
  // Only the conversion to a path happens here; the destination itself is first used in run.
  if (!dest) return std::nullopt;
  return DestInput{.dest_path = std::move(*dest)};
}

HandleResult<void> CompactTo::run(HandleState& state, const LockWait& wait, Input in) {
  // Maintenance access and not write access, as for the other operations that work through the
  // whole store. The path is borrowed from `in`, which outlives the call.
  return with_maintenance_access(state, wait, [&](MaintenanceAccess& a) {
    return handle_compact_to(a.handle(), in.dest_path);
  });
}

HandleResult<void> ExportSnapshot::run(HandleState& state, const LockWait& wait, Input in) {
  return with_maintenance_access(state, wait, [&](MaintenanceAccess& a) {
    return handle_export_snapshot(a.handle(), in.dest_path);
  });
}

HandleResult<void> Checkpoint::run(HandleState& state, const LockWait& wait, Input) {
  return with_maintenance_access(state, wait, [](MaintenanceAccess& a) {
    // No collection is involved, so there is no name to resolve; the visit picks the engine
    // database of the handle's kind.
    return a.handle().visit([](auto& db) { return db.checkpoint(); });
  });
}

std::optional<Insert::Input> Insert::prepare(HandleState& state, const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  // Tested before the collection is looked up, so something other than a dict gives the argument's
  // TypeError even when the name is unknown too. Subclasses of dict pass.
  if (!PyDict_Check(a[1])) {
    type_mismatch(a[1], "dict");
    a.wrap_conversion_error(1);
    return std::nullopt;
  }
  auto def = definition_or_raise(state, *name);
  if (!def) return std::nullopt;
  // The whole row is converted at call time against the definition's fields. Run then works on an
  // engine row, and the caller's dict may change without affecting it.
  std::optional<Row> row = row_from_py_dict(a[1], def->fields, def->primary_field);
  if (!row) return std::nullopt;
  return Input{.name = std::move(*name), .row = std::move(*row)};
}

HandleResult<void> Insert::run(HandleState& state, const LockWait& wait, Input in) {
  // Only the row is moved; the name is passed by reference and stays in `in` until the call is
  // over.
  return locked_insert(state, wait, in.name, std::move(in.row));
}

HandleState::CommitGroupWork Insert::commit_group_work(Input in) {
  // The input is moved into the closure because the work may run after this function has returned.
  // It is mutable since the row is moved out of it, which also means that it can insert only once.
  // No lock is taken here: the handle is given to it.
  return [in = std::move(in)](DatabaseHandle& h) mutable {
    return with_collection_id(h, in.name,
                              [&](uint32_t id) { return handle_insert(h, id, std::move(in.row)); });
  };
}

HandleResult<void> Delete::run(HandleState& state, const LockWait& wait, Input in) {
  // The key is only read, so unlike the row of an insert it is not moved.
  return with_write_access(state, wait, [&](DatabaseHandle& h) {
    return with_collection_id(h, in.name,
                              [&](uint32_t id) { return handle_delete(h, id, in.key); });
  });
}

HandleState::CommitGroupWork Delete::commit_group_work(Input in) {
  // Owns its name and key for the same reason as the insert's work, but changes neither, so it
  // need not be mutable.
  return [in = std::move(in)](DatabaseHandle& h) {
    return with_collection_id(h, in.name,
                              [&](uint32_t id) { return handle_delete(h, id, in.key); });
  };
}

std::optional<BackfillTopLevelField::Input> BackfillTopLevelField::prepare(HandleState& state,
                                                                           const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  auto field = a.str(1);
  if (!field) return std::nullopt;
  auto def = definition_or_raise(state, *name);
  if (!def) return std::nullopt;
  std::optional<RowValue> value =
      field_value_or_raise(*def, std::span<const std::string>(&*field, 1), a[2],
                           fmt::format("unknown field {}", quote_name(*field)));
  if (!value) return std::nullopt;
  return Input{.name = std::move(*name), .field = std::move(*field), .value = std::move(*value)};
}

HandleResult<void> BackfillTopLevelField::run(HandleState& state, const LockWait& wait, Input in) {
  return on_collection(state, wait, in.name, [&](auto& db, uint32_t id) {
    // The field and value are moved from the captured input, so the body may run only once.
    return db.backfill_top_level_field(id, std::move(in.field), std::move(in.value));
  });
}

std::optional<BackfillFieldAtPath::Input> BackfillFieldAtPath::prepare(HandleState& state,
                                                                       const Args& a) {
  auto name = a.str(0);
  if (!name) return std::nullopt;
  // A str is refused here although it is a sequence itself: "ab" would otherwise be read as the
  // path {"a", "b"}.
  auto path = str_sequence_argument(a, 1);
  if (!path) return std::nullopt;
  auto def = definition_or_raise(state, *name);
  if (!def) return std::nullopt;
  // The same lookup as for a top-level field, but with all the segments, which must match a
  // field's path exactly. A path that stops at a parent, such as {"a"} where only {"a", "b"} is a
  // field, is unknown.
  std::optional<RowValue> value = field_value_or_raise(
      *def, *path, a[2], fmt::format("unknown field path {}", quote_name_list(*path)));
  if (!value) return std::nullopt;
  return Input{.name = std::move(*name), .path = std::move(*path), .value = std::move(*value)};
}

HandleResult<void> BackfillFieldAtPath::run(HandleState& state, const LockWait& wait, Input in) {
  // The definition used by prepare is not carried over: the name is resolved afresh under write
  // access, and the path goes to the engine along with the converted value.
  return on_collection(state, wait, in.name, [&](auto& db, uint32_t id) {
    return db.backfill_field_at_path(id, std::move(in.path), std::move(in.value));
  });
}

}  // namespace ops
}  // namespace tarnwick::py
