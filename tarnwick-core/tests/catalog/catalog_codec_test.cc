/*
 * Pins the stored byte form of catalog entries from both directions. Round trips encode an entry,
 * decode it and compare, while layout tests match the encoder's output against bytes written by
 * hand through Payload, and the remaining tests feed such bytes to the decoder. Layouts 1 to 4
 * differ in what they hold besides the field list: constraints from 3, index definitions from 4
 * and, for a new collection, a primary field from 2. Fault tests compare the whole EngineError,
 * number included, and since decoding stops at the first fault, the order of items in a payload
 * decides which error is expected.
 */
#include "catalog/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "record_test_util.h"

namespace tarnwick {
namespace {

using testing_util::fails_with;
using testing_util::invalid_catalog_payload;
using CK = CatalogCodecError::Kind;

// Wraps a codec fault in the EngineError that decode_catalog_entry returns, so that tests can
// compare complete errors. The value is the offending number for some kinds (3 for
// UnknownEntryKind) and the limit for others (32 for TypeNestingTooDeep); it stays 0 for kinds
// that carry none.
EngineError codec(CK kind, uint64_t value = 0) {
  return catalog_codec_error(CatalogCodecError{.kind = kind, .value = value});
}
EngineError invalid_path() { return SchemaError::simple(SchemaError::Kind::InvalidFieldPath); }

// Writes payloads by hand, item by item, independent of the encoder under test.
struct Payload {
  ByteWriter w;
  Payload& u8(uint8_t v) {
    w.u8(v);
    return *this;
  }
  Payload& u16(uint16_t v) {
    w.u16(v);
    return *this;
  }
  Payload& u32(uint32_t v) {
    w.u32(v);
    return *this;
  }
  Payload& u64(uint64_t v) {
    w.u64(v);
    return *this;
  }
  // A string is its byte length as a u32 followed by the bytes, with no terminator. Nothing is
  // validated here, so tests can pass bytes that are not UTF-8.
  Payload& str(std::string_view s) {
    w.u32(static_cast<uint32_t>(s.size()));
    w.raw(s);
    return *this;
  }
  // A path is a segment count followed by each segment as a string: {"a", "b"} becomes 2, then 1
  // and "a", then 1 and "b". Empty segments are written as given.
  Payload& path(std::initializer_list<std::string_view> segs) {
    w.u32(static_cast<uint32_t>(segs.size()));
    for (auto s : segs) str(s);
    return *this;
  }
  // version, kind, collection id, name, schema version
  static Payload create(uint16_t version, std::string_view name = "users", uint32_t id = 7,
                        uint32_t sv = 1) {
    // Entry kind 1 creates a collection. Only the head is written; the caller appends the field
    // count and fields, then an index count for version 4, then the primary field's length from
    // version 2 on.
    Payload p;
    p.u16(version).u16(1).u32(id).str(name).u32(sv);
    return p;
  }
  // Returns the bytes by value, so a chain that starts with a temporary Payload() may end in
  // bytes() without leaving a dangling reference.
  Bytes bytes() const { return w.bytes(); }
};

// Takes the path as ready segments, so nothing is split at dots: {"addr", "city"} is a path of two
// segments.
FieldSpec field(std::initializer_list<std::string> path, FieldType type,
                std::vector<Constraint> cs = {}) {
  return FieldSpec{.path = FieldPath(path), .type = std::move(type), .constraints = std::move(cs)};
}

CatalogEntry::CreateCollection decode_create(const Bytes& bytes) {
  // A failed decode is recorded as a test failure with its error described. The caller then gets a
  // default entry instead of an access to a missing value, as it also does when the entry is of
  // the other kind.
  auto e = decode_catalog_entry(bytes);
  EXPECT_TRUE(e.has_value()) << (e ? "" : testing_util::describe(e.error()));
  if (!e || !e->as_create_collection()) return {};
  return *e->as_create_collection();
}

// ---------------------------------------------------------------------------------------------
// Round trips

CatalogEntry::CreateCollection rich_collection() {
  // The round trip compares entries with ==, so this bound also requires constraint equality to
  // treat a NaN as equal to itself, which plain comparison of doubles does not.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The fields use twelve types and twelve constraint forms, as many as the tags the decoder
  // accepts (0 to 11 for types, 1 to 12 for constraints); a new tag needs a field here to be
  // covered. Object members must stay without constraints, because the encoder leaves those out
  // and the decoded entry would no longer equal this one.
  return CatalogEntry::CreateCollection{
      .collection_id = 3,
      .name = "people",
      .schema_version = 2,
      .fields =
          {
              field({"id"}, FieldType::uuid()),
              field({"age"}, FieldType::int64(),
                    {Constraint::min_i64(-1), Constraint::max_i64(200)}),
              field({"count"}, FieldType::uint64(),
                    {Constraint::min_u64(1), Constraint::max_u64(9)}),
              field({"score"}, FieldType::float64(),
                    {Constraint::min_f64(-0.5), Constraint::max_f64(nan)}),
              field({"name"}, FieldType::string(),
                    {Constraint::min_length(1), Constraint::max_length(80),
                     Constraint::regex("^[a-z]+$"), Constraint::non_empty()}),
              field({"mail"}, FieldType::optional(FieldType::string()),
                    {Constraint::email(), Constraint::url()}),
              field({"blob"}, FieldType::bytes()),
              field({"seen"}, FieldType::timestamp()),
              field({"ok"}, FieldType::boolean()),
              field({"tags"}, FieldType::list(FieldType::enumeration({"red", "green", ""}))),
              field({"addr", "city"},
                    FieldType::object({field({"zip"}, FieldType::optional(FieldType::int64())),
                                       field({"geo", "lat"}, FieldType::float64())})),
          },
      .indexes = {IndexDef{.name = "by_name", .path = {"name"}, .kind = IndexKind::Unique},
                  IndexDef{
                      .name = "by_city", .path = {"addr", "city"}, .kind = IndexKind::NonUnique}},
      .primary_field = "id",
  };
}

TEST(CatalogCodec, EveryTypeConstraintAndIndexFormRoundTrips) {
  const CatalogEntry created = rich_collection();
  EXPECT_EQ(decode_catalog_entry(encode_catalog_entry(created)).value(), created);

  // The second entry kind has neither a name nor a primary field. Its empty index list must come
  // back empty.
  const CatalogEntry version = CatalogEntry::CreateSchemaVersion{
      .collection_id = 3, .schema_version = 9, .fields = rich_collection().fields, .indexes = {}};
  EXPECT_EQ(decode_catalog_entry(encode_catalog_entry(version)).value(), version);

  CatalogEntry::CreateCollection no_primary = rich_collection();
  // Absence is written as a length of zero and has to return as nullopt, not as an empty string,
  // or the comparison fails.
  no_primary.primary_field.reset();
  EXPECT_EQ(decode_catalog_entry(encode_catalog_entry(no_primary)).value(),
            CatalogEntry(no_primary));
}

TEST(CatalogCodec, ConstraintsOfObjectMembersAreNotWritten) {
  CatalogEntry::CreateCollection e = rich_collection();
  // The same constraint sits on the field and on the member of its object type, so the checks
  // below show that position, not the kind of constraint, decides what is kept.
  e.fields = {field(
      {"o"}, FieldType::object({field({"m"}, FieldType::string(), {Constraint::non_empty()})}),
      {Constraint::non_empty()})};
  auto back = decode_catalog_entry(encode_catalog_entry(e)).value();
  const FieldSpec& f = back.fields().at(0);
  EXPECT_EQ(f.constraints, std::vector<Constraint>{Constraint::non_empty()});
  EXPECT_TRUE(f.type.members().at(0).constraints.empty());
}

TEST(CatalogCodec, EncodesTheVersionFourLayout) {
  const CatalogEntry e = CatalogEntry::CreateCollection{
      .collection_id = 1,
      .name = "c",
      .schema_version = 1,
      .fields = {field({"k"}, FieldType::optional(FieldType::int64()), {Constraint::min_i64(-1)})},
      .indexes = {IndexDef{.name = "i", .path = {"k"}, .kind = IndexKind::NonUnique}},
      .primary_field = "k",
  };
  Payload p = Payload::create(4, "c", 1, 1);
  // One field: path k, type 8 (Optional) around type 1 (Int64), then one constraint, tag 1 with
  // its value. The bound -1 is stored as the two's complement bits of an int64, which read as a
  // u64 are the largest value.
  p.u32(1).path({"k"}).u8(8).u8(1).u32(1).u8(1).u64(std::numeric_limits<uint64_t>::max());
  // An index is written as kind, path and name in that order, with 2 for NonUnique. The primary
  // field closes the entry as a bare string.
  p.u32(1).u8(2).path({"k"}).str("i");
  p.str("k");
  EXPECT_EQ(encode_catalog_entry(e), p.bytes());

  const CatalogEntry v = CatalogEntry::CreateSchemaVersion{
      .collection_id = 5, .schema_version = 6, .fields = {}, .indexes = {}};
  Payload q;
  // Kind 2 goes straight from the collection id (5) to the schema version (6), then has two zero
  // counts for fields and indexes. It ends there, with no primary field.
  q.u16(4).u16(2).u32(5).u32(6).u32(0).u32(0);
  EXPECT_EQ(encode_catalog_entry(v), q.bytes());
}

// ---------------------------------------------------------------------------------------------
// Older versions

TEST(CatalogCodec, VersionOneCarriesNoConstraintsIndexesOrPrimaryField) {
  Payload p = Payload::create(1);
  // Under version 1 a field is just its path and type tag, and the payload ends after the last
  // field.
  p.u32(2).path({"id"}).u8(1).path({"n"}).u8(4);
  const auto e = decode_create(p.bytes());
  EXPECT_EQ(e.collection_id, 7u);
  EXPECT_EQ(e.name, "users");
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.fields, (std::vector<FieldSpec>{field({"id"}, FieldType::int64()),
                                              field({"n"}, FieldType::string())}));
  EXPECT_TRUE(e.indexes.empty());
  EXPECT_EQ(e.primary_field, std::nullopt);

