#include "sync/query.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/query_methods.h"
#include "runtime/classes.h"
#include "sync/database.h"

namespace tarnwick::py {
namespace {

PyRef query_explain(HandleState& state, const QueryState& query) {
  // Built before the lock: nothing but the id is filled in under it.
  auto text =
      locked_explain(state, python_thread_wait(), query.collection_name, query_request(query, 0));
  if (!text) return raise_handle_failure(std::move(text.error()));
  return new_str(*text);
}

PyRef query_all_rows(HandleState& state, const QueryState& query, PyObject* fields) {
  // One read access and one read of the state: the collection is resolved once, in the state the
  // query reads, and the rows come back as the state holds them (shared, never changed in place),
  // so nothing is copied under the lock. The failures keep their order: the collection, then the
  // projection, then the query.
  QueryRequest request = query_request(query, 0);
  std::shared_ptr<const CollectionDef> def;
  std::optional<Result<std::vector<RowPtr>>> rows;
  auto resolved = with_read_access(state, [&](const DatabaseHandle& h) -> Result<void> {
    return h.visit([&](const auto& db) -> Result<void> {
      auto found = db.execute_named_query(query.collection_name, std::move(request));
      if (!found) return fail(std::move(found.error()));
      def = std::move(found->def);
      rows.emplace(std::move(found->rows));
      return {};
    });
  });
  if (!resolved) return raise_handle_failure(std::move(resolved.error()));
  std::optional<std::vector<FieldSpec>> selected;
  if (fields != nullptr && fields != Py_None) {
    selected = project_fields(*def, fields);
    if (!selected) return {};
  }
  if (!*rows) return raise_handle_failure(std::move(rows->error()));
  return rows_to_py_list(**rows, selected);
}

// The synchronous face of the query classes (ops/query_methods.h).
struct SyncQuery {
  static constexpr std::string_view kCollectionClass = "Collection";
  static constexpr std::string_view kQueryClass = "Query";
  static constexpr ClassId kQueryId = ClassId::Query;

  static HandleState* database_state(PyObject* db) { return py::database_state(db); }
  static PyRef all(HandleState* state, const QueryState& query, PyObject* fields) {
    return query_all_rows(*state, query, fields);
  }
  static PyRef explain(HandleState* state, const QueryState& query) {
    return query_explain(*state, query);
  }
};

const ClassDef kCollection = make_class_def<CollectionValue>(
    "builtins.Collection", nullptr,
    ops::query_methods<SyncQuery, ops::Where, ops::CollectionGteWhere, ops::CollectionAll>);
const ClassDef kQuery = make_class_def<QueryValue>(
    "builtins.Query", nullptr,
    ops::query_methods<SyncQuery, ops::AndWhere, ops::LtWhere, ops::LteWhere, ops::GtWhere,
                       ops::GteWhere, ops::OrWhere, ops::OrderBy, ops::Limit, ops::Explain,
                       ops::QueryAll>);

}  // namespace

PyRef database_collection(HandleState& state, const PyRef& db, const std::string& name) {
  // Only to prove that the collection exists; the definition is not kept.
  if (auto def = resolve_collection_def(state, name); !def)
    return raise_handle_failure(std::move(def.error()));
  return new_instance(ClassId::Collection, CollectionValue{.name = name, .db = db});
}

const ClassDef& collection_class() { return kCollection; }
const ClassDef& query_class() { return kQuery; }

}  // namespace tarnwick::py
