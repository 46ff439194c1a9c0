/*
 * Pins the rules for collection names, sets of field paths, constraints and field types, largely
 * through tables of cases run in a loop. Refusals go through fails_with, so the exact SchemaError
 * counts and not just the failure. Paths are judged by whole segments, not by their joined text.
 * type_at_path is checked by the address of the type it finds, so the field list must stay in
 * place while its results are in use.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record_test_util.h"

namespace tarnwick {
namespace {

using testing_util::fails_with;

EngineError invalid_name() { return SchemaError::simple(SchemaError::Kind::InvalidCollectionName); }
EngineError invalid_path() { return SchemaError::simple(SchemaError::Kind::InvalidFieldPath); }

// Each path gets the same type, so a refusal of the list comes from its paths.
std::vector<FieldSpec> fields_at(std::initializer_list<FieldPath> paths) {
  std::vector<FieldSpec> out;
  for (const auto& p : paths) out.push_back(FieldSpec{.path = p, .type = FieldType::string()});
  return out;
}

// ---------------------------------------------------------------------------------------------
// normalize_collection_name

TEST(NormalizeCollectionName, TrimsUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  // The length limit applies after trimming: the last input has 1027 bytes, loses two blanks at
  // each end and passes with 1023. Some literals are split because a hex escape takes in every hex
  // digit that follows, so an adjoining b would become part of it.
  const Case cases[] = {
      {"users", "users"},
      {" \tusers \t", "users"},
      {"my users", "my users"},
      {"users\t", "users"},
      {"\rusers", "users"},
      {"x\xC2\xA0", "x"},
      {"\xE2\x80\x80x", "x"},
      {"\x08x\x7f", "\x08x\x7f"},  // control characters that are not white space
      {"\n\v\f\rx\r\n", "x"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},                          // U+3000, U+00A0
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},          // U+200A, U+2028, U+2029
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+0085, U+1680, U+202F, U+205F
      {"a\xE3\x80\x80"
       "b",
       "a\xE3\x80\x80"
       "b"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not white space
      {std::string(1023, 'n'), std::string(1023, 'n')},
      {"  " + std::string(1023, 'n') + "  ", std::string(1023, 'n')},
  };
  for (const auto& c : cases) {
    auto got = normalize_collection_name(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out);
  }
}

TEST(NormalizeCollectionName, RefusesEmptyBlankAndOverlongNames) {
  // 1024 bytes is one too many. In the last name the 0xC3 bytes are lead bytes without a
  // continuation; if they were trimmed as white space, 512 bytes would remain and the name would
  // be accepted.
  for (const std::string& in :
       {std::string(), std::string(" \t "), std::string("\xE3\x80\x80"), std::string(1024, 'n'),
        std::string(512, '\xC3') /* not trimmed */ + std::string(512, 'x')}) {
    EXPECT_TRUE(fails_with(normalize_collection_name(in), invalid_name())) << in.size();
  }
}

// ---------------------------------------------------------------------------------------------
// validate_field_paths

TEST(ValidateFieldPaths, AcceptsDisjointPaths) {
  // "a" is a prefix of "ab" as text but not as a segment, so the two may stand together. ab.c and
  // a.b.c would both read "abc" if segments were joined without a separator, yet they are
  // different paths.
  const std::vector<std::vector<FieldSpec>> accepted = {
      {},
      fields_at({{"a", "b"}, {"a", "c"}}),
      fields_at({{"a"}, {"ab"}}),
      fields_at({{"ab", "c"}, {"a", "b", "c"}, {"b"}}),
  };
  for (const auto& fields : accepted) EXPECT_TRUE(validate_field_paths(fields).has_value());
}

TEST(ValidateFieldPaths, RefusesEmptyDuplicateAndPrefixPaths) {
  // The position in the list must not matter: a.b.c comes first and its prefix a last, with the
  // unrelated x between them. A path without segments and a path with an empty segment are refused
  // even when they stand alone.
  const std::vector<std::vector<FieldSpec>> refused = {
      fields_at({{}}),
      fields_at({{"a", ""}}),
      fields_at({{""}}),
      fields_at({{"a"}, {"a"}}),
      fields_at({{"a"}, {"a", "b"}}),
      fields_at({{"a", "b", "c"}, {"x"}, {"a"}}),
      fields_at(
          {{"a", "b"}, {"a", "ab"}, {"a"}}),  // a prefix separated by a path beginning with it
      fields_at({{"x", "y"}, {"x", "y"}}),
  };
  for (const auto& fields : refused)
    EXPECT_TRUE(fails_with(validate_field_paths(fields), invalid_path()));
}

// ---------------------------------------------------------------------------------------------
// sorted_field_paths and path order

TEST(SortedFieldPaths, OrdersBySegmentsAndListsEachPathOnce) {
  // Six paths give five results because a.b occurs twice. "B" leads since upper case letters have
  // lower byte values, and a.b precedes ab because its first segment "a" is a prefix of "ab".
  const auto fields = fields_at({{"b"}, {"a", "b"}, {"a"}, {"ab"}, {"a", "b"}, {"B"}});
  std::vector<std::string> got;
  for (const FieldPath* p : sorted_field_paths(fields)) got.push_back(p->dotted());
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "a.b", "ab", "b"}));
}

