// AsyncDatabase and AsyncTransaction: the asyncio face of one opened database, and what the
// asynchronous query and model classes share with it.
//
// Every method that returns a future does all its Python-side work at call time, on the calling
// thread (argument parsing, the recovery option, schema JSON, the collection's definition, the
// conversion of rows, keys and values), and raises those errors from the call; it then hands a job
// that owns the converted arguments and a counted reference to the `HandleState` to the bridge
// (bridge.h), which returns the future. The call never waits for a job: outside a transaction the
// definition comes from the committed state that the handle publishes (handle_state.h), and only
// inside one does the call take read access, behind the transaction's own jobs. Without a running
// event loop the call raises the RuntimeError of `asyncio.get_running_loop()` after its arguments
// were converted, and the job is dropped unrun. Everything the job finds arrives through the
// future.
//
// Jobs run on blocking-pool threads without the interpreter lock: they take the handle access
// with `kPoolThreadWait` (no interpreter lock to let go of) and keep their outcome as a value;
// the delivery step makes the Python objects.
//
// Ownership: an `AsyncDatabase` holds a counted reference to its `HandleState`; several objects
// (the ones `collection()` makes, the query objects, the model objects) and every pending job
// share it, and the database closes with the last of them. A job lets go of its reference before
// the result it delivers can be seen, so that once a caller has awaited everything and dropped
// its objects, nothing holds the database (nor its file) any more.
//
// An `AsyncTransaction` ends only the transaction it began itself (the check is made under the
// handle's exclusive lock, see handle_state.h): an exit of an object that holds no open
// transaction commits nothing of anyone else's ("no_active_transaction") and rolls back nothing.
// Its gate is shared by the object and its jobs; when the last of them goes while the transaction
// it began is still open (the object dropped, also after a cancelled `__aenter__`), the
// transaction has lost its owner and the next exclusive holder of the handle rolls it back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/bridge.h"
#include "handle/handle_state.h"
#include "runtime/py_ref.h"
#include "schema/schema.h"
#include "ops/query.h"

namespace tarnwick::py {

// How a pool thread waits for the handle lock: it just blocks.
inline constexpr LockWait kPoolThreadWait{};

struct AsyncDatabaseObject {
  std::shared_ptr<HandleState> state;  // never null once made
};

// The handle state of an `AsyncDatabase` object; null with TypeError "'{}' object is not an
// instance of 'AsyncDatabase'" for any other object.
[[nodiscard]] std::shared_ptr<HandleState> async_database_state(PyObject* obj);
// A new `AsyncDatabase` over a shared state.
[[nodiscard]] PyRef new_async_database(std::shared_ptr<HandleState> state);

// The value of an open job: delivered as a new `AsyncDatabase` holding the state.
struct OpenedState {
  std::shared_ptr<HandleState> state;
};
template <>
struct ToPython<OpenedState> {
  static PyRef make(OpenedState& opened) { return new_async_database(std::move(opened.state)); }
};

// The rows of a query, delivered as a list of dicts (each projected first when a projection is
// given).
struct QueryRows {
  std::vector<RowPtr> rows;
  std::optional<std::vector<FieldSpec>> projection;
};
template <>
struct ToPython<QueryRows> {
  static PyRef make(QueryRows& rows) { return rows_to_py_list(rows.rows, rows.projection); }
};

// The start steps that the query and model classes share (each on the calling thread with the
// interpreter lock; the future, or null with the exception set).

// `insert`: the row converted by the collection's definition; the job runs `ops::Insert`.
[[nodiscard]] PyRef start_async_insert(std::shared_ptr<HandleState> state,
                                       std::string collection_name, Row row);
// `delete`: the key converted already; the job runs `ops::Delete`.
[[nodiscard]] PyRef start_async_delete(std::shared_ptr<HandleState> state,
                                       std::string collection_name, ScalarValue key);
// The rows of `query` (its `db` is ignored; `state` is the one the query belongs to): the
// collection's definition at call time, the projection of `fields` (null or None for whole rows)
// prepared by `project_fields`; the job runs `locked_query_rows`.
[[nodiscard]] PyRef start_async_query_all(std::shared_ptr<HandleState> state,
                                          const QueryState& query, PyObject* fields);
// The explain text of `query`; nothing happens at call time.
[[nodiscard]] PyRef start_async_explain(std::shared_ptr<HandleState> state,
                                        const QueryState& query);

// `collection(name)`: proves that the collection exists, then a new `AsyncCollection` over a new
// `AsyncDatabase` on the same state (async_query.cc).
[[nodiscard]] PyRef async_collection_new(std::shared_ptr<HandleState> state,
                                         const std::string& name);

}  // namespace tarnwick::py
