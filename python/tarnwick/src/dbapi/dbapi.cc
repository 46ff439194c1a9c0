// The `dbapi` submodule: a small read-only DB-API 2.0 adapter over the SELECT dialect of the
// engine's SQL front end (sql/parser.h).
//
// `connect(path)` opens a database file read-only (strict recovery) as a `Database` of its own;
// a `Connection` and its `Cursor`s share it. A cursor's `execute` parses the statement, binds the
// `?` parameters by the collection's field types and keeps the query; nothing runs yet.
//
// Rows are read as the fetches need them. The first fetch takes, under the handle's read lock,
// the state the query reads: a copy of the handle's current state (O(1): the state is persistent)
// or, for a handle attached to a writer of this process, the writer's published snapshot. The
// stream over that state (query/row_stream.h) belongs to the cursor; the lock is given back at
// once, so later writes neither wait for the cursor nor show in its result, and no handle lock is
// held between calls. An ordered query sorts when its stream is made, outside the lock.
//
// Rows never get lost on a failure: a row whose tuple cannot be made (a conversion that raises)
// stays in the cursor and is tried again by the next fetch, and tuples made before it stay
// pending; `fetchall` and `fetchmany` hand out nothing when they raise.
//
// Locks: every method runs on the calling thread with the interpreter lock. Parameters are bound
// with no handle lock held (binding runs Python code: `__index__`, `__float__`, ...). The
// objects' borrow flags guard their fields: `execute`, the fetches and both `close` methods use
// their object exclusively; `cursor`, `commit`, `rollback` and `description` share it.
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "handle/handle.h"
#include "query/row_stream.h"
#include "record/field_names.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "sql/parser.h"
#include "sync/database.h"
#include "ops/query.h"
#include "module.h"

namespace tarnwick::py {
namespace {

struct ConnectionObject {
  PyRef database;  // the `Database` that connect made; dropped by close
  bool closed = false;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(database.get());
    return 0;
  }
  void clear() { database.reset(); }
};

// What `execute` keeps of a statement.
struct CursorQuery {
  std::optional<uint64_t> limit;
  std::optional<Filter> filter;
  std::optional<OrderBy> order_by;
  uint32_t collection_id = 0;
  std::vector<FieldPath> columns;  // one per tuple element
  bool projected = false;          // a column list (not `*`)
};

struct CursorState {
  std::optional<CursorQuery> query;
  std::deque<PyRef> pending;        // tuples made and not handed out, oldest first
  std::optional<RowStream> stream;  // made by the first fetch that needs rows
  // Per column, the name id of each segment (none: no stored row has the name), looked up when
  // the stream is made.
  std::vector<std::vector<std::optional<uint32_t>>> column_ids;
  RowPtr held;             // taken from the stream, its tuple not made yet
  bool exhausted = false;  // the stream has ended (or failed) for this query
  PyRef database;
  PyRef description;
  bool closed = false;
};

struct CursorObject {
  std::unique_ptr<CursorState> state;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(state->database.get());
    Py_VISIT(state->description.get());
    for (const PyRef& tuple : state->pending) Py_VISIT(tuple.get());
    return 0;
  }
  void clear() {
    state->database.reset();
    state->description.reset();
    state->pending.clear();
  }
};

PyRef raise_runtime_error(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return {};
}

PyRef cursor_closed_error() { return raise_runtime_error("cursor is closed"); }

// ---------------------------------------------------------------------------------------------
// execute

// The type at `path` as the query builders find it (a field of exactly that path, or a member of
// an object field), or ValueError "unknown field path [\"a\", \"b\"]".
const FieldType* field_type_or_raise(std::span<const FieldSpec> fields, const FieldPath& path) {
  if (const FieldType* type = field_type_at_path(fields, path)) return type;
  raise_value_error(fmt::format("unknown field path {}", quote_name_list(path.segments)));
  return nullptr;
}

// The condition with its parameters bound by the field types (one Optional removed). The tree
// is at most kMaxFilterDepth deep (the parser refuses deeper ones), so recursion is bounded.
std::optional<Filter> bind_sql_expr(const SqlExpr& expr, std::span<const FieldSpec> fields,
                                    PyObject* params) {
  if (expr.kind != SqlExpr::Kind::Compare) {
    std::vector<Filter> members;
    members.reserve(expr.members.size());
    for (const SqlExpr& m : expr.members) {
      std::optional<Filter> bound = bind_sql_expr(m, fields, params);
      if (!bound) return std::nullopt;
      members.push_back(std::move(*bound));
    }
    return expr.kind == SqlExpr::Kind::And ? Filter::and_of(std::move(members))
                                           : Filter::or_of(std::move(members));
  }
  const FieldType* type = field_type_or_raise(fields, expr.path);
  if (type == nullptr) return std::nullopt;
  if (type->tag() == FieldTypeTag::Optional) type = &type->inner();
  PyRef item =
      PyRef::steal(PySequence_GetItem(params, static_cast<Py_ssize_t>(expr.parameter_index)));
  if (!item) return std::nullopt;
  std::optional<ScalarValue> value =
      scalar_from_py(item.get(), *type, ValuePath(expr.path.segments));
  if (!value) return std::nullopt;
  return Filter::comparison(expr.op, expr.path, std::move(*value));
}

