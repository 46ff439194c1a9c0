/*
 * Pins the bytes of record payloads and the exact errors for bad ones, comparing the encoders'
 * output with hand-written hex and feeding hand-built bytes to the decoder. A record is a header,
 * the primary key, a value count and the values; the tag at its front selects values by position
 * (1 for scalars, 2 with optional values too) or values that each follow their path (3). The tests
 * on older records first have record_layout_fields choose the field list from the record's
 * version, then decode with that list. The last tests place single values into a row by path.
 */
#include "record/payload.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "record/payload_v1.h"
#include "record/payload_v2.h"
#include "record_test_util.h"

namespace tarnwick {
namespace {

using testing_util::hex;

// Joins the parts in order, so that a test can keep the header, key, count and each value as
// separate pieces and swap one of them for a bad one.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

FieldSpec field(FieldPath path, FieldType type) {
  return FieldSpec{std::move(path), std::move(type), {}};
}

RowValue str(std::string s) { return ScalarValue::string(std::move(s)); }
RowValue i64(int64_t v) { return ScalarValue::int64(v); }

// The whole displayed text is compared, category prefix included, so a change of wording or of the
// error's category fails these tests.
std::string error_text(const EngineError& e) { return e.display(); }

constexpr std::string_view kTruncated = "format error: truncated record payload";
constexpr std::string_view kMismatch = "format error: record payload type does not match schema";
constexpr std::string_view kTrailing = "format error: trailing bytes in record payload";
constexpr std::string_view kUnsupported = "format error: unsupported type in record payload v1";
constexpr std::string_view kInvalidPath = "schema error: invalid field path";

// A flat schema: id (Int64, primary), name (String), age (Optional(Int64)).
struct FlatSchema {
  // The decoder takes the primary field's spec both by itself and within the field list. `id` must
  // stay declared before `fields`: members are initialized in declaration order, and `fields`
  // copies it.
  FieldSpec id = field({"id"}, FieldType::int64());
  std::vector<FieldSpec> fields = {id, field({"name"}, FieldType::string()),
                                   field({"age"}, FieldType::optional(FieldType::int64()))};
};

// A nested schema: id (Int64, primary), a.b (String), n (Int64).
struct NestedSchema {
  FieldSpec id = field({"id"}, FieldType::int64());
  // The two-segment path a.b is what positional values cannot express; records of this schema
  // therefore use tag 3, where each value names its path.
  std::vector<FieldSpec> fields = {id, field({"a", "b"}, FieldType::string()),
                                   field({"n"}, FieldType::int64())};
};

// 11 header bytes of a record of collection 7, version 1, with the op byte given.
Bytes header(uint16_t tag, uint8_t op) {
  // Integers are little-endian: tag 2 gives 02 00 and collection 7 gives 07 00 00 00, so the sizes
  // are 2 + 4 + 4 + 1 = 11. In the tests op 1 is an insert, 2 an update and 3 a delete.
  ByteWriter w;
  w.u16(tag);
  w.u32(7);
  w.u32(1);
  w.u8(op);
  return std::move(w).take();
}

// A type byte, 01 for Int64, then the value 5 in eight little-endian bytes: nine bytes in all.
const Bytes kKey5 = hex("01 05 00 00 00 00 00 00 00");

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(RecordPayloadEncode, DeleteRecordIsTheTwentyFourBytesOfTheLayout) {
  // The sum is 11 header bytes, 9 key bytes and 4 count bytes. The count is written as zero even
  // though a delete has no values, so a reader finds the same frame for every op.
  FlatSchema s;
  auto bytes = encode_record_payload_positional(7, 1, RecordOp::Delete, ScalarValue::int64(5),
                                                s.id.type, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      hex("02 00 | 07 00 00 00 | 01 00 00 00 | 03 | 01 05 00 00 00 00 00 00 00 | 00 00 00 00"));
}

TEST(RecordPayloadEncode, FlatRowWritesPositionalValuesWithoutNames) {
  FlatSchema s;
  // The primary field is left out of the pairs because its value travels as the key. The written
  // count is therefore 2 for a schema of three fields.
  std::vector<RecordFieldValue> pairs = {{s.fields[1], str("ab")}, {s.fields[2], RowValue::null()}};
  auto bytes = encode_record_payload_positional(7, 1, RecordOp::Insert, ScalarValue::int64(1),
                                                s.id.type, pairs);
  ASSERT_TRUE(bytes);
  // A string is type byte 04, a four-byte length and its bytes, here 2 and "ab". An optional value
  // starts with a presence byte, so Null is the single byte 00 with no type byte after it.
  EXPECT_EQ(*bytes, concat({header(2, 1), hex("01 01 00 00 00 00 00 00 00"), hex("02 00 00 00"),
                            hex("04 02 00 00 00 61 62"), hex("00")}));
}

TEST(RecordPayloadEncode, NestedRowWritesEachValueAfterItsPath) {
  NestedSchema s;
  std::vector<RecordFieldValue> pairs = {{s.fields[1], str("x")}, {s.fields[2], i64(3)}};
  auto bytes =
      encode_record_payload_paths(7, 1, RecordOp::Insert, ScalarValue::int64(5), s.id.type, pairs);
  ASSERT_TRUE(bytes);
  // A path is one byte for the number of segments, then a two-byte length and the bytes of each
  // segment: 02 | 01 00 61 | 01 00 62 reads as a.b. The value follows in the same form as in the
  // positional format.
  EXPECT_EQ(*bytes, concat({header(3, 1), kKey5, hex("02 00 00 00"),
                            hex("02 | 01 00 61 | 01 00 62"), hex("04 01 00 00 00 78"),
                            hex("01 | 01 00 6e"), hex("01 03 00 00 00 00 00 00 00")}));
}

TEST(RecordPayloadEncode, RefusesKeysAndPathsTheFormatCannotHold) {
  FlatSchema s;
  // A key of another type than the primary field's, and a primary field that is not a scalar.
  auto r = encode_record_payload_positional(7, 1, RecordOp::Insert, ScalarValue::string("5"),
                                            s.id.type, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kMismatch);
  // This one is a delete, which shows that the primary field's type is checked for every record
  // that carries a key and not just for those with values.
  r = encode_record_payload_paths(7, 1, RecordOp::Delete, ScalarValue::int64(5),
                                  FieldType::optional(FieldType::int64()), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kMismatch);

  // In order: no segments, one segment more than the one-byte count can hold (255), an empty
  // segment, and one byte more than the two-byte segment length can hold (65535). Cutting such a
  // number down to its field's width would write a path that reads back as another one.
  std::vector<FieldPath> bad_paths = {
      FieldPath{},
      FieldPath{std::vector<std::string>(256, "s")},
      FieldPath{"a", ""},
      FieldPath{std::string(65536, 'x')},
  };
  for (const FieldPath& path : bad_paths) {
    std::vector<RecordFieldValue> pairs = {{field(path, FieldType::int64()), i64(1)}};
    auto bytes = encode_record_payload_paths(7, 1, RecordOp::Insert, ScalarValue::int64(5),
                                             s.id.type, pairs);
    ASSERT_FALSE(bytes) << path.size();
    EXPECT_EQ(error_text(bytes.error()), kInvalidPath);
  }
  // The longest path and segment the format holds are written.
  std::vector<RecordFieldValue> pairs = {
      {field(FieldPath{std::vector<std::string>(255, "s")}, FieldType::int64()), i64(1)},
      {field(FieldPath{std::string(65535, 'x')}, FieldType::int64()), i64(2)}};
  EXPECT_TRUE(
      encode_record_payload_paths(7, 1, RecordOp::Insert, ScalarValue::int64(5), s.id.type, pairs));
}

TEST(RecordPayloadEncode, DeleteIgnoresThePairs) {
  FlatSchema s;
  // The name field is a String, so an encoder that looked at this Int64 would report a mismatch.
  // Success below means the pairs were not examined.
  std::vector<RecordFieldValue> pairs = {{s.fields[1], i64(1)}};  // would not even encode
  auto bytes = encode_record_payload_positional(7, 1, RecordOp::Delete, ScalarValue::int64(5),
                                                s.id.type, pairs);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 24u);
}

// ---------------------------------------------------------------------------------------------
// Decoding: the three formats

TEST(RecordPayloadDecode, ReadsAFlatRecordBack) {
  FlatSchema s;
  // The age is present, so it takes ten bytes: presence 01, type 01, then 2a, which is 42. Values
  // stand in the order of the schema's fields with the primary one skipped, and their names come
  // from the schema.
  Bytes bytes = concat({header(2, 1), hex("01 01 00 00 00 00 00 00 00"), hex("02 00 00 00"),
                        hex("04 02 00 00 00 61 62"), hex("01 01 2a 00 00 00 00 00 00 00")});
  auto r = decode_record_payload(bytes, "id", s.id, s.fields);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->collection_id, 7u);
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->op, RecordOp::Insert);
  // The key comes back in its own member and is not repeated among the values; a caller that wants
  // a full row has to add the id itself.
  EXPECT_EQ(r->key, ScalarValue::int64(1));
  EXPECT_EQ(r->values, (Row{{"age", i64(42)}, {"name", str("ab")}}));
}

