/*
 * Writes records with tags 2 and 3 and reads them back. Both encoders go through `encode_record`,
 * which has a `RecordWriter` lay down the header with the value count and then append the values
 * one by one. Reading starts with the shared header check and then splits by tag: positional
 * values are matched to fields by order, path values by looking up the path stored before each.
 * Either way the record must end right after its last value.
 */
#include "record/payload_v2.h"

#include <algorithm>

#include "record/row_value.h"

namespace tarnwick {

namespace {

EngineError type_mismatch() {
  return FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch);
}
EngineError invalid_path() { return SchemaError::simple(SchemaError::Kind::InvalidFieldPath); }

// Checks the whole path before writing, so a refused path leaves no partial bytes in `out` and the
// casts below lose nothing. The path "ab", "c" becomes 2, then length 2 and "ab", then length 1
// and "c".
Result<void> encode_path(ByteWriter& out, const FieldPath& path) {
  if (path.empty() || path.size() > kMaxRecordPathSegments) return fail(invalid_path());
  for (const std::string& seg : path.segments) {
    if (seg.empty() || seg.size() > kMaxRecordSegmentBytes) return fail(invalid_path());
  }
  out.u8(static_cast<uint8_t>(path.size()));
  for (const std::string& seg : path.segments) {
    out.u16(static_cast<uint16_t>(seg.size()));
    out.raw(seg);
  }
  return {};
}

Result<Bytes> encode_record(uint16_t tag, uint32_t collection_id, uint32_t schema_version,
                            RecordOp op, const ScalarValue& key, const FieldType& primary_type,
                            std::span<const RecordFieldValue> fields) {
  // Counts above u32 cannot arise: a schema has at most 4096 fields.
  const auto count = op == RecordOp::Delete ? 0 : static_cast<uint32_t>(fields.size());
  auto writer =
      RecordWriter::begin(tag, collection_id, schema_version, op, key, primary_type, count);
  if (!writer) return fail(std::move(writer.error()));
  // Runs `count` times rather than over `fields`, so a Delete writes no values even when the
  // caller passes some, in step with the 0 in its header.
  for (size_t i = 0; i < count; ++i) {
    if (auto ok = writer->value(fields[i].first, fields[i].second); !ok)
      return fail(std::move(ok.error()));
  }
  return std::move(*writer).take();
}

// Reads one tag-3 path. Segment faults are schema faults: the path, not a value, is malformed.
Result<FieldPath> read_path(RecordCursor& c) {
  auto count = record_read_u8(c);
  if (!count) return fail(std::move(count.error()));
  if (*count == 0) return fail(invalid_path());
  FieldPath path;
  path.segments.reserve(*count);  // at most 255
  // A count of 255 still ends the loop, as `i` stops at 255 without wrapping.
  for (uint8_t i = 0; i < *count; ++i) {
    auto len = record_read_u16(c);
    if (!len) return fail(std::move(len.error()));
    if (*len == 0) return fail(invalid_path());
    auto body = record_read_bytes(c, *len);
    if (!body) return fail(std::move(body.error()));
    // Each segment must be valid UTF-8 by itself; a character split across two segments is
    // refused.
    if (!is_valid_utf8(std::span<const uint8_t>(*body))) return fail(invalid_path());
    path.segments.emplace_back(body->begin(), body->end());
  }
  return path;
}

Result<void> decode_positional_values(RecordCursor& c, Row& values,
                                      const std::vector<const FieldSpec*>& expected) {
  values.reserve(expected.size());
  for (const FieldSpec* f : expected) {
    auto value = decode_row_value(c, f->type);
    if (!value) return fail(std::move(value.error()));
    values.insert(f->path.first(), std::move(*value));
  }
  return {};
}

// `count` equals the number of expected fields, and unknown or repeated paths are refused, so a
// record that gets through the loop has given each expected field one value, in whatever order
// they were stored.
Result<void> decode_path_values(RecordCursor& c, Row& values, uint32_t count,
                                const std::vector<const FieldSpec*>& expected) {
  // Expected fields by path, so that each entry is found in O(log n) and a repeat is seen.
  std::vector<const FieldSpec*> by_path = expected;
  // Must sort by the same order the `lower_bound` below searches with. Pointers are sorted in a
  // copy; the caller's list keeps schema order.
  std::stable_sort(by_path.begin(), by_path.end(),
                   [](const FieldSpec* a, const FieldSpec* b) { return a->path < b->path; });
  std::vector<bool> seen(by_path.size(), false);
  for (uint32_t i = 0; i < count; ++i) {
    auto path = read_path(c);
    if (!path) return fail(std::move(path.error()));
    auto it = std::lower_bound(by_path.begin(), by_path.end(), *path,
                               [](const FieldSpec* f, const FieldPath& p) { return f->path < p; });
    // `lower_bound` gives the first path not less than the one read, which may be a different one:
    // with a and c expected, b lands on c and is refused here.
    if (it == by_path.end() || (*it)->path != *path) return fail(type_mismatch());
    size_t at = static_cast<size_t>(it - by_path.begin());
    if (seen[at]) return fail(type_mismatch());
    seen[at] = true;
    // The path has to come first in the bytes, since the type to decode the value with is known
    // only once its field is found.
    auto value = decode_row_value(c, (*it)->type);
    if (!value) return fail(std::move(value.error()));
    // Paths that share leading segments meet in one object: a.b creates a, and a.c is then added
    // to it.
    if (auto ok = set_value_at_path(values, path->segments, std::move(*value)); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  return {};
}

}  // namespace

Result<RecordWriter> RecordWriter::begin(uint16_t tag, uint32_t collection_id,
                                         uint32_t schema_version, RecordOp op,
                                         const ScalarValue& key, const FieldType& primary_type,
                                         uint32_t value_count, size_t reserve) {
  return begin(tag, collection_id, schema_version, op, ScalarView::of(key), primary_type,
               value_count, reserve);
}

Result<RecordWriter> RecordWriter::begin(uint16_t tag, uint32_t collection_id,
                                         uint32_t schema_version, RecordOp op, ScalarView key,
                                         const FieldType& primary_type, uint32_t value_count,
                                         size_t reserve) {
  // `encode_scalar` isn't told the primary type, so a key of another type has to be stopped here;
  // readers decode the key under the primary type.
  if (scalar_tag_of(primary_type.tag()) != key.tag()) return fail(type_mismatch());
  Bytes buffer;
  buffer.reserve(reserve);
  ByteWriter out(std::move(buffer));
  out.u16(tag);
  out.u32(collection_id);
  out.u32(schema_version);
  out.u8(static_cast<uint8_t>(op));
  if (auto ok = encode_scalar(out, key); !ok) return fail(std::move(ok.error()));
  // Written ahead of the values, so the caller must follow with that same number of them; readers
  // reject a record whose count and contents disagree.
  out.u32(value_count);
  return RecordWriter(tag, std::move(out));
}

Result<void> RecordWriter::value(const FieldSpec& field, const RowValue& value) {
  // The parameter `value` hides the method's name, so `this->` is needed to reach the overload.
  return this->value(field, RowValueReader{}, &value);
}

Result<void> RecordWriter::path(const FieldSpec& field) { return encode_path(out_, field.path); }

// The paths in `fields` are not stored, so the caller must pass the positional fields in schema
// order; two swapped fields of one type would be read back under each other's names.
Result<Bytes> encode_record_payload_positional(uint32_t collection_id, uint32_t schema_version,
                                               RecordOp op, const ScalarValue& key,
                                               const FieldType& primary_type,
                                               std::span<const RecordFieldValue> fields) {
  return encode_record(kRecordTagPositional, collection_id, schema_version, op, key, primary_type,
                       fields);
}

Result<Bytes> encode_record_payload_paths(uint32_t collection_id, uint32_t schema_version,
                                          RecordOp op, const ScalarValue& key,
                                          const FieldType& primary_type,
                                          std::span<const RecordFieldValue> fields) {
  return encode_record(kRecordTagPaths, collection_id, schema_version, op, key, primary_type,
                       fields);
}

Result<RecordPayload> decode_record_payload_v2(RecordCursor& c, uint16_t tag,
                                               std::string_view primary_name,
                                               const FieldSpec& primary,
                                               const std::vector<FieldSpec>& layout_fields) {
  // Points into `layout_fields`, which must outlive the call. The primary field is left out for
  // both tags, as its value is stored as the key; for tag 3 the nested fields are included.
  std::vector<const FieldSpec*> expected;
  if (tag == kRecordTagPositional) {
    expected = positional_fields(layout_fields, primary_name);
  } else {
    for (const FieldSpec& f : layout_fields) {
      if (!f.path.is_top_level(primary_name)) expected.push_back(&f);
    }
  }
  auto start = read_record_start(c, primary.type, expected.size());
  if (!start) return fail(std::move(start.error()));
  RecordPayload& out = *start;
  if (out.op != RecordOp::Delete && !expected.empty()) {
    // Same number as the header's count, which `read_record_start` has just compared with
    // `expected.size()`.
    const auto count = static_cast<uint32_t>(expected.size());
    auto ok = tag == kRecordTagPositional ? decode_positional_values(c, out.values, expected)
                                          : decode_path_values(c, out.values, count, expected);
    if (!ok) return fail(std::move(ok.error()));
  }
  if (auto ok = check_record_end(c); !ok) return fail(std::move(ok.error()));
  // `out` is a reference into `start`, so without `std::move` the return would copy the record.
  return std::move(out);
}

}  // namespace tarnwick
