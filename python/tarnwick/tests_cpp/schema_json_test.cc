/*
 * Checks the conversion between schema JSON text and the FieldSpec and IndexDef values in both
 * directions, comparing results exactly in most cases. Tables of named cases drive the
 * parameterized suites: a case's text goes through parse_fields_json or parse_indexes_json, or its
 * specs go through build_fields_json, and the result is compared with the stored value or message.
 * Indexes are parsed against a field list, so their suites share one fixed list that offers a
 * target for the various path outcomes. The accepted field table serves twice, since a later test
 * writes its specs out and parses them again. Separate tests cover syntax errors, the two nesting
 * limits and text that is not valid UTF-8.
 */
#include "convert/schema_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "catalog/codec.h"

namespace tarnwick::py {
namespace {

using Fields = std::vector<FieldSpec>;
using Indexes = std::vector<IndexDef>;

// Takes its arguments by value and moves them into the spec, so nested calls can build object
// members in place. The path is a list of segments, not a dotted string: {"a", "b"} is one field
// with a two-segment path.
FieldSpec field(std::vector<std::string> path, FieldType type,
                std::vector<Constraint> constraints = {}) {
  return FieldSpec{FieldPath(std::move(path)), std::move(type), std::move(constraints)};
}

// A one-field fields_json around a type text, and around a constraints text.
std::string one_field(std::string_view type_json) {
  // The type text is pasted in as raw JSON, so a primitive name has to bring its own quotes.
  // R"("bool")" yields [{"path": ["a"], "type": "bool"}], while "5" yields a number as the type,
  // which the refusal cases rely on.
  return std::string(R"([{"path": ["a"], "type": )") + std::string(type_json) + "}]";
}
// The type stays int64 whatever the constraint is. Cases such as regex or max_length on an int64
// therefore also show that parsing does not check whether a constraint suits its field's type.
std::string constrained(std::string_view constraints_json) {
  return std::string(R"([{"path": ["a"], "type": "int64", "constraints": )") +
         std::string(constraints_json) + "}]";
}

// ---------------------------------------------------------------------------------------------
// fields_json that parse

struct FieldsCase {
  // Becomes the last part of the test name, so it must be unique within its table and use only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string text;
  // Compared as a whole vector, so the number and order of fields count as well as their contents.
  Fields want;
};

// The round-trip test near the end also walks this table, so a row's expected specs must survive
// being written and parsed again. A value that the writer cannot represent, such as a NaN bound,
// would fail there even if its own parse case passed.
std::vector<FieldsCase> accepted_fields() {
  // Wraps a type in the single field "a" that one_field and constrained produce, so a row states
  // just the type and constraints it is about.
  const auto a = [](FieldType t, std::vector<Constraint> c = {}) {
    return Fields{field({"a"}, std::move(t), std::move(c))};
  };
  // Rows with two keys in one object pin down precedence. In {"min_i64": 9223372036854775808,
  // "min_u64": 5} the first value is 2^63, one past INT64_MAX, so min_i64 does not qualify and
  // min_u64 gives the constraint. Likewise 18446744073709551616 is 2^64, too large for min_u64, so
  // the lookup moves on to max_f64. When both keys qualify, their order in the text is irrelevant:
  // {"max_i64": 10, "min_i64": 0} gives min_i64(0), and the max_i64 bound is dropped.
  return {
      {"EmptyArrayIsNoFields", " [ ] ", {}},
      {"Bool", one_field(R"("bool")"), a(FieldType::boolean())},
      {"Int64", one_field(R"("int64")"), a(FieldType::int64())},
      {"Uint64", one_field(R"("uint64")"), a(FieldType::uint64())},
      {"Float64", one_field(R"("float64")"), a(FieldType::float64())},
      {"String", one_field(R"("string")"), a(FieldType::string())},
      {"Bytes", one_field(R"("bytes")"), a(FieldType::bytes())},
      {"Uuid", one_field(R"("uuid")"), a(FieldType::uuid())},
      {"Timestamp", one_field(R"("timestamp")"), a(FieldType::timestamp())},
      {"OptionalString", one_field(R"({"optional": "string"})"),
       a(FieldType::optional(FieldType::string()))},
      {"ListOfOptionalUuid", one_field(R"({"list": {"optional": "uuid"}})"),
       a(FieldType::list(FieldType::optional(FieldType::uuid())))},
      {"ObjectWithConstrainedMembers",
       one_field(
           R"({"object": [{"path": ["city"], "type": "string", "constraints": [{"nonempty": true}]},
                                {"path": ["zip"], "type": {"optional": "string"}}]})"),
       a(FieldType::object({field({"city"}, FieldType::string(), {Constraint::non_empty()}),
                            field({"zip"}, FieldType::optional(FieldType::string()))}))},
      {"EmptyObject", one_field(R"({"object": []})"), a(FieldType::object({}))},
      {"Enum", one_field(R"({"enum": ["b", "a"]})"), a(FieldType::enumeration({"b", "a"}))},
      {"EmptyEnum", one_field(R"({"enum": []})"), a(FieldType::enumeration({}))},
      {"OptionalKeyWinsOverList", one_field(R"({"list": "bool", "optional": "int64"})"),
       a(FieldType::optional(FieldType::int64()))},
      {"ObjectKeyThatIsNoArrayFallsToEnum", one_field(R"({"object": 5, "enum": ["a"]})"),
       a(FieldType::enumeration({"a"}))},
      {"DottedPathAndUntrimmedSegments",
       R"([{"path": ["a", " b "], "type": "bool"}])",
       {field({"a", " b "}, FieldType::boolean())}},
      {"UnknownKeysAreIgnored", R"([{"path": ["a"], "type": "bool", "doc": {"x": [1, 2]}}])",
       a(FieldType::boolean())},
      {"RepeatedKeyCountsByItsLastValue", R"([{"path": ["a"], "type": "bool", "type": "int64"}])",
       a(FieldType::int64())},
      {"FieldsKeepTheirOrder",
       R"([{"path": ["z"], "type": "bool"}, {"path": ["a"], "type": "uuid"}])",
       {field({"z"}, FieldType::boolean()), field({"a"}, FieldType::uuid())}},