  // The same items under version 2 lack the primary field's length.
  Bytes v2 = p.bytes();
  // The version is stored low byte first, so changing byte 0 turns 1 into 2 and leaves the rest of
  // the payload as it was.
  v2[0] = 2;
  EXPECT_TRUE(fails_with(decode_catalog_entry(v2), codec(CK::UnexpectedEof)));
}

TEST(CatalogCodec, VersionTwoAddsThePrimaryField) {
  Payload p = Payload::create(2);
  p.u32(1).path({"id"}).u8(6).str("id");
  const auto e = decode_create(p.bytes());
  EXPECT_EQ(e.fields, std::vector<FieldSpec>{field({"id"}, FieldType::uuid())});
  EXPECT_EQ(e.primary_field, "id");
}

// A zero length means something different here than for the collection name, where it is the fault
// EmptyCollectionName.
TEST(CatalogCodec, APrimaryFieldLengthOfZeroIsAbsent) {
  for (uint16_t version : {2, 3, 4}) {
    Payload p = Payload::create(version);
    // The field count. With no fields there are no constraint lists either, so version 3 needs no
    // further item than version 2.
    p.u32(0);
    if (version == 4) p.u32(0);  // no index definitions
    p.u32(0);
    EXPECT_EQ(decode_create(p.bytes()).primary_field, std::nullopt) << version;
  }
}

TEST(CatalogCodec, VersionThreeAddsConstraintLists) {
  Payload p = Payload::create(3);
  // Three constraints: tag 9 with a pattern string, tag 7 with a u64, and tag 12 with no value at
  // all. They are not in tag order, which shows that the decoder keeps the order of the payload.
  p.u32(1).path({"n"}).u8(4).u32(3).u8(9).str("a+").u8(7).u64(2).u8(12);
  p.str("n");
  const auto e = decode_create(p.bytes());
  EXPECT_EQ(e.fields.at(0).constraints,
            (std::vector<Constraint>{Constraint::regex("a+"), Constraint::min_length(2),
                                     Constraint::non_empty()}));
  EXPECT_TRUE(e.indexes.empty());
}

TEST(CatalogCodec, VersionFourAddsIndexDefinitions) {
  Payload p = Payload::create(4);
  p.u32(1).path({"n"}).u8(4).u32(0);
  // The second index names a path that no field has. The decoder reads it all the same, as
  // matching indexes to fields is not its task.
  p.u32(2).u8(1).path({"n"}).str("u").u8(2).path({"a", "b"}).str("nu");
  p.str("n");
  const auto e = decode_create(p.bytes());
  EXPECT_EQ(e.indexes,
            (std::vector<IndexDef>{
                IndexDef{.name = "u", .path = {"n"}, .kind = IndexKind::Unique},
                IndexDef{.name = "nu", .path = {"a", "b"}, .kind = IndexKind::NonUnique}}));
}

TEST(CatalogCodec, SchemaVersionEntriesOfEveryVersionDecode) {
  for (uint16_t version : {1, 2, 3, 4}) {
    Payload p;
    // One field x of type 0. The lines below append what each later version adds: a constraint
    // list after the field's type, then the index list. Constraint tag 10 carries no value.
    p.u16(version).u16(2).u32(4).u32(8).u32(1).path({"x"}).u8(0);
    if (version >= 3) p.u32(1).u8(10);
    if (version >= 4) p.u32(1).u8(2).path({"x"}).str("ix");
    auto e = decode_catalog_entry(p.bytes());
    ASSERT_TRUE(e.has_value()) << version;
    const auto* v = e->as_create_schema_version();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->collection_id, 4u);
    EXPECT_EQ(v->schema_version, 8u);
    EXPECT_EQ(v->fields.at(0).constraints.size(), version >= 3 ? 1u : 0u);
    EXPECT_EQ(v->indexes.size(), version >= 4 ? 1u : 0u);
  }
}

