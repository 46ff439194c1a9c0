// ModelCollection and ModelQuery: the model methods of models/model_methods.h over a `Database`,
// each delivering its result on the calling thread. A read runs the engine's part of the
// operation (`ops::Get`, `locked_query_rows`) at once, waiting for the handle lock as a Python
// thread does, and makes each instance as soon as its row's dict is made, so that a result's
// dicts never all exist at once; a delete runs `ops::Delete` the same way. A write of a row
// (insert, update) is a call of `Database.insert` by name, exactly as user code would make it, so
// that it converts the row by the definition that call remembers; a partial `all` is the inner
// `Collection.all` or `Query.all` of the fields, its dicts made into partial instances.
#include <optional>
#include <string_view>
#include <utility>

#include "models/model_classes.h"
#include "models/model_methods.h"
#include "models/model_rows.h"
#include "ops/query_methods.h"
#include "sync/database.h"

namespace tarnwick::py {
namespace {

// `db.insert(name, row)`.
PyRef insert_by_name(const ModelCollectionValue& c, PyObject* row) {
  PyRef name = new_str(c.name);
  if (!name || !call_method(c.db.get(), "insert", {name.get(), row})) return {};
  return none();
}

// The synchronous face of the model classes.
struct Face {
  static constexpr std::string_view kCollectionClass = "ModelCollection";
  static constexpr std::string_view kQueryClass = "ModelQuery";
  static constexpr const char* kCollectionType = "builtins.ModelCollection";
  static constexpr const char* kCollectionDoc = "A registered model-backed collection.";
  static constexpr const char* kQueryType = "builtins.ModelQuery";
  static constexpr const char* kQueryDoc = "Query builder that returns model instances.";
  static constexpr ClassId kQueryId = ClassId::ModelQuery;

  static HandleState* state_of(PyObject* db) { return database_state(db); }

  static PyRef get(HandleState* state, ops::KeyInput key, const ModelPlan& plan) {
    HandleResult<RowPtr> row = ops::Get::run(*state, python_thread_wait(), std::move(key));
    if (!row) return raise_handle_failure(std::move(row.error()));
    return model_of_row(*plan.shape, *row);
  }

  static PyRef remove(HandleState* state, ops::KeyInput key) {
    HandleResult<void> done =
        ops::Delete::run(*state, python_thread_write_wait(*state), std::move(key));
    if (!done) return raise_handle_failure(std::move(done.error()));
    return none();
  }

  // `Database.insert` resolves the collection itself.
  struct NoTarget {};
  static std::optional<NoTarget> insert_target(const ModelCollectionValue&) { return NoTarget{}; }
  static PyRef insert(const ModelCollectionValue& c, NoTarget, PyObject* row) {
    return insert_by_name(c, row);
  }

  static PyRef update(const ModelCollectionValue& c, model_ops::CallTime<HandleState*>,
                      RowPtr current, PyRef patch) {
    PyRef merged = merged_row(current, patch.get(), *c.plan.shape);
    if (!merged) return {};
    return insert_by_name(c, merged.get());
  }

  static PyRef all(const AllSource& source, const AllFields& fields, const ModelPlan& plan) {
    if (!fields.partial()) {
      if (source.collection) {
        return query_models(whole_collection_query(source.object, *source.collection), *plan.shape);
      }
      if (is_instance(source.object.get(), ClassId::Query)) {
        // A copy: the read may wait for the lock, and the query object may go meanwhile.
        QueryState query = instance_cast<QueryValue>(source.object.get())->value().query;
        return query_models(query, *plan.shape);
      }
    }
    PyRef rows = inner_all(source, fields);
    if (!rows) return {};
    return rows_to_models(rows.get(), *plan.shape, fields.partial());
  }
};

}  // namespace

const ClassDef& model_collection_class() { return model_ops::collection_class<Face>; }
const ClassDef& model_query_class() { return model_ops::query_class<Face>; }

}  // namespace tarnwick::py
