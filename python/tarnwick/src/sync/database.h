// Database and Transaction: the synchronous Python handle of one opened database and the context
// manager that groups writes on it.
//
// Ownership: a `Database` object owns its `HandleState` (the state is held by counted reference
// only so that its type is the one the asynchronous face shares; nothing else holds this one).
// `Collection`, `Query` and `Transaction` objects hold a strong reference to the `Database`
// object, so the database stays open while any of them lives; the handle, its files and its locks
// go with the last reference. There is no close.
//
// A `Transaction` finishes only the transaction it began itself: its gate slot holds the token of
// that transaction from a successful `__enter__` to its `__exit__`. An exit without a token of its
// own (never entered, exited already, or while another `Transaction` of the same database is open)
// touches nothing: a commit raises the engine's "no_active_transaction" error, a rollback does
// nothing. So a stale `with` block can never commit or discard the writes of someone else's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "convert/row_record.h"
#include "convert/values_from_py.h"
#include "handle/handle.h"
#include "runtime/args.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// What the last `get` or `insert` resolved its collection name to. The next call with that name
// converts its key or row by this definition before it takes the handle lock and, under it,
// resolves the name once: when the name still leads to this same definition the call goes on at
// once, else it starts over with the definition found. Used only with the interpreter lock held.
struct LastCollection {
  std::string name;
  std::shared_ptr<const CollectionDef> def;
  // The conversion of insert rows under `def`'s fields, made by the first insert that needs it.
  // Held by counted reference: a conversion keeps its own while Python code it runs replaces this.
  std::shared_ptr<RowConverter> rows;
  // The writer of insert records under `def`, when its layout has one (made with `rows`).
  std::shared_ptr<RowRecordWriter> records;
};

struct DatabaseObject {
  std::shared_ptr<HandleState> state;  // never null once made
  LastCollection last_collection;
};

// The handle state of a `Database` object; null with TypeError "'{}' object is not an instance of
// 'Database'" for any other object. Borrowed: valid while `obj` lives.
[[nodiscard]] HandleState* database_state(PyObject* obj);

// A new `Database` over an opened handle.
[[nodiscard]] PyRef new_database(DatabaseHandle handle);

// ---------------------------------------------------------------------------------------------
// Call-time steps shared with the asynchronous face. Each needs the interpreter lock and returns
// none (or null) with the exception set on failure.

struct ParsedSchema {
  std::vector<FieldSpec> fields;
  std::vector<IndexDef> indexes;
};

// fields_json, then indexes_json when it holds more than white space; ValueError with the parser's
// message.
[[nodiscard]] std::optional<ParsedSchema> parse_schema_or_raise(const std::string& fields_json,
                                                                const std::optional<std::string>& indexes_json);
// The collection's definition for a row operation's first phase (gate, read access).
[[nodiscard]] std::shared_ptr<const CollectionDef> definition_or_raise(HandleState& state, std::string_view name);
// The row argument of an insert: TypeError naming argument i when it is not a dict, then the row
// converted by the collection's definition.
[[nodiscard]] std::optional<Row> insert_row_or_raise(HandleState& state, const std::string& name, const Args& a,
                                                     size_t i);
// The primary key of get and delete, converted by the primary field's type: ValueError
// "collection has no primary key" / "primary field not in schema" first.
[[nodiscard]] std::optional<ScalarValue> primary_key_or_raise(const CollectionDef& def, PyObject* pk);
// The value of a backfill and the field it is for: ValueError "unknown field {}" /
// "unknown field path {}" when the current schema has no such field.
[[nodiscard]] std::optional<RowValue> top_level_value_or_raise(const CollectionDef& def, const std::string& field,
                                                               PyObject* value);
[[nodiscard]] std::optional<RowValue> path_value_or_raise(const CollectionDef& def,
                                                          std::span<const std::string> path, PyObject* value);
