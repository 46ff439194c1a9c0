#include "query/execute.h"

#include <fmt/format.h>

#include "query/explain.h"
#include "query/filter.h"
#include "query/order.h"

namespace tarnwick {

namespace {


// Every row of the collection that passes `filter`. Without an order, a limit stops the walk as
// soon as enough rows were found: the cut would keep exactly those.
void scan_collection(const RowTable& table, const CollectionScan& plan, const QueryCollection& collection,
                     std::vector<const Row*>& out) {
  std::optional<uint64_t> stop_at;
  if (!plan.order_by && plan.limit) stop_at = plan.limit;
  if (stop_at && *stop_at == 0) return;
  const Filter* filter = plan.filter ? &*plan.filter : nullptr;

  // Rows are stored under the key bytes of their primary field, and a row that passes an Eq on
  // that field holds the same value, hence the same key bytes: the one row under those bytes is
  // the only candidate, whatever else the filter says.
  if (filter != nullptr) {
    if (const Filter* eq = primary_key_equality(*filter, collection.primary_field)) {
      const Row* row = table.find(plan.collection_id, scalar_key_bytes(eq->value()));
      if (row != nullptr && filter_matches(*row, *filter)) out.push_back(row);
      return;
    }
  }
  table.for_each_in_collection(plan.collection_id, [&](std::span<const uint8_t>, const Row& row) {
    if (filter == nullptr || filter_matches(row, *filter)) out.push_back(&row);
    return !(stop_at && out.size() >= *stop_at);
  });
}

// The rows of the primary keys an index gave, in that order, kept when they pass `residual`. Every
// key is looked up before anything is returned: one missing row fails the whole query.
Result<void> fetch_indexed_rows(const RowTable& table, uint32_t collection_id, const std::string& index_name,
                                const std::vector<Bytes>& primary_keys, const std::optional<Filter>& residual,
                                std::vector<const Row*>& out) {
  for (const Bytes& pk : primary_keys) {
    const Row* row = table.find(collection_id, pk);
    if (row == nullptr) return fail(SchemaError::index_row_missing(collection_id, index_name));
    if (!residual || filter_matches(*row, *residual)) out.push_back(row);
  }
  return {};
}

}  // namespace

const Filter* primary_key_equality(const Filter& filter, const std::optional<std::string>& primary_field) {
  if (!primary_field) return nullptr;
  auto on_primary = [&](const Filter& f) {
    return f.kind() == Filter::Kind::Eq && f.path().size() == 1 && f.path().first() == *primary_field;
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

Result<std::vector<Row>> execute_query_rows(const QuerySource& source, const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));

  const QueryPlan plan = plan_query(request.collection_id, collection->indexes, request);
  const RowTable& table = source.rows();
  std::vector<const Row*> rows;
  if (const auto* p = std::get_if<IndexLookup>(&plan)) {
    const std::vector<Bytes> pks = source.index_lookup(p->kind, p->collection_id, p->index_name, p->key);
    if (auto ok = fetch_indexed_rows(table, p->collection_id, p->index_name, pks, p->residual, rows); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else if (const auto* p = std::get_if<IndexRangeLookup>(&plan)) {
    const std::vector<Bytes> pks = source.index_range(p->kind, p->collection_id, p->index_name, p->range);
    if (auto ok = fetch_indexed_rows(table, p->collection_id, p->index_name, pks, p->residual, rows); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    scan_collection(table, std::get<CollectionScan>(plan), *collection, rows);
  }

  order_and_limit_row_refs(rows, request.order_by, request.limit, collection->primary_field);
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Row* row : rows) out.push_back(*row);
  return out;
}

Result<std::string> explain_plan(const QuerySource& source, const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));
  return render_plan(plan_query(request.collection_id, collection->indexes, request));
}

Result<Row> fetch_row_by_key(const RowTable& rows, uint32_t collection_id, std::span<const uint8_t> primary_key,
                             std::string_view index_name) {
  const Row* row = rows.find(collection_id, primary_key);
  if (row == nullptr) return fail(SchemaError::index_row_missing(collection_id, std::string(index_name)));
  return *row;
}

}  // namespace tarnwick