TEST(CatalogCodec, ConstraintValuesKeepTheirBits) {
  Payload p = Payload::create(3);
  // One field takes bounds of three number types, since the decoder does not match constraints
  // against the field's type.
  p.u32(1).path({"v"}).u8(3).u32(4);
  p.u8(1).u64(0xffffffffffffff85);  // MinI64 -123
  p.u8(4).u64(0xfffffffffffffffe);  // MaxU64
  p.u8(5).u64(0x8000000000000000);  // MinF64 -0.0
  p.u8(6).u64(0x7ff0000000000001);  // MaxF64, a signalling NaN
  p.str("v");
  const auto cs = decode_create(p.bytes()).fields.at(0).constraints;
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0], Constraint::min_i64(-123));
  EXPECT_EQ(cs[1], Constraint::max_u64(0xfffffffffffffffe));
  // Compared as bits, because -0.0 == 0.0 would hide a lost sign and a NaN is unequal even to
  // itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(cs[2].f64_value), 0x8000000000000000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(cs[3].f64_value), 0x7ff0000000000001u);
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST(CatalogCodec, EveryCutOfAValidPayloadIsUnexpectedEof) {
  const Bytes full = encode_catalog_entry(rich_collection());
  // The loop stops short of the full size, where decoding succeeds. A shorter prefix cannot pass
  // as a complete entry, because the last item, the primary field "id", announces its length
  // before its bytes.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_TRUE(fails_with(decode_catalog_entry(std::span<const uint8_t>(full.data(), cut)),
                           codec(CK::UnexpectedEof)));
  }
}

