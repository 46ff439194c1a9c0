/*
 * Rebuilds catalog, rows and indexes from log segments handed one at a time to
 * `LogReplayer::visit`, and separately decodes single records into row changes without touching a
 * row table. In a framed log, data segments wait in a buffer from TxnBegin until the matching
 * TxnCommit applies them in order; otherwise they are applied as they arrive. Records try a
 * prepared quick path first and fall back on `decode_catalog_record`, which reads them against the
 * catalog as it stands at that moment, so log order matters. `visit` returns no error: failures
 * are held until `finish`, which has to follow the last segment.
 */
#include "log/replay.h"

#include <fmt/format.h>

#include "format/markers.h"
#include "record/payload.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "util/bytes.h"
#include "validation/validation.h"

namespace tarnwick {
namespace {

bool is_data_kind(SegmentKind k) {
  return k == SegmentKind::CatalogChange || k == SegmentKind::Index || k == SegmentKind::Record;
}

EngineError txn_error(const char* message) {
  return FormatError::with_message(FormatError::Kind::InvalidTxnPayload, message);
}

// The merged row against the fields of the version the record was written under. A record of the
// current version (every record an open of this system replays in log order) uses the
// collection's prepared validator; an older one, or a version the catalog no longer keeps, is rare
// enough to validate without one.
Result<void> validate_replayed_row(const CollectionDef& def, uint32_t record_version,
                                   const Row& row) {
  if (record_version == def.current_version && def.validator)
    return def.validator->validate_row(row);
  // A version the catalog does not hold leaves `fields` at the current list, so such a record is
  // judged by today's fields rather than refused here.
  const std::vector<FieldSpec>* fields = &def.fields;
  if (const SchemaVersionDef* v = def.version(record_version)) fields = &v->fields;
  const std::string& primary = *def.primary_field;
  if (is_nested_schema(*fields)) return validate_row_paths(*fields, primary, row);
  return validate_row_flat(*fields, primary, row);
}

}  // namespace

// Matches only a top-level path, so a nested field whose last part has the same name is not taken
// for the primary key. The result points into `fields` and lives no longer than that vector.
const FieldSpec* primary_field_spec(const std::vector<FieldSpec>& fields, std::string_view name) {
  for (const FieldSpec& f : fields)
    if (f.path.is_top_level(name)) return &f;
  return nullptr;
}

// Resolves the collection and its primary field before the body is decoded, since both are needed
// to read it. The returned record holds pointers into `catalog` (the definition and the primary
// name), so it must be used up before the catalog changes.
Result<CatalogRecord> decode_catalog_record(std::span<const uint8_t> payload,
                                            const Catalog& catalog) {
  const std::optional<uint32_t> id = record_collection_id(payload);
  if (!id) return fail(FormatError::simple(FormatError::Kind::TruncatedRecordPayload));
  const uint32_t collection_id = *id;
  const CollectionDef* def = catalog.find(collection_id);
  if (def == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!def->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const std::string& primary_name = *def->primary_field;
  const FieldSpec* primary = primary_field_spec(def->fields, primary_name);
  if (primary == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, primary_name));

  // A record of the current version (or a newer one, refused below) is read with the current
  // fields; only an older one needs the field list it was written with.
  const std::optional<uint32_t> written_under = record_schema_version(payload);
  // With current version 5, a record of version 5 or 7 is decoded with the current fields and one
  // of version 3 with a layout worked out for it. Version 7 is refused only after decoding, so a
  // decoding error is reported ahead of the version mismatch.
  Result<RecordPayload> decoded = [&]() -> Result<RecordPayload> {
    if (!written_under || *written_under >= def->current_version)
      return decode_record_payload(payload, primary_name, *primary, def->fields);
    const SchemaVersionDef* v = def->version(*written_under);
    auto layout = record_layout_fields(def->current_version, def->fields, v ? &v->fields : nullptr,
                                       payload, primary_name, *primary);
    if (!layout) return fail(std::move(layout.error()));
    return decode_record_payload(payload, primary_name, *primary, *layout);
  }();
  if (!decoded) return fail(std::move(decoded.error()));
  if (decoded->schema_version > def->current_version)
    return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, def->current_version,
                                      decoded->schema_version));
  return CatalogRecord{collection_id, def, &primary_name, std::move(*decoded)};
}