TEST(RecordPayloadDecode, ReadsADeleteRecordWithoutValues) {
  FlatSchema s;
  // The same 24 bytes that the encoding test expects, written out here without the helpers, so
  // encoder and decoder are held to one layout.
  Bytes bytes = hex("02 00 07 00 00 00 01 00 00 00 03 01 05 00 00 00 00 00 00 00 00 00 00 00");
  auto r = decode_record_payload(bytes, "id", s.id, s.fields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, RecordOp::Delete);
  EXPECT_EQ(r->key, ScalarValue::int64(5));
  EXPECT_TRUE(r->values.empty());
}

TEST(RecordPayloadDecode, ReadsTheFirstFormatWhenEveryPositionalFieldIsScalar) {
  std::vector<FieldSpec> fields = {field({"id"}, FieldType::int64()),
                                   field({"name"}, FieldType::string()),
                                   field({"ok"}, FieldType::boolean())};
  // A boolean is type byte 00 and then 0 or 1. With scalar fields alone there are no presence
  // bytes, which is why tags 1 and 2 agree on the bytes that follow the header.
  Bytes bytes =
      concat({header(1, 1), kKey5, hex("02 00 00 00"), hex("04 01 00 00 00 7a"), hex("00 01")});
  auto r = decode_record_payload(bytes, "id", fields[0], fields);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->values, (Row{{"name", str("z")}, {"ok", RowValue(ScalarValue::boolean(true))}}));

  // The same bytes as tag 2 read the same values.
  Bytes as_v2 = bytes;
  // The tag is little-endian, so its first byte alone turns 1 into 2.
  as_v2[0] = 2;
  auto v2 = decode_record_payload(as_v2, "id", fields[0], fields);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->values, r->values);
}