// ((name, None, None, None, None, None, None), ...)
PyRef build_description(const std::vector<FieldPath>& columns) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!out) return {};
  for (size_t i = 0; i < columns.size(); ++i) {
    PyRef name = new_str(columns[i].dotted());
    if (!name) return {};
    PyRef entry = PyRef::steal(
        PyTuple_Pack(7, name.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None));
    if (!entry) return {};
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i),
                    entry.release());  // steals, cannot fail here
  }
  return out;
}

struct Prepared {
  CursorQuery query;
  PyRef description;
};

std::optional<Prepared> prepare_statement(HandleState& handle, const SelectStatement& statement,
                                          PyObject* params) {
  auto def = resolve_collection_def(handle, statement.collection);
  if (!def) {
    raise_handle_failure(std::move(def.error()));
    return std::nullopt;
  }
  const std::vector<FieldSpec>& fields = (*def)->fields;
  Prepared out;
  CursorQuery& q = out.query;
  q.collection_id = (*def)->collection_id;
  q.limit = statement.limit;
  if (statement.where_clause) {
    q.filter = bind_sql_expr(*statement.where_clause, fields, params);
    if (!q.filter) return std::nullopt;
  }
  if (statement.order_by) {
    q.order_by = OrderBy{
        .path = statement.order_by->path,
        .direction = statement.order_by->descending ? OrderDirection::Desc : OrderDirection::Asc};
  }
  if (statement.columns) {
    for (const FieldPath& column : *statement.columns) {
      if (field_type_or_raise(fields, column) == nullptr) return std::nullopt;
    }
    q.columns = *statement.columns;
    q.projected = true;
  } else {
    for (const FieldSpec& f : fields) q.columns.push_back(f.path);
  }
  out.description = build_description(q.columns);
  if (!out.description) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Fetching

// The state the query reads, taken under the read lock: the attached handle's published snapshot,
// else a copy of the current state; with the order of a scan of it.
struct QueryState {
  std::shared_ptr<const DatabaseState> state;
  ScanOrder scan_order = ScanOrder::Table;
};
Result<QueryState> query_state(const DatabaseHandle& h) {
  return h.visit([](const auto& db) -> Result<QueryState> {
    auto read = db.read_state();
    if (!read) return fail(std::move(read.error()));
    if (read->hold)
      return QueryState{std::shared_ptr<const DatabaseState>(read->hold, read->state),
                        ScanOrder::KeyBytes};
    return QueryState{std::make_shared<const DatabaseState>(*read->state)};
  });
}

bool open_stream(CursorState& c) {
  if (!c.database) {
    cursor_closed_error();
    return false;
  }
  HandleState* handle = database_state(c.database.get());
  if (handle == nullptr) return false;
  auto state = with_read_access(*handle, [](const DatabaseHandle& h) { return query_state(h); });
  if (!state) {
    raise_handle_failure(std::move(state.error()));
    return false;
  }
  const CursorQuery& q = *c.query;
  QueryRequest request{.limit = q.limit,
                       .filter = q.filter,
                       .order_by = q.order_by,
                       .collection_id = q.collection_id};
  auto stream = stream_query(std::move(state->state), request, state->scan_order);
  if (!stream) {
    raise_engine_error(std::move(stream.error()));
    return false;
  }
  c.stream.emplace(std::move(*stream));
  c.column_ids.clear();
  for (const FieldPath& column : q.columns) {
    std::vector<std::optional<uint32_t>>& ids = c.column_ids.emplace_back();
    for (const std::string& segment : column.segments) ids.push_back(FieldNames::find(segment));
  }
  return true;
}

// The row's tuple: for each column, the value at its path, None where a segment is missing or
// reaches a null. A non-object before the last segment is None for a column list (the row
// reduced to its columns has nothing there) and ValueError "expected dict at path segment {}"
// for `*`.
PyRef row_tuple(const StoredRow& row, const CursorState& c) {
  const CursorQuery& q = *c.query;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(q.columns.size())));
  if (!tuple) return {};
  for (size_t i = 0; i < q.columns.size(); ++i) {
    const std::vector<std::optional<uint32_t>>& ids = c.column_ids[i];
    std::optional<ValueView> value;
    for (size_t s = 0; s < ids.size(); ++s) {
      if (s > 0) {
        if (value->is_null()) {
          value.reset();
          break;
        }
        if (!value->is_object()) {
          if (q.projected) {
            value.reset();
            break;
          }
          return raise_value_error(fmt::format("expected dict at path segment {}", s));
        }
      }
      value = !ids[s] ? std::nullopt : s == 0 ? row.find(*ids[s]) : value->member(*ids[s]);
      if (!value) break;
    }
    PyRef item = value ? value_to_py(*value) : none();
    if (!item) return {};
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

// Makes sure that `pending` holds at least `n` tuples, or that the result is used up. False with
// the exception set on failure; whatever was pending or held stays.
bool fill_cursor_rows(CursorState& c, size_t n) {
  if (n == 0 || c.pending.size() >= n || !c.query) return true;
  if (!c.stream && !c.exhausted && !open_stream(c)) return false;
  while (c.pending.size() < n) {
    if (!c.held) {
      if (c.exhausted) break;
      auto row = c.stream->next();
      if (!row || !*row) {
        // The end, or a failed read that ends the stream for good.
        c.exhausted = true;
        c.stream.reset();
        if (!row) {
          raise_engine_error(std::move(row.error()));
          return false;
        }
        break;
      }
      c.held = std::move(*row);
    }
    PyRef tuple = row_tuple(*c.held, c);
    if (!tuple) return false;
    c.pending.push_back(std::move(tuple));
    c.held = nullptr;
  }
  return true;
}

// Moves up to `n` pending tuples into a new list.
PyRef take_pending(CursorState& c, size_t n) {
  const size_t count = std::min(n, c.pending.size());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return {};
  for (size_t i = 0; i < count; ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), c.pending.front().release());
    c.pending.pop_front();
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Python methods

std::optional<ExclusiveBorrow<CursorObject>> cursor_exclusive(PyObject* self) {
  return ExclusiveBorrow<CursorObject>::take(self);
}

constexpr FunctionSpec kExecute{"Cursor", "execute", TW_DOC("execute($self, sql, params=None)")};
PyRef execute_impl(PyObject* self, const Args& a) {
  std::optional<std::string> sql = a.str(0);
  if (!sql) return {};
  CursorState discarded;  // the previous result, released after the borrow ends
  auto cursor = cursor_exclusive(self);
  if (!cursor) return {};
  CursorState& c = *(*cursor)->state;
  if (c.closed) return cursor_closed_error();
  auto statement = parse_sql(*sql);
  if (!statement) return raise_engine_error(std::move(statement.error()));
  PyRef params = a.given(1) && a[1] != Py_None ? PyRef::borrow(a[1]) : PyRef::steal(PyTuple_New(0));
  if (!params) return {};
  if (!PyTuple_Check(params.get()) && !PyList_Check(params.get())) {
    return raise_value_error("params must be a tuple or list");
  }
  const Py_ssize_t given = PySequence_Size(params.get());
  if (given < 0) return {};
  if (static_cast<uint64_t>(given) != statement->parameter_count) {
    return raise_value_error(
        fmt::format("expected {} SQL parameters, got {}", statement->parameter_count, given));
  }
  HandleState* handle = database_state(c.database.get());
  if (handle == nullptr) return {};
  std::optional<Prepared> prepared = prepare_statement(*handle, *statement, params.get());
  if (!prepared) return {};
  std::swap(discarded.pending, c.pending);
  std::swap(discarded.stream, c.stream);
  std::swap(discarded.held, c.held);
  std::swap(discarded.description, c.description);
  c.query = std::move(prepared->query);
  c.description = std::move(prepared->description);
  c.exhausted = false;
  return none();
}

constexpr FunctionSpec kFetchone{"Cursor", "fetchone", TW_DOC("fetchone($self)")};
PyRef fetchone_impl(PyObject* self, const Args&) {
  auto cursor = cursor_exclusive(self);
  if (!cursor) return {};
  CursorState& c = *(*cursor)->state;
  if (!fill_cursor_rows(c, 1)) return {};
  if (c.pending.empty()) return none();
  PyRef tuple = std::move(c.pending.front());
  c.pending.pop_front();
  return tuple;
}

constexpr FunctionSpec kFetchmany{"Cursor", "fetchmany", TW_DOC("fetchmany($self, size=1)")};
PyRef fetchmany_impl(PyObject* self, const Args& a) {
  std::optional<uint64_t> size = a.u64(0, 1);
  if (!size) return {};
  auto cursor = cursor_exclusive(self);
  if (!cursor) return {};
  CursorState& c = *(*cursor)->state;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(*size, SIZE_MAX));
  if (!fill_cursor_rows(c, n)) return {};
  return take_pending(c, n);
}