// Applies one record to `rows` as a delete or as a merge into the stored row. Every check comes
// before the insert, so a record that fails leaves the table as it was.
Result<void> apply_record_segment(std::span<const uint8_t> payload, const Catalog& catalog,
                                  RowTable& rows) {
  auto read = decode_catalog_record(payload, catalog);
  if (!read) return fail(std::move(read.error()));
  const uint32_t collection_id = read->collection_id;
  const CollectionDef* def = read->def;
  const std::string& primary_name = *read->primary_name;
  RecordPayload& record = read->record;
  // An older record may not carry more values than the current version has positional fields: with
  // 4 such fields, 5 values are refused and 4 go on. Deletes are exempt because their values are
  // not used.
  if (record.schema_version < def->current_version && record.op != RecordOp::Delete &&
      record.values.size() > positional_fields(def->fields, primary_name).size())
    return fail(FormatError::with_message(
        FormatError::Kind::InvalidCatalogPayload,
        fmt::format("stale record schema_version {} layout incompatible with catalog version {}",
                    record.schema_version, def->current_version)));

  // Taken before `record.key` is moved into the row below; both the lookup and the final insert
  // need these bytes.
  const Bytes key = scalar_key_bytes(record.key);
  if (record.op == RecordOp::Delete) {
    rows.erase(collection_id, key);
    return {};
  }
  if (auto r = check_primary_key_float(record.key); !r) return fail(std::move(r.error()));
  Row row;
  // Starting from the stored row lets fields the record does not carry keep their stored values.
  // With no stored row the merge starts empty.
  if (const StoredRow* stored = rows.find(collection_id, key)) row = stored->decode();
  row.insert(primary_name, RowValue(std::move(record.key)));
  for (const auto& [name, value] : record.values) row.insert(name, value);
  if (auto r = validate_replayed_row(*def, record.schema_version, row); !r)
    return fail(std::move(r.error()));
  rows.insert(collection_id, key, std::move(row));
  return {};
}

// Gives the record's own row under its key, with a null second member standing for a delete.
// Unlike `apply_record_segment` it neither merges with a stored row nor validates, so it suits
// callers that want the record's content as written.
Result<RowTable::Change> decode_record_row(std::span<const uint8_t> payload,
                                           const Catalog& catalog) {
  auto read = decode_catalog_record(payload, catalog);
  if (!read) return fail(std::move(read.error()));
  RecordPayload& record = read->record;
  RowTable::Change change{RowTable::make_key(read->collection_id, scalar_key_bytes(record.key)),
                          nullptr};
  if (record.op == RecordOp::Delete) return change;
  Row row = std::move(record.values);
  // A value under the primary field's own name, were a record to carry one, would stand.
  if (!row.contains(*read->primary_name))
    row.insert(*read->primary_name, RowValue(std::move(record.key)));
  change.second = StoredRow::encode(row);
  return change;
}