      {"NoConstraintsKeyMeansNone", one_field(R"("int64")"), a(FieldType::int64())},
      {"EachConstraintObjectIsOneConstraint", constrained(R"([{"min_i64": 0}, {"max_i64": 10}])"),
       a(FieldType::int64(), {Constraint::min_i64(0), Constraint::max_i64(10)})},
      {"FirstQualifyingKeyOfTheTableDecides", constrained(R"([{"max_i64": 10, "min_i64": 0}])"),
       a(FieldType::int64(), {Constraint::min_i64(0)})},
      {"SignedBoundsAtTheirLimits",
       constrained(R"([{"min_i64": -9223372036854775808}, {"max_i64": 9223372036854775807}])"),
       a(FieldType::int64(), {Constraint::min_i64(INT64_MIN), Constraint::max_i64(INT64_MAX)})},
      {"IntegerBeyondSignedRangeFallsToUnsigned",
       constrained(R"([{"min_i64": 9223372036854775808, "min_u64": 5}])"),
       a(FieldType::int64(), {Constraint::min_u64(5)})},
      {"UnsignedBounds", constrained(R"([{"min_u64": 0}, {"max_u64": 18446744073709551615}])"),
       a(FieldType::int64(), {Constraint::min_u64(0), Constraint::max_u64(UINT64_MAX)})},
      {"FloatBoundsTakeIntegers", constrained(R"([{"min_f64": 3}, {"max_f64": -2.5e1}])"),
       a(FieldType::int64(), {Constraint::min_f64(3.0), Constraint::max_f64(-25.0)})},
      {"TooLargeIntegerIsADouble",
       constrained(R"([{"min_u64": 18446744073709551616, "max_f64": 1}])"),
       a(FieldType::int64(), {Constraint::max_f64(1.0)})},
      {"LengthBounds", constrained(R"([{"min_length": 1}, {"max_length": 64}])"),
       a(FieldType::int64(), {Constraint::min_length(1), Constraint::max_length(64)})},
      {"PatternAndFlags",
       constrained(R"([{"regex": "^a+$"}, {"email": true}, {"url": true}, {"nonempty": true}])"),
       a(FieldType::int64(), {Constraint::regex("^a+$"), Constraint::email(), Constraint::url(),
                              Constraint::non_empty()})},
      {"FalseFlagFallsToALaterKey", constrained(R"([{"email": false, "url": true}])"),
       a(FieldType::int64(), {Constraint::url()})},
      {"WrongKindFallsToALaterKey", constrained(R"([{"min_i64": "3", "regex": "x"}])"),
       a(FieldType::int64(), {Constraint::regex("x")})},
  };
}