constexpr FunctionSpec kFetchall{"Cursor", "fetchall", TW_DOC("fetchall($self)")};
PyRef fetchall_impl(PyObject* self, const Args&) {
  auto cursor = cursor_exclusive(self);
  if (!cursor) return {};
  CursorState& c = *(*cursor)->state;
  // Everything is made pending first, so that a failure on the way hands out nothing.
  for (;;) {
    const size_t target = c.pending.size() + 1024;
    if (!fill_cursor_rows(c, target)) return {};
    if (c.pending.size() < target) break;
  }
  return take_pending(c, c.pending.size());
}

constexpr FunctionSpec kCursorClose{"Cursor", "close", TW_DOC("close($self)")};
PyRef cursor_close_impl(PyObject* self, const Args&) {
  CursorState discarded;  // released after the borrow ends
  auto cursor = cursor_exclusive(self);
  if (!cursor) return {};
  CursorState& c = *(*cursor)->state;
  std::swap(discarded, c);
  c.closed = true;
  return none();
}

PyRef cursor_description(PyObject* self) {
  auto cursor = SharedBorrow<CursorObject>::take(self);
  if (!cursor) return {};
  const PyRef& description = (*cursor)->state->description;
  return description ? description : none();
}

constexpr FunctionSpec kNewCursor{"Connection", "cursor", TW_DOC("cursor($self)")};
PyRef cursor_impl(PyObject* self, const Args&) {
  auto connection = SharedBorrow<ConnectionObject>::take(self);
  if (!connection) return {};
  if ((*connection)->closed || !(*connection)->database)
    return raise_runtime_error("connection is closed");
  auto state = std::make_unique<CursorState>();
  state->database = (*connection)->database;
  return new_instance(ClassId::Cursor, CursorObject{.state = std::move(state)});
}

