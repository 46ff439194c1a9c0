// The catalog operation members of the database object (db/catalog_ops.h), over any store:
// included by catalog_ops.cc, which instantiates them for the two stores, and by a test that runs
// them over a store of its own.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog_ops.h"
#include "catalog/codec.h"
#include "db/database.h"
#include "index/row_entries.h"
#include "record/payload.h"
#include "record/row_materialize.h"
#include "schema/schema.h"

namespace tarnwick {

template <Store S>
Result<std::pair<uint32_t, uint32_t>> CoreDatabase<S>::register_collection(
    std::string name, std::vector<FieldSpec> fields, std::vector<IndexDef> indexes,
    std::string primary_field) {
  auto trimmed_name = normalize_collection_name(name);
  if (!trimmed_name) return fail(std::move(trimmed_name.error()));
  const std::string_view primary = trim_white_space(primary_field);
  if (primary.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  if (!has_top_level_field(fields, primary))
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, std::string(primary)));

  return with_staging_restored_on_failure([&]() -> Result<std::pair<uint32_t, uint32_t>> {
    // Refused rather than handed out again once a collection holds the last id.
    auto id = allocate_collection_id(write_state().catalog);
    if (!id) return fail(std::move(id.error()));
    CatalogEntry entry(CatalogEntry::CreateCollection{.collection_id = *id,
                                                      .name = std::move(*trimmed_name),
                                                      .schema_version = 1,
                                                      .fields = std::move(fields),
                                                      .indexes = std::move(indexes),
                                                      .primary_field = std::string(primary)});
    // What the decoders would refuse on the next open never reaches the log.
    if (auto r = prepare_registration_entry(entry); !r) return fail(std::move(r.error()));
    if (auto r = write_catalog_change(std::move(entry)); !r) return fail(std::move(r.error()));
    return std::pair<uint32_t, uint32_t>{*id, 1};
  });
}

