// The operations of `Database` and `AsyncDatabase`, each written once: the two faces are adapters
// that differ only in where the engine's part runs and how its value comes back.
//
// An operation is a type in namespace `ops` with
//   kMethod       its Python name and text signature (the face adds its class);
//   kStatic       true for the opens and the restore, which have no handle;
//   Input         the converted arguments;
//   prepare       the call-time step, on the calling thread with the interpreter lock: the
//                 arguments are parsed first, then the recovery option or schema JSON, then the
//                 collection's definition (`resolve_collection_def`), then the values by it. Empty
//                 with the exception set when a step fails; nothing is written then;
//   run           the engine's part, which touches nothing of Python. An operation on the handle
//                 takes the handle access it needs, waiting as the given `LockWait` says, resolves
//                 the collection's name again under the lock (the catalog may have changed since
//                 `prepare`), and gives its outcome back as a value once the access is released;
//                 `kWait` says which wait a Python thread uses (`Wait`). A static one does its file
//                 work with no handle, and `kWaitsForDisk` says whether a Python thread lets the
//                 interpreter lock go meanwhile.
// `Database` (sync/database.cc) runs `run` on the calling thread and returns `result_object` of
// the value (None for none); `AsyncDatabase` (async/async_database.cc) runs it as a job on the
// blocking pool and delivers the same object, or () for none, through the future. A few
// operations have a face's own body (`Database.insert` and `get` remember the last collection,
// `collection` and `transaction` make the face's objects); their names are declared here all the
// same, and `database_methods` lists every method once, in one order, for both faces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "handle/handle.h"
#include "runtime/args.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// ---------------------------------------------------------------------------------------------
// Call-time steps. Each needs the interpreter lock and returns none (or null) with the exception
// set on failure.

struct ParsedSchema {
  std::vector<FieldSpec> fields;
  std::vector<IndexDef> indexes;
};

// fields_json, then indexes_json when it holds more than white space; ValueError with the parser's
// message.
[[nodiscard]] std::optional<ParsedSchema> parse_schema_or_raise(
    const std::string& fields_json, const std::optional<std::string>& indexes_json);
// The collection's definition for a row operation's first phase (`resolve_collection_def`: the
// published committed state, or the gate and read access while a transaction is open).
[[nodiscard]] std::shared_ptr<const CollectionDef> definition_or_raise(HandleState& state,
                                                                       std::string_view name);
// The primary key of get and delete, converted by the primary field's type: ValueError
// "collection has no primary key" / "primary field not in schema" first.
[[nodiscard]] std::optional<ScalarValue> primary_key_or_raise(const CollectionDef& def,
                                                              PyObject* pk);

// ---------------------------------------------------------------------------------------------
// Locked calls that the model classes share with the faces (see `run` above).

[[nodiscard]] HandleResult<void> locked_insert(HandleState& state, const LockWait& wait,
                                               const std::string& name, Row row);
[[nodiscard]] HandleResult<RowPtr> locked_get(HandleState& state, const LockWait& wait,
                                              const std::string& name, const ScalarValue& key);
// The same for a check at call time on a Python thread: read from the published committed state
// (`committed_get`) where it can be, so that it never waits for a job; under read access while a
// transaction is open or where the state publishes no rows.
[[nodiscard]] HandleResult<RowPtr> call_time_get(HandleState& state, const std::string& name,
                                                 const ScalarValue& key);

