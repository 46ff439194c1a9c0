// The row write members of the database object (db/row_write.h) and the steps they share, over any
// store: included by database.cc, which instantiates them for the two stores, and by a test that
// instantiates the object over a store of its own. The steps are inline here, beside the members
// that run them on every row write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/row_write.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "util/bytes.h"
#include "validation/validation.h"

namespace tarnwick {

namespace row_write_detail {

// Steps 1 to 3 of a row write: the collection, its primary field's name and definition.
struct PrimaryField {
  const CollectionDef* collection = nullptr;
  const std::string* name = nullptr;
  const FieldSpec* spec = nullptr;
};

inline Result<PrimaryField> find_primary_field(const Catalog& catalog, uint32_t collection_id) {
  const CollectionDef* c = catalog.find(collection_id);
  if (c == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!c->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const FieldSpec* spec = c->validator ? c->validator->primary_spec() : nullptr;
  if (spec == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, *c->primary_field));
  return PrimaryField{c, &*c->primary_field, spec};
}

inline Result<Bytes> encode_record(bool nested, uint32_t collection_id, uint32_t schema_version,
                                   RecordOp op, const ScalarValue& key,
                                   const FieldType& primary_type,
                                   std::span<const RecordFieldValue> fields) {
  return nested ? encode_record_payload_paths(collection_id, schema_version, op, key, primary_type,
                                              fields)
                : encode_record_payload_positional(collection_id, schema_version, op, key,
                                                   primary_type, fields);
}

// The segments of a row write: the index segment, when there are entries, then the record segment.
inline std::vector<StagedSegment> row_write_segments(std::span<const IndexEntry> entries,
                                                     Bytes record_payload) {
  std::vector<StagedSegment> segments;
  segments.reserve(2);
  if (!entries.empty())
    segments.push_back(
        StagedSegment{.kind = SegmentKind::Index, .payload = encode_index_payload(entries)});
  segments.push_back(
      StagedSegment{.kind = SegmentKind::Record, .payload = std::move(record_payload)});
  return segments;
}

// Refuses the entries that `apply_index_entry` would refuse, without changing anything: a unique
// insert of a key another row holds, and a unique delete whose key is held by another row (a state
// that disagrees with its rows). Checked against the state before the write, so after it the
// entries apply in place without failing, and no copy of the index state is needed to keep a
// failed write from leaving a trace.
inline Result<void> check_entries_apply(const IndexState& indexes,
                                        std::span<const IndexEntry> entries) {
  if (auto r = check_unique_entries(indexes, entries); !r) return r;
  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Delete) continue;
    auto held = indexes.unique_get(e.collection_id, e.index_name, e.key);
    if (held && !std::ranges::equal(*held, e.pk_key))
      return fail(FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                            "unique index delete pk_key mismatch"));
  }
  return {};
}

// A row write's index entries, then its stored row (null: the row of `pk_key` is removed).
inline Result<void> apply_row_write(DatabaseState& state, uint32_t collection_id,
                                    std::span<const uint8_t> pk_key,
                                    std::span<const IndexEntry> entries, RowPtr row) {
  for (const IndexEntry& e : entries) {
    if (auto r = state.indexes.apply(e); !r) return r;
  }
  if (row) {
    state.rows.insert_shared(collection_id, pk_key, std::move(row));
  } else {
    state.rows.erase(collection_id, pk_key);
  }
  return {};
}

// A row write of a key `state`'s table does not hold, whose entries hold at most the one unique
// entry `unique`: the table is searched once, by the insert of the row itself, and the unique
// entry's own insert is its check, since it fails changing nothing, so neither is looked up first.
// The row goes in before the entries and out again when the unique entry is refused; the other
// entries, inserts into non-unique indexes, cannot fail and go in after it (entries of distinct
// indexes give the same state in any order). None when the table holds the key: nothing is
// changed then.
// With `deferred`, the non-unique entries go there instead, for the caller to apply later.
inline std::optional<Result<void>> apply_new_row(DatabaseState& state, uint32_t collection_id,
                                                 std::span<const uint8_t> pk_key,
                                                 std::span<const IndexEntry> entries,
                                                 const IndexEntry* unique, const RowPtr& row,
                                                 IndexState::NonUniqueBatch* deferred = nullptr) {
  if (!state.rows.insert_shared_if_absent(collection_id, pk_key, row)) return std::nullopt;
  if (unique != nullptr) {
    if (auto r = state.indexes.apply(*unique); !r) {
      state.rows.erase(collection_id, pk_key);
      return r;
    }
  }
  for (const IndexEntry& e : entries) {
    if (&e == unique) continue;
    if (deferred != nullptr && e.kind == IndexKind::NonUnique && e.op == IndexOp::Insert) {
      state.indexes.defer_non_unique_insert(e, *deferred);
      continue;
    }
    if (auto r = state.indexes.apply(e); !r) return r;
  }
  return Result<void>{};
}

}  // namespace row_write_detail

