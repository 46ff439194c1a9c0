/*
 * Checks how scalars are turned into bytes and ordered. There are three encodings: record bytes,
 * which carry a tag and read back to the same bits; key bytes, which carry neither tag nor length;
 * and sort keys, whose bytewise order follows compare_scalars. Each is pinned by a table of values
 * and hex text, and record decoding is also tried on faulty and cut input through a RecordCursor.
 * Equality has more than one meaning here: operator== goes by bits, compare_scalars by value, and
 * sort keys give NaN a place that compare_scalars does not.
 */
#include "record/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>

#include "record_test_util.h"

namespace tarnwick {

void PrintTo(const ScalarValue& v, std::ostream* os) { *os << v.debug_text(); }

namespace {

using testing_util::fails_with;
using testing_util::format;
using testing_util::hex;
using testing_util::invalid_catalog_payload;
using K = FormatError::Kind;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Relies on scalar tags and field type tags sharing their numbers, so a value's own tag byte names
// the type that reads it back.
FieldType type_of(const ScalarValue& v) {
  return FieldType::scalar(static_cast<FieldTypeTag>(v.tag_byte()));
}

Bytes encoded(const ScalarValue& v) {
  ByteWriter w;
  // EXPECT is used because ASSERT needs a function returning void; after a failure the caller goes
  // on with whatever was written.
  EXPECT_TRUE(encode_scalar(w, v, v.tag_byte()).has_value());
  return w.bytes();
}

// ---------------------------------------------------------------------------------------------
// Record bytes

struct RecordCase {
  ScalarValue value;
  // Expected bytes as hex text. The record, key and sort key tables share this struct, so the
  // encoding meant depends on the test.
  const char* bytes;
};

TEST(ScalarRecord, EveryVariantHasItsLayoutAndReadsBack) {
  // A quiet NaN with 0x123 in its low bits, which a decoder that replaced every NaN by one
  // standard value would lose.
  const double nan_with_payload = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  // One tag byte comes first. Numbers follow in little-endian order, so 0x0102030405060708 is
  // stored from 08 down to 01. Strings and bytes have a four-byte length that counts bytes, not
  // characters: the two-character text here has length 3. A uuid is its 16 bytes with no length.
  const RecordCase cases[] = {
      {ScalarValue::boolean(true), "00 01"},
      {ScalarValue::boolean(false), "00 00"},
      {ScalarValue::int64(-1), "01 ff ff ff ff ff ff ff ff"},
      {ScalarValue::int64(5), "01 05 00 00 00 00 00 00 00"},
      {ScalarValue::uint64(0x0102030405060708), "02 08 07 06 05 04 03 02 01"},
      {ScalarValue::float64(1.0), "03 00 00 00 00 00 00 f0 3f"},
      {ScalarValue::float64(-0.0), "03 00 00 00 00 00 00 00 80"},
      {ScalarValue::float64(0.0), "03 00 00 00 00 00 00 00 00"},
      {ScalarValue::float64(nan_with_payload), "03 23 01 00 00 00 00 f8 7f"},
      {ScalarValue::string(""), "04 00 00 00 00"},
      {ScalarValue::string("h\xC3\xA9"), "04 03 00 00 00 68 c3 a9"},
      {ScalarValue::bytes({}), "05 00 00 00 00"},
      {ScalarValue::bytes({0xff, 0x00}), "05 02 00 00 00 ff 00"},
      {ScalarValue::uuid({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "06 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
      {ScalarValue::timestamp(-2), "07 fe ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_text());
    const Bytes bytes = encoded(c.value);
    EXPECT_EQ(bytes, hex(c.bytes));
    RecordCursor cursor(bytes);
    auto back = decode_scalar(cursor, type_of(c.value));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);  // bit-identical, NaN payload and sign of zero included
    EXPECT_TRUE(cursor.at_end());
  }
}

TEST(ScalarRecord, AnyNonZeroBoolByteReadsAsTrue) {
  // The byte 07 becomes plain true, so encoding the result again would give 00 01 and not the
  // bytes that were read.
  const Bytes bytes = hex("00 07");
  RecordCursor cursor(bytes);
  auto v = decode_scalar(cursor, FieldType::boolean());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ScalarValue::boolean(true));
}

TEST(ScalarRecord, EncodingUnderAnotherTypeFailsAndWritesNothing) {
  struct Case {
    ScalarValue value;
    uint8_t expected_tag;
  };
  const Case cases[] = {
      {ScalarValue::uint64(1), 1},    {ScalarValue::int64(1), 7},  // Timestamp is not Int64
      {ScalarValue::string("x"), 5},  {ScalarValue::int64(1), 8},  // Optional: never a scalar
      {ScalarValue::string("x"), 11},
  };
  for (const auto& c : cases) {
    ByteWriter w;
    EXPECT_TRUE(fails_with(encode_scalar(w, c.value, c.expected_tag),
                           format(K::RecordPayloadTypeMismatch)));
    // An empty writer shows that the tag is checked before the first byte goes out, so a refused
    // value leaves no partial record behind.
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(ScalarRecord, EncodingAStringLongerThanTheFieldLimitFails) {
  ByteWriter w;
  // The limit is 2^24 = 16777216 bytes. This is one more, and the second writer below shows that
  // the limit itself is still accepted.
  const ScalarValue too_long = ScalarValue::string(std::string(16777217, 'a'));
  EXPECT_TRUE(
      fails_with(encode_scalar(w, too_long, 4),
                 invalid_catalog_payload("field length 16777217 exceeds maximum 16777216")));
  ByteWriter w2;
  EXPECT_TRUE(encode_scalar(w2, ScalarValue::bytes(Bytes(16777216, 1)), 5).has_value());
}

TEST(ScalarRecord, AViewThatNoScalarOfItsTagCanBeIsRefusedBeforeAnythingIsWritten) {
  const Bytes fifteen(15, 1);
  const Bytes seventeen(17, 1);
  const std::string too_long(16777217, 'a');
  const std::span<const uint8_t> too_long_bytes(reinterpret_cast<const uint8_t*>(too_long.data()),
                                                too_long.size());
  struct Case {
    ScalarView view;
    EngineError error;
  };
  // A view takes its tag and its byte range separately, so it can pair a Uuid tag with 15 or 17
  // bytes; the encoder has to hold it to 16.
  const Case cases[] = {
      {ScalarView::bytes_of(ScalarTag::Uuid, fifteen), format(K::RecordPayloadTypeMismatch)},
      {ScalarView::bytes_of(ScalarTag::Uuid, seventeen), format(K::RecordPayloadTypeMismatch)},
      {ScalarView::bytes_of(ScalarTag::String, too_long_bytes),
       invalid_catalog_payload("field length 16777217 exceeds maximum 16777216")},
      {ScalarView::bytes_of(ScalarTag::Bytes, too_long_bytes),
       invalid_catalog_payload("field length 16777217 exceeds maximum 16777216")},
  };
  for (const auto& c : cases) {
    ByteWriter w;
    EXPECT_TRUE(fails_with(encode_scalar(w, c.view), c.error));
    EXPECT_EQ(w.size(), 0u);
  }
}

struct DecodeErrorCase {
  const char* name;
  FieldType type;
  const char* bytes;
  EngineError error;
};

TEST(ScalarRecord, DecodeFaultsGiveTheirErrors) {
  // An enum is stored as a string, but decode_scalar still refuses the type; decode_enum_string
  // reads it. Lengths are little-endian: 01 00 00 01 is 16777217 and over the limit, while 00 00
  // 00 01 is 16777216, passes that check and fails on the missing body. In the text cases, c3
  // needs a continuation byte and 28 is none, and ed a0 80 spells the surrogate U+D800, which
  // UTF-8 excludes.
  const DecodeErrorCase cases[] = {
      {"empty input", FieldType::int64(), "", format(K::TruncatedRecordPayload)},
      {"tag of another type", FieldType::int64(), "02 00 00 00 00 00 00 00 00",
       format(K::RecordPayloadTypeMismatch)},
      {"timestamp read as int64", FieldType::int64(), "07 00 00 00 00 00 00 00 00",
       format(K::RecordPayloadTypeMismatch)},
      {"optional type", FieldType::optional(FieldType::int64()), "01",
       format(K::RecordPayloadUnsupportedType)},
      {"list type", FieldType::list(FieldType::int64()), "09",
       format(K::RecordPayloadUnsupportedType)},
      {"enum type", FieldType::enumeration({"a"}), "04", format(K::RecordPayloadUnsupportedType)},
      {"bool without value byte", FieldType::boolean(), "00", format(K::TruncatedRecordPayload)},
      {"short int64", FieldType::int64(), "01 00 00 00 00 00 00 00",
       format(K::TruncatedRecordPayload)},
      {"short uuid", FieldType::uuid(), "06 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e",
       format(K::TruncatedRecordPayload)},
      {"short string length", FieldType::string(), "04 01 00 00",
       format(K::TruncatedRecordPayload)},
      {"short string body", FieldType::string(), "04 03 00 00 00 61 62",
       format(K::TruncatedRecordPayload)},
      {"string not utf-8", FieldType::string(), "04 02 00 00 00 c3 28",
       format(K::InvalidRecordUtf8)},
      {"surrogate in string", FieldType::string(), "04 03 00 00 00 ed a0 80",
       format(K::InvalidRecordUtf8)},
      {"string length above the limit", FieldType::string(), "04 01 00 00 01 61",
       invalid_catalog_payload("field length 16777217 exceeds maximum 16777216")},
      {"string length at the limit", FieldType::string(), "04 00 00 00 01 61",
       format(K::TruncatedRecordPayload)},
      {"bytes length above the limit", FieldType::bytes(), "05 ff ff ff ff",
       invalid_catalog_payload("field length 4294967295 exceeds maximum 16777216")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    RecordCursor cursor(bytes);
    EXPECT_TRUE(fails_with(decode_scalar(cursor, c.type), c.error));
  }
}

TEST(ScalarRecord, BytesAreNotCheckedForUtf8) {
  const Bytes bytes = hex("05 02 00 00 00 c3 28");
  RecordCursor cursor(bytes);
  auto v = decode_scalar(cursor, FieldType::bytes());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ScalarValue::bytes({0xc3, 0x28}));
}

TEST(ScalarRecord, EveryCutOfARecordIsTruncated) {
  // One value of each of the eight scalar variants, so fixed-width and length-prefixed layouts are
  // both cut.
  const ScalarValue values[] = {ScalarValue::boolean(true), ScalarValue::int64(7),
                                ScalarValue::float64(2.5),  ScalarValue::string("abc"),
                                ScalarValue::bytes({1, 2}), ScalarValue::uuid({}),
                                ScalarValue::timestamp(9),  ScalarValue::uint64(3)};
  for (const auto& v : values) {
    const Bytes full = encoded(v);
    for (size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(v.debug_text() + " cut at " + std::to_string(cut));
      RecordCursor cursor(std::span<const uint8_t>(full.data(), cut));
      EXPECT_TRUE(fails_with(decode_scalar(cursor, type_of(v)), format(K::TruncatedRecordPayload)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Record cursor

TEST(RecordCursor, ReadsFromTheGivenStartAndAdvances) {
  // The cursor starts at offset 2, behind aa bb. The u32 takes offsets 2 to 5 and the i64 6 to 13,
  // so position() is 14: it counts from the start of the buffer, not from where the cursor began.
  const Bytes bytes = hex("aa bb 01 00 00 00 ff ff ff ff ff ff ff ff 02 03");
  RecordCursor c(bytes, 2);
  EXPECT_EQ(record_read_u32(c).value(), 1u);
  EXPECT_EQ(record_read_i64(c).value(), -1);
  EXPECT_EQ(c.position(), 14u);
  EXPECT_EQ(record_read_bytes(c, 0).value(), Bytes{});
  EXPECT_EQ(record_read_bytes(c, 2).value(), (Bytes{2, 3}));
  EXPECT_TRUE(c.at_end());
  EXPECT_TRUE(fails_with(record_read_u64(c), format(K::TruncatedRecordPayload)));
}

TEST(RecordCursor, AStartPastTheEndLeavesNothingToRead) {
  const Bytes bytes = hex("01 02");
  // The start lies 8 bytes past the end. As an unsigned difference, 2 - 10 would wrap to a huge
  // remainder, so the cursor must treat this as zero bytes left.
  RecordCursor c(bytes, 10);
  EXPECT_TRUE(c.at_end());
  EXPECT_TRUE(fails_with(record_read_u8(c), format(K::TruncatedRecordPayload)));
}

TEST(RecordCursor, ByteLengthIsCheckedAgainstTheLimitBeforeTheInput) {
  const Bytes bytes;
  RecordCursor c(bytes);
  // With no input at all both checks would fail, so the limit error shows which comes first. One
  // byte less passes the limit and reports truncation.
  EXPECT_TRUE(
      fails_with(record_read_bytes(c, 16777217),
                 invalid_catalog_payload("field length 16777217 exceeds maximum 16777216")));
  RecordCursor c2(bytes);
  EXPECT_TRUE(fails_with(record_read_bytes(c2, 16777216), format(K::TruncatedRecordPayload)));
}

TEST(EnumString, ReadsAStringScalarOnly) {
  {
    const Bytes bytes = hex("04 02 00 00 00 6f 6b");
    RecordCursor c(bytes);
    // Only the cursor is passed, so the text is returned without being checked against the names
    // of an enum.
    EXPECT_EQ(decode_enum_string(c).value(), "ok");
  }
  const DecodeErrorCase cases[] = {
      {"no tag", FieldType::enumeration({}), "", format(K::TruncatedRecordPayload)},
      {"bytes tag", FieldType::enumeration({}), "05 00 00 00 00",
       format(K::RecordPayloadTypeMismatch)},
      {"not utf-8", FieldType::enumeration({}), "04 01 00 00 00 ff", format(K::InvalidRecordUtf8)},
      {"short body", FieldType::enumeration({}), "04 05 00 00 00 61",
       format(K::TruncatedRecordPayload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    RecordCursor cursor(bytes);
    EXPECT_TRUE(fails_with(decode_enum_string(cursor), c.error));
  }
}

// ---------------------------------------------------------------------------------------------
// Key bytes

TEST(ScalarKeyBytes, EveryVariantHasItsKeyForm) {
  // The record layout without tag and length. Numbers stay little-endian, so 258 is 02 01 and
  // bytewise order is not numeric order, unlike in the sort keys further down. The NaN keeps its
  // bits, but -0.0 is written as 0.0.
  const RecordCase cases[] = {
      {ScalarValue::boolean(true), "00 01"},
      {ScalarValue::boolean(false), "00 00"},
      {ScalarValue::int64(-2), "fe ff ff ff ff ff ff ff"},
      {ScalarValue::uint64(258), "02 01 00 00 00 00 00 00"},
      {ScalarValue::timestamp(1), "01 00 00 00 00 00 00 00"},
      {ScalarValue::float64(1.0), "00 00 00 00 00 00 f0 3f"},
      {ScalarValue::float64(-0.0), "00 00 00 00 00 00 00 00"},
      {ScalarValue::float64(std::bit_cast<double>(uint64_t{0xfff8000000000001})),
       "01 00 00 00 00 00 f8 ff"},
      {ScalarValue::string(""), ""},
      {ScalarValue::string("ab"), "61 62"},
      {ScalarValue::bytes({0, 0xff}), "00 ff"},
      {ScalarValue::uuid({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}),
       "0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_text());
    EXPECT_EQ(scalar_key_bytes(c.value), hex(c.bytes));
  }
}

TEST(ScalarKeyBytes, SignedZerosShareAKeyButNotTheirRecordBytes) {
  // compare_scalars calls the two zeros equal, and their keys agree with that; the record keeps
  // the sign bit, as 80 in its last byte.
  EXPECT_EQ(scalar_key_bytes(ScalarValue::float64(-0.0)),
            scalar_key_bytes(ScalarValue::float64(0.0)));
  EXPECT_NE(encoded(ScalarValue::float64(-0.0)), encoded(ScalarValue::float64(0.0)));
}

TEST(ScalarKeyBytes, KeysCarryNoTypeSoEqualBitsOfTwoTypesAreEqualKeys) {
  // Both are 01 followed by seven zero bytes, so keys of different types can only be told apart by
  // knowing the type from elsewhere.
  EXPECT_EQ(scalar_key_bytes(ScalarValue::int64(1)), scalar_key_bytes(ScalarValue::uint64(1)));
  EXPECT_EQ(scalar_key_bytes(ScalarValue::string("a")),
            scalar_key_bytes(ScalarValue::bytes({'a'})));
}

// ---------------------------------------------------------------------------------------------
// Order

enum class Ord { Less, Equal, Greater, None };

// Strong orderings convert to partial_ordering, so byte and integer comparisons can use this too.
// What is none of the three named results is unordered.
Ord ord(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return Ord::Less;
  if (o == std::partial_ordering::equivalent) return Ord::Equal;
  if (o == std::partial_ordering::greater) return Ord::Greater;
  return Ord::None;
}

TEST(CompareScalars, FollowsTheOrderOfEachVariant) {
  struct Case {
    ScalarValue a, b;
    Ord want;
  };
  // Strings, bytes and uuids are decided by the first differing byte, taken as unsigned: 0xC3 is
  // above z, 0x7A, though it would be negative as a signed char. Length matters only when one is a
  // prefix of the other. A NaN on either side gives no order, even against itself.
  const Case cases[] = {
      {ScalarValue::boolean(false), ScalarValue::boolean(true), Ord::Less},
      {ScalarValue::boolean(true), ScalarValue::boolean(true), Ord::Equal},
      {ScalarValue::int64(-5), ScalarValue::int64(3), Ord::Less},
      {ScalarValue::int64(std::numeric_limits<int64_t>::max()), ScalarValue::int64(-1),
       Ord::Greater},
      {ScalarValue::uint64(std::numeric_limits<uint64_t>::max()), ScalarValue::uint64(1),
       Ord::Greater},
      {ScalarValue::timestamp(-1), ScalarValue::timestamp(0), Ord::Less},
      {ScalarValue::float64(-0.0), ScalarValue::float64(0.0), Ord::Equal},
      {ScalarValue::float64(-kInf), ScalarValue::float64(-1e308), Ord::Less},
      {ScalarValue::float64(kInf), ScalarValue::float64(1e308), Ord::Greater},
      {ScalarValue::float64(kNaN), ScalarValue::float64(kNaN), Ord::None},
      {ScalarValue::float64(kNaN), ScalarValue::float64(1.0), Ord::None},
      {ScalarValue::float64(0.0), ScalarValue::float64(-kNaN), Ord::None},
      {ScalarValue::string("ab"), ScalarValue::string("abc"), Ord::Less},
      {ScalarValue::string("b"), ScalarValue::string("abc"), Ord::Greater},
      {ScalarValue::string("\xC3\xA9"), ScalarValue::string("z"), Ord::Greater},  // unsigned bytes
      {ScalarValue::string(""), ScalarValue::string(""), Ord::Equal},
      {ScalarValue::bytes({0xff}), ScalarValue::bytes({0x00, 0x00}), Ord::Greater},
      {ScalarValue::bytes({}), ScalarValue::bytes({0x00}), Ord::Less},
      {ScalarValue::uuid({1}), ScalarValue::uuid({0, 0xff}), Ord::Greater},
      // Different variants never compare, whatever their values.
      {ScalarValue::int64(1), ScalarValue::uint64(1), Ord::None},
      {ScalarValue::int64(1), ScalarValue::timestamp(1), Ord::None},
      {ScalarValue::string("a"), ScalarValue::bytes({'a'}), Ord::None},
      {ScalarValue::float64(1.0), ScalarValue::int64(1), Ord::None},
      {ScalarValue::boolean(false), ScalarValue::int64(0), Ord::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_text() + " vs " + c.b.debug_text());
    EXPECT_EQ(ord(compare_scalars(c.a, c.b)), c.want);
    // The order is antisymmetric.
    const Ord reversed = c.want == Ord::Less      ? Ord::Greater
                         : c.want == Ord::Greater ? Ord::Less
                                                  : c.want;
    EXPECT_EQ(ord(compare_scalars(c.b, c.a)), reversed);
  }
}

// ---------------------------------------------------------------------------------------------
// Sort key

TEST(SortKey, HasTheTaggedBigEndianLayout) {
  // After the tag, numbers are big-endian and altered so that unsigned bytes sort right. Signed
  // integers have the sign bit flipped: -1 becomes 7f ff ..., just below 0 at 80 00 .... Positive
  // floats also have it flipped (1.0 goes from 3f f0 to bf f0), and negative ones have all bits
  // inverted (-1.0 goes from bf f0 to 40 0f ff ...). -0.0 gets the key of 0.0, not the inverted
  // form. Strings have no length, so ab sorts before abc.
  const RecordCase cases[] = {
      {ScalarValue::boolean(true), "00 01"},
      {ScalarValue::int64(-1), "01 7f ff ff ff ff ff ff ff"},
      {ScalarValue::int64(1), "01 80 00 00 00 00 00 00 01"},
      {ScalarValue::uint64(258), "02 00 00 00 00 00 00 01 02"},
      {ScalarValue::float64(1.0), "03 bf f0 00 00 00 00 00 00"},
      {ScalarValue::float64(-1.0), "03 40 0f ff ff ff ff ff ff"},
      {ScalarValue::float64(-0.0), "03 80 00 00 00 00 00 00 00"},
      {ScalarValue::string("ab"), "04 61 62"},
      {ScalarValue::bytes({}), "05"},
      {ScalarValue::uuid({}), "06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {ScalarValue::timestamp(0), "07 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_text());
    EXPECT_EQ(encode_sort_key(c.value), hex(c.bytes));
  }
}

// Within one variant, bytewise order of the sort keys is the order of compare_scalars wherever that
// order is defined; across variants keys order by tag.
TEST(SortKey, BytewiseOrderAgreesWithCompareScalars) {
  // NaN is left out since compare_scalars gives it no order; the next test covers it. Values such
  // as -1, 0, 255 and 256 would come out in the wrong order with little-endian bytes or an
  // unflipped sign.
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(false),
      ScalarValue::boolean(true),
      ScalarValue::int64(std::numeric_limits<int64_t>::min()),
      ScalarValue::int64(-256),
      ScalarValue::int64(-1),
      ScalarValue::int64(0),
      ScalarValue::int64(1),
      ScalarValue::int64(255),
      ScalarValue::int64(256),
      ScalarValue::int64(std::numeric_limits<int64_t>::max()),
      ScalarValue::uint64(0),
      ScalarValue::uint64(1),
      ScalarValue::uint64(256),
      ScalarValue::uint64(std::numeric_limits<uint64_t>::max()),
      ScalarValue::float64(-kInf),
      ScalarValue::float64(-1e300),
      ScalarValue::float64(-1.5),
      ScalarValue::float64(-std::numeric_limits<double>::denorm_min()),
      ScalarValue::float64(-0.0),
      ScalarValue::float64(0.0),
      ScalarValue::float64(std::numeric_limits<double>::denorm_min()),
      ScalarValue::float64(0.25),
      ScalarValue::float64(1e300),
      ScalarValue::float64(kInf),
      ScalarValue::string(""),
      ScalarValue::string("a"),
      ScalarValue::string("ab"),
      ScalarValue::string("b"),
      ScalarValue::string("\xC3\xA9"),
      ScalarValue::bytes({}),
      ScalarValue::bytes({0}),
      ScalarValue::bytes({0, 0}),
      ScalarValue::bytes({0xff}),
      ScalarValue::uuid({}),
      ScalarValue::uuid({0, 1}),
      ScalarValue::uuid({1}),
      ScalarValue::timestamp(-10),
      ScalarValue::timestamp(0),
      ScalarValue::timestamp(10),
  };
  for (const auto& a : values) {
    for (const auto& b : values) {
      const Bytes ka = encode_sort_key(a);
      const Bytes kb = encode_sort_key(b);
      const auto by_key = ka <=> kb;
      SCOPED_TRACE(a.debug_text() + " vs " + b.debug_text());
      // The comparison of views finds the keys' order without making them.
      EXPECT_EQ(ord(compare_sort_keys(ScalarView::of(a), ScalarView::of(b)) <=> 0), ord(by_key));
      if (a.tag() != b.tag()) {
        // The tags differ, so the first byte decides and the keys cannot be equal.
        EXPECT_EQ(by_key < 0, a.tag_byte() < b.tag_byte());
      } else {
        EXPECT_EQ(ord(compare_scalars(a, b)), ord(by_key));
      }
    }
  }
}

TEST(SortKey, NaNsSortOutsideTheInfinitiesBySign) {
  const Bytes neg_nan = encode_sort_key(ScalarValue::float64(-kNaN));
  const Bytes pos_nan = encode_sort_key(ScalarValue::float64(kNaN));
  // The expectations below depend on negation setting the sign bit of a NaN, so this is checked
  // before them.
  ASSERT_TRUE(std::signbit(-kNaN));
  // The leading bytes ff f8 of the negative NaN invert to 00 07, below the 00 0f of negative
  // infinity. The positive one goes from 7f f8 to ff f8, above infinity's ff f0.
  EXPECT_LT(neg_nan, encode_sort_key(ScalarValue::float64(-kInf)));
  EXPECT_GT(pos_nan, encode_sort_key(ScalarValue::float64(kInf)));
  const auto view = [](double d) {
    return ScalarView::number(ScalarTag::Float64, std::bit_cast<uint64_t>(d));
  };
  EXPECT_LT(compare_sort_keys(view(-kNaN), view(-kInf)), 0);
  EXPECT_GT(compare_sort_keys(view(kNaN), view(kInf)), 0);
  // As a sort key a NaN equals itself, where compare_scalars finds no order; a sort needs a rule
  // that places every value.
  EXPECT_EQ(compare_sort_keys(view(kNaN), view(kNaN)), 0);
}

// ---------------------------------------------------------------------------------------------
// Diagnostic text

TEST(ScalarDebugText, WritesVariantAndPayload) {
  struct Case {
    ScalarValue value;
    std::string text;
  };
  // Strings are quoted, with inner quotes and newlines escaped, while bytes and uuids are listed
  // as decimal numbers: 255, not ff.
  const Case cases[] = {
      {ScalarValue::boolean(true), "Bool(true)"},
      {ScalarValue::boolean(false), "Bool(false)"},
      {ScalarValue::int64(42), "Int64(42)"},
      {ScalarValue::int64(std::numeric_limits<int64_t>::min()), "Int64(-9223372036854775808)"},
      {ScalarValue::uint64(std::numeric_limits<uint64_t>::max()), "Uint64(18446744073709551615)"},
      {ScalarValue::timestamp(-5), "Timestamp(-5)"},
      {ScalarValue::string("users"), "String(\"users\")"},
      {ScalarValue::string("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {ScalarValue::bytes({1, 2}), "Bytes([1, 2])"},
      {ScalarValue::bytes({}), "Bytes([])"},
      {ScalarValue::bytes({255}), "Bytes([255])"},
      {ScalarValue::uuid({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}),
       "Uuid([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_text(), c.text);
}

TEST(ScalarDebugText, FloatsUseShortestDigitsPositionalBetweenTenToTheMinusFourAndSixteen) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers written positionally get .0. The bounds show in pairs: 0.0001 and 1e15 are
  // positional, 0.00001 and 1e16 are not. Near 1234567890123456.7 doubles are 0.25 apart, so .75
  // is stored, and .8 is enough to read back to it. The sign of a NaN is not shown.
  const Case cases[] = {
      {0.0, "Float64(0.0)"},
      {-0.0, "Float64(-0.0)"},
      {1.0, "Float64(1.0)"},
      {-1.0, "Float64(-1.0)"},
      {123.25, "Float64(123.25)"},
      {0.1, "Float64(0.1)"},
      {0.0001, "Float64(0.0001)"},
      {0.00001, "Float64(1e-5)"},
      {0.00012, "Float64(0.00012)"},
      {1.5e-7, "Float64(1.5e-7)"},
      {1e15, "Float64(1000000000000000.0)"},
      {9007199254740993.0, "Float64(9007199254740992.0)"},  // rounds to 2^53 when parsed
      {1234567890123456.7, "Float64(1234567890123456.8)"},
      {1e16, "Float64(1e16)"},
      {-2.5e20, "Float64(-2.5e20)"},
      {1.7976931348623157e308, "Float64(1.7976931348623157e308)"},
      {5e-324, "Float64(5e-324)"},
      {kNaN, "Float64(NaN)"},
      {-kNaN, "Float64(NaN)"},
      {kInf, "Float64(inf)"},
      {-kInf, "Float64(-inf)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScalarValue::float64(c.value).debug_text(), c.text) << c.text;
}

TEST(ScalarValueIdentity, FloatsCompareByBitsAndVariantsNeverMatch) {
  // Identity and order differ both ways: compare_scalars finds NaN unordered with itself and the
  // two zeros equal. The round-trip test depends on == going by bits.
  EXPECT_EQ(ScalarValue::float64(kNaN), ScalarValue::float64(kNaN));
  EXPECT_NE(ScalarValue::float64(-0.0), ScalarValue::float64(0.0));
  EXPECT_NE(ScalarValue::int64(1), ScalarValue::timestamp(1));
  EXPECT_EQ(ScalarValue::string("x"), ScalarValue::string("x"));
}

}  // namespace
}  // namespace tarnwick
