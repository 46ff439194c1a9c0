// The materialising executor: answers a query with the complete list of its rows, and explains
// the plan it would follow.
//
// What it reads. `QuerySource` is everything the executor needs of one consistent database state:
// the collection's index definitions and primary field, the index lookups and the row table. The
// engine's state is read through it (query/state_source.h); tests give it small stand-ins. A
// source's answers must not change during a call: callers hold the database's read access for
// the whole call (or read a published snapshot), and nothing here takes a lock or changes the
// state. Rows are borrowed from the row table while the query runs and read in place; the rows
// returned are the table's own shared stored rows, or decoded copies of them, after ordering and
// the cut.
//
// Streaming. The access path hands its rows over one at a time and stops as soon as nothing
// further can change the result: without an order, once `limit` rows passed the filter (a limit of
// 0 reads nothing at all). With an order every candidate is read and only the best `limit` rows are
// held (query/order.h), except where an index on the order path can follow the order itself, with
// a limit:
//   - a range plan on that index: the range is walked in key order (descending under Desc);
//   - a collection scan (no condition, or one no index serves) when the schema types the order
//     path as Int64, Uint64, Timestamp, String or an enum: the whole index is walked in key order.
//     The index has no entry for a row without a value there (missing, Null); when such rows can
//     exist (an Optional on the path) and the walk does not fill the limit (ascending) or before
//     the walk (descending, where they come first), a scan offers the rows that lack the value.
//     A condition few rows pass makes the walk look up many rows at random: past a budget of
//     lookups the walk gives way to the plain scan.
// The walk goes one index key at a time and stops once `limit` rows passed. The rows of one key
// tie on the order value and are taken in tie order: a row is stored under the key bytes of its
// primary field's value, so the key's primary keys, read back as values of the primary field's
// type, are put in the tie-break order (descending under Desc) before any row is looked up, and
// only as many rows are looked up as the limit still needs; without a primary field the order
// of offering breaks ties, the key's primary keys put in the table's order as a scan meets them;
// with a primary field of a type the keys cannot be read back as, every row of the key goes
// through the bounded selection. Ties are thus broken exactly as in a scan. Where the walk's own
// order of a key's primary keys (the table's order of their rows, reversed under Desc) is already
// the tie order, as for a primary field of Int64, Timestamp or uuids, nothing of a key is held:
// each entry's row is looked up as the walk meets it, until the limit is filled. Each row looked up
// must hold, at the order path, the very value its index entry names (which keeps the walk's order
// the result's order); at the first that does not, the walk is abandoned and the plan runs as it
// would without the walk. An index plan looks up only the rows it needs, so an index entry without
// its row fails the query when the walk looks it up.
//
// Errors, in this order: a limit above MAX_QUERY_LIMIT (Query "query limit {} exceeds maximum
// {}", checked before anything else is looked at), a collection the catalog lacks (Schema
// UnknownCollection), an index entry whose row is missing among those walked (Schema
// IndexRowMissing; the query then returns nothing else).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "index/state.h"
#include "query/planner.h"
#include "record/row_value.h"
#include "schema/schema.h"
#include "state/row_table.h"
#include "util/bytes.h"

namespace tarnwick {

struct QueryCollection {
  std::span<const IndexDef> indexes;  // current definitions, definition order; borrowed
  std::optional<std::string> primary_field;
  // The current schema, borrowed; empty when the source does not know it. Every stored row holds
  // at each path the schema types a value of that type, or (Optional on the way) nothing.
  std::span<const FieldSpec> fields;
};

class QuerySource {
 public:
  virtual ~QuerySource() = default;

  // The collection, or none when the catalog lacks it.
  [[nodiscard]] virtual std::optional<QueryCollection> collection(uint32_t collection_id) const = 0;
  // The primary keys stored under `key`: none or one for a Unique index, ascending by bytes for a
  // NonUnique one; empty when the index or the key is absent.
  [[nodiscard]] virtual std::vector<Bytes> index_lookup(IndexKind kind, uint32_t collection_id,
                                                        std::string_view index_name,
                                                        std::span<const uint8_t> key) const = 0;
  // The primary keys of the entries whose key lies in `range` (at least one bound given), in no
  // defined order; empty when the index is absent.
  [[nodiscard]] virtual std::vector<Bytes> index_range(IndexKind kind, uint32_t collection_id,
                                                       std::string_view index_name,
                                                       const KeyRange& range) const = 0;
  [[nodiscard]] virtual const RowTable& rows() const = 0;

  // The keys of `index_lookup` and `index_range` one at a time, until `visit` returns false: in the
  // same order, but that one NonUnique key's primary keys may come in the order the source keeps
  // them (`IndexState::visit_non_unique`). By default over the lists; a source whose indexes can
  // be walked overrides them.
  using PrimaryKeyVisitor = IndexState::PrimaryKeyVisitor;
  virtual void visit_index_lookup(IndexKind kind, uint32_t collection_id,
                                  std::string_view index_name, std::span<const uint8_t> key,
                                  const PrimaryKeyVisitor& visit) const;
  virtual void visit_index_range(IndexKind kind, uint32_t collection_id,
                                 std::string_view index_name, const KeyRange& range,
                                 const PrimaryKeyVisitor& visit) const;
  // The keys of `index_range` in the order of their index keys (ascending, or descending), each
  // with its index key, one key's primary keys in `ties` order, as
  // `IndexState::visit_range_in_key_order` walks them; false, with nothing visited, when the
  // source cannot walk that index in order (the default).
  using KeyedVisitor = IndexState::KeyedVisitor;
  using TieOrder = IndexState::TieOrder;
  [[nodiscard]] virtual bool visit_index_range_in_key_order(IndexKind kind, uint32_t collection_id,
                                                            std::string_view index_name,
                                                            const KeyRange& range, bool descending,
                                                            TieOrder ties,
                                                            const KeyedVisitor& visit) const;
};

// Query "query limit {} exceeds maximum {}" when the request asks for more than MAX_QUERY_LIMIT.
[[nodiscard]] Result<void> check_query_limit(const QueryRequest& request);

// The rows of the query, filtered, ordered and cut as the request says, as the row table holds
// them, shared and not copied: they stay valid and unchanged as long as the caller holds them,
// whatever later happens to the table. Without an order the rows come in the access path's order.
[[nodiscard]] Result<std::vector<RowPtr>> execute_query_stored_rows(const QuerySource& source,
                                                                    const QueryRequest& request);

// The explain text (query/explain.h) of the request's plan; fails as `execute_query_stored_rows`
// does before planning.
[[nodiscard]] Result<std::string> explain_plan(const QuerySource& source,
                                               const QueryRequest& request);

// The Eq on the one-segment primary-field path that decides `filter` (the filter itself, or an
// element of a top-level And), or nullptr. A row that passes it is stored under the key bytes of
// its value, so that key is the only candidate.
[[nodiscard]] const Filter* primary_key_equality(const Filter& filter,
                                                 const std::optional<std::string>& primary_field);

}  // namespace tarnwick