TEST(RecordPayloadDecode, FirstFormatCannotHoldAnOptionalField) {
  FlatSchema s;
  // Read as tag 2, the final 01 01 would be a present Int64 whose eight bytes are missing, a
  // truncation. The expected error is the unsupported type instead: under tag 1 the field's type
  // is refused before its bytes are taken as a value.
  Bytes bytes =
      concat({header(1, 1), kKey5, hex("02 00 00 00"), hex("04 01 00 00 00 7a"), hex("01 01")});
  auto r = decode_record_payload(bytes, "id", s.id, s.fields);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kUnsupported);
}

TEST(RecordPayloadDecode, PathEntriesInAnyOrderGiveTheSameValues) {
  NestedSchema s;
  // Each piece holds a path together with its value, so swapping the pieces keeps every value with
  // its field. The decoder has to match entries by path and cannot rely on the schema's order.
  Bytes ab = concat({hex("02 01 00 61 01 00 62"), hex("04 01 00 00 00 78")});
  Bytes n = concat({hex("01 01 00 6e"), hex("01 03 00 00 00 00 00 00 00")});
  Row want{{"a", RowValue::object({{"b", str("x")}})}, {"n", i64(3)}};
  for (const Bytes& body : {concat({ab, n}), concat({n, ab})}) {
    Bytes bytes = concat({header(3, 2), kKey5, hex("02 00 00 00"), body});
    auto r = decode_record_payload(bytes, "id", s.id, s.fields);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->op, RecordOp::Update);
    EXPECT_EQ(r->values, want);
  }
}

