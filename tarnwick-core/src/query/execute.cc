#include "query/execute.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/explain.h"
#include "query/filter.h"
#include "query/order.h"
#include "record/scalar.h"
#include "util/bytes.h"

namespace tarnwick {

namespace {

// Where a plan's rows go as its access path produces them: in arrival order, cut at the limit,
// or through `OrderedRows` under an order.
class ResultRows {
 public:
  ResultRows(const QueryRequest& request, const std::optional<std::string>& primary_field) : limit_(request.limit) {
    if (request.order_by) ordered_.emplace(*request.order_by, request.limit, primary_field);
  }

  // `row` is the row table's own pointer. False once no further row can change the result.
  bool offer(const RowPtr& row) {
    if (ordered_) {
      ordered_->offer(row);
      return true;
    }
    rows_.push_back(row);
    return !(limit_ && rows_.size() >= *limit_);
  }
  [[nodiscard]] std::vector<RowPtr> take() {
    if (!ordered_) return std::move(rows_);
    std::vector<RowPtr> out;
    for (const RowPtr* kept : ordered_->take()) out.push_back(*kept);
    return out;
  }

 private:
  std::optional<uint64_t> limit_;
  std::optional<OrderedRows> ordered_;
  std::vector<RowPtr> rows_;
};

// Every row of the collection that passes `filter`, until `out` has enough.
void scan_collection(const RowTable& table, const CollectionScan& plan, const QueryCollection& collection,
                     ResultRows& out) {
  const Filter* filter = plan.filter ? &*plan.filter : nullptr;
  std::optional<FilterProgram> program;
  if (filter != nullptr) program.emplace(*filter);

  // Rows are stored under the key bytes of their primary field, and a row that passes an Eq on
  // that field holds the same value, hence the same key bytes: the one row under those bytes is
  // the only candidate, whatever else the filter says.
  if (filter != nullptr) {
    if (const Filter* eq = primary_key_equality(*filter, collection.primary_field)) {
      const RowPtr* row = table.find_stored(plan.collection_id, scalar_key_bytes(eq->value()));
      if (row != nullptr && program->matches(**row)) out.offer(*row);
      return;
    }
  }
  table.for_each_shared_in_collection(plan.collection_id, [&](std::span<const uint8_t>, const RowPtr& row) {
    return (program && !program->matches(*row)) || out.offer(row);
  });
}

// The rows of the primary keys an index walk gives, in that order, kept when they pass `residual`,
// until `out` has enough. A key without its row ends the walk and fails the query.
template <class Walk>
Result<void> take_indexed_rows(const RowTable& table, uint32_t collection_id, const std::string& index_name,
                               const std::optional<Filter>& residual, Walk&& walk, ResultRows& out) {
  bool missing = false;
  std::optional<FilterProgram> program;
  if (residual) program.emplace(*residual);
  walk([&](std::span<const uint8_t> pk) {
    const RowPtr* row = table.find_stored(collection_id, pk);
    if (row == nullptr) {
      missing = true;
      return false;
    }
    return (program && !program->matches(**row)) || out.offer(*row);
  });
  if (missing) return fail(SchemaError::index_row_missing(collection_id, index_name));
  return {};
}

// The sort key of the value an index entry names, its key read as `as` (Int64 or String).
std::optional<Bytes> sort_key_of_index_key(ScalarTag as, std::span<const uint8_t> key) {
  if (as == ScalarTag::String) return encode_sort_key(ScalarValue::string(std::string(key.begin(), key.end())));
  ByteReader reader(key);
  std::optional<int64_t> v = reader.i64();
  if (!v || !reader.at_end()) return std::nullopt;
  return encode_sort_key(ScalarValue::int64(*v));
}

// Whether the index a range plan walks is on the order's path.
bool walks_order_path(const QueryCollection& collection, const IndexRangeLookup& plan, const OrderBy& order) {
  for (const IndexDef& def : collection.indexes) {
    if (def.name == plan.index_name) return def.path == order.path && def.kind == plan.kind;
  }
  return false;
}

// A range plan whose index is on the order path, walked in the order's direction one index key at
// a time (see Streaming in execute.h). None when the plan does not qualify, or when a row does not
// hold the value its entry names: then the caller runs the plan as usual.
std::optional<Result<std::vector<RowPtr>>> rows_in_index_order(const QuerySource& source,
                                                               const QueryCollection& collection,
                                                               const IndexRangeLookup& plan,
                                                               const QueryRequest& request) {
  if (!request.order_by || !request.limit) return std::nullopt;
  const OrderBy& order = *request.order_by;
  if (!walks_order_path(collection, plan, order)) return std::nullopt;
  const std::optional<RangeBound>& hint = plan.range.lo ? plan.range.lo : plan.range.hi;
  if (!hint) return std::nullopt;
  const ScalarTag as = hint->value.tag();
  if (as != ScalarTag::Int64 && as != ScalarTag::String) return std::nullopt;

  const RowTable& table = source.rows();
  const bool desc = order.direction == OrderDirection::Desc;
  const uint64_t limit = *request.limit;
  OrderedRows ordered(order, request.limit, collection.primary_field);
  uint64_t offered = 0;
  // The rows of the key being walked, in walk order, that key, and the sort key of its value.
  std::vector<const RowPtr*> group;
  Bytes group_key;
  std::optional<Bytes> group_sort_key;
  bool started = false;
  // Offers the key's rows in the order an unordered walk gives them: ascending primary keys.
  auto flush = [&] {
    if (desc) std::reverse(group.begin(), group.end());
    for (const RowPtr* row : group) ordered.offer(*row);
    offered += group.size();
    group.clear();
  };
  const ResolvedPath order_path(order.path);
  std::optional<FilterProgram> residual;
  if (plan.residual) residual.emplace(*plan.residual);
  bool missing = false;
  bool mismatch = false;
  const bool walked = source.visit_index_range_in_key_order(
      plan.kind, plan.collection_id, plan.index_name, plan.range, desc,
      [&](std::span<const uint8_t> key, std::span<const uint8_t> pk) {
        if (!started || !std::ranges::equal(key, group_key)) {
          flush();
          if (offered >= limit) return false;
          group_key.assign(key.begin(), key.end());
          group_sort_key = sort_key_of_index_key(as, key);
          started = true;
        }
        const RowPtr* row = table.find_stored(plan.collection_id, pk);
        if (row == nullptr) {
          missing = true;
          return false;
        }
        if (!group_sort_key || sort_key_at(**row, order_path) != group_sort_key) {
          mismatch = true;
          return false;
        }
        if (!residual || residual->matches(**row)) group.push_back(row);
        return true;
      });
  if (!walked || mismatch) return std::nullopt;
  if (missing) return fail(SchemaError::index_row_missing(plan.collection_id, plan.index_name));
  flush();
  std::vector<RowPtr> out;
  for (const RowPtr* kept : ordered.take()) out.push_back(*kept);
  return out;
}

}  // namespace

bool QuerySource::visit_index_range_in_key_order(IndexKind, uint32_t, std::string_view, const KeyRange&, bool,
                                                 const KeyedVisitor&) const {
  return false;
}

const Filter* primary_key_equality(const Filter& filter, const std::optional<std::string>& primary_field) {
  if (!primary_field) return nullptr;
  auto on_primary = [&](const Filter& f) {
    return f.kind() == Filter::Kind::Eq && f.path().is_top_level(*primary_field);
  };
  if (on_primary(filter)) return &filter;
  if (filter.kind() == Filter::Kind::And) {
    for (const Filter& e : filter.elements()) {
      if (on_primary(e)) return &e;
    }
  }
  return nullptr;
}

Result<void> check_query_limit(const QueryRequest& request) {
  if (request.limit && *request.limit > MAX_QUERY_LIMIT) {
    return fail(EngineError::query(fmt::format("query limit {} exceeds maximum {}", *request.limit, MAX_QUERY_LIMIT)));
  }
  return {};
}

void QuerySource::visit_index_lookup(IndexKind kind, uint32_t collection_id, std::string_view index_name,
                                     std::span<const uint8_t> key, const PrimaryKeyVisitor& visit) const {
  for (const Bytes& pk : index_lookup(kind, collection_id, index_name, key)) {
    if (!visit(pk)) return;
  }
}

void QuerySource::visit_index_range(IndexKind kind, uint32_t collection_id, std::string_view index_name,
                                    const KeyRange& range, const PrimaryKeyVisitor& visit) const {
  for (const Bytes& pk : index_range(kind, collection_id, index_name, range)) {
    if (!visit(pk)) return;
  }
}

Result<std::vector<Row>> execute_query_rows(const QuerySource& source, const QueryRequest& request) {
  auto stored = execute_query_stored_rows(source, request);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<Row> out;
  out.reserve(stored->size());
  for (const RowPtr& row : *stored) out.push_back(row->decode());
  return out;
}

Result<std::vector<RowPtr>> execute_query_stored_rows(const QuerySource& source, const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));
  if (request.limit && *request.limit == 0) return std::vector<RowPtr>();

  const QueryPlan plan = plan_query(request.collection_id, collection->indexes, request);
  const RowTable& table = source.rows();
  ResultRows found(request, collection->primary_field);
  Result<void> walked;
  if (const auto* p = std::get_if<IndexLookup>(&plan)) {
    walked = take_indexed_rows(
        table, p->collection_id, p->index_name, p->residual,
        [&](const QuerySource::PrimaryKeyVisitor& visit) {
          source.visit_index_lookup(p->kind, p->collection_id, p->index_name, p->key, visit);
        },
        found);
  } else if (const auto* p = std::get_if<IndexRangeLookup>(&plan)) {
    if (auto in_order = rows_in_index_order(source, *collection, *p, request)) return std::move(*in_order);
    walked = take_indexed_rows(
        table, p->collection_id, p->index_name, p->residual,
        [&](const QuerySource::PrimaryKeyVisitor& visit) {
          source.visit_index_range(p->kind, p->collection_id, p->index_name, p->range, visit);
        },
        found);
  } else {
    scan_collection(table, std::get<CollectionScan>(plan), *collection, found);
  }
  if (!walked) return std::unexpected(std::move(walked.error()));
  return found.take();
}

Result<std::string> explain_plan(const QuerySource& source, const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));
  return render_plan(plan_query(request.collection_id, collection->indexes, request));
}

Result<Row> fetch_row_by_key(const RowTable& rows, uint32_t collection_id, std::span<const uint8_t> primary_key,
                             std::string_view index_name) {
  const StoredRow* row = rows.find(collection_id, primary_key);
  if (row == nullptr) return fail(SchemaError::index_row_missing(collection_id, std::string(index_name)));
  return row->decode();
}

}  // namespace tarnwick