// Adds no state of its own; it ties the case type to the suite so that GetParam() returns one row
// of the table.
class AcceptedFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(AcceptedFields, ParseToTheirSpecs) {
  auto got = parse_fields_json(GetParam().text);
  // Has to be an ASSERT, because the next line dereferences the result, which is undefined when it
  // holds an error. The streamed message is evaluated just on failure, so error() is not read from
  // a successful result.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, GetParam().want);
}

// The lambda names tests after their row. Without it GoogleTest would number them, and inserting a
// row would shift the names of those after it.
INSTANTIATE_TEST_SUITE_P(Shapes, AcceptedFields, ::testing::ValuesIn(accepted_fields()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// fields_json that are refused

struct RefusedCase {
  std::string name;
  std::string text;
  // The complete expected text, not a fragment. A change of wording in the parser, even in
  // punctuation, has to be repeated here.
  std::string message;
};

// Several rows hold two faults to fix the order of checks. [{"path": []}] lacks a type as well,
// yet reports the invalid path, and in FirstFaultyFieldDecides the unknown type of the first field
// hides the missing type of the second. Lengths and signed bounds need integer notation: 3.0 and
// 1e3 are refused although their values are whole. A constraint object in which no key qualifies
// gives one shared message, whether the key is misspelled, has the wrong kind of value or is
// absent.
std::vector<RefusedCase> refused_fields() {
  return {
      {"Object", "{}", "fields_json must be a JSON array"},
      {"String", R"("[]")", "fields_json must be a JSON array"},
      {"FieldNotAnObject", "[1]", "each field must be a JSON object"},
      {"MissingPath", R"([{"type": "int64"}])", R"(missing "path")"},
      {"PathAsPlainString", R"([{"path": "a", "type": "int64"}])",
       R"("path" must be an array of strings)"},
      {"PathSegmentNotAString", R"([{"path": ["a", 1], "type": "int64"}])",
       "path segment must be a string"},
      {"EmptyPath", R"([{"path": [], "type": "int64"}])", "schema error: invalid field path"},
      {"EmptySegment", R"([{"path": ["a", ""], "type": "int64"}])",
       "schema error: invalid field path"},
      {"PathIsCheckedBeforeType", R"([{"path": []}])", "schema error: invalid field path"},
      {"MissingType", R"([{"path": ["a"]}])", R"(missing "type")"},
      {"CapitalisedPrimitive", one_field(R"("Int64")"), "unknown primitive type Int64"},
      {"UnknownPrimitive", one_field(R"("int32")"), "unknown primitive type int32"},
      {"NumberAsType", one_field("5"), R"("type" must be a string or object)"},
      {"NullAsType", one_field("null"), R"("type" must be a string or object)"},
      {"ArrayAsType", one_field(R"(["int64"])"), R"("type" must be a string or object)"},
      {"UnknownTypeObject", one_field(R"({"tuple": ["int64"]})"), R"(unsupported "type" shape)"},
      {"ObjectKeyNotAnArray", one_field(R"({"object": {}})"), R"(unsupported "type" shape)"},
      {"EnumKeyNotAnArray", one_field(R"({"enum": "a"})"), R"(unsupported "type" shape)"},
      {"EnumVariantNotAString", one_field(R"({"enum": ["a", 1]})"),
       "enum variant must be a string"},
      {"BadInnerTypeOfOptional", one_field(R"({"optional": "Int64"})"),
       "unknown primitive type Int64"},
      {"BadInnerTypeOfList", one_field(R"({"list": 5})"), R"("type" must be a string or object)"},
      {"BadObjectMember", one_field(R"({"object": [{"path": ["m"]}]})"), R"(missing "type")"},
      {"ObjectMemberNotAnObject", one_field(R"({"object": ["m"]})"),
       "each field must be a JSON object"},
      {"ConstraintsNotAnArray", constrained("{}"), R"("constraints" must be an array)"},
      {"ConstraintsNull", constrained("null"), R"("constraints" must be an array)"},
      {"ConstraintNotAnObject", constrained(R"([{"min_i64": 1}, 1])"),
       "each constraint must be a JSON object"},
      {"EmptyConstraintObject", constrained("[{}]"), "unknown constraint shape"},
      {"FractionalLength", constrained(R"([{"min_length": 3.0}])"), "unknown constraint shape"},
      {"NegativeLength", constrained(R"([{"min_length": -1}])"), "unknown constraint shape"},
      {"ExponentIsNoInteger", constrained(R"([{"min_i64": 1e3}])"), "unknown constraint shape"},
      {"FalseFlag", constrained(R"([{"email": false}])"), "unknown constraint shape"},
      {"TruthyNonBooleanFlag", constrained(R"([{"nonempty": 1}])"), "unknown constraint shape"},
      {"MisspelledKey", constrained(R"([{"minLength": 1}])"), "unknown constraint shape"},
      {"FirstFaultyFieldDecides", R"([{"path": ["a"], "type": "x"}, {"path": ["b"]}])",
       "unknown primitive type x"},
  };
}

class RefusedFields : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFields, GiveTheirMessageAsAValueError) {
  auto got = parse_fields_json(GetParam().text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, GetParam().message);
  // Checked apart from the message, so the right text under another exception kind still fails.
  EXPECT_EQ(got.error().exception, SchemaJsonError::Exception::ValueError);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedFields, ::testing::ValuesIn(refused_fields()),
                         [](const auto& info) { return info.param.name; });

TEST(SchemaJsonSyntaxTest, SyntaxErrorsCarryTheReadersTextWithLineAndColumn) {
  // In order: an unclosed array, empty input, text after the end of the document, a value missing
  // on the second line, and a string holding the byte 0xFF, which cannot occur in UTF-8.
  for (std::string_view text :
       {"[", "", "[] x", "[{\"path\": [\"a\"],\n \"type\": }]", "[\"\xff\"]"}) {
    auto fields = parse_fields_json(text);
    ASSERT_FALSE(fields.has_value()) << text;
    // Matches just the stable prefix, since the rest of the text depends on the reader and on the
    // position.
    EXPECT_NE(fields.error().message.find("parse error at line "), std::string::npos)
        << fields.error().message;
    auto indexes = parse_indexes_json(text, {});
    ASSERT_FALSE(indexes.has_value()) << text;
    // Both parsers must give the same error for the same broken text. The field list passed here
    // is empty, which makes no difference because a syntax error surfaces before an index path is
    // resolved.
    EXPECT_EQ(indexes.error(), fields.error());
  }
  EXPECT_NE(parse_fields_json("[").error().message.find("line 1"), std::string::npos);
  EXPECT_NE(parse_fields_json("[\n\n}").error().message.find("line 3"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Depth limits

// A type of `levels` nested Optionals around int64: the field's own type is level 0, so n wrappers
// put the int64 at depth n.
std::string nested_optionals(int levels) {
  // Builds from the inside out: two levels give {"optional": {"optional": "int64"}}. Zero levels
  // return the quoted primitive alone.
  std::string t = R"("int64")";
  for (int i = 0; i < levels; ++i) t = R"({"optional": )" + t + "}";
  return t;
}

// `levels` nested Object types, each with one member "m", around an enum; the enum sits at depth
// `levels`. This is the deepest JSON that a schema within the type limit needs.
std::string nested_objects(int levels) {
  // One level adds three JSON containers: the type object, its member array and the member object.
  // At 32 levels that makes 96, plus two from one_field and two for the enum object and its array,
  // 100 in total. This stays below the reader's limit of 128, so the type limit can be tested
  // without reaching the reader's. The constraints array hangs beside the type and goes no deeper
  // than the enum.
  std::string t = R"({"enum": ["x"]})";
  for (int i = 0; i < levels; ++i) {
    t = R"({"object": [{"path": ["m"], "constraints": [{"nonempty": true}], "type": )" + t + "}]}";
  }
  return t;
}

TEST(SchemaJsonDepthTest, TypesUpToTheEnginesNestingLimitAreAccepted) {
  auto optionals =
      parse_fields_json(one_field(nested_optionals(static_cast<int>(kMaxTypeNestingDepth))));
  ASSERT_TRUE(optionals.has_value()) << optionals.error().message;
  auto objects =
      parse_fields_json(one_field(nested_objects(static_cast<int>(kMaxTypeNestingDepth))));
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  // Points into the parsed result, so `objects` must outlive the walk. One step down is taken per
  // level, and after kMaxTypeNestingDepth steps the pointer should be at the enum. Using at()
  // makes a missing member throw instead of reading out of bounds.
  const FieldType* t = &(*objects)[0].type;
  for (uint32_t i = 0; i < kMaxTypeNestingDepth; ++i) t = &t->members().at(0).type;
  EXPECT_EQ(*t, FieldType::enumeration({"x"}));
}

TEST(SchemaJsonDepthTest, TypesNestedPastTheLimitAreRefused) {
  const std::string message = "field type nesting exceeds maximum depth 32";
  // One level more than the accepted case above, so the two tests together fix the exact boundary.
  const int past = static_cast<int>(kMaxTypeNestingDepth) + 1;
  // The third type puts a list around as many objects as are allowed on their own. The list takes
  // level 0 and pushes the enum from depth 32 to 33, which shows that lists count towards the same
  // limit as objects and optionals.
  for (const std::string& type : {nested_optionals(past), nested_objects(past),
                                  R"({"list": )" + nested_objects(past - 1) + "}"}) {
    auto got = parse_fields_json(one_field(type));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().exception, SchemaJsonError::Exception::ValueError);
  }
}

// A depth of 2 gives [[]]. The depth must be at least 1 where the text is used as a value, because
// 0 gives an empty string.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// With the limit of 128, the ignored value takes 126 levels and the two containers around it bring
// the text to exactly 128.
TEST(SchemaJsonDepthTest, ReaderAdmitsJsonUpToItsLimit) {
  // Ignored keys may nest too, as long as the whole text stays within the reader's limit: the root
  // array and the field object leave the rest to the ignored value.
  auto got = parse_fields_json(R"([{"path": ["a"], "type": "bool", "doc": )" +
                               nested_arrays(kMaxSchemaJsonDepth - 2) + "}]");
  EXPECT_TRUE(got.has_value()) << got.error().message;
}

// Here the ignored value has 127 levels, so the text reaches 129, the smallest depth that must be
// refused. The key is one the field parser ignores, so the limit applies to the whole text and not
// just to the parts that are used.
TEST(SchemaJsonDepthTest, ReaderRefusesDeeperJsonWithoutRecursing) {
  const std::string message = "JSON nesting exceeds maximum depth 128";
  auto just_past = parse_fields_json(R"([{"path": ["a"], "type": "bool", "doc": )" +
                                     nested_arrays(kMaxSchemaJsonDepth - 1) + "}]");
  ASSERT_FALSE(just_past.has_value());
  EXPECT_EQ(just_past.error().message, message);

  // Far deeper than any stack would survive if anything recursed over the document.
  const std::string hostile(1'000'000, '[');
  // The arrays are never closed, so the text is also a syntax error. Getting the depth message
  // shows that the limit is enforced while reading, before the end of the text is reached.
  EXPECT_EQ(parse_fields_json(hostile).error().message, message);
  std::string objects;
  // Opens 125,000 objects without closing them, to show that objects count towards the depth as
  // arrays do and that the index parser applies the same limit.
  for (int i = 0; i < 1'000'000 / 8; ++i) objects += R"({"k": )";
  EXPECT_EQ(parse_indexes_json(objects, {}).error().message, message);
}

// ---------------------------------------------------------------------------------------------
// indexes_json

Fields index_fields() {
  // Chosen so that index paths can end in different ways: at a plain, optional or enum scalar, at
  // a list, at an object, or at a member one or two objects down. The field {"a", "b"} is a single
  // field with a two-segment path and not an object "a" with a member "b", so the path ["a"] alone
  // matches nothing. Changing a field here affects both the accepted and the refused index cases.
  return {
      field({"id"}, FieldType::int64()),
      field({"email"}, FieldType::optional(FieldType::string())),
      field({"status"}, FieldType::enumeration({"a", "b"})),
      field({"tags"}, FieldType::list(FieldType::string())),
      field({"address"}, FieldType::optional(FieldType::object({
                             field({"city"}, FieldType::string()),
                             field({"geo"}, FieldType::optional(FieldType::object(
                                                {field({"lat"}, FieldType::float64())}))),
                         }))),
      field({"a", "b"}, FieldType::uuid()),
  };
}

// Stores the name exactly as given, so expected values must use the trimmed form.
IndexDef index(std::string name, std::vector<std::string> path, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath(std::move(path)), kind};
}

struct IndexesCase {
  std::string name;
  std::string text;
  // Holds for `text` resolved against index_fields(), not against a field list of the row's own.
  Indexes want;
};

// Both "index" and "non_unique" map to NonUnique, so the original spelling cannot be recovered
// from a parsed index. In the raw string of NameIsTrimmed, \t is a JSON escape that the reader
// turns into a tab before trimming. The Unicode row needs an ordinary literal instead, because raw
// strings do not process \x escapes; its bytes are U+3000 before the name and U+00A0 after it.
std::vector<IndexesCase> accepted_indexes() {
  using enum IndexKind;
  return {
      {"EmptyArray", "[]", {}},
      {"EveryKind",
       R"([{"name": "u", "path": ["id"], "kind": "unique"}, {"name": "i", "path": ["email"], "kind": "index"},
           {"name": "n", "path": ["status"], "kind": "non_unique"}])",
       {index("u", {"id"}, Unique), index("i", {"email"}, NonUnique),
        index("n", {"status"}, NonUnique)}},
      {"NameIsTrimmed",
       R"([{"name": " by_email\t", "path": ["email"], "kind": "unique"}])",
       {index("by_email", {"email"}, Unique)}},
      {"NameIsTrimmedOfUnicodeWhiteSpace",
       "[{\"name\": \"\xE3\x80\x80n\xC2\xA0\", \"path\": [\"id\"], \"kind\": \"index\"}]",
       {index("n", {"id"}, NonUnique)}},
      {"PathThroughAnOptionalObject",
       R"([{"name": "c", "path": ["address", "city"], "kind": "index"}])",
       {index("c", {"address", "city"}, NonUnique)}},
      {"PathThroughTwoObjects",
       R"([{"name": "l", "path": ["address", "geo", "lat"], "kind": "index"}])",
       {index("l", {"address", "geo", "lat"}, NonUnique)}},
      {"DottedFieldMatchesDirectly",
       R"([{"name": "ab", "path": ["a", "b"], "kind": "unique"}])",
       {index("ab", {"a", "b"}, Unique)}},
      {"UnknownKeysAreIgnored",
       R"([{"name": "u", "path": ["id"], "kind": "unique", "sparse": true}])",
       {index("u", {"id"}, Unique)}},
  };
}

