/*
 * Checks the values a row is made of and the bytes they are stored as. The map tests fix name
 * order and replacement. The record tests encode a value under a FieldType, compare the bytes with
 * hex text and decode them again through a RecordCursor, with further tables for mismatched
 * values, bad input and the limits on list length and value count. Object members are stored
 * without names, so decoding needs the type that encoding used. The last tests cover conversion to
 * scalars, positional fields and debug text.
 */
#include "record/row_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "record_test_util.h"

namespace tarnwick {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// RowValue and outside the unnamed one below; failures then print debug text.
void PrintTo(const RowValue& v, std::ostream* os) { *os << v.debug_text(); }

namespace {

using testing_util::fails_with;
using testing_util::format;
using testing_util::hex;
using testing_util::invalid_catalog_payload;
using K = FormatError::Kind;

RowValue i64(int64_t v) { return ScalarValue::int64(v); }
RowValue str(std::string s) { return ScalarValue::string(std::move(s)); }
RowValue list(RowValue::List items) { return RowValue::list(std::move(items)); }
RowValue object(ValueMap m) { return RowValue::object(std::move(m)); }
FieldSpec member(std::string name, FieldType type) {
  return FieldSpec{.path = {std::move(name)}, .type = std::move(type)};
}

std::vector<std::string> names(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [name, value] : m) out.push_back(name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Maps

TEST(ValueMap, WalksEntriesInBytewiseNameOrderWhateverTheInsertionOrder) {
  ValueMap m;
  // The first byte decides most of the order: B is 0x42, a is 0x61, and 0xC3 comes last because
  // bytes compare as unsigned. Among the names starting with a, the bare prefix comes first, and
  // 0x01 sorts before b.
  for (const char* name : {"b", "\xC3\xA9", "a", "ab", "B", "", "a\x01"})
    m.insert(name, RowValue::null());
  EXPECT_EQ(names(m), (std::vector<std::string>{"", "B", "a", "a\x01", "ab", "b", "\xC3\xA9"}));
}

TEST(ValueMap, InsertingAPresentNameReplacesItsValue) {
  // A repeated name in the initializer list acts like a second insert: x ends as 3 and counts
  // once.
  ValueMap m{{"x", i64(1)}, {"y", i64(2)}, {"x", i64(3)}};
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("x"), i64(3));
  m.insert("y", str("z"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("y"), str("z"));
}

TEST(ValueMap, FindsAndErasesByExactName) {
  ValueMap m{{"a", i64(1)}, {"ab", i64(2)}};
  // The explicit length makes this a two-byte name, a and a zero byte, which must not match a as a
  // C string would.
  EXPECT_EQ(m.find(std::string_view("a\0", 2)), nullptr);
  EXPECT_EQ(m.find("A"), nullptr);
  EXPECT_TRUE(m.contains("ab"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(names(m), (std::vector<std::string>{"ab"}));
}

TEST(RowValue, TagsNumberScalarsThenNullListObject) {
  EXPECT_EQ(RowValue(ScalarValue::timestamp(0)).tag(), 7);
  EXPECT_EQ(RowValue(ScalarValue::boolean(true)).tag(), 0);
  EXPECT_EQ(RowValue::null().tag(), 8);
  EXPECT_EQ(list({}).tag(), 9);
  EXPECT_EQ(object({}).tag(), 10);
}

TEST(RowValue, CopiesAreDeepAndIndependent) {
  RowValue original = object({{"items", list({i64(1), str("two")})}});
  RowValue copy = original;
  // Changes the list two levels down in the copy; a copy that shared nested storage would make the
  // original's list grow to three.
  copy.as_object()->find("items")->as_list()->push_back(RowValue::null());
  EXPECT_EQ(original.as_object()->find("items")->as_list()->size(), 2u);
  EXPECT_NE(copy, original);
}

// ---------------------------------------------------------------------------------------------
// Record bytes

struct RecordCase {
  const char* name;
  RowValue value;
  FieldType type;
  // Hex text, one pair of digits per byte, that the encoder must produce exactly.
  const char* bytes;
};

TEST(RowValueRecord, EachShapeHasItsLayoutAndReadsBack) {
  const FieldType opt_int = FieldType::optional(FieldType::int64());
  // Scalars are a tag byte and a little-endian payload. An optional adds a presence byte per
  // level, and a null stops at the first: two optionals around 5 give 01 01 before the scalar,
  // while a null gives a single 00. A list is a four-byte count and its elements, so three int64
  // take 4 + 3 * 9 = 31 bytes. An object is its members in the order of the type, not of the map:
  // b's 00 comes before a's 00 01.
  const RecordCase cases[] = {
      {"scalar", i64(-1), FieldType::int64(), "01 ff ff ff ff ff ff ff ff"},
      {"null under optional", RowValue::null(), opt_int, "00"},
      {"value under optional", i64(5), opt_int, "01 01 05 00 00 00 00 00 00 00"},
      {"value under two optionals", i64(5), FieldType::optional(opt_int),
       "01 01 01 05 00 00 00 00 00 00 00"},
      {"null under two optionals", RowValue::null(), FieldType::optional(opt_int), "00"},
      {"list of three", list({i64(1), i64(2), i64(3)}), FieldType::list(FieldType::int64()),
       "03 00 00 00 01 01 00 00 00 00 00 00 00 01 02 00 00 00 00 00 00 00 01 03 00 00 00 00 00 00 "
       "00"},
      {"empty list", list({}), FieldType::list(FieldType::int64()), "00 00 00 00"},
      {"list of optionals", list({RowValue::null(), ScalarValue::boolean(true)}),
       FieldType::list(FieldType::optional(FieldType::boolean())), "02 00 00 00 00 01 00 01"},
      {"enum", str("red"), FieldType::enumeration({"red", "green"}), "04 03 00 00 00 72 65 64"},
      {"object in member order",
       object({{"a", ScalarValue::boolean(true)}, {"b", RowValue::null()}}),
       FieldType::object({member("b", FieldType::optional(FieldType::string())),
                          member("a", FieldType::boolean())}),
       "00 00 01"},
      {"nested object", object({{"o", object({{"n", i64(2)}})}}),
       FieldType::object({member("o", FieldType::object({member("n", FieldType::int64())}))}),
       "01 02 00 00 00 00 00 00 00"},
      {"empty object", object({}), FieldType::object({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    ASSERT_TRUE(encode_row_value(w, c.value, c.type).has_value());
    EXPECT_EQ(w.bytes(), hex(c.bytes));
    RecordCursor cursor(w.bytes());
    auto back = decode_row_value(cursor, c.type);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(cursor.at_end());
  }
}

TEST(RowValueRecord, ObjectEntriesTheTypeDoesNotNameAreDropped) {
  const FieldType type = FieldType::object(
      {member("a", FieldType::int64()), member("b", FieldType::optional(FieldType::string()))});
  // With no names in the payload, c has nowhere to go: nine bytes for a, one presence byte for b,
  // and c is lost without an error.
  const RowValue value = object({{"a", i64(1)}, {"b", RowValue::null()}, {"c", str("gone")}});
  ByteWriter w;
  ASSERT_TRUE(encode_row_value(w, value, type).has_value());
  EXPECT_EQ(w.bytes(), hex("01 01 00 00 00 00 00 00 00 00"));
  RecordCursor cursor(w.bytes());
  EXPECT_EQ(decode_row_value(cursor, type).value(),
            object({{"a", i64(1)}, {"b", RowValue::null()}}));
}

TEST(RowValueRecord, ALaterMemberWithTheSameFirstSegmentReplacesTheEarlier) {
  const FieldType type =
      FieldType::object({member("a", FieldType::int64()), member("a", FieldType::boolean())});
  // Both members are read, nine bytes for the int64 7 and two for the boolean; the second then
  // replaces the first under the name a.
  const Bytes bytes = hex("01 07 00 00 00 00 00 00 00 00 01");
  RecordCursor cursor(bytes);
  EXPECT_EQ(decode_row_value(cursor, type).value(), object({{"a", ScalarValue::boolean(true)}}));
}

struct EncodeErrorCase {
  const char* name;
  RowValue value;
  FieldType type;
  EngineError error;
};

TEST(RowValueRecord, EncodingAValueUnlikeItsTypeFails) {
  // Optional allows a null value, not a missing entry, so an object without b fails as truncated
  // rather than being stored as 00.
  const FieldType ab = FieldType::object(
      {member("a", FieldType::int64()), member("b", FieldType::optional(FieldType::string()))});
  const EncodeErrorCase cases[] = {
      {"null under a plain type", RowValue::null(), FieldType::int64(),
       format(K::RecordPayloadTypeMismatch)},
      {"uint64 under int64", RowValue(ScalarValue::uint64(1)), FieldType::int64(),
       format(K::RecordPayloadTypeMismatch)},
      {"list under a scalar", list({}), FieldType::int64(), format(K::RecordPayloadTypeMismatch)},
      {"object under a scalar", object({}), FieldType::string(),
       format(K::RecordPayloadTypeMismatch)},
      {"scalar under a list", i64(1), FieldType::list(FieldType::int64()),
       format(K::RecordPayloadTypeMismatch)},
      {"list under an object", list({}), ab, format(K::RecordPayloadTypeMismatch)},
      {"non-string under an enum", i64(1), FieldType::enumeration({"a"}),
       format(K::RecordPayloadTypeMismatch)},
      {"null under an enum", RowValue::null(), FieldType::enumeration({"a"}),
       format(K::RecordPayloadTypeMismatch)},
      {"wrong element", list({i64(1), str("x")}), FieldType::list(FieldType::int64()),
       format(K::RecordPayloadTypeMismatch)},
      {"object without an optional member", object({{"a", i64(1)}, {"c", i64(2)}}), ab,
       format(K::TruncatedRecordPayload)},
      {"object without a plain member", object({{"b", RowValue::null()}}), ab,
       format(K::TruncatedRecordPayload)},
      {"wrong value under optional", str("x"), FieldType::optional(FieldType::int64()),
       format(K::RecordPayloadTypeMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    EXPECT_TRUE(fails_with(encode_row_value(w, c.value, c.type), c.error));
  }
}

// A list longer than any reader accepts would make a record that every later open refuses.
TEST(RowValueRecord, EncodingAListLongerThanTheEntryLimitFails) {
  const FieldType type = FieldType::list(FieldType::optional(FieldType::boolean()));
  // One item more than the limit of 1048576; the expected error names the count, not an element.
  RowValue::List items(1048577);
  ByteWriter w;
  EXPECT_TRUE(
      fails_with(encode_row_value(w, list(std::move(items)), type),
                 invalid_catalog_payload("decode entry count 1048577 exceeds maximum 1048576")));
}

struct DecodeErrorCase {
  const char* name;
  FieldType type;
  const char* bytes;
  EngineError error;
};

TEST(RowValueRecord, DecodeFaultsGiveTheirErrors) {
  const FieldType ints = FieldType::list(FieldType::int64());
  // Counts are little-endian, so 01 00 10 00 is 0x00100001, or 1048577, and is refused by the
  // limit. 00 00 10 00 is 1048576 and passes that check, failing only because no element bytes
  // follow. An enum must carry the string tag 04, and its text must be UTF-8: 0x80 cannot start a
  // character.
  const DecodeErrorCase cases[] = {
      {"presence byte 2", FieldType::optional(FieldType::int64()), "02",
       format(K::RecordPayloadTypeMismatch)},
      {"no presence byte", FieldType::optional(FieldType::int64()), "",
       format(K::TruncatedRecordPayload)},
      {"list count above the limit", ints, "01 00 10 00",
       invalid_catalog_payload("decode entry count 1048577 exceeds maximum 1048576")},
      {"list count at the limit", ints, "00 00 10 00", format(K::TruncatedRecordPayload)},
      {"huge list count", ints, "ff ff ff ff",
       invalid_catalog_payload("decode entry count 4294967295 exceeds maximum 1048576")},
      {"enum stored as bytes", FieldType::enumeration({"a"}), "05 01 00 00 00 61",
       format(K::RecordPayloadTypeMismatch)},
      {"enum not utf-8", FieldType::enumeration({"a"}), "04 01 00 00 00 80",
       format(K::InvalidRecordUtf8)},
      {"element of another type", ints, "01 00 00 00 02 00 00 00 00 00 00 00 00",
       format(K::RecordPayloadTypeMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    RecordCursor cursor(bytes);
    EXPECT_TRUE(fails_with(decode_row_value(cursor, c.type), c.error));
  }
}

TEST(RowValueRecord, EveryCutOfANestedValueIsTruncated) {
  const FieldType type = FieldType::object({
      member("tags", FieldType::list(FieldType::string())),
      member("maybe", FieldType::optional(FieldType::float64())),
      member("kind", FieldType::enumeration({"x"})),
  });
  const RowValue value = object({{"tags", list({str("ab"), str("")})},
                                 {"maybe", ScalarValue::float64(1.5)},
                                 {"kind", str("x")}});
  ByteWriter w;
  ASSERT_TRUE(encode_row_value(w, value, type).has_value());
  const Bytes& full = w.bytes();
  // The full value takes 32 bytes: 16 for tags, 10 for maybe and 6 for kind. Every shorter prefix
  // must fail, including the empty one and those that end exactly between two members.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RecordCursor cursor(std::span<const uint8_t>(full.data(), cut));
    EXPECT_TRUE(fails_with(decode_row_value(cursor, type), format(K::TruncatedRecordPayload)));
  }
}

// Elements that take no bytes (empty objects) still decode one by one: the count is not sized
// against the remaining bytes, only reserved against them.
TEST(RowValueRecord, ListsOfZeroByteElementsDecodeFromTheCountAlone) {
  // The count is 0x03e8, or 1000, and nothing follows it, as an empty object has no members to
  // store.
  const Bytes bytes = hex("e8 03 00 00");
  RecordCursor cursor(bytes);
  auto v = decode_row_value(cursor, FieldType::list(FieldType::object({})));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_list()->size(), 1000u);
  EXPECT_TRUE(cursor.at_end());
}

// Values that take no bytes are paid for by the record's fixed allowance: a payload of n bytes
// yields at most n + 1024 values, counted over every level of nesting.
TEST(RowValueRecord, AllValuesOfAPayloadComeOutOfOneBudget) {
  const FieldType empties = FieldType::list(FieldType::object({}));
  const FieldType grid = FieldType::list(empties);
  struct Case {
    const char* name;
    FieldType type;
    const char* bytes;
    std::optional<uint64_t> over;  // the budget the payload exceeds, if it does
  };
  // The list itself counts as a value too. With 4 bytes the budget is 1028, so 1027 objects fit
  // beside their list and 1028 do not. The nested case has 12 bytes, hence 1036: either list of
  // 768 would fit alone, but 1 + 2 + 1536 values do not. In the last case each count is within the
  // entry limit, so the budget is what stops it.
  const Case cases[] = {
      {"1027 empty objects and their list", empties, "03 04 00 00", std::nullopt},
      {"1028 empty objects and their list", empties, "04 04 00 00", 1028},
      {"nested lists share the budget", grid, "02 00 00 00 00 03 00 00 00 03 00 00", 1036},
      {"a million empty objects in each of two lists", grid, "02 00 00 00 00 00 10 00 00 00 10 00",
       1036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hex(c.bytes);
    RecordCursor cursor(bytes);
    auto v = decode_row_value(cursor, c.type);
    if (c.over) {
      EXPECT_TRUE(fails_with(v, invalid_catalog_payload("record value count exceeds maximum " +
                                                        std::to_string(*c.over))));
    } else {
      EXPECT_TRUE(v.has_value()) << v.error().display();
    }
  }
  // Values that take bytes are paid for by them: 2048 nulls of one presence byte each.
  Bytes nulls = hex("00 08 00 00");
  // The payload becomes 2052 bytes and its budget 3076, enough for the 2048 nulls and their list.
  nulls.resize(nulls.size() + 2048, 0);
  RecordCursor cursor(nulls);
  auto v = decode_row_value(cursor, FieldType::list(FieldType::optional(FieldType::object({}))));
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->as_list()->size(), 2048u);
}

TEST(RowValueRecord, AWriterCountsEveryNestedValue) {
  Row row;
  row.insert("id", i64(1));
  row.insert("grid", list({list({object({}), object({})}), list({})}));
  row.insert("maybe", RowValue::null());
  // One for id, five for grid (three lists and two empty objects) and one for the null; the row
  // itself is not counted.
  EXPECT_EQ(count_row_values(row), 7u);
}

// ---------------------------------------------------------------------------------------------
// Conversions and positional fields

TEST(RowValueConversions, OnlyScalarsTurnIntoScalars) {
  EXPECT_EQ(row_value_to_scalar(i64(4)).value(), ScalarValue::int64(4));
  const RowValue k = str("k");
  ASSERT_NE(k.as_scalar(), nullptr);
  EXPECT_EQ(*k.as_scalar(), ScalarValue::string("k"));
  for (const RowValue& v : {RowValue::null(), list({i64(1)}), object({{"a", i64(1)}})}) {
    SCOPED_TRACE(v.debug_text());
    EXPECT_TRUE(fails_with(row_value_to_scalar(v), format(K::RecordPayloadTypeMismatch)));
    EXPECT_EQ(v.as_scalar(), nullptr);
  }
}

TEST(PositionalFields, AreTheOneSegmentFieldsOtherThanThePrimaryInSchemaOrder) {
  const std::vector<FieldSpec> fields = {
      member("id", FieldType::int64()),
      FieldSpec{.path = {"a", "b"}, .type = FieldType::int64()},
      member("c", FieldType::string()),
      member("b", FieldType::string()),
  };
  auto got = positional_fields(fields, "id");
  ASSERT_EQ(got.size(), 2u);
  // The results are pointers to the caller's own specs, so the vector has to outlive them and must
  // not reallocate. c stays ahead of b: schema order, not name order.
  EXPECT_EQ(got[0], &fields[2]);
  EXPECT_EQ(got[1], &fields[3]);
  // With no field taken out as primary, id counts as well, while the two-segment a.b is still left
  // out.
  EXPECT_EQ(positional_fields(fields, "").size(), 3u);
}

TEST(RowValueDebugText, ShowsNestedShapes) {
  EXPECT_EQ(object({{"a", list({i64(1), RowValue::null()})}}).debug_text(),
            "Object({\"a\": List([Int64(1), Null])})");
}

}  // namespace
}  // namespace tarnwick