TEST(CatalogCodec, BytesAfterTheEntryAreTrailing) {
  for (const CatalogEntry& e :
       {CatalogEntry(rich_collection()),
        CatalogEntry(CatalogEntry::CreateSchemaVersion{.collection_id = 1, .schema_version = 2})}) {
    // Both kinds are tried because they end differently: the first after the primary field, the
    // second after its index count. Even a single zero byte is refused, not skipped as padding.
    Bytes bytes = encode_catalog_entry(e);
    bytes.push_back(0);
    EXPECT_TRUE(fails_with(decode_catalog_entry(bytes), codec(CK::TrailingBytes)));
  }
}

struct FaultCase {
  const char* name;
  Bytes bytes;
  EngineError error;
};

// Head of a version 4 collection, so the next item a case appends is the field count.
Payload collection_head(std::string_view name = "users") {
  Payload p = Payload::create(4, name);
  return p;
}

// Among the bytes that are not UTF-8, "\xc0\x80" is an overlong form of NUL and "\xed\xbf\xbf" an
// encoded surrogate; both have the shape of multi-byte characters, so a check of lead and
// continuation bytes alone would let them pass. An overlong primary field is reported as
// CollectionNameTooLong, the same kind as for the collection's name.
TEST(CatalogCodec, EachFaultGivesItsError) {
  const std::string name1023(1023, 'n');
  const std::string name1024(1024, 'n');
  // Many payloads stop right where the fault is expected. A name length of 1024, for example, is
  // followed by no bytes, so getting CollectionNameTooLong instead of UnexpectedEof shows that the
  // limit is checked before the bytes are read.
  const std::vector<FaultCase> cases = {
      {"one byte", {4}, codec(CK::UnexpectedEof)},
      {"version 0", Payload().u16(0).u16(1).bytes(), codec(CK::UnknownCatalogPayloadVersion, 0)},
      {"version 5", Payload().u16(5).bytes(), codec(CK::UnknownCatalogPayloadVersion, 5)},
      {"version without kind", Payload().u16(4).u8(1).bytes(), codec(CK::UnexpectedEof)},
      {"kind 3", Payload().u16(4).u16(3).bytes(), codec(CK::UnknownEntryKind, 3)},
      {"kind 0", Payload().u16(1).u16(0).u32(0).bytes(), codec(CK::UnknownEntryKind, 0)},
      {"empty collection name", Payload().u16(4).u16(1).u32(1).u32(0).bytes(),
       codec(CK::EmptyCollectionName)},
      {"collection name of 1024 bytes", Payload().u16(4).u16(1).u32(1).u32(1024).bytes(),
       codec(CK::CollectionNameTooLong, 1024)},
      {"collection name not utf-8", Payload().u16(4).u16(1).u32(1).str("\xff").bytes(),
       codec(CK::InvalidUtf8)},
      {"field count 4097", collection_head().u32(4097).bytes(),
       invalid_catalog_payload("field count 4097 exceeds maximum 4096")},
      {"path of no segment", collection_head().u32(1).u32(0).bytes(), invalid_path()},
      {"empty segment", collection_head().u32(1).path({"a", ""}).u8(0).bytes(), invalid_path()},
      {"segment not utf-8", collection_head().u32(1).path({"\xc0\x80"}).bytes(),
       codec(CK::InvalidUtf8)},
      {"type tag 12", collection_head().u32(1).path({"a"}).u8(12).bytes(),
       invalid_catalog_payload("unknown type tag 12")},
      {"type tag 255 inside a list", collection_head().u32(1).path({"a"}).u8(9).u8(255).bytes(),
       invalid_catalog_payload("unknown type tag 255")},
      {"object member with no segment",
       collection_head().u32(1).path({"a"}).u8(10).u32(1).u32(0).bytes(), invalid_path()},
      {"enum variant not utf-8",
       collection_head().u32(1).path({"a"}).u8(11).u32(1).str("\xed\xbf\xbf").bytes(),
       codec(CK::InvalidUtf8)},
      {"constraint count above the limit",
       collection_head().u32(1).path({"a"}).u8(1).u32(1048577).bytes(),
       invalid_catalog_payload("decode entry count 1048577 exceeds maximum 1048576")},
      {"constraint tag 13", collection_head().u32(1).path({"a"}).u8(1).u32(1).u8(13).bytes(),
       invalid_catalog_payload("unknown constraint tag 13")},
      {"constraint tag 0", collection_head().u32(1).path({"a"}).u8(1).u32(1).u8(0).bytes(),
       invalid_catalog_payload("unknown constraint tag 0")},
      {"short constraint value",
       collection_head().u32(1).path({"a"}).u8(1).u32(1).u8(2).u32(0).bytes(),
       codec(CK::UnexpectedEof)},
      {"pattern not utf-8",
       collection_head().u32(1).path({"a"}).u8(4).u32(1).u8(9).str("\x80").bytes(),
       codec(CK::InvalidUtf8)},
      {"index count above the limit", collection_head().u32(0).u32(1048577).bytes(),
       invalid_catalog_payload("decode entry count 1048577 exceeds maximum 1048576")},
      {"index kind 3", collection_head().u32(0).u32(1).u8(3).bytes(),
       codec(CK::UnknownIndexKind, 3)},
      {"index kind 0", collection_head().u32(0).u32(1).u8(0).bytes(),
       codec(CK::UnknownIndexKind, 0)},
      {"index path of no segment", collection_head().u32(0).u32(1).u8(1).u32(0).bytes(),
       invalid_path()},
      {"empty index name", collection_head().u32(0).u32(1).u8(1).path({"a"}).u32(0).bytes(),
       codec(CK::EmptyIndexName)},
      {"index name of 1024 bytes",
       collection_head().u32(0).u32(1).u8(1).path({"a"}).u32(1024).bytes(),
       codec(CK::IndexNameTooLong, 1024)},
      {"index name not utf-8",
       collection_head().u32(0).u32(1).u8(1).path({"a"}).str("\xfe").bytes(),
       codec(CK::InvalidUtf8)},
      {"primary field of 1024 bytes", collection_head().u32(0).u32(0).str(name1024).bytes(),
       codec(CK::CollectionNameTooLong, 1024)},
      {"primary field not utf-8", collection_head().u32(0).u32(0).str("\xc3").bytes(),
       codec(CK::InvalidUtf8)},
      {"schema version entry cut after its id", Payload().u16(3).u16(2).u32(1).bytes(),
       codec(CK::UnexpectedEof)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(decode_catalog_entry(c.bytes), c.error));
  }
}

