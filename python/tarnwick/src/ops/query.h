// Queries as both faces build and run them: the immutable query value and its builders, the
// FieldRef class, paths and projections, and the engine's part of `all` and `explain`. The
// classes `Collection`/`Query` (sync/query.cc) and `AsyncCollection`/`AsyncQuery`
// (async/async_query.cc) are adapters over them (ops/query_methods.h), and the model faces use
// them too.
//
// A `Query` is an immutable value: every builder returns a new one holding copies of what it did
// not change, and the old one stays usable. It holds the collection's name, never its id: the name
// is resolved again on every `all` and `explain`, so a query built before a schema change runs
// against the current schema. Conditions added one after another form one flat And in call order;
// `or_where` makes an Or of exactly two conditions. A query and the queries built from it share
// the conditions they have in common (`QueryCondition`), so a chain of builders costs time linear
// in its length; the engine's `Filter` is built once per `all` or `explain`.
//
// Path arguments accept a dotted string ("a.b"), a sequence of str, or an object whose `path`
// attribute holds a non-empty sequence of non-empty str (a `FieldRef`). Comparison values are
// converted by the field type at the path, one Optional level removed.
//
// Nesting. Every `or_where` wraps its operands in one more level, so a chain of them can build a
// condition of any depth; builders refuse one deeper than `kMaxFilterDepth` with ValueError
// "query nesting exceeds maximum depth 128" where it would be made. Element lists are built by
// pushing into vectors: an initializer list would deep-copy every element.
//
// Everything here needs the interpreter lock. The routines that read the data take the handle's
// read access through handle.h and give it back before they return; they touch nothing of Python
// while they hold it. The schema is read through `resolve_collection_def`, which outside a
// transaction takes no lock at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "handle/handle.h"
#include "runtime/args.h"
#include "runtime/py_ref.h"
#include "query/filter.h"
#include "query/order.h"
#include "query/planner.h"
#include "record/scalar.h"
#include "schema/schema.h"

namespace tarnwick::py {

// The value of a FieldRef: a field path, outermost segment first.
struct FieldRefObject {
  std::vector<std::string> path;
};

// A new FieldRef; null with an exception set on failure.
[[nodiscard]] PyRef new_field_ref(std::vector<std::string> path);

// A query's condition as the builders grow it: none, or a list of elements in call order, the
// engine's filter being the one element alone or an And of all of them (so a condition made by
// `where` and grown by `and_where` is one flat And). The list is persistent: appending makes one
// new node that points at the list before it, which every query holding that list goes on sharing.
// Nodes never change once made, so copies may be read from any thread.
class QueryCondition {
 public:
  QueryCondition() = default;
  explicit QueryCondition(Filter element) : QueryCondition(QueryCondition(), std::move(element)) {}
  QueryCondition(const QueryCondition&) = default;
  QueryCondition(QueryCondition&&) noexcept = default;
  QueryCondition& operator=(const QueryCondition&) = default;
  QueryCondition& operator=(QueryCondition&&) noexcept = default;
  ~QueryCondition();

  [[nodiscard]] bool empty() const { return last_ == nullptr; }
  // This condition with `element` appended; this one is unchanged.
  [[nodiscard]] QueryCondition and_with(Filter element) const {
    return QueryCondition(*this, std::move(element));
  }
  // The depth of `filter()` (`filter_depth`), known without building it.
  [[nodiscard]] size_t depth() const;
  // The engine's filter, a deep copy of the elements; none for an empty condition.
  [[nodiscard]] std::optional<Filter> filter() const;

 private:
  struct Node {
    std::shared_ptr<Node> prior;
    Filter element;
    size_t count = 0;    // elements up to and including this one
    size_t deepest = 0;  // the largest element depth among them
  };
  QueryCondition(const QueryCondition& prior, Filter element);