class AcceptedIndexes : public ::testing::TestWithParam<IndexesCase> {};

TEST_P(AcceptedIndexes, ParseToTheirDefinitions) {
  auto got = parse_indexes_json(GetParam().text, index_fields());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AcceptedIndexes, ::testing::ValuesIn(accepted_indexes()),
                         [](const auto& info) { return info.param.name; });

// The rows also fix the order of checks within an index: PathIsResolvedBeforeKind has an unknown
// path and a bad kind, and reports the path. Names are trimmed before they are tested or quoted,
// so " \n " counts as empty, "a" and " a " collide, and " u " appears as u in the message. An
// optional wrapper does not hide what a path ends at: "address" is an optional object and is
// refused as an object root.
std::vector<RefusedCase> refused_indexes() {
  return {
      {"Object", "{}", "indexes_json must be a JSON array"},
      {"IndexNotAnObject", R"(["u"])", "each index must be a JSON object"},
      {"MissingName", R"([{"path": ["id"], "kind": "unique"}])",
       R"(index missing "name" or name is not a string)"},
      {"NameNotAString", R"([{"name": 5, "path": ["id"], "kind": "unique"}])",
       R"(index missing "name" or name is not a string)"},
      {"BlankName", R"([{"name": " \n ", "path": ["id"], "kind": "unique"}])",
       R"(index "name" must be non-empty)"},
      {"DuplicateTrimmedName",
       R"([{"name": "a", "path": ["id"], "kind": "unique"}, {"name": " a ", "path": ["id"], "kind": "index"}])",
       "duplicate index name a"},
      {"MissingPath", R"([{"name": "u", "kind": "unique"}])", R"(index missing "path")"},
      {"PathAsPlainString", R"([{"name": "u", "path": "id", "kind": "unique"}])",
       R"(index "path" must be an array of strings)"},
      {"PathSegmentNotAString", R"([{"name": "u", "path": [1], "kind": "unique"}])",
       "index path segment must be a string"},
      {"EmptyPath", R"([{"name": "u", "path": [], "kind": "unique"}])",
       "schema error: invalid field path"},
      {"EmptySegment", R"([{"name": "u", "path": ["address", ""], "kind": "unique"}])",
       "schema error: invalid field path"},
      {"ObjectRoot", R"([{"name": "addr", "path": ["address"], "kind": "index"}])",
       "index addr path must resolve to a scalar field (not list or object root)"},
      {"ListField", R"([{"name": "t", "path": ["tags"], "kind": "index"}])",
       "index t path must resolve to a scalar field (not list or object root)"},
      {"UnknownMember", R"([{"name": "z", "path": ["address", "zip"], "kind": "index"}])",
       "index z path does not match any field in fields_json"},
      {"UnknownField", R"([{"name": "z", "path": ["zip"], "kind": "index"}])",
       "index z path does not match any field in fields_json"},
      {"PathIntoAScalar", R"([{"name": "z", "path": ["email", "x"], "kind": "index"}])",
       "index z path does not match any field in fields_json"},
      {"PrefixOfADottedField", R"([{"name": "z", "path": ["a"], "kind": "index"}])",
       "index z path does not match any field in fields_json"},
      {"PathIsResolvedBeforeKind", R"([{"name": "z", "path": ["zip"], "kind": "bad"}])",
       "index z path does not match any field in fields_json"},
      {"MissingKind", R"([{"name": "u", "path": ["id"]}])",
       R"(index missing "kind" or kind is not a string)"},
      {"KindNotAString", R"([{"name": "u", "path": ["id"], "kind": 1}])",
       R"(index missing "kind" or kind is not a string)"},
      {"CapitalisedKind", R"([{"name": " u ", "path": ["id"], "kind": "Unique"}])",
       R"(index u: kind must be "unique", "index", or "non_unique" (got Unique))"},
  };
}

