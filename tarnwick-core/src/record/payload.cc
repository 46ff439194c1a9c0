/*
 * Reads and patches the parts of a stored record that the formats share, and routes the rest to
 * the codec its tag names. Decoding runs over one cursor passed by reference: the tag is taken
 * first, then the chosen codec calls back for the header, reads its values and finally has the end
 * checked. A caller picks the field list with `record_layout_fields` before decoding, because the
 * bytes alone don't tell which fields a positional value belongs to.
 */
#include "record/payload.h"

#include "record/payload_v1.h"
#include "record/payload_v2.h"

namespace tarnwick {

namespace {

EngineError format_error(FormatError::Kind k) { return FormatError::simple(k); }

bool is_primary_path(const FieldPath& path, std::string_view primary_name) {
  return path.is_top_level(primary_name);
}

}  // namespace

// The reads must stay in this order, since each moves the cursor to the next field. The key has no
// fixed length, so the value count can be found only by decoding the key under the right type.
Result<RecordHeader> read_record_header(RecordCursor& c, const FieldType& primary_type) {
  RecordHeader h;
  auto collection_id = record_read_u32(c);
  if (!collection_id) return fail(std::move(collection_id.error()));
  auto schema_version = record_read_u32(c);
  if (!schema_version) return fail(std::move(schema_version.error()));
  auto op = record_read_u8(c);
  if (!op) return fail(std::move(op.error()));
  auto key = decode_scalar(c, primary_type);
  if (!key) return fail(std::move(key.error()));
  auto count = record_read_u32(c);
  if (!count) return fail(std::move(count.error()));
  h.collection_id = *collection_id;
  h.schema_version = *schema_version;
  h.op = static_cast<RecordOp>(*op);
  h.key = std::move(*key);
  h.value_count = *count;
  return h;
}

Result<RecordPayload> read_record_start(RecordCursor& c, const FieldType& primary_type,
                                        size_t expected) {
  auto header = read_record_header(c, primary_type);
  if (!header) return fail(std::move(header.error()));
  // The count is settled before any value is read, so the codecs can loop over their expected
  // fields. With 3 expected fields, an insert counting 2 or 4 fails here, and so does a delete
  // counting 3.
  const bool fits =
      header->op == RecordOp::Delete ? header->value_count == 0 : header->value_count == expected;
  if (!fits) return fail(format_error(FormatError::Kind::RecordPayloadTypeMismatch));
  return RecordPayload{.collection_id = header->collection_id,
                       .schema_version = header->schema_version,
                       .op = header->op,
                       .key = std::move(header->key),
                       .values = {}};
}

Result<void> check_record_end(const RecordCursor& c) {
  if (!c.at_end()) return fail(format_error(FormatError::Kind::TrailingRecordPayload));
  return {};
}

// One longer path is enough to make the whole schema nested; an empty list counts as flat.
bool is_nested_schema(const std::vector<FieldSpec>& fields) {
  for (const FieldSpec& f : fields) {
    if (f.path.size() > 1) return true;
  }
  return false;
}

Result<RecordPayload> decode_record_payload(std::span<const uint8_t> payload,
                                            std::string_view primary_name, const FieldSpec& primary,
                                            const std::vector<FieldSpec>& layout_fields) {
  RecordCursor c(payload);
  auto tag = record_read_u16(c);
  if (!tag) return fail(std::move(tag.error()));
  switch (*tag) {
    case kRecordTagScalars:
      return decode_record_payload_v1(c, primary_name, primary, layout_fields);
    case kRecordTagPositional:
    case kRecordTagPaths:
      return decode_record_payload_v2(c, *tag, primary_name, primary, layout_fields);
    default: return fail(FormatError::unknown_record_version(*tag));
  }
}

// Like the two readers below, this goes straight to a fixed offset without checking the tag, which
// works because the three formats place these fields alike.
std::optional<uint32_t> record_collection_id(std::span<const uint8_t> payload) {
  RecordCursor c(payload, kRecordCollectionIdOffset);
  auto id = c.reader().u32();
  if (!id) return std::nullopt;
  return *id;
}

std::optional<uint32_t> record_schema_version(std::span<const uint8_t> payload) {
  RecordCursor c(payload, kRecordSchemaVersionOffset);
  auto v = c.reader().u32();
  if (!v) return std::nullopt;
  return *v;
}

std::optional<RecordOp> record_op(std::span<const uint8_t> payload) {
  // Offset 10 exists from a size of 11 on, hence `<=`.
  if (payload.size() <= kRecordOpOffset) return std::nullopt;
  return static_cast<RecordOp>(payload[kRecordOpOffset]);
}

// Overwrites one byte in place and leaves the value count alone, so it suits a switch between
// Insert and Update; a record with values turned into a Delete would fail the count check when
// read.
void set_record_op(Bytes& payload, RecordOp op) {
  if (payload.size() > kRecordOpOffset) payload[kRecordOpOffset] = static_cast<uint8_t>(op);
}

Result<std::vector<FieldSpec>> record_layout_fields(uint32_t current_version,
                                                    const std::vector<FieldSpec>& current_fields,
                                                    const std::vector<FieldSpec>* version_fields,
                                                    std::span<const uint8_t> payload,
                                                    std::string_view primary_name,
                                                    const FieldSpec& primary) {
  std::optional<uint32_t> version = record_schema_version(payload);
  // A payload too short to show its version also gets the current fields, which leaves it to the
  // decoder to report the truncation.
  if (!version || *version >= current_version) return current_fields;
  if (version_fields) return *version_fields;

  // A version the collection never had (only 0 can be): read the record with as many of the
  // current positional fields as it carries.
  RecordCursor c(payload);
  auto tag = record_read_u16(c);
  if (!tag) return fail(std::move(tag.error()));
  // The range test relies on the three tags being consecutive numbers.
  if (*tag < kRecordTagScalars || *tag > kRecordTagPaths)
    return fail(FormatError::unknown_record_version(*tag));
  auto header = read_record_header(c, primary.type);
  if (!header) return fail(std::move(header.error()));
  // A Delete carries no values, so none of the positional fields is kept for it.
  const uint32_t stored = header->op == RecordOp::Delete ? 0 : header->value_count;
  std::vector<FieldSpec> out;
  uint32_t kept_positional = 0;
  // With current fields id (primary), a, b, c and a stored count of 2, the result is id, a, b: two
  // positional fields, matching the count that decoding will demand. Later fields are dropped
  // because positional values are stored in schema order.
  for (const FieldSpec& f : current_fields) {
    if (f.path.size() != 1 || is_primary_path(f.path, primary_name)) {
      out.push_back(f);
    } else if (kept_positional < stored) {
      out.push_back(f);
      ++kept_positional;
    }
  }
  return out;
}

Result<void> set_value_at_path(Row& row, std::span<const std::string> path, RowValue value) {
  if (path.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  ValueMap* map = &row;
  // Walks the segments before the last; a one-segment path skips the loop and lands in the row
  // itself. Once a segment is missing, the ones below it are missing too, so a failure can come
  // only before the first object is created.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    RowValue* entry = map->find(path[i]);
    if (!entry) entry = &map->insert(path[i], RowValue::object({}));
    ValueMap* inner = entry->as_object();
    if (!inner) return fail(format_error(FormatError::Kind::RecordPayloadTypeMismatch));
    map = inner;
  }
  map->insert(path.back(), std::move(value));
  return {};
}

}  // namespace tarnwick