template <Store S>
Result<uint32_t> CoreDatabase<S>::register_schema_version(uint32_t collection_id,
                                                          std::vector<FieldSpec> fields,
                                                          std::vector<IndexDef> indexes) {
  const CollectionDef* collection = write_state().catalog.find(collection_id);
  if (collection == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  // Before the verdict, which would otherwise ask for a rebuild of a unique index that names
  // nothing (the registration of the entry checks it again).
  if (auto r = check_index_targets(fields, indexes); !r) return fail(std::move(r.error()));
  MigrationPlan plan = plan_schema_change(collection->fields, collection->indexes, fields, indexes);
  if (plan.kind == MigrationPlan::Kind::Breaking)
    return fail(SchemaError::with_message(SchemaError::Kind::IncompatibleSchemaChange,
                                          std::move(plan.reason)));
  // The backfill target is not part of the error: `plan_schema_version` is how a caller learns it.
  if (plan.kind == MigrationPlan::Kind::NeedsMigration)
    return fail(
        SchemaError::with_message(SchemaError::Kind::MigrationRequired, std::move(plan.reason)));
  if (collection->current_version == std::numeric_limits<uint32_t>::max())
    return fail(SchemaError::simple(SchemaError::Kind::SchemaVersionExhausted));
  const uint32_t version = collection->current_version + 1;

  CatalogEntry entry(CatalogEntry::CreateSchemaVersion{.collection_id = collection_id,
                                                       .schema_version = version,
                                                       .fields = std::move(fields),
                                                       .indexes = std::move(indexes)});
  if (auto r = prepare_registration_entry(entry); !r) return fail(std::move(r.error()));

  // The catalog entry and every rewritten row land in one transaction, or none of them does.
  auto stage = [&]() -> Result<void> {
    if (auto r = write_catalog_change(std::move(entry)); !r) return r;
    return rewrite_collection_rows(collection_id);
  };
  if (in_transaction()) {
    if (auto r = with_staging_restored_on_failure(stage); !r) return fail(std::move(r.error()));
    return version;
  }
  if (auto r = begin_staging(); !r) return fail(std::move(r.error()));
  if (auto r = stage(); !r) {
    rollback_staging();
    return fail(std::move(r.error()));
  }
  if (auto r = commit_staging(); !r) return fail(std::move(r.error()));
  return version;
}

template <Store S>
Result<uint32_t> CoreDatabase<S>::register_schema_version_forced(uint32_t collection_id,
                                                                 std::vector<FieldSpec> fields,
                                                                 std::vector<IndexDef> indexes) {
  const CollectionDef* collection = write_state().catalog.find(collection_id);
  if (collection == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (collection->current_version == std::numeric_limits<uint32_t>::max())
    return fail(SchemaError::simple(SchemaError::Kind::SchemaVersionExhausted));
  // No plan and no rewrite: the stored records keep the version they were written under, which is
  // the version replay validates them against.
  CatalogEntry entry(
      CatalogEntry::CreateSchemaVersion{.collection_id = collection_id,
                                        .schema_version = collection->current_version + 1,
                                        .fields = std::move(fields),
                                        .indexes = std::move(indexes)});
  if (auto r = prepare_registration_entry(entry); !r) return fail(std::move(r.error()));
  const uint32_t version = entry.schema_version();
  if (auto r =
          with_staging_restored_on_failure([&] { return write_catalog_change(std::move(entry)); });
      !r)
    return fail(std::move(r.error()));
  return version;
}

template <Store S>
Result<SchemaChangePlan> CoreDatabase<S>::plan_schema_version(uint32_t collection_id,
                                                              std::vector<FieldSpec> fields,
                                                              std::vector<IndexDef> indexes) const {
  // What a read sees: an attached handle plans against the writer's current snapshot.
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const CollectionDef* collection = read->state->catalog.find(collection_id);
  if (collection == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  MigrationPlan change =
      plan_schema_change(collection->fields, collection->indexes, fields, indexes);
  std::vector<MigrationStep> steps = migration_steps(change);
  return SchemaChangePlan{.steps = std::move(steps), .change = std::move(change)};
}

template <Store S>
Result<void> CoreDatabase<S>::rewrite_collection_rows(uint32_t collection_id) {
  return with_staging_restored_on_failure([&]() -> Result<void> {
    // Shared rows, not copies of the table: each insert replaces its row in the table, which the
    // list does not see.
    for (const RowPtr& row : collection_rows(write_state().rows, collection_id)) {
      if (auto r = insert(collection_id, row->decode()); !r) return r;
    }
    return {};
  });
}

template <Store S>
Result<void> CoreDatabase<S>::backfill_field_at_path(uint32_t collection_id,
                                                     std::vector<std::string> path,
                                                     RowValue value) {
  const CollectionDef* collection = write_state().catalog.find(collection_id);
  if (collection == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  const bool known = std::ranges::any_of(
      collection->fields, [&](const FieldSpec& f) { return f.path.segments == path; });
  if (!known)
    return fail(SchemaError::named(SchemaError::Kind::RowUnknownField,
                                   path.empty() ? std::string() : path.back()));

  const std::vector<RowPtr> rows = collection_rows(write_state().rows, collection_id);
  if (auto r = begin_staging(); !r) return r;
  for (const RowPtr& stored : rows) {
    // A value already there is kept, even Null: a backfill fills gaps, it never overwrites.
    if (stored->find_named(path)) continue;
    Row row = stored->decode();
    Result<void> r = set_value_at_path(row, path, value);
    if (r) r = insert(collection_id, std::move(row));
    if (!r) {
      rollback_staging();
      return r;
    }
  }
  // With no row changed there is nothing to write, and the commit writes nothing.
  return commit_staging();
}

template <Store S>
Result<void> CoreDatabase<S>::backfill_top_level_field(uint32_t collection_id, std::string field,
                                                       RowValue value) {
  std::vector<std::string> path;
  path.push_back(std::move(field));
  return backfill_field_at_path(collection_id, std::move(path), std::move(value));
}

template <Store S>
Result<void> CoreDatabase<S>::rebuild_indexes(uint32_t collection_id) {
  const CollectionDef* collection = write_state().catalog.find(collection_id);
  if (collection == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!collection->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const std::string& primary_name = *collection->primary_field;
  const auto primary = std::ranges::find_if(
      collection->fields, [&](const FieldSpec& f) { return f.path.is_top_level(primary_name); });
  if (primary == collection->fields.end())
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, primary_name));

  const DatabaseState& state = write_state();
  auto entries = index_rebuild_entries(*collection, *primary, state.rows, state.indexes);
  if (!entries) return fail(std::move(entries.error()));

  if (auto r = begin_staging(); !r) return r;
  if (!entries->empty()) {
    TransactionStaging* staging = this->staging();
    assert(staging != nullptr && "transaction staging must be active");
    auto segments = split_index_segments(*entries);
    if (!segments) {
      rollback_staging();
      return fail(std::move(segments.error()));
    }
    for (IndexEntry& e : *entries) {
      if (auto r = apply_index_entry(staging->state.indexes, std::move(e)); !r) {
        rollback_staging();
        return r;
      }
    }
    for (const StagedSegment& s : *segments) staging->log.append(s.kind, s.payload);
  }
  return commit_staging();
}

}  // namespace tarnwick
