// Record payloads: the stored form of one row change, the payload of a record segment and of each
// row inside a checkpoint. This header holds the layout shared by the three formats, the decoded
// record, the entry point that reads every format, the choice of the field list a stored record is
// read with, and the placing of a value at a nested path. The format-specific codecs are in
// record/payload_v1.h (tag 1, read only) and record/payload_v2.h (tags 2 and 3, written and read).
//
// Layout (integers little-endian, fixed width):
//
//   offset  size  field
//   ------  ----  ---------------------------------------------------------------------
//        0     2  format tag, u16: 1, 2 or 3
//        2     4  collection_id, u32
//        6     4  schema_version, u32
//       10     1  op, u8 (1 Insert, 2 Update, 3 Delete; other values are read as writes)
//       11     -  key: a scalar in record bytes (tag byte, payload) under the primary field's type
//     then     4  value count, u32 (0 for Delete)
//     then     -  the values; nothing follows the last one, the payload's own length ends it
//
//   tag 1  one bare scalar per positional field, in schema order (no presence bytes, lists,
//          objects or enums: a schema with a non-scalar positional field cannot be read)
//   tag 2  one row value per positional field, in schema order, under the field's type
//   tag 3  per value field: its path (u8 segment count 1..255, then per segment a u16 length
//          1..65535 and the UTF-8 bytes), then the row value under the field's type; written in
//          schema order, read in any order
//
// The positional fields are the one-segment fields other than the primary field. A flat schema
// (every path one segment) writes tag 2; a nested one writes tag 3 with every field except the
// primary field. Every value field has a value in a record (an absent Optional is written as Null).
//
// Everything here is a pure function of its arguments; callers hold the database's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

inline constexpr uint16_t kRecordTagScalars = 1;     // read only
inline constexpr uint16_t kRecordTagPositional = 2;  // flat schemas
inline constexpr uint16_t kRecordTagPaths = 3;       // nested schemas
// Where the fields of the fixed header stand, and the bytes before the key: tag, collection id,
// schema version, op.
inline constexpr size_t kRecordCollectionIdOffset = 2;
inline constexpr size_t kRecordSchemaVersionOffset = 6;
inline constexpr size_t kRecordOpOffset = 10;
inline constexpr size_t kRecordFixedHeaderBytes = 11;

// The op byte. Decoding accepts any byte; only Delete changes what follows, so a field of this
// type may hold a value that is none of the three.
enum class RecordOp : uint8_t { Insert = 1, Update = 2, Delete = 3 };

// One decoded record. Owns all of its values.
struct RecordPayload {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;  // the schema version the values were written under
  RecordOp op = RecordOp::Insert;
  ScalarValue key;  // the primary-key value
  Row values;       // the other fields' values; empty for Delete

  friend bool operator==(const RecordPayload&, const RecordPayload&) = default;
};

// A value field and its value, as the writers pass them (in schema order).
using RecordFieldValue = std::pair<FieldSpec, RowValue>;

// The part of a record every format shares, up to and including the value count.
struct RecordHeader {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  ScalarValue key;
  uint32_t value_count = 0;
};

// Reads the header from a cursor placed just after the tag: ids, op, the key under the primary
// field's type (a non-scalar primary type is RecordPayloadUnsupportedType) and the value count.
[[nodiscard]] Result<RecordHeader> read_record_header(RecordCursor& c,
                                                      const FieldType& primary_type);

// The record up to its values, from a cursor placed just after the tag: `read_record_header`, then
// its value count checked against the op (0 for Delete, else `expected`, the number of value
// fields the format reads; RecordPayloadTypeMismatch otherwise). The values are left empty for the
// format's own reader, which reads `expected` of them unless the op is Delete.
[[nodiscard]] Result<RecordPayload> read_record_start(RecordCursor& c,
                                                      const FieldType& primary_type,
                                                      size_t expected);

// Bytes left after the last value: TrailingRecordPayload.
[[nodiscard]] Result<void> check_record_end(const RecordCursor& c);

// True when some field has a path of more than one segment: such a schema is in the nested form
// (validated by `validate_row_paths`, recorded with payload tag 3), otherwise in the flat form.
[[nodiscard]] bool is_nested_schema(const std::vector<FieldSpec>& fields);

// Reads one record of any format (tags 1 to 3) from all of `payload`. `layout_fields` are the
// fields the record was written with (see `record_layout_fields`); `primary` is the primary field,
// whose type decodes the key, and `primary_name` its name. Failures: a payload under 2 bytes or cut
// short, TruncatedRecordPayload; another tag, UnknownRecordPayloadVersion; a value count that does
// not fit the op and the fields, a repeated or unexpected path (tag 3), RecordPayloadTypeMismatch;
// a malformed path (tag 3), Schema InvalidFieldPath; bytes after the last value,
// TrailingRecordPayload; and the errors of the row-value codec.
[[nodiscard]] Result<RecordPayload> decode_record_payload(
    std::span<const uint8_t> payload, std::string_view primary_name, const FieldSpec& primary,
    const std::vector<FieldSpec>& layout_fields);

// The collection a record belongs to: the u32 at offset 2, or none for a payload shorter than 6
// bytes.
[[nodiscard]] std::optional<uint32_t> record_collection_id(std::span<const uint8_t> payload);

// The schema version a record was written under: the u32 at offset 6, or none for a payload
// shorter than 10 bytes.
[[nodiscard]] std::optional<uint32_t> record_schema_version(std::span<const uint8_t> payload);

// The op byte of a record, or none for a payload shorter than 11 bytes.
[[nodiscard]] std::optional<RecordOp> record_op(std::span<const uint8_t> payload);

// Sets the op byte of a record; a payload shorter than 11 bytes is left as it is. A row write
// learns whether it replaces a row only after its record is written (the key is in the record),
// and the record of a replace is that of the insert with op Update.
void set_record_op(Bytes& payload, RecordOp op);

// The fields a stored record was written with, for `decode_record_payload`, chosen from what the
// collection holds:
//   - the current fields when the payload is under 10 bytes or its version is not below
//     `current_version`;
//   - else `version_fields`, the collection's field list of the record's version, when it keeps
//     one (pass nullptr when it does not);
//   - else the current fields cut to what the record carries: every field of more than one
//     segment, the primary field, and the first one-segment fields up to the record's value count
//     (reading the header for it, with its errors).
// Returns owned copies.
[[nodiscard]] Result<std::vector<FieldSpec>> record_layout_fields(
    uint32_t current_version, const std::vector<FieldSpec>& current_fields,
    const std::vector<FieldSpec>* version_fields, std::span<const uint8_t> payload,
    std::string_view primary_name, const FieldSpec& primary);

// Puts `value` at `path` inside `row`, creating empty objects for missing leading segments and
// replacing a value already at the path. An empty path is Schema InvalidFieldPath; a leading
// segment whose value is not an object is RecordPayloadTypeMismatch (the row is then unchanged).
[[nodiscard]] Result<void> set_value_at_path(Row& row, std::span<const std::string> path,
                                             RowValue value);

}  // namespace tarnwick