TEST(RecordPayloadDecode, AnyOtherOpByteIsAWriteWithValues) {
  FlatSchema s;
  // Op 9 has no enumerator among those used here, yet the record must still carry one value per
  // non-primary field: an empty string (length 0) and a Null age. Only a delete has the rule of a
  // zero count.
  Bytes bytes = concat({header(2, 9), kKey5, hex("02 00 00 00"), hex("04 00 00 00 00"), hex("00")});
  auto r = decode_record_payload(bytes, "id", s.id, s.fields);
  ASSERT_TRUE(r) << r.error().display();
  // The byte is kept as it was read, not mapped to Insert or Update, so code that switches over
  // `op` can meet other numbers.
  EXPECT_EQ(static_cast<uint8_t>(r->op), 9);
  EXPECT_EQ(r->values, (Row{{"age", RowValue::null()}, {"name", str("")}}));
}

TEST(RecordPayloadDecode, RoundTripsNestedValuesOfEveryShape) {
  FieldType member_obj = FieldType::object(
      {field({"x"}, FieldType::uint64()), field({"y"}, FieldType::optional(FieldType::string()))});
  // p.q and p.r are separate fields that share a first segment, whereas obj is one field whose
  // value is a whole object. Both ways of nesting must survive the trip.
  std::vector<FieldSpec> fields = {
      field({"id"}, FieldType::string()),
      field({"p", "q"}, FieldType::list(FieldType::float64())),
      field({"p", "r"}, FieldType::enumeration({"on", "off"})),
      field({"obj"}, member_obj),
      field({"t"}, FieldType::optional(FieldType::timestamp())),
  };
  RowValue obj =
      RowValue::object({{"x", RowValue(ScalarValue::uint64(9))}, {"y", RowValue::null()}});
  std::vector<RecordFieldValue> pairs = {
      {fields[1],
       RowValue::list({RowValue(ScalarValue::float64(1.5)), RowValue(ScalarValue::float64(-0.0))})},
      {fields[2], str("off")},
      {fields[3], obj},
      {fields[4], RowValue(ScalarValue::timestamp(-7))},
  };
  auto bytes = encode_record_payload_paths(3, 4, RecordOp::Insert, ScalarValue::string("k"),
                                           fields[0].type, pairs);
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto r = decode_record_payload(*bytes, "id", fields[0], fields);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->collection_id, 3u);
  EXPECT_EQ(r->schema_version, 4u);
  EXPECT_EQ(r->key, ScalarValue::string("k"));
  // The two entries under p meet in one object: the second is added to the object that the first
  // one created and does not replace it.
  Row want{{"obj", obj},
           {"p", RowValue::object({{"q", pairs[0].second}, {"r", str("off")}})},
           {"t", pairs[3].second}};
  EXPECT_EQ(r->values, want);
}

// ---------------------------------------------------------------------------------------------
// Decoding: bad input

struct BadRecord {
  // `what` labels the case in a failure message, and `error` is the complete text expected.
  const char* what;
  Bytes bytes;
  std::string_view error;
};