// Returns the prepared transcoder for a collection and version, or null when the record must be
// read the slow way. The null answer is cached as well, so a pair without a layout is looked up in
// the catalog once. An answer is fixed at its first lookup and so relies on the collection's
// definition staying the same.
const RecordTranscoder* RecordRowReader::transcoder(uint32_t collection_id, uint32_t version) {
  // The id is widened before the shift so that it fills the high half: collection 3, version 2
  // gives 0x300000002, and no two pairs share a key.
  const uint64_t key = uint64_t{collection_id} << 32 | version;
  auto it = transcoders_.find(key);
  if (it == transcoders_.end()) {
    std::optional<RecordTranscoder> made;
    // The layout `decode_catalog_record` reads the record with, where it does not depend on the
    // record itself.
    const CollectionDef* def = catalog_.find(collection_id);
    const FieldSpec* primary =
        def && def->primary_field ? primary_field_spec(def->fields, *def->primary_field) : nullptr;
    const std::vector<FieldSpec>* layout = nullptr;
    if (primary != nullptr && version == def->current_version) layout = &def->fields;
    // A version above the current one matches neither test and gets no layout, which leaves its
    // refusal to `decode_catalog_record`.
    if (primary != nullptr && version < def->current_version) {
      if (const SchemaVersionDef* v = def->version(version)) layout = &v->fields;
    }
    if (layout != nullptr)
      made = RecordTranscoder::prepare(collection_id, version, *def->primary_field, primary->type,
                                       *layout);
    it = transcoders_.emplace(key, std::move(made)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Result<RowTable::Change> RecordRowReader::read(std::span<const uint8_t> payload) {
  RecordCursor c(payload, 2);
  const std::optional<uint32_t> collection_id = c.reader().u32();
  const std::optional<uint32_t> version = c.reader().u32();
  if (collection_id && version) {
    if (const RecordTranscoder* t = transcoder(*collection_id, *version)) {
      // A failed transcode is not an error here: control drops to `decode_record_row`, which reads
      // the payload afresh and decides the result or the error.
      if (auto made = t->transcode(payload, &slab_)) {
        return RowTable::Change{
            RowTable::make_value_key(*collection_id, ScalarView::of(made->first)),
            std::move(made->second)};
      }
    }
  }
  return decode_record_row(payload, catalog_);
}

// Tells which payloads `visit` still has a use for. After an apply error data is no longer needed,
// but transaction markers are, because a later framing error takes precedence in `finish`.
bool LogReplayer::wants_payload(SegmentKind kind) const {
  if (framing_error_) return false;
  if (is_txn_marker(kind)) return framed_log_;
  return is_data_kind(kind) && !apply_error_;
}

// Keeps the first framing error only and drops the buffered segments, since `visit` ignores
// everything after it.
void LogReplayer::framing_error(const char* message) {
  if (!framing_error_) framing_error_ = txn_error(message);
  buffer_.clear();
}

void LogReplayer::visit(SegmentKind kind, std::span<const uint8_t> payload) {
  if (framing_error_) return;
  if (is_data_kind(kind)) {
    if (!framed_log_) return apply(kind, payload);
    if (in_transaction_) {
      // Nothing of a transaction counts until its TxnCommit: keep the bytes until then.
      buffer_.push_back(Pending{kind, Bytes(payload.begin(), payload.end())});
      return;
    }
    // `framed_` stays set once a TxnBegin or TxnDiscard has been seen, so unframed data is
    // accepted only ahead of the first of them.
    if (framed_) return framing_error("unframed data segment in format minor 6");
    // Written unframed under an older minor, before this file was raised to minor 6.
    return apply(kind, payload);
  }
  if (!framed_log_ || !is_txn_marker(kind)) return;  // publish markers, checkpoints, spill runs

  // Tested before the payload is decoded, so a nested begin is reported as such even if its id
  // cannot be read.
  if (kind == SegmentKind::TxnBegin && in_transaction_)
    return framing_error("nested TxnBegin in replay");
  auto id = decode_txn_marker(payload);
  if (!id) {
    if (!framing_error_) framing_error_ = std::move(id.error());
    buffer_.clear();
    return;
  }
  switch (kind) {
    case SegmentKind::TxnBegin:
      open_txn_id_ = *id;
      in_transaction_ = framed_ = true;
      return;
    case SegmentKind::TxnCommit: {
      if (!in_transaction_) return framing_error("TxnCommit outside transaction in replay");
      if (*id != open_txn_id_) return framing_error("TxnCommit txn_id mismatch in replay");
      in_transaction_ = false;
      // Begin 7, A, B, commit 7 applies A and then B here; commit 8 in its place would have failed
      // above with neither applied. The explicit clear puts the moved-from buffer back in a known
      // empty state for the next transaction.
      std::vector<Pending> committed = std::move(buffer_);
      buffer_.clear();
      // While this is set, non-unique index inserts are collected instead of applied one by one.
      // `catch_up` after the loop is what makes them reach the indexes.
      gathering_ = true;
      for (const Pending& p : committed) apply(p.kind, p.payload);
      gathering_ = false;
      catch_up();
      return;
    }
    default:
      // TxnDiscard: never written by this system; it ends any transaction, or none, unapplied.
      buffer_.clear();
      in_transaction_ = false;
      framed_ = true;
      return;
  }
}

// For use after a torn tail has been cut, before `finish`, which would otherwise report the open
// transaction as unclosed. Errors already held are kept.
void LogReplayer::drop_open_transaction() {
  buffer_.clear();
  in_transaction_ = false;
}

// Does nothing once a segment has failed, so later segments are not applied on top of an
// incomplete state. What earlier segments changed is not undone.
void LogReplayer::apply(SegmentKind kind, std::span<const uint8_t> payload) {
  if (apply_error_) return;
  Result<void> r;
  switch (kind) {
    case SegmentKind::CatalogChange: {
      auto entry = decode_catalog_entry(payload);
      r = entry ? apply_catalog_entry(state_.catalog, std::move(*entry))
                : Result<void>(fail(std::move(entry.error())));
      break;
    }
    case SegmentKind::Index: {
      auto entries = decode_index_payload(payload);
      if (!entries) {
        r = fail(std::move(entries.error()));
        break;
      }
      for (IndexEntry& e : *entries) {
        // Collected inserts must land before any other non-unique operation, which may concern the
        // same entries: insert X, insert Y, then another operation on X first flushes X and Y.
        // Unique entries are applied at once and do not flush.
        if (e.kind == IndexKind::NonUnique) {
          if (gathering_ && e.op == IndexOp::Insert) {
            state_.indexes.defer_non_unique_insert(e, gathered_);
            continue;
          }
          catch_up();
        }
        r = apply_index_entry(state_.indexes, std::move(e));
        // Leaves only the entry loop; the entries before the failing one stay applied, and the
        // error is recorded after the switch.
        if (!r) break;
      }
      break;
    }
    default:
      if (!apply_new_row_record(payload))
        r = apply_record_segment(payload, state_.catalog, state_.rows);
      break;
  }
  if (!r) apply_error_ = std::move(r.error());
}

// Quick path for a record whose key has no row yet. False is not an error but means the caller
// must run `apply_record_segment`, which repeats the lookup and reports whatever is wrong.
bool LogReplayer::apply_new_row_record(std::span<const uint8_t> payload) {
  const std::optional<uint32_t> collection_id = record_collection_id(payload);
  if (!collection_id) return false;
  const CollectionDef* def = state_.catalog.find(*collection_id);
  if (def == nullptr || !def->write_plan) return false;
  auto made = def->write_plan->record_row(payload);
  if (!made) return false;
  // A present key keeps its row: the record's values are merged into it the ordinary way.
  return state_.rows.insert_shared_if_absent(*collection_id, scalar_key_bytes(made->first),
                                             std::move(made->second));
}

void LogReplayer::catch_up() {
  if (!gathered_.empty()) state_.indexes.apply_batch(gathered_);
}

// A framing error outranks an unclosed transaction, and both outrank an apply error, even one that
// happened earlier in the log. The errors are copied out, so asking again gives the same answer.
Result<void> LogReplayer::finish() const {
  if (framing_error_) return fail(*framing_error_);
  if (in_transaction_)
    return fail(txn_error("unclosed transaction at end of log (recovery should truncate)"));
  if (apply_error_) return fail(*apply_error_);
  return {};
}

}  // namespace tarnwick
