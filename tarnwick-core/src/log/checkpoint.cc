#include "log/checkpoint.h"

#include <algorithm>

#include <fmt/format.h>

#include "format/decode_limits.h"
#include "log/replay.h"
#include "log/stored_rows.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/row_materialize.h"
#include "record/row_value.h"
#include "record/scalar.h"

namespace tarnwick {
namespace {

// Lists read from a count in the file grow as entries arrive; a damaged count reserves no more
// than this by itself.
constexpr size_t kMaxReserveAhead = 1024;
// Rows are many; reserving for them saves the copies of a growing vector, up to this many.
constexpr size_t kMaxRecordReserve = 1000000;

EngineError payload_error(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}

// What every row of one collection needs for its record, worked out once per collection.
struct RecordShape {
  const CollectionDef* def = nullptr;
  const FieldSpec* primary = nullptr;
  std::optional<StoredRowVersions> versions;
};

Result<RecordShape> record_shape(const Catalog& catalog, uint32_t collection_id) {
  RecordShape shape;
  shape.def = catalog.find(collection_id);
  if (shape.def == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!shape.def->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const std::string& name = *shape.def->primary_field;
  shape.primary = primary_field_spec(shape.def->fields, name);
  if (shape.primary == nullptr) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, name));
  shape.versions.emplace(*shape.def);
  return shape;
}

// The row as a record of the version whose layout it fills (stored_rows.h), so that the load
// gives back the same row; a row that fills none is written as the current version has it.
Result<Bytes> encode_row_record(RecordShape& shape, const Row& row) {
  const std::string& name = *shape.def->primary_field;
  const RowValue* pk_value = row.find(name);
  if (pk_value == nullptr) return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, name));
  auto key = row_value_to_scalar(*pk_value);
  if (!key) return fail(std::move(key.error()));
  const uint32_t id = shape.def->collection_id;
  const uint32_t version = shape.versions->version_of(row).value_or(shape.def->current_version);
  const StoredRowVersions::Layout& layout = shape.versions->layout(version);
  auto values = materialize_row(row, layout.value_fields);
  if (!values) return fail(std::move(values.error()));
  auto record = layout.nested
                    ? encode_record_payload_paths(id, version, RecordOp::Insert, *key, shape.primary->type, *values)
                    : encode_record_payload_positional(id, version, RecordOp::Insert, *key, shape.primary->type, *values);
  // A record the open could not read back is never written.
  if (record && count_row_values(row) > record_value_budget(record->size()))
    return fail(record_value_count_error(record_value_budget(record->size())));
  return record;
}

class PayloadCursor {
 public:
  explicit PayloadCursor(std::span<const uint8_t> bytes) : r_(bytes) {}

  [[nodiscard]] Result<uint32_t> u32() {
    auto v = r_.u32();
    if (!v) return fail(payload_error("unexpected eof"));
    return *v;
  }
  // A u32 length under the 64 MiB limit, then that many bytes.
  [[nodiscard]] Result<std::span<const uint8_t>> part() {
    auto n = u32();
    if (!n) return fail(std::move(n.error()));
    if (auto r = check_segment_payload_length(*n); !r) return fail(std::move(r.error()));
    auto bytes = r_.take(*n);
    if (!bytes) return fail(payload_error("unexpected eof"));
    return *bytes;
  }
  [[nodiscard]] Result<uint32_t> count() {
    auto n = u32();
    if (!n) return fail(std::move(n.error()));
    if (auto r = check_entry_count(*n); !r) return fail(std::move(r.error()));
    return *n;
  }
  ByteReader& reader() { return r_; }

 private:
  ByteReader r_;
};

}  // namespace

Result<CheckpointPayload> build_checkpoint(const Catalog& catalog, const RowTable& rows, const IndexState& indexes) {
  CheckpointPayload out;
  std::vector<const CollectionDef*> defs;
  defs.reserve(catalog.size());
  for (const auto& [id, def] : catalog.collections()) defs.push_back(def.get());
  std::sort(defs.begin(), defs.end(),
            [](const CollectionDef* a, const CollectionDef* b) { return a->collection_id < b->collection_id; });
  for (const CollectionDef* def : defs) {
    if (!def->primary_field)
      return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, def->collection_id));
    // Every version with its own fields, so that a row still stored as an earlier version wrote
    // it is read back by that version's layout. Index definitions of earlier versions are not
    // kept: every entry carries the current ones.
    out.catalog_entries.push_back(CatalogEntry::CreateCollection{.collection_id = def->collection_id,
                                                                 .name = def->name,
                                                                 .schema_version = 1,
                                                                 .fields = version_fields(*def, 1),
                                                                 .indexes = def->indexes,
                                                                 .primary_field = def->primary_field});
    for (uint32_t v = 2; v <= def->current_version && v != 0; ++v) {
      out.catalog_entries.push_back(CatalogEntry::CreateSchemaVersion{
          .collection_id = def->collection_id, .schema_version = v, .fields = version_fields(*def, v), .indexes = def->indexes});
    }
  }

  out.records.reserve(std::min(rows.size(), kMaxRecordReserve));
  std::optional<uint32_t> shape_of;
  RecordShape shape;
  for (auto it = rows.tree().begin(); it != rows.tree().end(); ++it) {
    const uint32_t id = RowTable::collection_of_key(it.key());
    // Rows of one collection are contiguous in the table, so this runs once per collection.
    if (shape_of != id) {
      auto s = record_shape(catalog, id);
      if (!s) return fail(std::move(s.error()));
      shape = std::move(*s);
      shape_of = id;
    }
    auto record = encode_row_record(shape, *it.value());
    if (!record) return fail(std::move(record.error()));
    out.records.push_back(std::move(*record));
  }
  out.index_entries = index_state_entries(indexes);
  return out;
}