TEST(RecordPayloadDecode, RefusesMalformedRecordsWithTheirErrors) {
  FlatSchema flat;
  NestedSchema nested;
  Bytes name_x = hex("04 01 00 00 00 78");
  Bytes null_age = hex("00");
  Bytes n3 = hex("01 03 00 00 00 00 00 00 00");
  Bytes ab_path = hex("02 01 00 61 01 00 62");
  Bytes n_path = hex("01 01 00 6e");
  // The cases also fix the order of the checks. Tag 65535 is refused with nothing after it, so the
  // tag comes before the rest of the header. A count of u32 max with no values is a mismatch and
  // not a truncation, so the count is compared with the two expected values before any is read.
  // The length 01 00 00 01 is 16777217, one over the limit, and is refused although one byte
  // follows.
  std::vector<BadRecord> flat_cases = {
      {"empty payload", {}, kTruncated},
      {"one byte", hex("02"), kTruncated},
      {"tag 0", concat({header(0, 1), kKey5, hex("00 00 00 00")}),
       "format error: unknown record payload version 0"},
      {"tag 4", concat({header(4, 1), kKey5, hex("00 00 00 00")}),
       "format error: unknown record payload version 4"},
      {"tag 65535", hex("ff ff"), "format error: unknown record payload version 65535"},
      {"delete with a count", concat({header(2, 3), kKey5, hex("01 00 00 00"), name_x}), kMismatch},
      {"insert one value short", concat({header(2, 1), kKey5, hex("01 00 00 00"), name_x}),
       kMismatch},
      {"insert one value over",
       concat({header(2, 1), kKey5, hex("03 00 00 00"), name_x, null_age, null_age}), kMismatch},
      {"count of u32 max", concat({header(2, 1), kKey5, hex("ff ff ff ff")}), kMismatch},
      {"trailing byte",
       concat({header(2, 1), kKey5, hex("02 00 00 00"), name_x, null_age, hex("00")}), kTrailing},
      {"trailing byte after delete", concat({header(2, 3), kKey5, hex("00 00 00 00 00")}),
       kTrailing},
      {"key of another type", concat({header(2, 3), hex("04 00 00 00 00"), hex("00 00 00 00")}),
       kMismatch},
      {"value of another type", concat({header(2, 1), kKey5, hex("02 00 00 00"), n3, null_age}),
       kMismatch},
      {"presence byte 2", concat({header(2, 1), kKey5, hex("02 00 00 00"), name_x, hex("02")}),
       kMismatch},
      {"string not UTF-8",
       concat({header(2, 1), kKey5, hex("02 00 00 00"), hex("04 01 00 00 00 ff"), null_age}),
       "format error: invalid UTF-8 in record string"},
      {"string over the field limit",
       concat({header(2, 1), kKey5, hex("02 00 00 00"), hex("04 01 00 00 01 61")}),
       "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216"},
  };
  for (const BadRecord& c : flat_cases) {
    auto r = decode_record_payload(c.bytes, "id", flat.id, flat.fields);
    // A stop is needed here, not a mere expectation, because the next line reads the error, which
    // exists only in a failed result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(error_text(r.error()), c.error) << c.what;
  }

  // The count of 2 is right in all but the delete case, so the fault lies in the entries or after
  // them. With n given twice, a.b would be left without a value. The path a leads to the field a.b
  // but is no field itself, so an exact match is required. Bad UTF-8 in a segment is reported as
  // an invalid path, unlike bad UTF-8 in a string value.
  std::vector<BadRecord> nested_cases = {
      {"repeated path", concat({header(3, 1), kKey5, hex("02 00 00 00"), n_path, n3, n_path, n3}),
       kMismatch},
      {"path of no value field",
       concat({header(3, 1), kKey5, hex("02 00 00 00"), n_path, n3, hex("01 01 00 7a"), n3}),
       kMismatch},
      {"primary field's path",
       concat({header(3, 1), kKey5, hex("02 00 00 00"), n_path, n3, hex("01 02 00 69 64"), kKey5}),
       kMismatch},
      {"prefix of a field's path",
       concat({header(3, 1), kKey5, hex("02 00 00 00"), n_path, n3, hex("01 01 00 61"), name_x}),
       kMismatch},
      {"path of zero segments", concat({header(3, 1), kKey5, hex("02 00 00 00"), hex("00")}),
       kInvalidPath},
      {"empty segment", concat({header(3, 1), kKey5, hex("02 00 00 00"), hex("02 01 00 61 00 00")}),
       kInvalidPath},
      {"segment not UTF-8", concat({header(3, 1), kKey5, hex("02 00 00 00"), hex("01 01 00 ff")}),
       kInvalidPath},
      {"delete with a count", concat({header(3, 3), kKey5, hex("01 00 00 00"), n_path, n3}),
       kMismatch},
      {"trailing byte",
       concat({header(3, 1), kKey5, hex("02 00 00 00"), ab_path, name_x, n_path, n3, hex("ee")}),
       kTrailing},
  };
  for (const BadRecord& c : nested_cases) {
    auto r = decode_record_payload(c.bytes, "id", nested.id, nested.fields);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(error_text(r.error()), c.error) << c.what;
  }
}

TEST(RecordPayloadDecode, RefusesAListCountAboveTheLimitBeforeReadingItems) {
  std::vector<FieldSpec> fields = {field({"id"}, FieldType::int64()),
                                   field({"xs"}, FieldType::list(FieldType::int64()))};
  // A list value begins directly with its four-byte count and has no type byte. 01 00 10 00 is
  // 1048577, one above the limit. No items follow, so a decoder that began on the items before
  // checking the count would report a truncation.
  Bytes bytes = concat({header(2, 1), kKey5, hex("01 00 00 00"), hex("01 00 10 00")});
  auto r = decode_record_payload(bytes, "id", fields[0], fields);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      error_text(r.error()),
      "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum 1048576");
}