TEST(CatalogCodec, NamesOf1023BytesAreAccepted) {
  const std::string n(1023, 'n');
  Payload p = Payload::create(4, n);
  // No fields, then one unique index, with the same 1023-byte string as index name and primary
  // field. One byte more is refused for each of the three names.
  p.u32(0).u32(1).u8(1).path({"a"}).str(n).str(n);
  const auto e = decode_create(p.bytes());
  EXPECT_EQ(e.name, n);
  EXPECT_EQ(e.indexes.at(0).name, n);
  EXPECT_EQ(e.primary_field, n);
}

TEST(CatalogCodec, AFieldCountOf4096IsAccepted) {
  Payload p = Payload::create(2);
  p.u32(4096);
  // Version 2 keeps each field to a path and a tag. The segment is a view into a temporary string,
  // which lives until the end of this statement, so path() must write it out during the call.
  for (int i = 0; i < 4096; ++i) p.path({"f" + std::to_string(i)}).u8(0);
  p.u32(0);
  EXPECT_EQ(decode_create(p.bytes()).fields.size(), 4096u);
}

Payload nested_optionals(int levels) {
  Payload p = Payload::create(2);
  p.u32(1).path({"deep"});
  // Each tag 8 wraps the type that follows it, and the Int64 tag after the loop closes the chain.
  // The field's own type is depth 0, so with 32 levels the Int64 sits at depth 32, the deepest
  // accepted.
  for (int i = 0; i < levels; ++i) p.u8(8);
  p.u8(1);
  p.u32(0);
  return p;
}