// A sequence of str (a str itself refused), for `backfill_field_at_path`'s path; the argument's
// TypeError otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> str_sequence_argument(const Args& a, size_t i);
// The image argument of `open_snapshot_bytes`, copied: bytes (or a subclass) always; with
// `any_sequence` also a bytearray or any other sequence of integers 0 to 255 (a str refused).
[[nodiscard]] std::optional<Bytes> image_argument(const Args& a, size_t i, bool any_sequence);

// Results as Python objects.
// {"change": ..., ["reason": ...,] "steps": [...]}, in this order.
[[nodiscard]] PyRef plan_dict(const SchemaChangePlan& plan);
[[nodiscard]] PyRef bytes_object(const Bytes& bytes);

// ---------------------------------------------------------------------------------------------
// The engine operations of both faces, once their arguments are converted: each takes the handle
// access it needs, waiting as `wait` says (a Python thread's wait, or none on a pool thread), runs
// the engine, and gives the outcome back as a value after the access is released. Row operations
// resolve the collection's name again under the lock. Nothing of Python is touched.

[[nodiscard]] Result<Bytes> read_whole_file(const std::string& path);
[[nodiscard]] Result<DatabaseHandle> open_snapshot_image(Bytes bytes);

[[nodiscard]] HandleResult<std::string> locked_path(HandleState& state, const LockWait& wait);
[[nodiscard]] HandleResult<std::vector<std::string>> locked_collection_names(HandleState& state,
                                                                             const LockWait& wait);
// ValueError "snapshot_bytes is only supported for in-memory databases" for the file kind.
[[nodiscard]] HandleResult<Bytes> locked_snapshot_bytes(HandleState& state, const LockWait& wait);
[[nodiscard]] HandleResult<std::pair<uint32_t, uint32_t>> locked_register_collection(HandleState& state,
                                                                                     const LockWait& wait,
                                                                                     std::string name,
                                                                                     ParsedSchema schema,
                                                                                     std::string primary_field);
[[nodiscard]] HandleResult<uint32_t> locked_register_schema_version(HandleState& state, const LockWait& wait,
                                                                    const std::string& name, ParsedSchema schema,
                                                                    bool force);
[[nodiscard]] HandleResult<SchemaChangePlan> locked_plan_schema_version(HandleState& state, const LockWait& wait,
                                                                        const std::string& name, ParsedSchema schema);
[[nodiscard]] HandleResult<void> locked_rebuild_indexes(HandleState& state, const LockWait& wait,
                                                        const std::string& name);
[[nodiscard]] HandleResult<void> locked_compact(HandleState& state, const LockWait& wait);
[[nodiscard]] HandleResult<void> locked_compact_to(HandleState& state, const LockWait& wait,
                                                   const std::string& dest_path);
[[nodiscard]] HandleResult<void> locked_export_snapshot(HandleState& state, const LockWait& wait,
                                                        const std::string& dest_path);
[[nodiscard]] HandleResult<void> locked_checkpoint(HandleState& state, const LockWait& wait);
[[nodiscard]] HandleResult<void> locked_insert(HandleState& state, const LockWait& wait, const std::string& name,
                                               Row row);
[[nodiscard]] HandleResult<void> locked_delete(HandleState& state, const LockWait& wait, const std::string& name,
                                               const ScalarValue& key);
[[nodiscard]] HandleResult<RowPtr> locked_get(HandleState& state, const LockWait& wait, const std::string& name,
                                             const ScalarValue& key);
[[nodiscard]] HandleResult<void> locked_backfill_top_level_field(HandleState& state, const LockWait& wait,
                                                                 const std::string& name, std::string field,
                                                                 RowValue value);
[[nodiscard]] HandleResult<void> locked_backfill_field_at_path(HandleState& state, const LockWait& wait,
                                                               const std::string& name,
                                                               std::vector<std::string> path, RowValue value);


}  // namespace tarnwick::py
