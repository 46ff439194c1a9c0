// The query request and the rule-based planner that turns it into an access path: an equality
// lookup in one index, a range walk of one index, or a scan of the collection, each with the part
// of the condition the access path does not already guarantee.
//
// The planner looks only at the condition and the collection's index definitions, never at data,
// and never fails: a condition no index serves becomes a scan. Plans are plain owned values.
//
// Rules, for the record, since explain texts show their outcome:
//   - Eq: the first index (definition order, either kind) on its path.
//   - Lt, Lte, Gt, Gte, or an And of them: the first index on whose path some comparison with an
//     Int64 or String value tightens a bound. Other value types never make a range.
//   - Or: never an index.
//   - And: a Unique equality (the last such element) beats a range, which beats a NonUnique
//     equality (the first such element). Nested Ands offer the equality their own choice made.
// The residual drops only exact structural copies of what the access consumed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "query/filter.h"
#include "query/order.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

// The largest row limit a query may ask for, through the builders and SQL LIMIT alike.
inline constexpr uint64_t MAX_QUERY_LIMIT = 1048576;

struct QueryRequest {
  std::optional<uint64_t> limit;
  std::optional<Filter> filter;
  std::optional<OrderBy> order_by;
  uint32_t collection_id = 0;
};

struct RangeBound {
  ScalarValue value;
  bool inclusive = false;
};

struct KeyRange {
  std::optional<RangeBound> lo;
  std::optional<RangeBound> hi;
};

struct IndexLookup {
  std::optional<uint64_t> limit;
  std::optional<Filter> residual;
  std::string index_name;
  Bytes key;  // scalar_key_bytes of the looked-up value
  IndexKind kind = IndexKind::NonUnique;
  std::optional<OrderBy> order_by;
  uint32_t collection_id = 0;
};

struct IndexRangeLookup {
  std::optional<uint64_t> limit;
  std::optional<Filter> residual;
  std::string index_name;
  IndexKind kind = IndexKind::NonUnique;
  KeyRange range;
  std::optional<OrderBy> order_by;
  uint32_t collection_id = 0;
};

struct CollectionScan {
  std::optional<uint64_t> limit;
  std::optional<Filter> filter;
  std::optional<OrderBy> order_by;
  uint32_t collection_id = 0;
};

using QueryPlan = std::variant<IndexLookup, IndexRangeLookup, CollectionScan>;

// The planner's verdict for one condition. `index` points into the definitions it was given.
struct EqLookup {
  Filter consumed;  // the Eq predicate
  ScalarValue key;
  const IndexDef* index = nullptr;
};
struct RangeAccess {
  Filter consumed;  // one comparison, or an And of the comparisons on the index path
  std::optional<RangeBound> lo;
  std::optional<RangeBound> hi;
  const IndexDef* index = nullptr;
};
using IndexAccess = std::variant<std::monostate, EqLookup, RangeAccess>;

// `indexes` are the collection's current definitions in definition order.
[[nodiscard]] QueryPlan plan_query(uint32_t collection_id, std::span<const IndexDef> indexes,
                                   const QueryRequest& request);

// The access path for `filter`; the pointers of the result point into `indexes`. Walks nested Ands
// with an explicit stack, so any depth is safe.
[[nodiscard]] IndexAccess choose_index_access(std::span<const IndexDef> indexes,
                                              const Filter& filter);

// A range on the first index that a comparison (or an And's comparisons) bounds; else none.
[[nodiscard]] IndexAccess plan_index_range(std::span<const IndexDef> indexes, const Filter& filter);

// Narrows `lo` or `hi` by one predicate when it is a comparison on `index_path` with an Int64 or
// String value, and then sets `touched`; any other predicate changes nothing.
void tighten_range_bound(const FieldPath& index_path, std::optional<RangeBound>& lo,
                         std::optional<RangeBound>& hi, const Filter& predicate, bool& touched);

// True for Lt, Lte, Gt and Gte on exactly `index_path` (whatever the value's type).
[[nodiscard]] bool is_range_on_index_path(const FieldPath& index_path, const Filter& predicate);

// Copies of the elements that `is_range_on_index_path` accepts, in order.
[[nodiscard]] std::vector<Filter> collect_range_predicates(const FieldPath& index_path,
                                                           std::span<const Filter> elements);

}  // namespace tarnwick
