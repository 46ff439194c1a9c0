// The catalog operations of the database object: registering collections and schema versions,
// planning a schema change, backfilling a field and rebuilding a collection's indexes. They are
// members of `CoreDatabase` (declared in db/database.h), defined in catalog_ops_impl.h and
// instantiated for `Pager` and `VecStore` in catalog_ops.cc (tests run them over a fault-injecting
// store too), with the pieces they share that are not members, declared here.
//
// Rules every operation keeps:
//   1. Checks before writes: every refusal (unknown collection, bad name, plan verdict, limits the
//      decoders enforce on the next open) comes before any byte reaches the store or the staging.
//   2. Inside a transaction of the caller's, a failed operation leaves that transaction exactly as
//      it was (`CoreDatabase::with_staging_restored_on_failure`); a transaction an operation began
//      itself is rolled back on failure and never left open.
//   3. Every segment written is one the readers accept: an index segment holds at most
//      `kMaxIndexPayloadEntries` entries and at most `kMaxSegmentPayloadLength` bytes, so the
//      entries of one large write are split over several segments of the same transaction.
//   4. The operations that touch many rows (backfill, index rebuild, the row rewrite of a planned
//      schema version) cost O(rows of that collection); they never walk other collections.
//
// Concurrency: none of their own; the caller holds the database for writing (for
// `plan_schema_version`, for reading).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/migration.h"
#include "db/database.h"
#include "error/error.h"
#include "format/decode_limits.h"
#include "index/payload.h"
#include "index/state.h"
#include "log/commit.h"
#include "state/row_table.h"

namespace tarnwick {

// The steps a verdict asks for: for NeedsMigration one backfill of `backfill_field` (top level) or
// else of `backfill_path`, or else an index rebuild when the plan asks for one (a new unique
// index); no step otherwise, and none for Safe and Breaking.
[[nodiscard]] std::vector<MigrationStep> migration_steps(const MigrationPlan& plan);

// The collection's rows in `rows` (in table order), shared, not copied: a stored row
// is never changed in place, so these stay what they are while the table itself changes.
// O(log n + rows of the collection).
[[nodiscard]] std::vector<RowPtr> collection_rows(const RowTable& rows, uint32_t collection_id);

// What an index rebuild of `collection` writes, in order: a Delete for every entry `indexes` holds
// for the collection (whatever its index name), then an Insert for every scalar value that a row
// of `rows` has at the path of one of the collection's current index definitions. A row without a
// value under `primary`'s name is skipped, and so is one whose primary value is a scalar of
// another type; a primary value that is no scalar fails with Format RecordPayloadTypeMismatch.
[[nodiscard]] Result<std::vector<IndexEntry>> index_rebuild_entries(const CollectionDef& collection,
                                                                    const FieldSpec& primary,
                                                                    const RowTable& rows,
                                                                    const IndexState& indexes);

// The index segments (kind 5) of `entries`, in order: consecutive runs of entries, each run as
// many as fit in `max_entries` entries and `max_payload_bytes` payload bytes. No entries give no
// segment. An entry that could never be read back (a name, key or primary key over
// `kMaxIndexFieldLength` bytes, or one that alone overflows a segment) is refused with the
// decoder's error before anything is built. The limits are parameters only so that tests can
// split small lists; the engine passes the format's.
[[nodiscard]] Result<std::vector<StagedSegment>> split_index_segments(
    std::span<const IndexEntry> entries, uint64_t max_entries = kMaxIndexPayloadEntries,
    uint64_t max_payload_bytes = kMaxSegmentPayloadLength);

}  // namespace tarnwick