class RefusedIndexes : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedIndexes, GiveTheirMessageAsAValueError) {
  auto got = parse_indexes_json(GetParam().text, index_fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, GetParam().message);
  EXPECT_EQ(got.error().exception, SchemaJsonError::Exception::ValueError);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedIndexes, ::testing::ValuesIn(refused_indexes()),
                         [](const auto& info) { return info.param.name; });

// An empty field list does not switch path checking off; with nothing to match, even a well-formed
// index is refused.
TEST(SchemaJsonIndexTest, NoFieldsMatchNoIndex) {
  auto got = parse_indexes_json(R"([{"name": "u", "path": ["id"], "kind": "unique"}])", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "index u path does not match any field in fields_json");
}

// Passes the output of one parser to the other, where the suites above use hand-built fields. The
// path has to go through the optional around the object to reach "city".
TEST(SchemaJsonIndexTest, IndexesResolveAgainstParsedFields) {
  auto fields = parse_fields_json(
      R"([{"path": ["address"], "type": {"optional": {"object": [{"path": ["city"], "type": "string"}]}}}])");
  ASSERT_TRUE(fields.has_value());
  auto got = parse_indexes_json(R"([{"name": "c", "path": ["address", "city"], "kind": "index"}])",
                                *fields);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (Indexes{index("c", {"address", "city"}, IndexKind::NonUnique)}));
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WrittenCase {
  std::string name;
  Fields fields;
  // Exact output text, including key order and the absence of spaces.
  std::string want;
};

