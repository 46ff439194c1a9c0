// Row streams: the rows of a query handed out one at a time, for the DB-API's cursors, instead of
// the complete result list of the materialising executor (query/execute.h).
//
// A stream owns what it reads: a `DatabaseState` it holds by counted reference, either a copy of a
// handle's current state taken under the handle's read lock (O(1): every part of the state is
// persistent) or a writer's published `LiveSnapshot`. So the handle lock is needed only while the
// stream is made, never between reads, and later writes do not show in a stream already made.
//
// Order of the rows:
//   - with ORDER BY: entries (missing, `encode_sort_key` of the value, primary-key bytes) sorted
//     by the external sort (query/external_sort.h), which runs completely while the stream is
//     made, before the first row; rows without a scalar at the path come last ascending and first
//     descending, and equal values come in primary-key byte order (reversed descending). A limit
//     cuts the sorted output; it does not shorten the sort.
//   - without: the access path's order. A collection scan walks the row table in its own order
//     (state/row_table.h: integer primary keys by value), resuming at its place on every read (no
//     sort and no list of keys), except over a published snapshot (`ScanOrder::KeyBytes`), whose
//     scan lists the collection's keys and gives them in ascending byte order; index lookups and
//     ranges give their keys in the index's order.
//
// Errors: a limit above MAX_QUERY_LIMIT (Query "query limit {} exceeds maximum {}"), an unknown
// collection (Schema UnknownCollection), an index entry whose row is missing (Schema
// IndexRowMissing with the index name, empty for the stream's own fetches), the spill file's Io
// errors, and the spill run reader's Query errors. After an error the stream is dropped.
//
// A stream is used by one thread at a time; distinct streams share nothing but immutable state.
#pragma once

#include <cstdint>
#include <memory>

#include "error/error.h"
#include "query/planner.h"
#include "query/row_source.h"
#include "state/state.h"

namespace tarnwick {

class RowStream {
 public:
  RowStream(std::shared_ptr<const DatabaseState> state, std::unique_ptr<RowSource> source)
      : state_(std::move(state)), source_(std::move(source)) {}
  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept = default;

  // The next row (shared, immutable: the state's own), or null at the end.
  [[nodiscard]] Result<RowPtr> next();

 private:
  // Declared first, released last: the source reads the state's row table.
  std::shared_ptr<const DatabaseState> state_;
  std::unique_ptr<RowSource> source_;
};

// The order of an unordered collection scan: the table's own, or (a published snapshot's scan)
// ascending byte order of the primary keys, for which the scan lists and sorts the keys first.
enum class ScanOrder : uint8_t { Table, KeyBytes };

// A stream over `state`, which the stream keeps alive. For a published snapshot, pass a pointer
// that shares the snapshot's ownership (`std::shared_ptr(snapshot, &snapshot->state)`) and
// `ScanOrder::KeyBytes`.
[[nodiscard]] Result<RowStream> stream_query(std::shared_ptr<const DatabaseState> state,
                                             const QueryRequest& request,
                                             ScanOrder scan_order = ScanOrder::Table);

}  // namespace tarnwick