TEST(CatalogCodec, TypesNestDownToDepthThirtyTwo) {
  auto e = decode_catalog_entry(nested_optionals(32).bytes());
  ASSERT_TRUE(e.has_value());
  const FieldType* t = &e->fields().at(0).type;
  int optionals = 0;
  while (t->tag() == FieldTypeTag::Optional) {
    ++optionals;
    t = &t->inner();
  }
  EXPECT_EQ(optionals, 32);
  EXPECT_EQ(t->tag(), FieldTypeTag::Int64);

  EXPECT_TRUE(fails_with(decode_catalog_entry(nested_optionals(33).bytes()),
                         codec(CK::TypeNestingTooDeep, 32)));
}

TEST(CatalogCodec, ObjectMembersCountAsOneLevelDeeper) {
  // 31 lists, then an object whose member is a scalar: the member sits at depth 32.
  auto build = [](int lists) {
    Payload p = Payload::create(2);
    p.u32(1).path({"o"});
    for (int i = 0; i < lists; ++i) p.u8(9);
    p.u8(10).u32(1).path({"m"}).u8(0);
    p.u32(0);
    return p.bytes();
  };
  // With 32 lists the object itself is still within the limit at depth 32, but its member would be
  // at 33.
  EXPECT_TRUE(decode_catalog_entry(build(31)).has_value());
  EXPECT_TRUE(fails_with(decode_catalog_entry(build(32)), codec(CK::TypeNestingTooDeep, 32)));
}