// Object keys are sorted, so "constraints" precedes "path" and "type", and the key is left out
// when a field has no constraints. Array elements such as fields, members, variants and
// constraints keep their given order.
std::vector<WrittenCase> written_fields() {
  const auto a = [](FieldType t, std::vector<Constraint> c = {}) {
    return Fields{field({"a"}, std::move(t), std::move(c))};
  };
  // Long expected texts are split into adjacent literals that the compiler joins, so the comma at
  // the end of a piece belongs to the JSON. In EveryConstraintKind the pattern is ^\d"$ in memory,
  // and its backslash and quote are each escaped in the output. JSON has no notation for infinity
  // or NaN, which is why those bounds become null.
  return {
      {"NoFieldsIsAnEmptyArray", {}, "[]"},
      {"ScalarsByName",
       {field({"b"}, FieldType::boolean()), field({"i"}, FieldType::int64()),
        field({"u"}, FieldType::uint64()), field({"f"}, FieldType::float64()),
        field({"s"}, FieldType::string()), field({"y"}, FieldType::bytes()),
        field({"d"}, FieldType::uuid()), field({"t"}, FieldType::timestamp())},
       R"([{"path":["b"],"type":"bool"},{"path":["i"],"type":"int64"},{"path":["u"],"type":"uint64"},)"
       R"({"path":["f"],"type":"float64"},{"path":["s"],"type":"string"},{"path":["y"],"type":"bytes"},)"
       R"({"path":["d"],"type":"uuid"},{"path":["t"],"type":"timestamp"}])"},
      {"OptionalListNests", a(FieldType::optional(FieldType::list(FieldType::string()))),
       R"([{"path":["a"],"type":{"optional":{"list":"string"}}}])"},
      {"ObjectMembersInOrderAndEnumVariants",
       a(FieldType::object(
           {field({"z"}, FieldType::enumeration({"b", "a"})), field({"c"}, FieldType::int64())})),
       R"([{"path":["a"],"type":{"object":[{"path":["z"],"type":{"enum":["b","a"]}},{"path":["c"],"type":"int64"}]}}])"},
      {"ConstraintsComeFirstAsKeysSort", a(FieldType::int64(), {Constraint::min_i64(0)}),
       R"([{"constraints":[{"min_i64":0}],"path":["a"],"type":"int64"}])"},
      {"EveryConstraintKind",
       a(FieldType::int64(),
         {Constraint::min_i64(-1), Constraint::max_i64(INT64_MAX), Constraint::min_u64(UINT64_MAX),
          Constraint::max_u64(2), Constraint::min_f64(2.5), Constraint::max_f64(0.1),
          Constraint::min_length(1), Constraint::max_length(9), Constraint::regex("^\\d\"$"),
          Constraint::email(), Constraint::url(), Constraint::non_empty()}),
       R"([{"constraints":[{"min_i64":-1},{"max_i64":9223372036854775807},{"min_u64":18446744073709551615},)"
       R"({"max_u64":2},{"min_f64":2.5},{"max_f64":0.1},{"min_length":1},{"max_length":9},)"
       R"({"regex":"^\\d\"$"},{"email":true},{"url":true},{"nonempty":true}],"path":["a"],"type":"int64"}])"},
      {"BoundsThatAreNotFiniteAreNull",
       a(FieldType::float64(), {Constraint::min_f64(INFINITY), Constraint::max_f64(NAN)}),
       R"([{"constraints":[{"min_f64":null},{"max_f64":null}],"path":["a"],"type":"float64"}])"},
      {"NonAsciiIsUtf8",
       {field({"caf\xc3\xa9"}, FieldType::string())},
       "[{\"path\":[\"caf\xc3\xa9\"],\"type\":\"string\"}]"},
  };
}

