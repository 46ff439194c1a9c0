/*
 * Answers the query layer's questions about collections, index keys and rows from the parts of a
 * database state. `StateQuerySource` routes index calls by kind and splits a `KeyRange` into
 * values and inclusive flags for the index functions. Keys come back either as owned lists or
 * through a visitor. The two functions at the end wrap their arguments in a temporary source and
 * hand it to the overloads that take one; explain gets a source with definitions alone.
 */
#include "query/state_source.h"

#include "catalog/catalog.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"

namespace tarnwick {

namespace {

// Both sources describe a collection through this, so explain and execution see the same
// definitions. An unknown id gives none instead of an error.
std::optional<QueryCollection> describe(const Catalog& catalog, uint32_t collection_id) {
  const CollectionDef* def = catalog.find(collection_id);
  if (def == nullptr) return std::nullopt;
  return QueryCollection{
      .indexes = def->indexes, .primary_field = def->primary_field, .fields = def->fields};
}

// The one catalog the explain entry is given, seen as a source without indexes or rows.
class CatalogOnlySource final : public QuerySource {
 public:
  // Keeps a reference, so the catalog must outlive the source.
  explicit CatalogOnlySource(const Catalog& catalog) : catalog_(catalog) {}
  [[nodiscard]] std::optional<QueryCollection> collection(uint32_t collection_id) const override {
    return describe(catalog_, collection_id);
  }
  [[nodiscard]] std::vector<Bytes> index_lookup(IndexKind, uint32_t, std::string_view,
                                                std::span<const uint8_t>) const override {
    return {};
  }
  [[nodiscard]] std::vector<Bytes> index_range(IndexKind, uint32_t, std::string_view,
                                               const KeyRange&) const override {
    return {};
  }
  [[nodiscard]] const RowTable& rows() const override { return empty_; }

 private:
  const Catalog& catalog_;
  // `rows` returns a reference, so an empty table has to live as long as the source does.
  RowTable empty_;
};

// None stands for an open side. The inclusive flag is dropped here, so callers pass it separately.
std::optional<ScalarValue> bound_value(const std::optional<RangeBound>& b) {
  if (!b) return std::nullopt;
  return b->value;
}

}  // namespace

std::optional<QueryCollection> StateQuerySource::collection(uint32_t collection_id) const {
  return describe(catalog_, collection_id);
}

std::vector<Bytes> StateQuerySource::index_lookup(IndexKind kind, uint32_t collection_id,
                                                  std::string_view index_name,
                                                  std::span<const uint8_t> key) const {
  // At most one key comes back, copied into its own `Bytes`, so the list does not borrow from the
  // index.
  if (kind == IndexKind::Unique) {
    std::vector<Bytes> out;
    if (auto pk = unique_index_get(indexes_, collection_id, index_name, key))
      out.emplace_back(pk->begin(), pk->end());
    return out;
  }
  // A value without an entry is no error: it gives an empty list, as the Unique branch does.
  if (auto pks = non_unique_index_get(indexes_, collection_id, index_name, key))
    return std::move(*pks);
  return {};
}

std::vector<Bytes> StateQuerySource::index_range(IndexKind kind, uint32_t collection_id,
                                                 std::string_view index_name,
                                                 const KeyRange& range) const {
  // The test for a bound comes first, as an empty optional must not be read. `age >= 7` alone
  // gives low value 7 with `lo_inclusive` true, no high value and `hi_inclusive` false.
  const bool lo_inclusive = range.lo && range.lo->inclusive;
  const bool hi_inclusive = range.hi && range.hi->inclusive;
  if (kind == IndexKind::Unique) {
    return unique_index_range(indexes_, collection_id, index_name, bound_value(range.lo),
                              lo_inclusive, bound_value(range.hi), hi_inclusive);
  }
  return non_unique_index_range(indexes_, collection_id, index_name, bound_value(range.lo),
                                lo_inclusive, bound_value(range.hi), hi_inclusive);
}

void StateQuerySource::visit_index_lookup(IndexKind kind, uint32_t collection_id,
                                          std::string_view index_name, std::span<const uint8_t> key,
                                          const PrimaryKeyVisitor& visit) const {
  if (kind == IndexKind::Unique) {
    // `visit` is called once for a hit and not at all for a miss.
    if (auto pk = unique_index_get(indexes_, collection_id, index_name, key)) visit(*pk);
    return;
  }
  indexes_.visit_non_unique(collection_id, index_name, key, visit);
}

void StateQuerySource::visit_index_range(IndexKind kind, uint32_t collection_id,
                                         std::string_view index_name, const KeyRange& range,
                                         const PrimaryKeyVisitor& visit) const {
  // One index call serves both kinds, told apart by a flag; the bounds are split as in
  // `index_range`.
  indexes_.visit_range(collection_id, index_name, kind == IndexKind::Unique, bound_value(range.lo),
                       range.lo && range.lo->inclusive, bound_value(range.hi),
                       range.hi && range.hi->inclusive, visit);
}

bool StateQuerySource::visit_index_range_in_key_order(IndexKind kind, uint32_t collection_id,
                                                      std::string_view index_name,
                                                      const KeyRange& range, bool descending,
                                                      TieOrder ties,
                                                      const KeyedVisitor& visit) const {
  // The index's answer is returned unchanged. The call takes `ties` after `visit`, the reverse of
  // this method's own parameters.
  return indexes_.visit_range_in_key_order(collection_id, index_name, kind == IndexKind::Unique,
                                           bound_value(range.lo), range.lo && range.lo->inclusive,
                                           bound_value(range.hi), range.hi && range.hi->inclusive,
                                           descending, visit, ties);
}

Result<std::vector<RowPtr>> execute_query_stored_rows(const Catalog& catalog,
                                                      const IndexState& indexes,
                                                      const RowTable& rows,
                                                      const QueryRequest& request) {
  // The temporary source lives until the full expression ends, so it outlasts the call.
  return execute_query_stored_rows(StateQuerySource(catalog, indexes, rows), request);
}

Result<std::string> explain_plan(const Catalog& catalog, const QueryRequest& request) {
  return explain_plan(CatalogOnlySource(catalog), request);
}

}  // namespace tarnwick