  std::shared_ptr<Node> last_;
};

// The fields of a `Query` (and of an `AsyncQuery`, whose `db` is an `AsyncDatabase`).
struct QueryState {
  std::optional<uint64_t> limit;
  QueryCondition filter;        // never empty in queries the builders make
  std::string collection_name;  // as the caller wrote it (the engine trims it when resolving)
  std::optional<OrderBy> order_by;
  PyRef db;  // the database object the query came from

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

// ---------------------------------------------------------------------------------------------
// Conditions

[[nodiscard]] inline Filter eq_filter(FieldPath path, ScalarValue value) {
  return Filter::eq(std::move(path), std::move(value));
}
[[nodiscard]] inline Filter lt_filter(FieldPath path, ScalarValue value) {
  return Filter::lt(std::move(path), std::move(value));
}
[[nodiscard]] inline Filter lte_filter(FieldPath path, ScalarValue value) {
  return Filter::lte(std::move(path), std::move(value));
}
[[nodiscard]] inline Filter gt_filter(FieldPath path, ScalarValue value) {
  return Filter::gt(std::move(path), std::move(value));
}
[[nodiscard]] inline Filter gte_filter(FieldPath path, ScalarValue value) {
  return Filter::gte(std::move(path), std::move(value));
}

// Or([left, right]); nested Ors are not flattened.
[[nodiscard]] Filter or_filters(Filter left, Filter right);
// False with ValueError "query nesting exceeds maximum depth 128" when a filter of `depth` is too
// deep.
[[nodiscard]] bool check_filter_depth(size_t depth);

// ---------------------------------------------------------------------------------------------
// Paths and values

// A path argument (see the top of this file). ValueError "path must be non-empty", "path must have
// at least one segment", "path segments must be non-empty" or "path must be a dotted string
// (\"a.b\") or list[str]"; a dotted string's empty segments are left for `checked_field_path`.
[[nodiscard]] std::optional<FieldPath> extract_field_path(PyObject* obj);
// The path when it has a segment and none is empty; else ValueError "invalid path".
[[nodiscard]] std::optional<FieldPath> checked_field_path(FieldPath path);
// The type at `path` among `fields` as `type_at_path` (schema/schema.h) finds it, with its own
// Optional layers; null when there is none. Borrowed from `fields`.
[[nodiscard]] const FieldType* field_type_at_path(std::span<const FieldSpec> fields,
                                                  const FieldPath& path);
// A comparison value for `path`: "invalid path", "unknown field path", then `scalar_from_py` with
// the type there, one Optional layer removed (a composite type fails in the conversion).
[[nodiscard]] std::optional<ScalarValue> path_value_from_py(const CollectionDef& def,
                                                            const FieldPath& path, PyObject* value);

// The `fields` argument of `all`: a list or tuple of path arguments, or one path argument. Each
// selected path comes back with its type in the current schema (no constraints). ValueError
// "fields must list at least one schema path" for an empty list; a path's own errors, or "unknown
// field path for this collection: [\"a\", \"b\"]".
[[nodiscard]] std::optional<std::vector<FieldSpec>> project_fields(const CollectionDef& def,
                                                                   PyObject* fields);
[[nodiscard]] std::optional<FieldSpec> resolve_projection_path(std::span<const FieldSpec> fields,
                                                               PyObject* element);

// ---------------------------------------------------------------------------------------------
// Builder bodies. Each returns the new state, or none with the exception set; the given state is
// never changed. `db` and `state` must belong to one database object.

// Collection.where / gte_where: the path, the collection's definition (`resolve_collection_def`),
// the value; then a query of that one condition.
[[nodiscard]] std::optional<QueryState> collection_where(HandleState& state, const PyRef& db,
                                                         const std::string& collection_name,
                                                         Filter::Kind kind, PyObject* path,
                                                         PyObject* value);
// Query.and_where / lt_where / lte_where / gt_where / gte_where.
[[nodiscard]] std::optional<QueryState> query_where(HandleState& state, const QueryState& query,
                                                    Filter::Kind kind, PyObject* path,
                                                    PyObject* value);
// Query.or_where: ValueError "or_where requires the same collection" when the names differ.
[[nodiscard]] std::optional<QueryState> query_or_where(const QueryState& query,
                                                       const QueryState& other);
// Query.order_by: the path is checked for shape only, not against the schema.
[[nodiscard]] std::optional<QueryState> query_order_by(const QueryState& query, PyObject* path,
                                                       bool desc);
[[nodiscard]] QueryState query_limit(const QueryState& query, uint64_t n);
// The `n` of `limit`: any integer-like object (TypeError naming the argument otherwise); a
// negative or too large one is the interpreter's OverflowError.
[[nodiscard]] std::optional<uint64_t> limit_argument(const Args& a, size_t i);
// A query over the whole collection: no filter, order or limit (Collection.all).
[[nodiscard]] QueryState whole_collection_query(const PyRef& db,
                                                const std::string& collection_name);

// The engine's request for `query` on the collection of that id (filter and order copied).
[[nodiscard]] QueryRequest query_request(const QueryState& query, uint32_t collection_id);

// The rows as a list of dicts, each projected onto `selected` first when given.
[[nodiscard]] PyRef rows_to_py_list(std::span<const RowPtr> rows,
                                    const std::optional<std::vector<FieldSpec>>& selected);

// The engine's part of `explain` and `all` for both faces: under read access (waiting as `wait`
// says), the collection's name resolved in the same state the request then runs on. Touches
// nothing of Python.
[[nodiscard]] HandleResult<std::string> locked_explain(HandleState& state, const LockWait& wait,
                                                       const std::string& collection_name,
                                                       QueryRequest request);
[[nodiscard]] HandleResult<std::vector<RowPtr>> locked_query_rows(
    HandleState& state, const LockWait& wait, const std::string& collection_name,
    QueryRequest request);

}  // namespace tarnwick::py
