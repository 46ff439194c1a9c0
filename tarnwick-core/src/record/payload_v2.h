// The written record formats: tag 2 (positional, for flat schemas) and tag 3 (with field paths,
// for nested schemas). See record/payload.h for the shared layout and which tag a schema writes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "record/payload.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/value_walk.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

// Segment limits of a path inside a tag-3 record.
inline constexpr size_t kMaxRecordPathSegments = 255;
inline constexpr size_t kMaxRecordSegmentBytes = 65535;

// One tag-2 or tag-3 record written value by value, for writers that hold their values where they
// are instead of as (field, value) pairs. `begin` writes the header through the value count; each
// `value` appends one field's value (preceded by its path under tag 3), in the order the count
// promised. The writer does not count: a record given fewer or more values than its count reads
// back as RecordPayloadTypeMismatch, so callers pass exactly one value per value field.
class RecordWriter {
 public:
  // The key must be a scalar of `primary_type` (else RecordPayloadTypeMismatch, also for a
  // non-scalar primary type). `reserve` is a guess of the payload's size.
  [[nodiscard]] static Result<RecordWriter> begin(uint16_t tag, uint32_t collection_id,
                                                  uint32_t schema_version, RecordOp op,
                                                  const ScalarValue& key,
                                                  const FieldType& primary_type,
                                                  uint32_t value_count, size_t reserve = 0);
  // The same with the key held in place.
  [[nodiscard]] static Result<RecordWriter> begin(uint16_t tag, uint32_t collection_id,
                                                  uint32_t schema_version, RecordOp op,
                                                  ScalarView key, const FieldType& primary_type,
                                                  uint32_t value_count, size_t reserve = 0);

  // The errors of `encode_row_value`; under tag 3 also the path errors of
  // `encode_record_payload_paths`. After a failure the record is meaningless.
  [[nodiscard]] Result<void> value(const FieldSpec& field, const RowValue& value);
  // The same for a value read through `reader` (record/value_walk.h), with the errors of
  // `encode_value`.
  template <ValueReader R>
  [[nodiscard]] Result<void> value(const FieldSpec& field, const R& reader,
                                   typename R::Value value) {
    if (tag_ == kRecordTagPaths) {
      if (auto ok = path(field); !ok) return ok;
    }
    return encode_value(out_, reader, value, field.type);
  }

  [[nodiscard]] size_t size() const { return out_.size(); }
  [[nodiscard]] Bytes take() && { return std::move(out_).take(); }

 private:
  RecordWriter(uint16_t tag, ByteWriter out) : tag_(tag), out_(std::move(out)) {}
  // The field's path, which precedes its value under tag 3.
  [[nodiscard]] Result<void> path(const FieldSpec& field);
  uint16_t tag_;
  ByteWriter out_;
};

// The payload of one record with tag 2: the values of `fields` in the given order, without names.
// The key must be a scalar of `primary_type` (else RecordPayloadTypeMismatch, also for a
// non-scalar primary type). For Delete the pairs are not looked at and the count is 0. Value
// errors are those of `encode_row_value`.
[[nodiscard]] Result<Bytes> encode_record_payload_positional(
    uint32_t collection_id, uint32_t schema_version, RecordOp op, const ScalarValue& key,
    const FieldType& primary_type, std::span<const RecordFieldValue> fields);

// The same with tag 3: each value preceded by its field's path. A path of 0 or more than 255
// segments, or a segment of 0 or more than 65535 bytes, is Schema InvalidFieldPath.
[[nodiscard]] Result<Bytes> encode_record_payload_paths(uint32_t collection_id,
                                                        uint32_t schema_version, RecordOp op,
                                                        const ScalarValue& key,
                                                        const FieldType& primary_type,
                                                        std::span<const RecordFieldValue> fields);

// Reads the rest of a tag-2 or tag-3 record (`tag`) from a cursor placed just after the tag, to
// the end of the payload. The context is that of `decode_record_payload`.
[[nodiscard]] Result<RecordPayload> decode_record_payload_v2(
    RecordCursor& c, uint16_t tag, std::string_view primary_name, const FieldSpec& primary,
    const std::vector<FieldSpec>& layout_fields);

}  // namespace tarnwick