constexpr FunctionSpec kConnectionClose{"Connection", "close", TW_DOC("close($self)")};
PyRef connection_close_impl(PyObject* self, const Args&) {
  PyRef database;  // released after the borrow ends
  auto connection = ExclusiveBorrow<ConnectionObject>::take(self);
  if (!connection) return {};
  (*connection)->closed = true;
  std::swap(database, (*connection)->database);
  return none();
}

// Reads only: there is nothing to commit or roll back.
constexpr FunctionSpec kCommit{"Connection", "commit", TW_DOC("commit($self)")};
constexpr FunctionSpec kRollback{"Connection", "rollback", TW_DOC("rollback($self)")};
PyRef nothing_to_finish_impl(PyObject* self, const Args&) {
  auto connection = SharedBorrow<ConnectionObject>::take(self);
  if (!connection) return {};
  return none();
}

constexpr FunctionSpec kConnect{"", "connect", TW_DOC("connect(path)")};
PyRef connect_impl(PyObject*, const Args& args) {
  std::optional<std::string> path = args.path(0);
  if (!path) return {};
  auto db = open_file_database(std::move(*path), RecoveryMode::Strict, false);
  if (!db) return raise_engine_error(std::move(db.error()));
  PyRef database = new_database(DatabaseHandle(std::move(*db)));
  if (!database) return {};
  return new_instance(ClassId::Connection,
                      ConnectionObject{.database = std::move(database), .closed = false});
}

PyMethodDef connection_methods[] = {
    method_def<kNewCursor, cursor_impl>(),
    method_def<kConnectionClose, connection_close_impl>(),
    method_def<kCommit, nothing_to_finish_impl>(),
    method_def<kRollback, nothing_to_finish_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef cursor_methods[] = {
    method_def<kExecute, execute_impl>(),          method_def<kFetchone, fetchone_impl>(),
    method_def<kFetchmany, fetchmany_impl>(),      method_def<kFetchall, fetchall_impl>(),
    method_def<kCursorClose, cursor_close_impl>(), {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cursor_getset[] = {
    {"description", &getter_thunk<&cursor_description>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDef kConnection =
    make_class_def<ConnectionObject>("builtins.Connection", nullptr, connection_methods);
const ClassDef kCursor =
    make_class_def<CursorObject>("builtins.Cursor", nullptr, cursor_methods, cursor_getset);

PyMethodDef dbapi_functions[] = {
    method_def<kConnect, connect_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDef& connection_class() { return kConnection; }
const ClassDef& cursor_class() { return kCursor; }

PyRef make_dbapi_module() {
  PyRef module = PyRef::steal(PyModule_New("dbapi"));
  if (!module) return {};
  if (!module_add_function(module.get(), &dbapi_functions[0])) return {};
  if (!module_add_class(module.get(), ClassId::Connection) ||
      !module_add_class(module.get(), ClassId::Cursor)) {
    return {};
  }
  return module;
}

}  // namespace tarnwick::py
