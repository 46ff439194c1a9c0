// AsyncCollection and AsyncQuery: the query classes of ops/query_methods.h over an
// `AsyncDatabase`, with `all` and `explain` returning futures. Builders run on the calling thread
// and return a new `AsyncQuery` at once; `all` reads the collection's definition and prepares the
// projection at call time, `explain` does nothing at call time but copy the query.
#include <memory>
#include <string_view>
#include <utility>

#include "async/async_database.h"
#include "ops/database_ops.h"
#include "ops/query_methods.h"
#include "runtime/args.h"
#include "runtime/classes.h"

namespace tarnwick::py {
namespace {

// The asynchronous face of the query classes.
struct AsyncQueryFace {
  static constexpr std::string_view kCollectionClass = "AsyncCollection";
  static constexpr std::string_view kQueryClass = "AsyncQuery";
  static constexpr ClassId kQueryId = ClassId::AsyncQuery;

  static std::shared_ptr<HandleState> database_state(PyObject* db) {
    return async_database_state(db);
  }
  static PyRef all(std::shared_ptr<HandleState> state, const QueryState& query, PyObject* fields) {
    return start_async_query_all(std::move(state), query, fields);
  }
  static PyRef explain(std::shared_ptr<HandleState> state, const QueryState& query) {
    return start_async_explain(std::move(state), query);
  }
};

const ClassDef kAsyncCollection = make_class_def<CollectionValue>(
    "builtins.AsyncCollection", nullptr,
    ops::query_methods<AsyncQueryFace, ops::Where, ops::CollectionAll, ops::CollectionGteWhere>);
const ClassDef kAsyncQuery = make_class_def<QueryValue>(
    "builtins.AsyncQuery", nullptr,
    ops::query_methods<AsyncQueryFace, ops::Limit, ops::AndWhere, ops::LtWhere, ops::LteWhere,
                       ops::GtWhere, ops::GteWhere, ops::OrWhere, ops::OrderBy, ops::Explain,
                       ops::QueryAll>);

}  // namespace

PyRef async_collection_new(std::shared_ptr<HandleState> state, const std::string& name) {
  // Only to prove that the collection exists; the definition is not kept.
  if (!definition_or_raise(*state, name)) return {};
  PyRef db = new_async_database(std::move(state));
  if (!db) return {};
  return new_instance(ClassId::AsyncCollection, CollectionValue{.name = name, .db = std::move(db)});
}

const ClassDef& async_collection_class() { return kAsyncCollection; }
const ClassDef& async_query_class() { return kAsyncQuery; }

}  // namespace tarnwick::py