Bytes encode_checkpoint_payload(const CheckpointPayload& payload) {
  std::vector<Bytes> entries;
  entries.reserve(payload.catalog_entries.size());
  for (const CatalogEntry& e : payload.catalog_entries) entries.push_back(encode_catalog_entry(e));
  const Bytes index_part = encode_index_payload(payload.index_entries);

  uint64_t total = 2 + 8 + 4 + 4 + 4 + index_part.size();
  for (const Bytes& e : entries) total += 4 + e.size();
  for (const Bytes& r : payload.records) total += 4 + r.size();
  Bytes initial;
  initial.reserve(static_cast<size_t>(total));
  ByteWriter w(std::move(initial));
  w.u16(kCheckpointPayloadVersion);
  w.u64(payload.replay_from_offset);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const Bytes& e : entries) {
    w.u32(static_cast<uint32_t>(e.size()));
    w.raw(e);
  }
  w.u32(static_cast<uint32_t>(payload.records.size()));
  for (const Bytes& r : payload.records) {
    w.u32(static_cast<uint32_t>(r.size()));
    w.raw(r);
  }
  w.u32(static_cast<uint32_t>(index_part.size()));
  w.raw(index_part);
  return std::move(w).take();
}

Result<void> check_checkpoint_limits(const CheckpointPayload& payload, uint64_t encoded_length) {
  if (auto r = check_entry_count(payload.catalog_entries.size()); !r) return r;
  if (auto r = check_entry_count(payload.records.size()); !r) return r;
  if (auto r = check_entry_count(payload.index_entries.size()); !r) return r;
  // Every part lies inside the payload, so the payload's limit bounds each of them too.
  return check_segment_payload_length(encoded_length);
}

Result<CheckpointPayload> decode_checkpoint_payload(std::span<const uint8_t> bytes) {
  PayloadCursor c(bytes);
  auto version = c.reader().u16();
  if (!version) return fail(payload_error("unexpected eof"));
  if (*version != kCheckpointPayloadVersion) return fail(FormatError::unsupported_version(0, *version));
  auto replay_from = c.reader().u64();
  if (!replay_from) return fail(payload_error("unexpected eof"));
  CheckpointPayload out;
  out.replay_from_offset = *replay_from;

  auto n = c.count();
  if (!n) return fail(std::move(n.error()));
  out.catalog_entries.reserve(std::min<size_t>(*n, kMaxReserveAhead));
  for (uint32_t i = 0; i < *n; ++i) {
    auto part = c.part();
    if (!part) return fail(std::move(part.error()));
    auto entry = decode_catalog_entry(*part);
    if (!entry) return fail(std::move(entry.error()));
    out.catalog_entries.push_back(std::move(*entry));
  }

  auto m = c.count();
  if (!m) return fail(std::move(m.error()));
  out.records.reserve(std::min<size_t>(*m, kMaxReserveAhead));
  for (uint32_t i = 0; i < *m; ++i) {
    auto part = c.part();
    if (!part) return fail(std::move(part.error()));
    out.records.emplace_back(part->begin(), part->end());
  }

  auto index_part = c.part();
  if (!index_part) return fail(std::move(index_part.error()));
  auto entries = decode_index_payload(*index_part);
  if (!entries) return fail(std::move(entries.error()));
  out.index_entries = std::move(*entries);
  if (!c.reader().at_end()) return fail(payload_error("trailing bytes in checkpoint payload"));
  return out;
}

Result<LoadedCheckpoint> load_checkpoint(std::span<const uint8_t> bytes) {
  auto payload = decode_checkpoint_payload(bytes);
  if (!payload) return fail(std::move(payload.error()));
  LoadedCheckpoint out;
  out.replay_from_offset = payload->replay_from_offset;
  for (CatalogEntry& e : payload->catalog_entries)
    if (auto r = apply_catalog_entry(out.state.catalog, std::move(e)); !r) return fail(std::move(r.error()));
  // Rows and index entries are collected, then each table is built once (bottom up, when they
  // come in the order the writer lists them).
  std::vector<RowTable::Change> rows;
  rows.reserve(payload->records.size());
  for (Bytes& record : payload->records) {
    auto row = decode_record_row(record, out.state.catalog);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
    Bytes().swap(record);  // the row now holds it; free the bytes as we go
  }
  out.state.rows = RowTable::build(std::move(rows));
  auto indexes = IndexState::from_entries(std::move(payload->index_entries));
  if (!indexes) return fail(std::move(indexes.error()));
  out.state.indexes = std::move(*indexes);
  return out;
}

}  // namespace tarnwick
