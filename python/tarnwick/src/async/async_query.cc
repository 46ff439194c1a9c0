// AsyncCollection and AsyncQuery: the builders of `Collection` and `Query` (sync/query.h) over an
// `AsyncDatabase`, with `all` and `explain` returning futures. Builders run on the calling thread
// and return a new `AsyncQuery` at once; `all` reads the collection's definition and prepares the
// projection at call time, `explain` does nothing at call time but copy the query.
#include "async/async_database.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "ops/database_ops.h"

namespace tarnwick::py {
namespace {

struct AsyncCollectionObject {
  std::string name;  // as passed to AsyncDatabase.collection, untrimmed
  PyRef db;          // an AsyncDatabase of its own over the shared state

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

struct AsyncQueryObject {
  QueryState query;  // `db` is an AsyncDatabase

  int traverse(visitproc visit, void* arg) const { return query.traverse(visit, arg); }
  void clear() { query.clear(); }
};

std::shared_ptr<HandleState> state_of_db(const PyRef& db) {
  if (!db) {
    PyErr_SetString(PyExc_RuntimeError, "query is no longer usable");
    return nullptr;
  }
  return async_database_state(db.get());
}

const AsyncCollectionObject& collection_of(PyObject* self) {
  return instance_cast<AsyncCollectionObject>(self)->value();
}
const QueryState& query_of(PyObject* self) { return instance_cast<AsyncQueryObject>(self)->value().query; }

PyRef async_query_or_raise(std::optional<QueryState> next) {
  if (!next) return {};
  return new_instance(ClassId::AsyncQuery, AsyncQueryObject{.query = std::move(*next)});
}

template <Filter::Kind Kind>
PyRef collection_where_impl(PyObject* self, const Args& a) {
  const AsyncCollectionObject& c = collection_of(self);
  std::shared_ptr<HandleState> state = state_of_db(c.db);
  if (!state) return {};
  return async_query_or_raise(collection_where(*state, c.db, c.name, Kind, a[0], a[1]));
}

constexpr FunctionSpec kCollectionWhere{"AsyncCollection", "where", TW_DOC("where($self, path, value)")};
constexpr FunctionSpec kCollectionGteWhere{"AsyncCollection", "gte_where", TW_DOC("gte_where($self, path, value)")};

constexpr FunctionSpec kCollectionAll{"AsyncCollection", "all", TW_DOC("all($self, fields=None)")};
PyRef collection_all_impl(PyObject* self, const Args& a) {
  const AsyncCollectionObject& c = collection_of(self);
  std::shared_ptr<HandleState> state = state_of_db(c.db);
  if (!state) return {};
  return start_async_query_all(std::move(state), whole_collection_query(c.db, c.name), a[0]);
}

template <Filter::Kind Kind>
PyRef query_where_impl(PyObject* self, const Args& a) {
  const QueryState& q = query_of(self);
  std::shared_ptr<HandleState> state = state_of_db(q.db);
  if (!state) return {};
  return async_query_or_raise(query_where(*state, q, Kind, a[0], a[1]));
}

constexpr FunctionSpec kLimit{"AsyncQuery", "limit", TW_DOC("limit($self, n)")};
PyRef limit_impl(PyObject* self, const Args& a) {
  auto n = limit_argument(a, 0);
  if (!n) return {};
  return async_query_or_raise(query_limit(query_of(self), *n));
}

constexpr FunctionSpec kAndWhere{"AsyncQuery", "and_where", TW_DOC("and_where($self, path, value)")};
constexpr FunctionSpec kLtWhere{"AsyncQuery", "lt_where", TW_DOC("lt_where($self, path, value)")};
constexpr FunctionSpec kLteWhere{"AsyncQuery", "lte_where", TW_DOC("lte_where($self, path, value)")};
constexpr FunctionSpec kGtWhere{"AsyncQuery", "gt_where", TW_DOC("gt_where($self, path, value)")};
constexpr FunctionSpec kGteWhere{"AsyncQuery", "gte_where", TW_DOC("gte_where($self, path, value)")};

constexpr FunctionSpec kOrWhere{"AsyncQuery", "or_where", TW_DOC("or_where($self, other)")};
PyRef or_where_impl(PyObject* self, const Args& a) {
  if (!is_instance(a[0], ClassId::AsyncQuery)) {
    type_mismatch(a[0], "AsyncQuery");
    a.wrap_conversion_error(0);
    return {};
  }
  return async_query_or_raise(query_or_where(query_of(self), query_of(a[0])));
}

constexpr FunctionSpec kOrderBy{"AsyncQuery", "order_by", TW_DOC("order_by($self, path, *, desc=False)")};
PyRef order_by_impl(PyObject* self, const Args& a) {
  auto desc = a.boolean(1, false);
  if (!desc) return {};
  return async_query_or_raise(query_order_by(query_of(self), a[0], *desc));
}

constexpr FunctionSpec kExplain{"AsyncQuery", "explain", TW_DOC("explain($self)")};
PyRef explain_impl(PyObject* self, const Args&) {
  const QueryState& q = query_of(self);
  std::shared_ptr<HandleState> state = state_of_db(q.db);
  if (!state) return {};
  return start_async_explain(std::move(state), q);
}

constexpr FunctionSpec kQueryAll{"AsyncQuery", "all", TW_DOC("all($self, fields=None)")};
PyRef query_all_impl(PyObject* self, const Args& a) {
  const QueryState& q = query_of(self);
  std::shared_ptr<HandleState> state = state_of_db(q.db);
  if (!state) return {};
  return start_async_query_all(std::move(state), q, a[0]);
}

PyMethodDef async_collection_methods[] = {
    method_def<kCollectionWhere, collection_where_impl<Filter::Kind::Eq>>(),
    method_def<kCollectionAll, collection_all_impl>(),
    method_def<kCollectionGteWhere, collection_where_impl<Filter::Kind::Gte>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef async_query_methods[] = {
    method_def<kLimit, limit_impl>(),
    method_def<kAndWhere, query_where_impl<Filter::Kind::Eq>>(),
    method_def<kLtWhere, query_where_impl<Filter::Kind::Lt>>(),
    method_def<kLteWhere, query_where_impl<Filter::Kind::Lte>>(),
    method_def<kGtWhere, query_where_impl<Filter::Kind::Gt>>(),
    method_def<kGteWhere, query_where_impl<Filter::Kind::Gte>>(),
    method_def<kOrWhere, or_where_impl>(),
    method_def<kOrderBy, order_by_impl>(),
    method_def<kExplain, explain_impl>(),
    method_def<kQueryAll, query_all_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kAsyncCollection =
    make_class_def<AsyncCollectionObject>("builtins.AsyncCollection", nullptr, async_collection_methods);
const ClassDef kAsyncQuery = make_class_def<AsyncQueryObject>("builtins.AsyncQuery", nullptr, async_query_methods);

}  // namespace

PyRef async_collection_new(std::shared_ptr<HandleState> state, const std::string& name) {
  // Only to prove that the collection exists; the definition is not kept.
  if (!definition_or_raise(*state, name)) return {};
  PyRef db = new_async_database(std::move(state));
  if (!db) return {};
  return new_instance(ClassId::AsyncCollection, AsyncCollectionObject{.name = name, .db = std::move(db)});
}

const ClassDef& async_collection_class() { return kAsyncCollection; }
const ClassDef& async_query_class() { return kAsyncQuery; }

}  // namespace tarnwick::py