template <Store S>
Result<void> CoreDatabase<S>::apply_row_write(DatabaseState& state, uint32_t collection_id,
                                              std::span<const uint8_t> pk_key,
                                              std::span<const IndexEntry> entries, RowPtr row) {
  return row_write_detail::apply_row_write(state, collection_id, pk_key, entries, std::move(row));
}

template <Store S>
std::optional<Result<void>> CoreDatabase<S>::apply_new_row(
    DatabaseState& state, uint32_t collection_id, std::span<const uint8_t> pk_key,
    std::span<const IndexEntry> entries, const IndexEntry* unique, const RowPtr& row,
    IndexState::NonUniqueBatch* deferred) {
  return row_write_detail::apply_new_row(state, collection_id, pk_key, entries, unique, row,
                                         deferred);
}

template <Store S>
void CoreDatabase<S>::stage_row_write_segments(std::span<const IndexEntry> entries,
                                               std::span<const uint8_t> record_payload) {
  // The segments of `row_write_segments`, encoded straight into the staged log.
  if (!entries.empty()) {
    staging_->log.append_written(
        SegmentKind::Index, index_payload_size(entries),
        [&](std::span<uint8_t> out) { write_index_payload(out, entries); });
  }
  staging_->log.append(SegmentKind::Record, record_payload);
}

// Puts a checked row write in the log and the state. In a transaction the state is the staged one
// and the segments are staged after it took the change, so a failed apply stages nothing. Outside
// one the segments are committed first (durable before visible); a failed apply after that leaves
// the live state behind the log, and the database refuses every later write (invariant 2).
template <Store S>
Result<void> CoreDatabase<S>::write_row_change(uint32_t collection_id,
                                               std::span<const uint8_t> pk_key,
                                               std::span<const IndexEntry> entries,
                                               Bytes record_payload, RowPtr row) {
  if (staging_) {
    if (auto r = apply_row_write(staging_->state, collection_id, pk_key, entries, std::move(row));
        !r)
      return r;
    stage_row_write_segments(entries, record_payload);
    return {};
  }
  const std::vector<StagedSegment> segments =
      row_write_detail::row_write_segments(entries, std::move(record_payload));
  if (auto r = commit_own_transaction(segments); !r) return r;
  if (auto r = apply_row_write(live_, collection_id, pk_key, entries, std::move(row)); !r)
    return fail(note_state_divergence(std::move(r.error())));
  publish_live_snapshot();
  return {};
}

template <Store S>
std::optional<Result<void>> CoreDatabase<S>::stage_new_row(uint32_t collection_id,
                                                           const PreparedRowWrite& prepared) {
  const IndexEntry* unique = nullptr;
  for (const IndexEntry& e : prepared.index_entries) {
    if (e.kind != IndexKind::Unique) continue;
    if (unique != nullptr) return std::nullopt;
    unique = &e;
  }
  std::optional<Result<void>> applied =
      apply_new_row(staging_->state, collection_id, prepared.pk_key, prepared.index_entries, unique,
                    prepared.row, &staging_->deferred);
  if (applied && *applied)
    stage_row_write_segments(prepared.index_entries, prepared.record_payload);
  return applied;
}