class WrittenFields : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenFields, AreCompactWithSortedKeys) {
  auto got = build_fields_json(GetParam().fields);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenFields, ::testing::ValuesIn(written_fields()),
                         [](const auto& info) { return info.param.name; });

// Starts from the expected specs and not from the case's text, because that text may hold ignored
// keys, repeated keys or spacing that the writer does not reproduce. What must survive is the
// value: specs to text and back have to compare equal.
TEST(SchemaJsonWriterTest, AcceptedFieldsReadBackFromWhatIsWritten) {
  for (const FieldsCase& c : accepted_fields()) {
    auto written = build_fields_json(c.want);
    // The row's name is streamed because the whole table runs inside one test, whose own name
    // would not tell which row failed.
    ASSERT_TRUE(written.has_value()) << c.name;
    auto again = parse_fields_json(*written);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message;
    EXPECT_EQ(*again, c.want) << c.name;
  }
}

// NonUnique is written as "index", not "non_unique"; the parser accepts either, so the output can
// be read back. Keys are sorted here too, which puts "kind" before "name" and "path".
TEST(SchemaJsonWriterTest, IndexesWriteKindNameAndPath) {
  auto got = build_indexes_json({index("email_idx", {"email"}, IndexKind::Unique),
                                 index("by_city", {"address", "city"}, IndexKind::NonUnique)});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"([{"kind":"unique","name":"email_idx","path":["email"]},)"
                  R"({"kind":"index","name":"by_city","path":["address","city"]}])");
  EXPECT_EQ(build_indexes_json({}).value(), "[]");
}

TEST(SchemaJsonWriterTest, InvalidUtf8IsTheWritersError) {
  // Builds the spec directly, since the parser would already refuse this byte as a syntax error.
  // The failure must come back as an error result, and just the mention of UTF-8 is checked.
  auto got = build_fields_json({field({"\xff"}, FieldType::string())});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("UTF-8"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace tarnwick::py