TEST(RecordPayloadDecode, PrimaryFieldOfANonScalarTypeCannotBeRead) {
  // The record itself is a well-formed delete; the schema is what cannot be served. The encoder
  // answers the same primary type with a mismatch, the decoder with an unsupported type.
  FieldSpec id = field({"id"}, FieldType::optional(FieldType::int64()));
  Bytes bytes = concat({header(2, 3), kKey5, hex("00 00 00 00")});
  auto r = decode_record_payload(bytes, "id", id, {id});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kUnsupported);
}

// Every proper prefix of a well-formed record is a truncated record, in every format.
TEST(RecordPayloadDecode, EveryCutOfAValidRecordIsATruncation) {
  FlatSchema flat;
  NestedSchema nested;
  std::vector<FieldSpec> scalars = {field({"id"}, FieldType::int64()),
                                    field({"name"}, FieldType::string())};
  struct Valid {
    Bytes bytes;
    // Points at one of the schemas declared above, which must outlive the list of records.
    const std::vector<FieldSpec>* fields;
  };
  // One record for each tag and a delete, which ends right after its count.
  std::vector<Valid> records = {
      {concat({header(1, 1), kKey5, hex("01 00 00 00"), hex("04 02 00 00 00 61 62")}), &scalars},
      {concat({header(2, 1), kKey5, hex("02 00 00 00"), hex("04 02 00 00 00 61 62"),
               hex("01 01 03 00 00 00 00 00 00 00")}),
       &flat.fields},
      {concat({header(2, 3), kKey5, hex("00 00 00 00")}), &flat.fields},
      {concat({header(3, 1), kKey5, hex("02 00 00 00"), hex("02 01 00 61 01 00 62"),
               hex("04 01 00 00 00 78"), hex("01 01 00 6e"), hex("01 03 00 00 00 00 00 00 00")}),
       &nested.fields},
  };
  for (const Valid& v : records) {
    const FieldSpec& id = v.fields->front();
    // The uncut record must decode first; otherwise the failures below could come from something
    // other than the cut.
    ASSERT_TRUE(decode_record_payload(v.bytes, "id", id, *v.fields));
    // The cut runs from the empty payload to one byte short of the end. For the tag 2 insert, of
    // 11 + 9 + 4 + 7 + 10 = 41 bytes, that is 41 prefixes, ending inside the header, key, count
    // and values. None may be reported as a mismatch or another fault.
    for (size_t cut = 0; cut < v.bytes.size(); ++cut) {
      std::span<const uint8_t> prefix(v.bytes.data(), cut);
      auto r = decode_record_payload(prefix, "id", id, *v.fields);
      ASSERT_FALSE(r) << "tag " << int(v.bytes[0]) << " cut at " << cut;
      EXPECT_EQ(error_text(r.error()), kTruncated)
          << "tag " << int(v.bytes[0]) << " cut at " << cut;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Records of older schema versions

// A flat collection that gained the fields b and c in version 2.
struct EvolvedCollection {
  // Version 2 keeps id and a where they were and appends its new fields. The values of an older
  // positional record thus line up with the first fields of the newer list.
  FieldSpec id = field({"id"}, FieldType::int64());
  std::vector<FieldSpec> v1 = {id, field({"a"}, FieldType::string())};
  std::vector<FieldSpec> v2 = {id, field({"a"}, FieldType::string()),
                               field({"b"}, FieldType::int64()),
                               field({"c"}, FieldType::optional(FieldType::boolean()))};
};

// A tag 2 insert with key 5 and a version of the caller's choice, which header() fixes at 1. The
// count is passed apart from the values and is not checked against them, so the caller must keep
// the two in step.
Bytes record_of_version(uint32_t version, uint32_t count, const Bytes& values) {
  ByteWriter w;
  w.u16(2);
  w.u32(7);
  w.u32(version);
  w.u8(1);
  w.raw(kKey5);
  w.u32(count);
  w.raw(values);
  return std::move(w).take();
}

TEST(RecordLayoutFields, ARecordOfAnOlderVersionIsReadWithThatVersionsFields) {
  EvolvedCollection c;
  Bytes bytes = record_of_version(1, 1, hex("04 01 00 00 00 71"));
  // The arguments are the current version and its fields, then the fields of the older version, or
  // null when there are none. Version 1 is below 2 and has fields, so those are used. With c.v2
  // the decoder would expect two values besides the id and find a count of 1.
  auto layout = record_layout_fields(2, c.v2, &c.v1, bytes, "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, c.v1);
  auto r = decode_record_payload(bytes, "id", c.id, *layout);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->values, (Row{{"a", str("q")}}));
  // Read with the current fields, the same record does not fit.
  EXPECT_FALSE(decode_record_payload(bytes, "id", c.id, c.v2));
}

TEST(RecordLayoutFields, ACatalogCollectionGivesTheFieldsOfTheRecordsVersion) {
  EvolvedCollection c;
  Catalog catalog;
  // The collection must exist before a second schema version can be added to it. This overload
  // takes the collection's definition and finds the older fields there, so the caller does not
  // look them up.
  ASSERT_TRUE(apply_catalog_entry(catalog, CatalogEntry::CreateCollection{.collection_id = 1,
                                                                          .name = "people",
                                                                          .schema_version = 1,
                                                                          .fields = c.v1,
                                                                          .indexes = {},
                                                                          .primary_field = "id"}));
  ASSERT_TRUE(apply_catalog_entry(
      catalog, CatalogEntry::CreateSchemaVersion{
                   .collection_id = 1, .schema_version = 2, .fields = c.v2, .indexes = {}}));
  const CollectionDef* def = catalog.find(1);
  ASSERT_NE(def, nullptr);

  // The record names collection 7 while the catalog's collection is 1. The layout is found all the
  // same, so a caller has to match record and collection beforehand.
  Bytes old_record = record_of_version(1, 1, hex("04 01 00 00 00 71"));
  auto layout = record_layout_fields(*def, old_record, "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, c.v1);

  Bytes current = record_of_version(2, 3, hex("04 00 00 00 00 | 01 00 00 00 00 00 00 00 00 | 00"));
  layout = record_layout_fields(*def, current, "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, c.v2);

  // The catalog has no version 0, so the count decides: the primary field and the first
  // one-segment field after it are kept. The result happens to equal version 1 but is reached
  // without it.
  Bytes unknown = record_of_version(0, 1, hex("04 01 00 00 00 71"));
  layout = record_layout_fields(*def, unknown, "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (std::vector<FieldSpec>{c.id, c.v2[1]}));
}

TEST(RecordLayoutFields, ARecordOfTheCurrentOrALaterVersionIsReadWithTheCurrentFields) {
  EvolvedCollection c;
  for (uint32_t version : {2u, 3u}) {
    // Three values, an empty string, 0 and Null, fit the current fields. Version 3 is newer than
    // the collection's own, and the older list passed in must not be chosen for it.
    Bytes bytes =
        record_of_version(version, 3, hex("04 00 00 00 00 | 01 00 00 00 00 00 00 00 00 | 00"));
    auto layout = record_layout_fields(2, c.v2, &c.v1, bytes, "id", c.id);
    ASSERT_TRUE(layout);
    EXPECT_EQ(*layout, c.v2);
  }
  // A payload too short to carry a version falls back on the current fields too.
  auto layout = record_layout_fields(2, c.v2, &c.v1, hex("02 00 07"), "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, c.v2);
}

TEST(RecordLayoutFields, AVersionTheCollectionNeverHadTakesTheFirstPositionalFields) {
  EvolvedCollection c;
  // A nested field and the primary field are always kept; one-segment fields up to the count.
  std::vector<FieldSpec> current = {
      field({"a"}, FieldType::string()), field({"x", "y"}, FieldType::int64()), c.id,
      field({"b"}, FieldType::int64()), field({"c"}, FieldType::boolean())};
  // With a count of 2 the walk over `current` takes a as the first value, keeps x.y and id without
  // counting them, takes b as the second and drops c.
  Bytes bytes = record_of_version(0, 2, hex("04 01 00 00 00 71 | 01 09 00 00 00 00 00 00 00"));
  auto layout = record_layout_fields(2, current, nullptr, bytes, "id", c.id);
  ASSERT_TRUE(layout);
  std::vector<FieldSpec> want = {current[0], current[1], current[2], current[3]};
  EXPECT_EQ(*layout, want);

  Bytes flat = record_of_version(0, 1, hex("04 01 00 00 00 71"));
  layout = record_layout_fields(2, c.v2, nullptr, flat, "id", c.id);
  ASSERT_TRUE(layout);
  // The chosen list holds id and a, which leaves one value field for the record's count of 1, so
  // the record can be decoded without knowing its real schema.
  auto r = decode_record_payload(flat, "id", c.id, *layout);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->values, (Row{{"a", str("q")}}));

  // A delete carries no values, so no one-segment field but the primary one is kept.
  Bytes del = concat({hex("02 00 07 00 00 00 00 00 00 00 03"), kKey5, hex("00 00 00 00")});
  layout = record_layout_fields(2, c.v2, nullptr, del, "id", c.id);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, std::vector<FieldSpec>{c.id});
}

TEST(RecordLayoutFields, ReadingTheHeaderOfAnUnknownVersionReportsItsFaults) {
  EvolvedCollection c;
  // Version 0 with no older fields forces the count to be read, and with it the whole header. That
  // is why faults surface here that go unreported when the version settles the choice or cannot be
  // read at all.
  Bytes tag4 = record_of_version(0, 1, hex("04 01 00 00 00 71"));
  tag4[0] = 4;
  auto layout = record_layout_fields(2, c.v2, nullptr, tag4, "id", c.id);
  ASSERT_FALSE(layout);
  EXPECT_EQ(error_text(layout.error()), "format error: unknown record payload version 4");
  // And decode_record_payload reports the same for the same bytes.
  auto r = decode_record_payload(tag4, "id", c.id, c.v2);
  ASSERT_FALSE(r);
  // The error objects are compared, not just their texts, so a caller gets the same failure
  // whichever of the two functions meets the bytes first.
  EXPECT_EQ(r.error(), layout.error());

  Bytes cut = record_of_version(0, 1, {});
  // Tag, collection and version take 2 + 4 + 4 = 10 bytes. Version 0 can thus be read, but the op
  // and count needed next cannot, which makes this an error where the three-byte payload above was
  // none.
  cut.resize(10);  // version present, op byte missing
  layout = record_layout_fields(2, c.v2, nullptr, cut, "id", c.id);
  ASSERT_FALSE(layout);
  EXPECT_EQ(error_text(layout.error()), kTruncated);
}

// ---------------------------------------------------------------------------------------------
// set_value_at_path

TEST(SetValueAtPath, PlacesValuesThroughObjectsAndCreatesMissingOnes) {
  Row row;
  // The row is empty, so the object a is created on the way to b.
  ASSERT_TRUE(set_value_at_path(row, std::vector<std::string>{"a", "b"}, i64(1)));
  EXPECT_EQ(row, (Row{{"a", RowValue::object({{"b", i64(1)}})}}));

  ASSERT_TRUE(set_value_at_path(row, std::vector<std::string>{"a", "c"}, i64(2)));
  // b already has a value here and is replaced, while its neighbour c must stay.
  ASSERT_TRUE(set_value_at_path(row, std::vector<std::string>{"a", "b"}, i64(3)));
  EXPECT_EQ(row, (Row{{"a", RowValue::object({{"b", i64(3)}, {"c", i64(2)}})}}));

  ASSERT_TRUE(set_value_at_path(row, std::vector<std::string>{"z"}, str("top")));
  EXPECT_EQ(*row.find("z"), str("top"));
}

TEST(SetValueAtPath, RefusesAnEmptyPathAndAPathThroughAScalar) {
  Row row{{"a", i64(1)}};
  // The path would have to pass through the Int64 at a. The scalar is not turned into an object,
  // and the row must be left as it was when the call fails.
  auto r = set_value_at_path(row, std::vector<std::string>{"a", "b"}, i64(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kMismatch);
  EXPECT_EQ(row, (Row{{"a", i64(1)}}));

  // An empty path names no place in the row, so it is refused as an invalid path and not as a
  // mismatch of types.
  r = set_value_at_path(row, std::vector<std::string>{}, i64(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), kInvalidPath);
}

}  // namespace
}  // namespace tarnwick