// Hostile input: nesting far past the limit must be refused without recursing into it.
TEST(CatalogCodec, VeryDeepNestingIsRefusedWithoutDeepRecursion) {
  // Each level costs one byte, so about a megabyte of input would mean a million nested calls in a
  // decoder that recursed before checking the depth.
  EXPECT_TRUE(fails_with(decode_catalog_entry(nested_optionals(1000000).bytes()),
                         codec(CK::TypeNestingTooDeep, 32)));
}

// Hostile input: counts that claim far more items than the bytes hold.
TEST(CatalogCodec, ForgedCountsEndInUnexpectedEofWithoutLargeAllocations) {
  // Counts that have a limit of their own (4096 fields, 1048576 constraints or indexes) are forged
  // at exactly that limit, so the limit check passes and the missing bytes decide. The others
  // claim 4294967295 items, for which a decoder that reserved memory by the count would ask at
  // once.
  const uint32_t huge = std::numeric_limits<uint32_t>::max();
  const std::vector<Bytes> payloads = {
      collection_head().u32(4096).bytes(),                                   // fields
      collection_head().u32(1).u32(huge).bytes(),                            // path segments
      collection_head().u32(1).path({"a"}).u8(10).u32(huge).bytes(),         // object members
      collection_head().u32(1).path({"a"}).u8(11).u32(huge).bytes(),         // enum variants
      collection_head().u32(1).path({"a"}).u8(0).u32(1048576).bytes(),       // constraints
      collection_head().u32(0).u32(1048576).bytes(),                         // index definitions
      collection_head().u32(1).path({"a"}).u8(11).u32(1).u32(huge).bytes(),  // a string length
  };
  for (const auto& bytes : payloads)
    EXPECT_TRUE(fails_with(decode_catalog_entry(bytes), codec(CK::UnexpectedEof)));
}

// The number appears under a label that depends on the kind: "got" for the offending value, "max"
// for the limit. UnexpectedEof has none.
TEST(CatalogCodec, CodecFaultsReachUsersAsInvalidCatalogPayloadTexts) {
  EXPECT_EQ(decode_catalog_entry(Bytes{4}).error().display(),
            "format error: invalid catalog payload: UnexpectedEof");
  EXPECT_EQ(decode_catalog_entry(Payload().u16(4).u16(3).bytes()).error().display(),
            "format error: invalid catalog payload: UnknownEntryKind { got: 3 }");
  EXPECT_EQ(decode_catalog_entry(nested_optionals(33).bytes()).error().display(),
            "format error: invalid catalog payload: TypeNestingTooDeep { max: 32 }");
}

// Two of these payloads hold two faults each, such as an empty name followed by 9999 fields, and
// the expected error shows which check comes first.
TEST(CatalogCodec, ChecksRunInLayoutOrder) {
  // A bad collection name is reported before a bad field list that follows it.
  EXPECT_TRUE(
      fails_with(decode_catalog_entry(Payload().u16(4).u16(1).u32(1).u32(0).u32(9999).bytes()),
                 codec(CK::EmptyCollectionName)));
  // An unknown version is reported even when the kind is missing.
  EXPECT_TRUE(fails_with(decode_catalog_entry(Payload().u16(9).bytes()),
                         codec(CK::UnknownCatalogPayloadVersion, 9)));
  // A field path fault comes before a type fault of the same field.
  EXPECT_TRUE(fails_with(decode_catalog_entry(collection_head().u32(1).path({""}).u8(99).bytes()),
                         invalid_path()));
}

}  // namespace
}  // namespace tarnwick
