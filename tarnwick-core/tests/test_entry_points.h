// Entry points only the tests and the fuzz targets use: short forms of the engine's own calls, and
// `EngineTesting`, the one door to state the engine keeps private (a catalog's first id, a pager's
// shared lock and cached pages, a poisoned shared state, the bytes row slabs hold). None of this is
// in the engine itself.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "db/database.h"
#include "error/error.h"
#include "index/state.h"
#include "log/commit.h"
#include "log/replay.h"
#include "log/tail_scan.h"
#include "platform/locks.h"
#include "query/execute.h"
#include "query/order.h"
#include "query/state_source.h"
#include "record/row_materialize.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/pager.h"

namespace tarnwick {

struct EngineTesting {
  // An empty catalog whose first id is `next_id`, so that the end of the id space can be
  // exercised without four billion collections (the engine always starts at 1).
  [[nodiscard]] static Catalog catalog_with_next_id(uint32_t next_id) {
    Catalog c;
    c.next_collection_id_ = next_id;
    return c;
  }
  // Whether a reader's pager holds the lock file shared.
  [[nodiscard]] static bool holds_shared_lock_file(const Pager& pager) {
    return pager.lock_state_.has_value() && pager.lock_state_->descriptor() >= 0;
  }
  // A pager's cached page numbers, least recently used first.
  [[nodiscard]] static std::vector<uint64_t> cached_pages(const Pager& pager) {
    std::lock_guard lock(pager.cache_->mu);
    return pager.cache_->cache.use_order();
  }
  // How many of a handle registry's entries name a state that is still alive.
  [[nodiscard]] static size_t live_entries(HandleRegistry& registry) {
    auto held = registry.mu_.lock();
    size_t live = 0;
    for (const auto& [key, state] : registry.states_) live += state.expired() ? 0 : 1;
    return live;
  }
  // Bytes of the blocks of every row slab that are not yet freed (held by a row or by their slab).
  [[nodiscard]] static size_t slab_bytes_held() { return StoredRowSlab::bytes_held(); }
  // Marks the shared state's lock poisoned for good, as a holder failing half-way would.
  static void poison(SharedDatabaseState& shared) {
    std::unique_lock lock(shared.mu_);
    shared.poisoned_ = true;
  }
};

// A checkpoint of one segment (`append_checkpoint_segments` with one part).
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> append_checkpoint(S& store, uint64_t min_log_offset,
                                                               const CurrentSuperblock& current,
                                                               uint64_t segment_offset,
                                                               std::span<const uint8_t> payload) {
  const std::span<const uint8_t> one[] = {payload};
  return append_checkpoint_segments(store, min_log_offset, current, segment_offset, one);
}

// Replays the whole log from `from` into a new, empty state.
template <Store S>
[[nodiscard]] Result<DatabaseState> replay_full_log(S& store, uint64_t from,
                                                    uint16_t format_minor) {
  DatabaseState state;
  if (auto r = replay_log_from(store, from, format_minor, state); !r)
    return fail(std::move(r.error()));
  return state;
}

// The scan alone, as an open runs it with nothing to replay.
template <Store S>
[[nodiscard]] Result<LogTail> scan_log_tail(S& store, uint64_t start, uint16_t format_minor,
                                            const Superblock& current) {
  auto scanned =
      scan_log(store, start, format_minor, current, static_cast<NoFeed*>(nullptr), start);
  if (!scanned) return fail(std::move(scanned.error()));
  return scanned->tail;
}

// The rows of a query, decoded (`execute_query_stored_rows`).
[[nodiscard]] inline Result<std::vector<Row>> execute_query_rows(const QuerySource& source,
                                                                 const QueryRequest& request) {
  auto stored = execute_query_stored_rows(source, request);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<Row> out;
  out.reserve(stored->size());
  for (const RowPtr& row : *stored) out.push_back(row->decode());
  return out;
}
[[nodiscard]] inline Result<std::vector<Row>> execute_query_rows(const Catalog& catalog,
                                                                 const IndexState& indexes,
                                                                 const RowTable& rows,
                                                                 const QueryRequest& request) {
  return execute_query_rows(StateQuerySource(catalog, indexes, rows), request);
}

// A copy of the row an index entry names; Schema IndexRowMissing when the row table lacks it.
[[nodiscard]] inline Result<Row> fetch_row_by_key(const RowTable& rows, uint32_t collection_id,
                                                  std::span<const uint8_t> primary_key,
                                                  std::string_view index_name) {
  const StoredRow* row = rows.find(collection_id, primary_key);
  if (row == nullptr)
    return fail(SchemaError::index_row_missing(collection_id, std::string(index_name)));
  return row->decode();
}

// A database's query and its explain text over the state its reads use.
template <Store S>
[[nodiscard]] Result<std::vector<RowPtr>> execute_query(const CoreDatabase<S>& db,
                                                        const QueryRequest& request) {
  auto read = db.read_state();
  if (!read) return fail(std::move(read.error()));
  const DatabaseState& s = *read->state;
  return execute_query_stored_rows(s.catalog, s.indexes, s.rows, request);
}
template <Store S>
[[nodiscard]] Result<std::string> explain_query(const CoreDatabase<S>& db,
                                                const QueryRequest& request) {
  auto read = db.read_state();
  if (!read) return fail(std::move(read.error()));
  return explain_plan(read->state->catalog, request);
}

// Orders `rows` in place by `order` (ties by the one-segment path `primary_field` when given) and
// cuts the list to `limit` rows when a limit is given, as `OrderedRows` does. Without an order
// only the cut happens.
inline void order_and_limit_rows(std::vector<Row>& rows, const std::optional<OrderBy>& order,
                                 std::optional<uint64_t> limit,
                                 const std::optional<std::string>& primary_field) {
  if (!order) {
    if (limit && *limit < rows.size())
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*limit), rows.end());
    return;
  }
  std::vector<RowPtr> stored;
  stored.reserve(rows.size());
  for (const Row& row : rows) stored.push_back(StoredRow::encode(row));
  OrderedRows ordered(*order, limit, primary_field);
  for (const RowPtr& row : stored) ordered.offer(row);
  std::vector<Row> out;
  for (const RowPtr* kept : ordered.take())
    out.push_back(std::move(rows[static_cast<size_t>(kept - stored.data())]));
  rows = std::move(out);
}

// The order of two rows under `path` and `direction`, ties broken by `tie_break` when given: the
// order `OrderedRows` gives, over whole rows.
[[nodiscard]] inline std::strong_ordering compare_rows_for_order(
    const Row& a, const Row& b, const FieldPath& path, OrderDirection direction,
    const std::optional<FieldPath>& tie_break) {
  const auto value = [](const Row& row, const FieldPath& at) -> std::optional<ScalarView> {
    const RowValue* found = find_value_at_path(row, at.segments);
    const ScalarValue* scalar = found ? found->as_scalar() : nullptr;
    if (scalar == nullptr) return std::nullopt;
    return ScalarView::of(*scalar);
  };
  int c = compare_order_values(value(a, path), value(b, path));
  if (c == 0 && tie_break) c = compare_order_values(value(a, *tie_break), value(b, *tie_break));
  if (direction == OrderDirection::Desc) c = -c;
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace tarnwick