TEST(FieldPath, SplitsAndJoinsDottedText) {
  EXPECT_EQ(FieldPath::from_dotted("a.b"), (FieldPath{"a", "b"}));
  EXPECT_EQ(FieldPath::from_dotted("a"), (FieldPath{"a"}));
  // Splitting does not validate: the empty middle segment is kept, and it is validate_field_paths
  // that refuses such a path.
  EXPECT_EQ(FieldPath::from_dotted("a..b"), (FieldPath{"a", "", "b"}));
  EXPECT_EQ((FieldPath{"x", "y", "z"}).dotted(), "x.y.z");
  EXPECT_TRUE((FieldPath{"a", "b"}).starts_with(FieldPath{"a"}));
  EXPECT_FALSE((FieldPath{"ab"}).starts_with(FieldPath{"a"}));
}

// ---------------------------------------------------------------------------------------------
// Types and constraints

TEST(Constraint, CatalogTagIsThePositionPlusOne) {
  EXPECT_EQ(Constraint::min_i64(0).catalog_tag(), 1);
  EXPECT_EQ(Constraint::max_f64(0).catalog_tag(), 6);
  // Tags follow from position, so a kind inserted ahead of this one would turn its 9 into 10 and
  // fail here.
  EXPECT_EQ(Constraint::regex("x").catalog_tag(), 9);
  EXPECT_EQ(Constraint::non_empty().catalog_tag(), 12);
}

TEST(Constraint, FloatBoundsCompareByBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the == of double both this line and the next would turn out the other way: NaN differs
  // from itself, and -0.0 equals 0.0.
  EXPECT_EQ(Constraint::min_f64(nan), Constraint::min_f64(nan));
  EXPECT_NE(Constraint::min_f64(-0.0), Constraint::min_f64(0.0));
  EXPECT_NE(Constraint::min_f64(1.0), Constraint::max_f64(1.0));
}

TEST(FieldType, NestedTypesCompareStructurally) {
  const FieldType a = FieldType::list(FieldType::object(
      {FieldSpec{.path = {"x"}, .type = FieldType::optional(FieldType::enumeration({"p", "q"}))}}));
  FieldType b = a;
  EXPECT_EQ(a, b);
  // Walks down one layer at a time: list, object, member x, optional, and then the enumeration
  // with its two variants.
  EXPECT_EQ(a.inner().members().front().type.inner().variants().size(), 2u);
  EXPECT_NE(a, FieldType::list(FieldType::object({})));
  EXPECT_NE(FieldType::optional(FieldType::int64()), FieldType::list(FieldType::int64()));
  EXPECT_TRUE(FieldType::timestamp().is_scalar());
  EXPECT_FALSE(FieldType::enumeration({}).is_scalar());
}

TEST(TypeAtPath, FindsFieldsAndObjectMembersThroughOptionalLayers) {
  const auto field = [](FieldPath path, FieldType type) {
    return FieldSpec{std::move(path), std::move(type), {}};
  };
  const FieldType geo = FieldType::object({field({"lat"}, FieldType::float64())});
  const std::vector<FieldSpec> fields{
      field({"id"}, FieldType::int64()),
      field({"nick"}, FieldType::optional(FieldType::string())),
      // Two members named x: the first one counts.
      field({"o"}, FieldType::optional(
                       FieldType::object({field({"x"}, FieldType::int64()),
                                          field({"x"}, FieldType::string()), field({"g"}, geo)}))),
      field({"address", "city"}, FieldType::string()),
      field({"address", "geo"}, geo),
  };
  struct Case {
    FieldPath path;
    // Compared by address, not by structure, so the test can tell which of two members was found
    // even where their types are equal.
    const FieldType* type;  // null: names nothing
    bool under_optional;
  };
  // under_optional reports an Optional passed through on the way, not the one a field has itself:
  // nick gives false, while o.x gives true because o had to be unwrapped to reach x. address gives
  // nothing, since it is just the start of two longer field paths.
  const Case cases[] = {
      {{"id"}, &fields[0].type, false},
      {{"nick"}, &fields[1].type, false},  // its own Optional kept
      {{"o"}, &fields[2].type, false},
      {{"o", "x"}, &fields[2].type.inner().members()[0].type, true},
      {{"o", "g", "lat"}, &fields[2].type.inner().members()[2].type.members()[0].type, true},
      {{"address", "city"}, &fields[3].type, false},
      {{"address", "geo"}, &fields[4].type, false},
      {{"address", "geo", "lat"}, nullptr, false},  // below a dotted field
      {{"address"}, nullptr, false},
      {{"id", "x"}, nullptr, false},  // a scalar has no members
      {{"o", "y"}, nullptr, false},
      {{"nope"}, nullptr, false},
      {FieldPath{}, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::optional<PathType> at = type_at_path(fields, c.path);
    ASSERT_EQ(at.has_value(), c.type != nullptr) << c.path.dotted();
    if (!at) continue;
    EXPECT_EQ(at->type, c.type) << c.path.dotted();
    EXPECT_EQ(at->under_optional, c.under_optional) << c.path.dotted();
  }
}

}  // namespace
}  // namespace tarnwick