namespace ops {

enum class Face : uint8_t { Sync, Async };

// How a Python thread waits for the handle lock (handle.h): `python_thread_wait` for what reads
// the state in memory, `python_thread_write_wait` for a write (which may commit on its own),
// `python_thread_io_wait` for maintenance, which waits for the disk or copies the whole image.
enum class Wait : uint8_t { Read, Write, Io };

struct Method {
  const char* name;
  const char* doc;
};
struct NoInput {};

template <bool WaitsForDisk, class In = NoInput>
struct Static {
  static constexpr bool kStatic = true;
  static constexpr bool kWaitsForDisk = WaitsForDisk;
  using Input = In;
  static std::optional<Input> prepare(const Args&, Face)
    requires std::is_same_v<In, NoInput>
  {
    return Input{};
  }
};
template <Wait W, class In = NoInput>
struct OnHandle {
  static constexpr bool kStatic = false;
  static constexpr Wait kWait = W;
  using Input = In;
  static std::optional<Input> prepare(HandleState&, const Args&)
    requires std::is_same_v<In, NoInput>
  {
    return Input{};
  }
};

// ---------------------------------------------------------------------------------------------
// Opens and restore

struct Open : Static<true> {  // the open replays the log
  static constexpr Method kMethod{"open", TW_DOC("open(path, *, read_only=False, recovery=None)")};
  struct Input {
    std::string path;
    RecoveryMode mode;
    bool writable;
  };
  static std::optional<Input> prepare(const Args& a, Face face);
  [[nodiscard]] static Result<DatabaseHandle> run(Input in);
};

struct OpenInMemory : Static<false> {
  static constexpr Method kMethod{"open_in_memory", TW_DOC("open_in_memory()")};
  [[nodiscard]] static Result<DatabaseHandle> run(Input in);
};

// The image argument: bytes (or a subclass) always; for `AsyncDatabase` also a bytearray or any
// other sequence of integers 0 to 255 (a str refused). Copied at call time.
struct OpenSnapshotBytes : Static<false, Bytes> {
  static constexpr Method kMethod{"open_snapshot_bytes", TW_DOC("open_snapshot_bytes(data)")};
  static std::optional<Input> prepare(const Args& a, Face face);
  [[nodiscard]] static Result<DatabaseHandle> run(Input image);
};

struct OpenSnapshot : Static<true, std::string> {
  static constexpr Method kMethod{"open_snapshot", TW_DOC("open_snapshot(path)")};
  static std::optional<Input> prepare(const Args& a, Face face);
  [[nodiscard]] static Result<DatabaseHandle> run(Input path);
};

struct RestoreSnapshot : Static<true> {
  static constexpr Method kMethod{"restore_snapshot",
                                  TW_DOC("restore_snapshot(snapshot_path, dest_path)")};
  struct Input {
    std::string snapshot_path;
    std::string dest_path;
  };
  static std::optional<Input> prepare(const Args& a, Face face);
  [[nodiscard]] static Result<void> run(Input in);
};

// ---------------------------------------------------------------------------------------------
// Reads

struct Path : OnHandle<Wait::Read> {
  static constexpr Method kMethod{"path", TW_DOC("path($self)")};
  [[nodiscard]] static HandleResult<std::string> run(HandleState& state, const LockWait& wait,
                                                     Input in);
};

struct CollectionNames : OnHandle<Wait::Read> {
  static constexpr Method kMethod{"collection_names", TW_DOC("collection_names($self)")};
  [[nodiscard]] static HandleResult<std::vector<std::string>> run(HandleState& state,
                                                                  const LockWait& wait, Input in);
};

// ValueError "snapshot_bytes is only supported for in-memory databases" for the file kind. A copy
// of the store under maintenance access (below).
struct SnapshotBytes : OnHandle<Wait::Io> {
  static constexpr Method kMethod{"snapshot_bytes", TW_DOC("snapshot_bytes($self)")};
  [[nodiscard]] static HandleResult<Bytes> run(HandleState& state, const LockWait& wait, Input in);
};

struct SchemaInput {
  std::string name;
  ParsedSchema schema;
};

struct PlanSchemaVersion : OnHandle<Wait::Read, SchemaInput> {
  static constexpr Method kMethod{
      "plan_schema_version",
      TW_DOC("plan_schema_version($self, collection_name, fields_json, indexes_json=None)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<SchemaChangePlan> run(HandleState& state, const LockWait& wait,
                                                          Input in);
};

// The key of get and delete, by the collection's definition read at call time.
struct KeyInput {
  std::string name;
  ScalarValue key;
};

struct Get : OnHandle<Wait::Read, KeyInput> {
  static constexpr Method kMethod{"get", TW_DOC("get($self, collection_name, pk)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<RowPtr> run(HandleState& state, const LockWait& wait, Input in);
};

// ---------------------------------------------------------------------------------------------
// Writes and maintenance
//
// The writes take write access. The maintenance (`Compact`, `CompactTo`, `ExportSnapshot`,
// `Checkpoint`, and `SnapshotBytes` above) takes maintenance access (handle/handle_state.h): it
// changes nothing that a read sees, so writes wait for it and reads go on beside it; a compaction
// in place keeps reads out only while the engine database moves over to the new file.

struct RegisterCollection : OnHandle<Wait::Write> {
  static constexpr Method kMethod{
      "register_collection",
      TW_DOC("register_collection($self, name, fields_json, primary_field, indexes_json=None)")};
  struct Input {
    std::string name;
    ParsedSchema schema;
    std::string primary_field;
  };
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<std::pair<uint32_t, uint32_t>> run(HandleState& state,
                                                                       const LockWait& wait,
                                                                       Input in);
};

struct RegisterSchemaVersion : OnHandle<Wait::Write> {
  static constexpr Method kMethod{
      "register_schema_version",
      TW_DOC("register_schema_version($self, collection_name, fields_json, indexes_json=None, "
             "force=False)")};
  struct Input {
    SchemaInput named;
    bool force;
  };
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<uint32_t> run(HandleState& state, const LockWait& wait,
                                                  Input in);
};

struct NameInput {
  std::string name;
};

struct RebuildIndexes : OnHandle<Wait::Write, NameInput> {
  static constexpr Method kMethod{"rebuild_indexes",
                                  TW_DOC("rebuild_indexes($self, collection_name)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

struct Compact : OnHandle<Wait::Io> {
  static constexpr Method kMethod{"compact", TW_DOC("compact($self)")};
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

struct DestInput {
  std::string dest_path;
};

struct CompactTo : OnHandle<Wait::Io, DestInput> {
  static constexpr Method kMethod{"compact_to", TW_DOC("compact_to($self, dest_path)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

struct ExportSnapshot : OnHandle<Wait::Io, DestInput> {
  static constexpr Method kMethod{"export_snapshot", TW_DOC("export_snapshot($self, dest_path)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a) {
    return CompactTo::prepare(state, a);
  }
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

struct Checkpoint : OnHandle<Wait::Io> {
  static constexpr Method kMethod{"checkpoint", TW_DOC("checkpoint($self)")};
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

// The row argument: TypeError naming it when it is not a dict, then the row converted by the
// collection's definition.
struct Insert : OnHandle<Wait::Write> {
  static constexpr Method kMethod{"insert", TW_DOC("insert($self, collection_name, row)")};
  struct Input {
    std::string name;
    Row row;
  };
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
  // The engine part as one write of a commit group (`HandleState::queue_commit_group_write`).
  static HandleState::CommitGroupWork commit_group_work(Input in);
};

struct Delete : OnHandle<Wait::Write, KeyInput> {
  static constexpr Method kMethod{"delete", TW_DOC("delete($self, collection_name, pk)")};
  static std::optional<Input> prepare(HandleState& state, const Args& a) {
    return Get::prepare(state, a);
  }
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
  static HandleState::CommitGroupWork commit_group_work(Input in);
};

// The value of a backfill and the field it is for: ValueError "unknown field {}" /
// "unknown field path {}" when the current schema has no such field.
struct BackfillTopLevelField : OnHandle<Wait::Write> {
  static constexpr Method kMethod{
      "backfill_top_level_field",
      TW_DOC("backfill_top_level_field($self, collection_name, field, value)")};
  struct Input {
    std::string name;
    std::string field;
    RowValue value;
  };
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

// The path: a sequence of str (a str itself refused).
struct BackfillFieldAtPath : OnHandle<Wait::Write> {
  static constexpr Method kMethod{
      "backfill_field_at_path",
      TW_DOC("backfill_field_at_path($self, collection_name, path, value)")};
  struct Input {
    std::string name;
    std::vector<std::string> path;
    RowValue value;
  };
  static std::optional<Input> prepare(HandleState& state, const Args& a);
  [[nodiscard]] static HandleResult<void> run(HandleState& state, const LockWait& wait, Input in);
};

// ---------------------------------------------------------------------------------------------
// The faces' own bodies: `collection(name)` and `transaction()`.

struct CollectionMethod {
  static constexpr bool kStatic = false;
  static constexpr Method kMethod{"collection", TW_DOC("collection($self, name)")};
};
struct TransactionMethod {
  static constexpr bool kStatic = false;
  static constexpr Method kMethod{"transaction", TW_DOC("transaction($self)")};
};

// ---------------------------------------------------------------------------------------------
// Method bodies and tables

// The body of face `F`'s method for operation `Op`: the call-time step, then the face's start of
// the engine part, `F::start<Op>(state, input)` (the state as `F::state_of(self)` gives it) or
// `F::start_static<Op>(input)`.
template <class F, class Op>
PyRef call(PyObject* self, const Args& a) {
  if constexpr (Op::kStatic) {
    std::optional<typename Op::Input> input = Op::prepare(a, F::kFace);
    if (!input) return {};
    return F::template start_static<Op>(std::move(*input));
  } else {
    auto state = F::state_of(self);
    std::optional<typename Op::Input> input = Op::prepare(*state, a);
    if (!input) return {};
    return F::template start<Op>(std::move(state), std::move(*input));
  }
}

// The table entry of operation `Op` on face `F`: `F::kDatabaseClass` names the class in argument
// errors, `F::call<Op>` is the face's body (`call<F, Op>` but for the face's own bodies).
template <class F, class Op>
inline constexpr FunctionSpec kSpec{F::kDatabaseClass, Op::kMethod.name, Op::kMethod.doc};

template <class F, class Op>
PyMethodDef entry() {
  if constexpr (Op::kStatic) {
    return static_method_def<kSpec<F, Op>, &F::template call<Op>>();
  } else {
    return method_def<kSpec<F, Op>, &F::template call<Op>>();
  }
}

// The methods of `Database` and `AsyncDatabase`.
template <class F>
inline PyMethodDef database_methods[] = {
    entry<F, Open>(),
    entry<F, Path>(),
    entry<F, RegisterCollection>(),
    entry<F, CollectionNames>(),
    entry<F, CollectionMethod>(),
    entry<F, Insert>(),
    entry<F, Delete>(),
    entry<F, RegisterSchemaVersion>(),
    entry<F, PlanSchemaVersion>(),
    entry<F, BackfillTopLevelField>(),
    entry<F, BackfillFieldAtPath>(),
    entry<F, RebuildIndexes>(),
    entry<F, Get>(),
    entry<F, OpenInMemory>(),
    entry<F, OpenSnapshotBytes>(),
    entry<F, OpenSnapshot>(),
    entry<F, SnapshotBytes>(),
    entry<F, ExportSnapshot>(),
    entry<F, RestoreSnapshot>(),
    entry<F, CompactTo>(),
    entry<F, Compact>(),
    entry<F, Checkpoint>(),
    entry<F, TransactionMethod>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ops
}  // namespace tarnwick::py