template <Store S>
Result<void> CoreDatabase<S>::insert(uint32_t collection_id, Row row) {
  if (read_only_) return fail(read_only_error());
  if (auto r = ensure_minor_5(); !r) return r;
  // Nothing changes before the last step that can fail (the store write; in a transaction, the
  // unique entry of `stage_new_row`, whose refusal is undone), so a failed insert leaves an open
  // transaction as it was without a saved copy.
  DatabaseState& state = insert_state();
  auto prepared =
      prepare_row_write(state.catalog, collection_id, std::move(row), std::move(spare_entries_));
  if (!prepared) return fail(std::move(prepared.error()));
  return insert_prepared(state, collection_id, std::move(*prepared));
}

template <Store S>
std::optional<Result<void>> CoreDatabase<S>::insert_record(uint32_t collection_id,
                                                           Bytes record_payload) {
  if (read_only_) return fail(read_only_error());
  if (auto r = ensure_minor_5(); !r) return r;
  DatabaseState& state = insert_state();
  const CollectionDef* collection = state.catalog.find(collection_id);
  if (collection == nullptr || !collection->write_plan) return std::nullopt;
  std::optional<PreparedRowWrite> prepared =
      collection->write_plan->prepare_record(std::move(record_payload), std::move(spare_entries_),
                                             staging_ ? staging_->slab_for_row() : nullptr);
  if (!prepared) return std::nullopt;
  return insert_prepared(state, collection_id, std::move(*prepared));
}

template <Store S>
Result<void> CoreDatabase<S>::insert_prepared(DatabaseState& state, uint32_t collection_id,
                                              PreparedRowWrite prepared) {
  if (staging_) {
    if (std::optional<Result<void>> staged = stage_new_row(collection_id, prepared)) {
      spare_entries_ = std::move(prepared.index_entries);
      return std::move(*staged);
    }
    // Any other write reads and changes the whole state: it starts from one that holds every entry.
    staging_->catch_up();
  }
  const CollectionDef& collection = *state.catalog.find(collection_id);

  std::vector<IndexEntry> entries;
  if (const StoredRow* old = state.rows.find(collection_id, prepared.pk_key)) {
    // A replace: the same record as op Update; the old row's entries go before the new ones.
    set_record_op(prepared.record_payload, RecordOp::Update);
    entries = row_index_entries(collection_id, prepared.pk_value, collection.indexes, *old);
    entries.insert(entries.end(), std::make_move_iterator(prepared.index_entries.begin()),
                   std::make_move_iterator(prepared.index_entries.end()));
  } else {
    entries = std::move(prepared.index_entries);
  }
  // Against the index state before any entry of this write is applied.
  Result<void> written = row_write_detail::check_entries_apply(state.indexes, entries);
  if (written) {
    written = write_row_change(collection_id, prepared.pk_key, entries,
                               std::move(prepared.record_payload), std::move(prepared.row));
  }
  spare_entries_ = std::move(entries);
  return written;
}

template <Store S>
Result<void> CoreDatabase<S>::delete_row(uint32_t collection_id, const ScalarValue& key) {
  if (read_only_) return fail(read_only_error());
  if (auto r = ensure_minor_5(); !r) return r;
  {  // as in insert: nothing changes before the store write
    DatabaseState& state = write_state();
    auto primary = row_write_detail::find_primary_field(state.catalog, collection_id);
    if (!primary) return fail(std::move(primary.error()));
    const CollectionDef& collection = *primary->collection;
    const FieldType& pk_type = primary->spec->type;
    if (static_cast<uint8_t>(key.tag()) != pk_type.tag_byte())
      return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));

    const Bytes pk_key = scalar_key_bytes(key);
    const StoredRow* old = state.rows.find(collection_id, pk_key);
    if (old == nullptr) return {};  // nothing to delete: nothing staged or written, no id taken

    std::vector<IndexEntry> entries =
        row_index_entries(collection_id, key, collection.indexes, *old);
    auto payload = row_write_detail::encode_record(collection.validator->nested(), collection_id,
                                                   collection.current_version, RecordOp::Delete,
                                                   key, pk_type, {});
    if (!payload) return fail(std::move(payload.error()));
    if (auto r = row_write_detail::check_entries_apply(state.indexes, entries); !r) return r;
    return write_row_change(collection_id, pk_key, std::move(entries), std::move(*payload),
                            nullptr);
  }
}

}  // namespace tarnwick
