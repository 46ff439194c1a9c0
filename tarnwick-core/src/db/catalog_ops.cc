#include "db/catalog_ops.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "db/catalog_ops_impl.h"
#include "record/row_materialize.h"
#include "record/row_value.h"
#include "record/scalar.h"

namespace tarnwick {

std::vector<MigrationStep> migration_steps(const MigrationPlan& plan) {
  if (plan.kind != MigrationPlan::Kind::NeedsMigration) return {};
  if (plan.backfill_field)
    return {MigrationStep{.kind = MigrationStep::Kind::BackfillTopLevelField,
                          .field = *plan.backfill_field,
                          .path = {}}};
  if (plan.backfill_path)
    return {MigrationStep{.kind = MigrationStep::Kind::BackfillFieldAtPath,
                          .field = {},
                          .path = *plan.backfill_path}};
  if (plan.rebuilds_indexes()) return {MigrationStep{.kind = MigrationStep::Kind::RebuildIndexes}};
  return {};
}

std::vector<RowPtr> collection_rows(const RowTable& rows, uint32_t collection_id) {
  std::vector<RowPtr> out;
  const std::string prefix = RowTable::make_key(collection_id, {});
  const RowTable::Tree& tree = rows.tree();
  for (auto it = tree.lower_bound(std::string_view(prefix)); it != tree.end(); ++it) {
    if (it.key().compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it.value());
  }
  return out;
}

Result<std::vector<IndexEntry>> index_rebuild_entries(const CollectionDef& collection,
                                                      const FieldSpec& primary,
                                                      const RowTable& rows,
                                                      const IndexState& indexes) {
  const uint32_t id = collection.collection_id;
  // Only this collection's part of the index state: the rest of the database is never walked.
  std::vector<IndexEntry> entries = index_state_collection_entries(indexes, id);
  for (IndexEntry& e : entries) e.op = IndexOp::Delete;

  const std::string& primary_name = primary.path.first();
  auto failed = false;
  EngineError error = FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch);
  rows.for_each_in_collection(id, [&](std::span<const uint8_t>, const StoredRow& stored) {
    const Row row = stored.decode();
    const RowValue* value = row.find(primary_name);
    if (value == nullptr) return true;  // an empty row has no primary value either
    auto key = row_value_to_scalar(*value);
    if (!key) {
      error = std::move(key.error());
      failed = true;
      return false;
    }
    if (key->tag_byte() != primary.type.tag_byte()) return true;
    const Bytes pk_key = scalar_key_bytes(*key);
    for (const IndexDef& def : collection.indexes) {
      std::optional<ScalarValue> indexed = scalar_at_path(row, def.path);
      if (!indexed) continue;
      entries.push_back(IndexEntry{.collection_id = id,
                                   .kind = def.kind,
                                   .op = IndexOp::Insert,
                                   .index_name = def.name,
                                   .key = scalar_key_bytes(*indexed),
                                   .pk_key = pk_key});
    }
    return true;
  });
  if (failed) return fail(std::move(error));
  return entries;
}

namespace {

// The bytes one entry takes in a version-2 index payload (index/payload.h): collection id, kind,
// op, and three length-prefixed strings.
constexpr uint64_t kIndexPayloadHeaderBytes = 2 + 4;
uint64_t encoded_entry_bytes(const IndexEntry& e) {
  return 4 + 1 + 1 + 4 + e.index_name.size() + 4 + e.key.size() + 4 + e.pk_key.size();
}

}  // namespace

Result<std::vector<StagedSegment>> split_index_segments(std::span<const IndexEntry> entries,
                                                        uint64_t max_entries,
                                                        uint64_t max_payload_bytes) {
  // One pass: each entry is sized once, and a run is encoded as soon as the next entry would not
  // fit, so the segments come out in entry order and nothing is encoded twice.
  std::vector<StagedSegment> segments;
  size_t run_start = 0;
  uint64_t run_bytes = kIndexPayloadHeaderBytes;
  auto close_run = [&](size_t end) {
    segments.push_back(StagedSegment{
        .kind = SegmentKind::Index,
        .payload = encode_index_payload(entries.subspan(run_start, end - run_start))});
    run_start = end;
    run_bytes = kIndexPayloadHeaderBytes;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& e = entries[i];
    // What the decoder would refuse on the next open is refused here, before anything is written.
    for (uint64_t n :
         {uint64_t{e.index_name.size()}, uint64_t{e.key.size()}, uint64_t{e.pk_key.size()}}) {
      if (n > kMaxIndexFieldLength)
        return fail(FormatError::with_message(
            FormatError::Kind::InvalidCatalogPayload,
            fmt::format("field length {} exceeds maximum {}", n, kMaxIndexFieldLength)));
    }
    const uint64_t bytes = encoded_entry_bytes(e);
    if (bytes > max_payload_bytes - kIndexPayloadHeaderBytes) {
      if (auto r = check_segment_payload_length(kIndexPayloadHeaderBytes + bytes); !r)
        return fail(std::move(r.error()));
      // Within the format's limit but not the one asked for: such a run cannot exist.
      auto r = check_segment_payload_length(kIndexPayloadHeaderBytes + bytes, max_payload_bytes);
      assert(!r);
      return fail(std::move(r.error()));
    }
    if (i > run_start && (i - run_start >= max_entries || bytes > max_payload_bytes - run_bytes))
      close_run(i);
    run_bytes += bytes;
  }
  if (run_start < entries.size()) close_run(entries.size());
  return segments;
}

// The members of `CoreDatabase` defined in catalog_ops_impl.h, for the two stores. database.cc
// instantiates everything else but maintenance (maintenance.cc).
#define TARNWICK_INSTANTIATE_CATALOG_OPS(S)                                              \
  template Result<std::pair<uint32_t, uint32_t>> CoreDatabase<S>::register_collection(   \
      std::string, std::vector<FieldSpec>, std::vector<IndexDef>, std::string);          \
  template Result<uint32_t> CoreDatabase<S>::register_schema_version(                    \
      uint32_t, std::vector<FieldSpec>, std::vector<IndexDef>);                          \
  template Result<uint32_t> CoreDatabase<S>::register_schema_version_forced(             \
      uint32_t, std::vector<FieldSpec>, std::vector<IndexDef>);                          \
  template Result<SchemaChangePlan> CoreDatabase<S>::plan_schema_version(                \
      uint32_t, std::vector<FieldSpec>, std::vector<IndexDef>) const;                    \
  template Result<void> CoreDatabase<S>::backfill_field_at_path(                         \
      uint32_t, std::vector<std::string>, RowValue);                                     \
  template Result<void> CoreDatabase<S>::backfill_top_level_field(uint32_t, std::string, \
                                                                  RowValue);             \
  template Result<void> CoreDatabase<S>::rebuild_indexes(uint32_t);                      \
  template Result<void> CoreDatabase<S>::rewrite_collection_rows(uint32_t);

TARNWICK_INSTANTIATE_CATALOG_OPS(Pager)
TARNWICK_INSTANTIATE_CATALOG_OPS(VecStore)

#undef TARNWICK_INSTANTIATE_CATALOG_OPS

}  // namespace tarnwick
