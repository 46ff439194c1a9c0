/*
 * Pins down what schema validation accepts, refuses and reports, mostly through tables of cases
 * that one loop per table runs. Small builders make field specs, values and expected errors, and
 * outcome_is compares a result with the expected error as a whole, so a changed path, category or
 * wording fails a case. The single-value tables go through validate_value, and the bound and row
 * tables also go through a prepared RowValidator, which has to give the same answers as the direct
 * functions. The remaining tests cover the pattern checks, the cache of compiled patterns, finite
 * float keys and the listing of leaf paths. RegexCache::process() is shared by the whole process,
 * so tests that count entries build a cache of their own.
 */
#include "validation/validation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "record/payload.h"

namespace tarnwick {
namespace {

using SK = SchemaError::Kind;

// ---- helpers ----

FieldSpec field(std::string dotted, FieldType type, std::vector<Constraint> constraints = {}) {
  // The dotted name is split into segments, so field("x.y", ...) has the path {"x", "y"}. The
  // nested schema cases depend on this, while a name without a dot gives a path of one segment.
  return FieldSpec{.path = FieldPath::from_dotted(dotted),
                   .type = std::move(type),
                   .constraints = std::move(constraints)};
}

// These builders fix the kind of a value explicitly. The kind matters because integers are not
// converted during validation: i64(1) and u64(1) hold the same number, yet each is refused by the
// other's field type.
RowValue i64(int64_t v) { return ScalarValue::int64(v); }
RowValue u64(uint64_t v) { return ScalarValue::uint64(v); }
RowValue f64(double v) { return ScalarValue::float64(v); }
RowValue str(std::string v) { return ScalarValue::string(std::move(v)); }
RowValue bytes(Bytes v) { return ScalarValue::bytes(std::move(v)); }
RowValue list(RowValue::List items) { return RowValue::list(std::move(items)); }
RowValue object(ValueMap entries) { return RowValue::object(std::move(entries)); }

// The path is given as segments and not as dotted text. It is empty for errors that belong to no
// field value, such as a pattern refused by the sanity rules or a key float that is not finite.
EngineError verr(ValidationPath path, std::string message) {
  return EngineError::validation(std::move(path), std::move(message));
}

// Success, or the error compared structurally (category, path segments, message, fields).
::testing::AssertionResult outcome_is(const Result<void>& got,
                                      const std::optional<EngineError>& want) {
  // The order of these tests keeps each access valid. Once this line is passed, a successful
  // result implies that `want` is set, and past the next two lines the result holds an error and
  // `want` holds the one to compare it with.
  if (got && !want) return ::testing::AssertionSuccess();
  if (got) return ::testing::AssertionFailure() << "succeeded, expected " << want->display();
  if (!want) return ::testing::AssertionFailure() << "failed with " << got.error().display();
  // The comparison covers the whole error, so the right message at the wrong path is still a
  // failure. The report uses diagnostic() for both sides, where the one-sided failures above use
  // display().
  if (!(got.error() == *want)) {
    return ::testing::AssertionFailure()
           << "got " << got.error().diagnostic() << ", expected " << want->diagnostic();
  }
  return ::testing::AssertionSuccess();
}

// ---- validate_value: one table over types, constraints and paths ----

struct ValueCase {
  // Printed when the case fails. All cases run inside one loop, so this text is what identifies
  // the failing one.
  std::string name;
  FieldType type;
  // Order matters here: constraints are applied in sequence and the first failure is reported. An
  // empty string under {min_length(5), non_empty()} gives the length message, not the non-empty
  // one.
  std::vector<Constraint> constraints;
  RowValue value;
  std::optional<EngineError> want;  // none: passes
};

// The loop that runs these cases starts at path {"f"}, so expected paths begin with "f" and grow
// by one segment for each list index or object member entered. The exceptions are the three
// patterns refused by the sanity rules, whose errors carry an empty path.
std::vector<ValueCase> value_cases() {
  using C = Constraint;
  // Stands for "no error expected": it converts to an empty `want`.
  const auto ok = std::nullopt;
  // In the nested list case the error lies in the second element of "xs", whose "v" is an integer,
  // so the path is {"f", "xs", "1", "v"} with the index counted from zero. NaN passes both float
  // bounds because an ordered comparison with NaN is false, so neither "below" nor "above" can
  // hold. In the UTF-8 length case the literal is split before the "a", since a hex escape takes
  // in all hex digits that follow and would otherwise swallow that letter.
  return {
      // Scalar types and their messages, Null under a required type.
      {"bool accepts bool", FieldType::boolean(), {}, ScalarValue::boolean(true), ok},
      {"int64 refuses uint64", FieldType::int64(), {}, u64(1), verr({"f"}, "expected int64")},
      {"uint64 refuses int64", FieldType::uint64(), {}, i64(1), verr({"f"}, "expected uint64")},
      {"float64 refuses int64", FieldType::float64(), {}, i64(1), verr({"f"}, "expected float64")},
      {"string refuses bytes", FieldType::string(), {}, bytes({1}), verr({"f"}, "expected string")},
      {"bytes refuses string", FieldType::bytes(), {}, str("a"), verr({"f"}, "expected bytes")},
      {"uuid refuses bytes",
       FieldType::uuid(),
       {},
       bytes(Bytes(16, 0)),
       verr({"f"}, "expected uuid")},
      {"timestamp refuses int64",
       FieldType::timestamp(),
       {},
       i64(5),
       verr({"f"}, "expected timestamp")},
      {"bool refuses null",
       FieldType::boolean(),
       {},
       RowValue::null(),
       verr({"f"}, "expected bool")},
      {"list refuses null",
       FieldType::list(FieldType::int64()),
       {},
       RowValue::null(),
       verr({"f"}, "expected list")},
      {"object refuses list", FieldType::object({}), {}, list({}), verr({"f"}, "expected object")},

      // Optional: Null passes without constraints; a value gets the inner type, then the
      // constraints.
      {"optional null skips constraints",
       FieldType::optional(FieldType::string()),
       {C::non_empty()},
       RowValue::null(),
       ok},
      {"optional empty string fails non-empty",
       FieldType::optional(FieldType::string()),
       {C::non_empty()},
       str(""),
       verr({"f"}, "string must be non-empty")},
      {"optional checks inner type",
       FieldType::optional(FieldType::int64()),
       {},
       str("x"),
       verr({"f"}, "expected int64")},
      {"optional of optional accepts value",
       FieldType::optional(FieldType::optional(FieldType::int64())),
       {C::min_i64(0)},
       i64(3),
       ok},

      // Lists: element paths are decimal indexes; constraints apply to the list itself.
      {"list element path",
       FieldType::list(FieldType::string()),
       {},
       list({str("a"), str("b"), i64(3)}),
       verr({"f", "2"}, "expected string")},
      {"list length bound",
       FieldType::list(FieldType::int64()),
       {C::max_length(1)},
       list({i64(1), i64(2)}),
       verr({"f"}, "list length 2 is above maximum 1")},
      {"empty list fails non-empty",
       FieldType::list(FieldType::int64()),
       {C::non_empty()},
       list({}),
       verr({"f"}, "list must be non-empty")},

      // Objects: members in type order, missing before unknown, Optional members may be absent.
      {"object member with own constraint",
       FieldType::object({field("a", FieldType::int64(), {C::min_i64(10)})}),
       {},
       object({{"a", i64(3)}}),
       verr({"f", "a"}, "value 3 is below minimum 10")},
      {"object missing member",
       FieldType::object({field("a", FieldType::int64()), field("b", FieldType::int64())}),
       {},
       object({{"a", i64(1)}, {"z", i64(1)}}),
       verr({"f", "b"}, "missing object field")},
      {"object optional member absent",
       FieldType::object({field("a", FieldType::optional(FieldType::int64()))}),
       {},
       object({}),
       ok},
      {"object unknown entry, first by name",
       FieldType::object({field("m", FieldType::int64())}),
       {},
       object({{"z", i64(1)}, {"m", i64(1)}, {"b", i64(1)}}),
       verr({"f", "b"}, "unknown field in object")},
      {"nested object list path",
       FieldType::object(
           {field("xs", FieldType::list(FieldType::object({field("v", FieldType::boolean())})))}),
       {},
       object(
           {{"xs", list({object({{"v", ScalarValue::boolean(true)}}), object({{"v", i64(1)}})})}}),
       verr({"f", "xs", "1", "v"}, "expected bool")},

      // Enum.
      {"enum accepts variant", FieldType::enumeration({"red", "green"}), {}, str("green"), ok},
      {"enum refuses other text",
       FieldType::enumeration({"red", "green"}),
       {},
       str("blue"),
       verr({"f"}, "enum value must be one of [\"red\", \"green\"]")},
      {"enum quotes variants",
       FieldType::enumeration({"a\"b"}),
       {},
       str("x"),
       verr({"f"}, "enum value must be one of [\"a\\\"b\"]")},
      {"enum refuses non-string",
       FieldType::enumeration({"red"}),
       {},
       i64(1),
       verr({"f"}, "expected string (enum)")},
      {"enum then constraints",
       FieldType::enumeration({"red"}),
       {C::max_length(2)},
       str("red"),
       verr({"f"}, "string length 3 is above maximum 2")},

      // Integer bounds and their type requirements.
      {"min i64 boundary passes", FieldType::int64(), {C::min_i64(-5)}, i64(-5), ok},
      {"min i64 below",
       FieldType::int64(),
       {C::min_i64(-5)},
       i64(-6),
       verr({"f"}, "value -6 is below minimum -5")},
      {"max i64 above",
       FieldType::int64(),
       {C::max_i64(7)},
       i64(8),
       verr({"f"}, "value 8 is above maximum 7")},
      {"min i64 on uint64",
       FieldType::uint64(),
       {C::min_i64(0)},
       u64(5),
       verr({"f"}, "MinI64 constraint requires int64")},
      {"max i64 on string",
       FieldType::string(),
       {C::max_i64(0)},
       str("a"),
       verr({"f"}, "MaxI64 constraint requires int64")},
      {"min u64 below",
       FieldType::uint64(),
       {C::min_u64(3)},
       u64(2),
       verr({"f"}, "value 2 is below minimum 3")},
      {"max u64 above",
       FieldType::uint64(),
       {C::max_u64(3)},
       u64(std::numeric_limits<uint64_t>::max()),
       verr({"f"}, "value 18446744073709551615 is above maximum 3")},
      {"min u64 on int64",
       FieldType::int64(),
       {C::min_u64(0)},
       i64(1),
       verr({"f"}, "MinU64 constraint requires uint64")},
      {"max u64 on int64",
       FieldType::int64(),
       {C::max_u64(0)},
       i64(1),
       verr({"f"}, "MaxU64 constraint requires uint64")},

      // Float bounds: shortest positional text, IEEE comparisons.
      {"min f64 below",
       FieldType::float64(),
       {C::min_f64(0.5)},
       f64(0.25),
       verr({"f"}, "value 0.25 is below minimum 0.5")},
      {"max f64 integral and large",
       FieldType::float64(),
       {C::max_f64(3)},
       f64(1e20),
       verr({"f"}, "value 100000000000000000000 is above maximum 3")},
      {"max f64 small value",
       FieldType::float64(),
       {C::max_f64(-1)},
       f64(0.0001),
       verr({"f"}, "value 0.0001 is above maximum -1")},
      {"max f64 infinity",
       FieldType::float64(),
       {C::max_f64(1.5)},
       f64(INFINITY),
       verr({"f"}, "value inf is above maximum 1.5")},
      {"min f64 negative infinity",
       FieldType::float64(),
       {C::min_f64(0)},
       f64(-INFINITY),
       verr({"f"}, "value -inf is below minimum 0")},
      {"nan value passes bounds",
       FieldType::float64(),
       {C::min_f64(0), C::max_f64(0)},
       f64(NAN),
       ok},
      {"nan bound never fails",
       FieldType::float64(),
       {C::min_f64(NAN), C::max_f64(NAN)},
       f64(1),
       ok},
      {"min f64 on int64",
       FieldType::int64(),
       {C::min_f64(0)},
       i64(1),
       verr({"f"}, "MinF64 constraint requires float64")},
      {"max f64 on int64",
       FieldType::int64(),
       {C::max_f64(0)},
       i64(1),
       verr({"f"}, "MaxF64 constraint requires float64")},

      // Lengths count bytes of strings, bytes of byte strings.
      {"min length counts utf8 bytes",
       FieldType::string(),
       {C::min_length(3)},
       str("\xc3\xa9"
           "a"),
       ok},
      {"min length string below",
       FieldType::string(),
       {C::min_length(3)},
       str("ab"),
       verr({"f"}, "string length 2 is below minimum 3")},
      {"min length bytes below",
       FieldType::bytes(),
       {C::min_length(2)},
       bytes({1}),
       verr({"f"}, "bytes length 1 is below minimum 2")},
      {"min length on int",
       FieldType::int64(),
       {C::min_length(1)},
       i64(1),
       verr({"f"}, "MinLength applies to string, bytes, or list")},
      {"max length on bool",
       FieldType::boolean(),
       {C::max_length(1)},
       ScalarValue::boolean(false),
       verr({"f"}, "MaxLength applies to string, bytes, or list")},
      {"first failing constraint wins",
       FieldType::string(),
       {C::min_length(5), C::non_empty()},
       str(""),
       verr({"f"}, "string length 0 is below minimum 5")},

      // Non-empty.
      {"non-empty bytes",
       FieldType::bytes(),
       {C::non_empty()},
       bytes({}),
       verr({"f"}, "bytes must be non-empty")},
      {"non-empty on int",
       FieldType::int64(),
       {C::non_empty()},
       i64(0),
       verr({"f"}, "NonEmpty applies to string, bytes, or list")},

      // Email and URL shapes.
      {"email at then dot", FieldType::string(), {C::email()}, str("a@b.c"), ok},
      {"email dot then at", FieldType::string(), {C::email()}, str("a.b@c"), ok},
      {"email two characters", FieldType::string(), {C::email()}, str("@."), ok},
      {"email without dot",
       FieldType::string(),
       {C::email()},
       str("a@b"),
       verr({"f"}, "string is not a valid email shape")},
      {"email empty",
       FieldType::string(),
       {C::email()},
       str(""),
       verr({"f"}, "string is not a valid email shape")},
      {"email on bytes",
       FieldType::bytes(),
       {C::email()},
       bytes({}),
       verr({"f"}, "Email constraint requires string")},
      {"url exact http prefix", FieldType::string(), {C::url()}, str("http://"), ok},
      {"url exact https prefix", FieldType::string(), {C::url()}, str("https://"), ok},
      {"url capitals",
       FieldType::string(),
       {C::url()},
       str("HTTP://x"),
       verr({"f"}, "string must be an http(s) URL")},
      {"url https missing slash",
       FieldType::string(),
       {C::url()},
       str("https:/"),
       verr({"f"}, "string must be an http(s) URL")},
      {"url on int",
       FieldType::int64(),
       {C::url()},
       i64(1),
       verr({"f"}, "Url constraint requires string")},

      // Regex: unanchored search, sanity errors with an empty path, compile errors at the path.
      {"regex searches anywhere", FieldType::string(), {C::regex("b")}, str("abc"), ok},
      {"regex anchor",
       FieldType::string(),
       {C::regex("^b")},
       str("abc"),
       verr({"f"}, "string does not match regex")},
      {"regex full anchors",
       FieldType::string(),
       {C::regex("^[a-c]+$")},
       str("abcd"),
       verr({"f"}, "string does not match regex")},
      {"regex unicode class", FieldType::string(), {C::regex("^.$")}, str("\xc3\xa9"), ok},
      {"regex case sensitive",
       FieldType::string(),
       {C::regex("A")},
       str("a"),
       verr({"f"}, "string does not match regex")},
      {"regex on int",
       FieldType::int64(),
       {C::regex("a")},
       i64(1),
       verr({"f"}, "Regex constraint requires string")},
      {"regex nested quantifier",
       FieldType::string(),
       {C::regex("(a+)+")},
       str("a"),
       verr({}, "regex pattern contains nested quantifiers")},
      {"regex unbalanced",
       FieldType::string(),
       {C::regex("((a)")},
       str("a"),
       verr({}, "regex pattern has unbalanced parentheses")},
      {"regex too long",
       FieldType::string(),
       {C::regex(std::string(513, 'a'))},
       str("a"),
       verr({}, "regex pattern length 513 exceeds maximum 512")},
  };
}

// Runs the table against validate_value directly, with no row or prepared validator around it.
TEST(ValidateValue, FollowsTheRulesOfEveryTypeAndConstraint) {
  for (const ValueCase& c : value_cases()) {
    // Built anew for each case because validate_value changes the path while it descends. The
    // restored path is asserted for successes only, so a path left by a failed case must not be
    // carried into the next one.
    ValidationPath path{"f"};
    EXPECT_TRUE(outcome_is(validate_value(path, c.type, c.constraints, c.value), c.want)) << c.name;
    // A caller may use one path for several values, which works only if segments pushed for list
    // elements and object members are popped again on success.
    if (!c.want) {
      EXPECT_EQ(path, ValidationPath{"f"}) << c.name << ": path restored after success";
    }
  }
}

// ---- bounds: the value at a bound passes, the next one past it does not ----

struct BoundCase {
  // Printed with each of the four checks made for this case, so a failure names the bound but not
  // which value or which entry point was involved.
  std::string name;
  FieldType type;
  // A single constraint, so the expected message can come from nothing else in the case.
  Constraint bound;
  // Equal to the bound, or of exactly the bounded length. It must pass, which shows that minimum
  // and maximum are both inclusive.
  RowValue at;
  // Lies on the refused side, one step away where a step exists: one more byte or element, the
  // next integer, or the neighbouring double.
  RowValue past;
  std::string message;  // the refusal of `past`
};

// Each entry fails if a comparison is changed from strict to inclusive or the other way round.
// With max_i64(7), testing `>=` in place of `>` would refuse 7, and an off-by-one limit would let
// 8 through.
std::vector<BoundCase> bound_cases() {
  using C = Constraint;
  // The extreme bounds are set one step inside the range, for example max_i64(kMaxI64 - 1), so
  // that `past` can be the last representable value. With the bound at kMaxI64 itself no int64
  // would lie past it, and kMaxI64 + 1 would overflow.
  constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  // Length is measured in bytes: "\xc3\xa9" is one character of two bytes, so it just fits a
  // maximum of 2, and the added "." makes 3. For float bounds std::nextafter gives the closest
  // double beyond the limit, and the message must print enough digits to tell the two apart, as in
  // 1.5000000000000002 against 1.5. Minus zero passes a maximum of 0.0 because IEEE comparison
  // treats both zeros as equal.
  return {
      {"max length of a string", FieldType::string(), C::max_length(3), str("abc"), str("abcd"),
       "string length 4 is above maximum 3"},
      {"max length counts bytes", FieldType::string(), C::max_length(2), str("\xc3\xa9"),
       str("\xc3\xa9."), "string length 3 is above maximum 2"},
      {"max length zero", FieldType::string(), C::max_length(0), str(""), str("a"),
       "string length 1 is above maximum 0"},
      {"max length of bytes", FieldType::bytes(), C::max_length(2), bytes({1, 2}), bytes({1, 2, 3}),
       "bytes length 3 is above maximum 2"},
      {"max length of a list", FieldType::list(FieldType::int64()), C::max_length(2),
       list({i64(1), i64(2)}), list({i64(1), i64(2), i64(3)}), "list length 3 is above maximum 2"},
      {"max length under optional", FieldType::optional(FieldType::string()), C::max_length(3),
       str("abc"), str("abcd"), "string length 4 is above maximum 3"},
      {"min length of a string", FieldType::string(), C::min_length(3), str("abc"), str("ab"),
       "string length 2 is below minimum 3"},
      {"min length of bytes", FieldType::bytes(), C::min_length(2), bytes({1, 2}), bytes({1}),
       "bytes length 1 is below minimum 2"},
      {"min length of a list", FieldType::list(FieldType::int64()), C::min_length(1),
       list({i64(1)}), list({}), "list length 0 is below minimum 1"},
      {"max i64", FieldType::int64(), C::max_i64(7), i64(7), i64(8), "value 8 is above maximum 7"},
      {"max i64 below zero", FieldType::int64(), C::max_i64(-1), i64(-1), i64(0),
       "value 0 is above maximum -1"},
      {"max i64 at the top", FieldType::int64(), C::max_i64(kMaxI64 - 1), i64(kMaxI64 - 1),
       i64(kMaxI64), "value 9223372036854775807 is above maximum 9223372036854775806"},
      {"min i64", FieldType::int64(), C::min_i64(-5), i64(-5), i64(-6),
       "value -6 is below minimum -5"},
      {"min i64 at the bottom", FieldType::int64(), C::min_i64(kMinI64 + 1), i64(kMinI64 + 1),
       i64(kMinI64), "value -9223372036854775808 is below minimum -9223372036854775807"},
      {"max u64", FieldType::uint64(), C::max_u64(3), u64(3), u64(4), "value 4 is above maximum 3"},
      {"max u64 at the top", FieldType::uint64(), C::max_u64(kMaxU64 - 1), u64(kMaxU64 - 1),
       u64(kMaxU64), "value 18446744073709551615 is above maximum 18446744073709551614"},
      {"min u64", FieldType::uint64(), C::min_u64(3), u64(3), u64(2), "value 2 is below minimum 3"},
      {"min u64 of one", FieldType::uint64(), C::min_u64(1), u64(1), u64(0),
       "value 0 is below minimum 1"},
      {"max f64", FieldType::float64(), C::max_f64(1.5), f64(1.5),
       f64(std::nextafter(1.5, INFINITY)), "value 1.5000000000000002 is above maximum 1.5"},
      {"min f64", FieldType::float64(), C::min_f64(-2.5), f64(-2.5),
       f64(std::nextafter(-2.5, -INFINITY)), "value -2.5000000000000004 is below minimum -2.5"},
      {"max f64 zero takes minus zero", FieldType::float64(), C::max_f64(0.0), f64(-0.0), f64(1),
       "value 1 is above maximum 0"},
  };
}

// Each bound is tried four times: `at` and `past` through validate_value, then both again through
// a RowValidator.
TEST(ValidateValue, AValueAtABoundPassesAndTheNextOnePastItDoesNot) {
  for (const BoundCase& c : bound_cases()) {
    // Kept in a named vector because the direct calls and the field spec below use the same list,
    // so both routes test the same constraint.
    const std::vector<Constraint> constraints = {c.bound};
    ValidationPath path{"f"};
    EXPECT_TRUE(outcome_is(validate_value(path, c.type, constraints, c.at), std::nullopt))
        << c.name;
    // Reuses the path of the passing call above, which is valid because a success leaves it at
    // {"f"}. If a passing call left extra segments behind, the error path here would no longer
    // match.
    EXPECT_TRUE(
        outcome_is(validate_value(path, c.type, constraints, c.past), verr({"f"}, c.message)))
        << c.name;
    // The same through a prepared validator, as row writes check a row.
    auto validator = RowValidator::build(
        std::make_shared<const std::vector<FieldSpec>>(std::vector<FieldSpec>{
            field("id", FieldType::int64()),
            FieldSpec{.path = FieldPath{"f"}, .type = c.type, .constraints = constraints}}),
        "id");
    // The row carries "id" because the validator is built with "id" as primary field. Only "f" is
    // under test, and its path has one segment, so the expected error is identical to that of the
    // direct call.
    EXPECT_TRUE(outcome_is(validator->validate_row(Row{{"id", i64(1)}, {"f", c.at}}), std::nullopt))
        << c.name;
    EXPECT_TRUE(outcome_is(validator->validate_row(Row{{"id", i64(1)}, {"f", c.past}}),
                           verr({"f"}, c.message)))
        << c.name;
  }
}

// Checks the text form of a path, which the structural comparisons do not look at. The third
// element has the wrong type, so index 2 is appended to "tags" and the segments are joined with a
// dot as "tags.2".
TEST(ValidateValue, ErrorTextJoinsThePath) {
  ValidationPath path{"tags"};
  auto r = validate_value(path, FieldType::list(FieldType::string()), {},
                          list({str("a"), str("b"), i64(1)}));
  // The fatal form of the check is needed here, since the next line reads an error that a
  // successful result would not hold.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "validation error at tags.2: expected string");
}

// The pattern "(a))" is chosen because it passes the sanity rules, which do not refuse a surplus
// closing parenthesis, and then fails to compile. That reaches the second kind of pattern error,
// which is reported at the value's path and not with an empty one.
TEST(ValidateValue, PatternThatDoesNotCompileReportsTheEnginesText) {
  ValidationPath path{"f"};
  auto r =
      validate_value(path, FieldType::string(), std::vector{Constraint::regex("(a))")}, str("a"));
  ASSERT_FALSE(r);
  // get_if yields null when the error belongs to another category, so the pointer is asserted
  // before it is dereferenced.
  const auto* v = r.error().get_if<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->path, ValidationPath{"f"});
  // Only the prefix is compared, because the rest comes from the regex library and may change with
  // its version. The size check that follows still requires some library text after the prefix.
  EXPECT_TRUE(v->message.starts_with("invalid regex in schema: ")) << v->message;
  EXPECT_GT(v->message.size(), std::string_view("invalid regex in schema: ").size());
  // A pattern that fails to compile must leave no entry in the process-wide cache.
  EXPECT_FALSE(RegexCache::process().contains("(a))"));
}

TEST(ValidateValue, UnsupportedRegexFeaturesAreRefusedNotBacktracked) {
  // Backreferences need backtracking; the linear-time engine refuses them at compile time.
  ValidationPath path{"f"};
  // The value "aa" is what this pattern would match in an engine with backreferences, so an error
  // here shows that the pattern itself was refused and not that the text failed to match.
  auto r = validate_value(path, FieldType::string(), std::vector{Constraint::regex("(a)\\1")},
                          str("aa"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().get_if<ValidationError>()->message.starts_with("invalid regex in schema: "));
}

// ---- check_regex_pattern ----

TEST(CheckRegexPattern, SanityRules) {
  // A case for the textual check alone. Passing it does not mean that a pattern compiles.
  struct Case {
    std::string pattern;
    // Message text of the refusal, or none when the pattern passes this check.
    std::optional<std::string> error;
  };
  const std::string nested = "regex pattern contains nested quantifiers";
  const std::string unbalanced = "regex pattern has unbalanced parentheses";
  // The rules look at characters and do not parse the expression, so they differ from regex syntax
  // on purpose-made edges. "\\(a" counts as unbalanced although its parenthesis is escaped, "a+?"
  // counts as nested although it is a lazy quantifier, and "a{2}+" passes because a brace repeat
  // is not counted as a first quantifier. "(a))" passes too and is left for the compile step to
  // refuse. The length limit is inclusive: 512 characters pass and 513 do not.
  const std::vector<Case> cases = {
      {"a+?", nested},
      {"a**", nested},
      {"(a+)+", nested},
      {"(a)*(?:b)", nested},
      {"((a)", unbalanced},
      {"(a))", std::nullopt},
      {"a{2}+", std::nullopt},
      {"a\\d+", std::nullopt},
      {"\\(a", unbalanced},
      {"", std::nullopt},
      {"a*b*", std::nullopt},
      {"?", std::nullopt},
      {std::string(512, 'a'), std::nullopt},
      {std::string(513, 'a'), "regex pattern length 513 exceeds maximum 512"},
  };
  for (const Case& c : cases) {
    auto r = check_regex_pattern(c.pattern);
    std::optional<EngineError> want;
    // The expected path is empty because check_regex_pattern receives only the pattern and knows
    // of no field.
    if (c.error) want = verr({}, *c.error);
    EXPECT_TRUE(outcome_is(r, want)) << c.pattern;
  }
}

// ---- the cache ----

TEST(RegexCache, CompiledPatternsAreStoredAndShared) {
  // A local cache, so that the size checked below counts only the patterns of this test.
  RegexCache cache;
  auto first = cache.get_or_compile("x+y");
  ASSERT_TRUE(first);
  EXPECT_TRUE(cache.contains("x+y"));
  auto second = cache.get_or_compile("x+y");
  ASSERT_TRUE(second);
  // Compares addresses, not behaviour: the second call must return the same compiled object. Two
  // equal but separately compiled patterns would fail here.
  EXPECT_EQ(first->get(), second->get());
  // A hit adds no second entry for the same pattern.
  EXPECT_EQ(cache.size(), 1u);
}

// Storing happens only after a successful compile, so a bad pattern takes up no room and cannot
// push the cache towards its limit.
TEST(RegexCache, PatternThatFailsIsNotStored) {
  RegexCache cache;
  auto r = cache.get_or_compile("(");
  EXPECT_FALSE(r);
  EXPECT_EQ(cache.size(), 0u);
}

// Shows the eviction rule: the cache has no ageing of single entries, it is emptied as a whole
// when a new pattern arrives and 256 are already stored.
TEST(RegexCache, IsEmptiedWhenFullBeforeTheNextPatternIsStored) {
  RegexCache cache;
  // Stores "p0" to "p255", which fills the cache exactly. Reaching 256 does not empty it, as the
  // next check confirms.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.get_or_compile("p" + std::to_string(i)));
  EXPECT_EQ(cache.size(), 256u);
  auto held = cache.get_or_compile("p0");  // a hit does not clear
  EXPECT_EQ(cache.size(), 256u);

  // The 257th distinct pattern causes the clearing. It is stored after the old entries are
  // dropped, which leaves a size of 1 and not 0 or 257.
  ASSERT_TRUE(cache.get_or_compile("new"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("new"));
  EXPECT_FALSE(cache.contains("p0"));
  // A pattern dropped from the cache stays usable by whoever holds it.
  ASSERT_TRUE(held);
  // The first dereference unwraps the result and the second the pointer to the compiled pattern.
  // That pointer must keep the pattern alive by itself, as the cache no longer holds "p0".
  EXPECT_TRUE(regex_search(**held, "xp0x"));
}

// After poisoning, lookups must go on working without the stored entries: the cost is a compile
// per call, not an error for the caller.
TEST(RegexCache, PoisonedCacheCompilesEveryTimeAndStoresNothing) {
  RegexCache cache;
  ASSERT_TRUE(cache.get_or_compile("kept"));
  cache.poison();
  auto a = cache.get_or_compile("other");
  // This pattern was stored before the poisoning, so both a new pattern and a formerly cached one
  // are tried. Each must still give a usable compiled pattern.
  auto b = cache.get_or_compile("kept");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(cache.contains("other"));
  EXPECT_TRUE(regex_search(**b, "kept"));
}

// Four threads ask for the same patterns in the same order, so lookups, compiles and stores of one
// pattern are likely to overlap.
TEST(RegexCache, ConcurrentChecksAgree) {
  RegexCache cache;
  std::vector<std::thread> threads;
  // One counter per thread. Distinct elements of a vector can be written at the same time without
  // a lock, as long as the vector is not resized.
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads may still be starting.
    // The cache and the counters are captured by reference, which holds because the threads are
    // joined before either goes out of scope.
    threads.emplace_back([&, t] {
      // The threads share 200 distinct patterns, fewer than the 256 at which the cache is emptied,
      // so this test exercises concurrent storing and hits but not clearing.
      for (int i = 0; i < 200; ++i) {
        auto re = cache.get_or_compile("q" + std::to_string(i % 300) + "$");
        // With i = 5 the pattern "q5$" is searched in "aq5" and matches at the end. A failed
        // compile or a missed match leaves the count below 200, and the check after the join
        // reports it.
        if (re && regex_search(**re, "aq" + std::to_string(i % 300))) ++matches[t];
      }
    });
  }
  // Joining comes before the counters are read. It also makes the increments of each thread
  // visible here.
  for (auto& th : threads) th.join();
  for (int m : matches) EXPECT_EQ(m, 200);
}

// Shows that validate_value takes compiled patterns from the process-wide cache and does not
// compile privately for each call.
TEST(RegexCache, ProcessCacheIsUsedByRegexChecks) {
  // No other test in the file uses this pattern. The process cache outlives single tests, so a
  // shared pattern could be present already and prove nothing.
  const std::string pattern = "^process-cache-[0-9]+$";
  ValidationPath path{"f"};
  ASSERT_TRUE(validate_value(path, FieldType::string(), std::vector{Constraint::regex(pattern)},
                             str("process-cache-42")));
  EXPECT_TRUE(RegexCache::process().contains(pattern));
}

TEST(RegexMatching, LargeInputIsMatchedInLinearTime) {
  // A pattern that makes a backtracking engine explode on a long non-matching input.
  auto re = compile_regex("(x|xx)*y");
  ASSERT_TRUE(re);
  // The input is 1,048,576 times "x" with no "y". As "x" and "xx" can split such a run in
  // exponentially many ways, an engine that tried them one by one would not finish, so the test
  // guards by run time as much as by its result.
  EXPECT_FALSE(regex_search(**re, std::string(1 << 20, 'x')));
}

// ---- check_primary_key_float ----

TEST(CheckPrimaryKeyFloat, OnlyFiniteFloatsPass) {
  // The path is empty because the function sees only the value, not the name of the key field.
  const EngineError bad = verr({}, "primary key float must be finite (not NaN or infinity)");
  // Minus zero is finite and passes. So does 1e308 on the next line, which lies close to the
  // largest double, about 1.8e308, without reaching infinity.
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::float64(-0.0)), std::nullopt));
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::float64(1e308)), std::nullopt));
  // The rule applies to float values only. The text "nan" is a string, so it passes without being
  // read as a number.
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::string("nan")), std::nullopt));
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::float64(NAN)), bad));
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::float64(INFINITY)), bad));
  EXPECT_TRUE(outcome_is(check_primary_key_float(ScalarValue::float64(-INFINITY)), bad));
}

// ---- rows ----

struct RowCase {
  // Printed on failure, both for the direct function and for the prepared validator.
  std::string name;
  // Also decides which form is tested, as the loop asks is_nested_schema about these fields.
  std::vector<FieldSpec> fields;
  Row row;
  // The kind of error depends on the form: a missing or unknown entry is a validation error with a
  // path in the flat form, but a schema error with a dotted name in the nested form.
  std::optional<EngineError> want;
};

// One primary field, one required field with a constraint and one optional field. A row that holds
// only a non-empty "name" is therefore complete, since the primary entry is not demanded when "id"
// is named as primary.
std::vector<FieldSpec> flat_schema() {
  return {field("id", FieldType::int64()),
          field("name", FieldType::string(), {Constraint::non_empty()}),
          field("note", FieldType::optional(FieldType::string()))};
}

// "x.y" and "x.z" are leaves below a common parent "x" that is not declared as a field itself. A
// scalar or null stored at "x" is thus an unknown leaf. The field "o" is an object type without
// members, so any leaf below it, such as "o.k", is unknown.
std::vector<FieldSpec> nested_schema() {
  return {
      field("id", FieldType::int64()), field("x.y", FieldType::int64(), {Constraint::min_i64(0)}),
      field("x.z", FieldType::optional(FieldType::string())), field("o", FieldType::object({}))};
}

std::vector<RowCase> row_cases() {
  const auto ok = std::nullopt;
  // The declared return type turns the SchemaError into an EngineError, so its results can stand
  // in the table beside those of verr.
  const auto schema = [](SK k, std::string name) -> EngineError {
    return SchemaError::named(k, std::move(name));
  };
  // Unknown entries are reported before missing ones in both forms: {"x": {"q": 1}} lacks the
  // required "x.y", yet the error names "x.q". Empty objects contribute no leaf, so {"c": {"d":
  // {}}} passes although "c" is not declared, while {"c": {"d": 1}} is refused as "c.d". Type and
  // constraint failures are validation errors in the nested form too, with the full path in
  // segments. The value under "id" is not examined here, so a string or even an object passes.
  return {
      // Flat form.
      {"flat complete row", flat_schema(), {{"id", i64(1)}, {"name", str("n")}}, ok},
      {"flat row without primary entry", flat_schema(), {{"name", str("n")}}, ok},
      {"flat unknown entries reported first by name",
       flat_schema(),
       {{"b", i64(1)}, {"a", i64(1)}, {"name", str("n")}},
       verr({"a"}, "unknown field")},
      {"flat unknown before missing",
       flat_schema(),
       {{"zz", i64(1)}},
       verr({"zz"}, "unknown field")},
      {"flat missing required", flat_schema(), {{"id", i64(1)}}, verr({"name"}, "missing field")},
      {"flat null for required",
       flat_schema(),
       {{"name", RowValue::null()}},
       verr({"name"}, "unexpected null for required field")},
      {"flat optional null", flat_schema(), {{"name", str("n")}, {"note", RowValue::null()}}, ok},
      {"flat constraint of field",
       flat_schema(),
       {{"name", str("")}},
       verr({"name"}, "string must be non-empty")},
      {"flat primary value not validated here",
       flat_schema(),
       {{"id", str("x")}, {"name", str("n")}},
       ok},
      {"flat no fields refuses any entry", {}, {{"a", i64(1)}}, verr({"a"}, "unknown field")},
      {"flat no fields accepts empty row", {}, {}, ok},

      // Nested form.
      {"nested complete row",
       nested_schema(),
       {{"id", i64(1)}, {"x", object({{"y", i64(1)}, {"z", str("s")}})}, {"o", object({})}},
       ok},
      {"nested optional leaf absent",
       nested_schema(),
       {{"x", object({{"y", i64(1)}})}, {"o", object({})}},
       ok},
      {"nested missing required",
       nested_schema(),
       {{"x", object({{"z", str("s")}})}, {"o", object({})}},
       schema(SK::RowMissingField, "x.y")},
      {"nested unknown top-level entry",
       nested_schema(),
       {{"c", i64(1)}, {"x", object({{"y", i64(1)}})}, {"o", object({})}},
       schema(SK::RowUnknownField, "c")},
      {"nested unknown deep leaf",
       nested_schema(),
       {{"c", object({{"d", i64(1)}})}, {"x", object({{"y", i64(1)}})}, {"o", object({})}},
       schema(SK::RowUnknownField, "c.d")},
      {"nested empty objects contribute no leaf",
       nested_schema(),
       {{"c", object({{"d", object({})}})}, {"x", object({{"y", i64(1)}})}, {"o", object({})}},
       ok},
      {"nested object field accepts only empty object",
       nested_schema(),
       {{"x", object({{"y", i64(1)}})}, {"o", object({{"k", i64(1)}})}},
       schema(SK::RowUnknownField, "o.k")},
      {"nested leaf at intermediate path",
       nested_schema(),
       {{"x", i64(1)}, {"o", object({})}},
       schema(SK::RowUnknownField, "x")},
      {"nested unknown before missing",
       nested_schema(),
       {{"x", object({{"q", i64(1)}})}},
       schema(SK::RowUnknownField, "x.q")},
      {"nested null is a leaf",
       nested_schema(),
       {{"x", RowValue::null()}, {"o", object({})}},
       schema(SK::RowUnknownField, "x")},
      {"nested null for required leaf",
       nested_schema(),
       {{"x", object({{"y", RowValue::null()}})}, {"o", object({})}},
       verr({"x", "y"}, "unexpected null for required field")},
      {"nested constraint at full path",
       nested_schema(),
       {{"x", object({{"y", i64(-1)}})}, {"o", object({})}},
       verr({"x", "y"}, "value -1 is below minimum 0")},
      {"nested primary entry left alone",
       nested_schema(),
       {{"id", object({{"any", i64(1)}})}, {"x", object({{"y", i64(1)}})}, {"o", object({})}},
       ok},
      {"nested list under path",
       {field("id", FieldType::int64()), field("a.tags", FieldType::list(FieldType::string()))},
       {{"a", object({{"tags", list({str("t"), i64(2)})}})}},
       verr({"a", "tags", "1"}, "expected string")},
  };
}

// Puts each row through the one-off function for its form and then through a RowValidator, with
// "id" named as the primary field both times.
TEST(ValidateRow, FlatAndNestedForms) {
  for (const RowCase& c : row_cases()) {
    // The form follows from the schema, not from the row, so a case cannot be run through the
    // wrong function by mistake.
    const bool nested = is_nested_schema(c.fields);
    auto direct = nested ? validate_row_paths(c.fields, "id", c.row)
                         : validate_row_flat(c.fields, "id", c.row);
    EXPECT_TRUE(outcome_is(direct, c.want)) << c.name;
    // A prepared validator gives the same answer as the one-off functions.
    auto validator =
        RowValidator::build(std::make_shared<const std::vector<FieldSpec>>(c.fields), "id");
    // The validator settles its form when it is built. It must agree with is_nested_schema, or
    // rows would get the other form's errors.
    EXPECT_EQ(validator->nested(), nested) << c.name;
    // Compared with the same `want` as the direct call, so a rule changed in only one of the two
    // routes shows up here.
    EXPECT_TRUE(outcome_is(validator->validate_row(c.row), c.want)) << c.name;
  }
}

TEST(ValidateRow, NestedFormMissingFieldDisplaysDottedName) {
  // The row has no "x" at all, so both leaves below it are absent. Only "x.y" is reported, because
  // "x.z" is optional.
  auto r = validate_row_paths(nested_schema(), "id", Row{{"o", object({})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "schema error: insert row missing field \"x.y\"");
}

// Without a primary field, "id" loses its exemption and becomes an ordinary required field.
TEST(ValidateRow, ValidatorWithoutPrimaryFieldTreatsEveryEntryAsData) {
  auto v = RowValidator::build(std::make_shared<const std::vector<FieldSpec>>(nested_schema()),
                               std::nullopt);
  // Callers have to expect null here when the validator was built without a primary field.
  EXPECT_EQ(v->primary_spec(), nullptr);
  // The same row passes in the table above, where "id" is named as primary. Here its absence is an
  // error.
  auto r = v->validate_row(Row{{"x", object({{"y", i64(1)}})}, {"o", object({})}});
  EXPECT_TRUE(outcome_is(r, SchemaError::named(SK::RowMissingField, "id")));
}

// validate_row leaves the primary value unchecked, so it has its own entry point, which applies
// the type and constraints of the primary field.
TEST(RowValidator, ChecksPrimaryValueWithItsConstraintsAndPreparedPatterns) {
  // The second pattern passes the sanity rules but does not compile. Building the validator must
  // still succeed, and the primary checks below must work in spite of the broken pattern on "v".
  std::vector<FieldSpec> fields = {
      field("id", FieldType::string(), {Constraint::regex("^k[0-9]+$")}),
      field("v", FieldType::string(), {Constraint::regex("(a))")})};
  auto v = RowValidator::build(std::make_shared<const std::vector<FieldSpec>>(fields), "id");
  ASSERT_NE(v->primary_spec(), nullptr);
  EXPECT_TRUE(outcome_is(v->validate_primary_value(str("k12")), std::nullopt));
  EXPECT_TRUE(
      outcome_is(v->validate_primary_value(str("x")), verr({"id"}, "string does not match regex")));
  // The type is checked before the constraints: an integer gets "expected string" and not the
  // message of the regex constraint.
  EXPECT_TRUE(outcome_is(v->validate_primary_value(i64(1)), verr({"id"}, "expected string")));

  // A pattern that does not compile is still reported only when a value meets it, at its path.
  auto r = v->validate_row(Row{{"v", str("a")}});
  ASSERT_FALSE(r);
  // The path names "v", the field whose value met the pattern. The row has no "id" entry, which is
  // allowed because "id" is the primary field.
  EXPECT_EQ(r.error().get_if<ValidationError>()->path, ValidationPath{"v"});
  EXPECT_TRUE(
      r.error().get_if<ValidationError>()->message.starts_with("invalid regex in schema: "));
}

// ---- leaf paths ----

TEST(CollectLeafPaths, ObjectsAreDescendedInNameOrder) {
  // Receives one full path per leaf, in the order in which the leaves are visited.
  std::vector<FieldPath> out;
  // The starting path becomes the prefix of each collected path, which is why the expected results
  // begin with "r".
  ValidationPath path{"r"};
  RowValue v = object({{"b", list({i64(1)})},
                       {"a", object({{"y", RowValue::null()}, {"x", object({})}})},
                       {"c", i64(2)}});
  collect_leaf_paths(out, path, v);
  // Members are visited by name, so "a" comes before "b" although it was written second. Null
  // counts as a leaf, a list is one leaf and is not entered, and the empty object at "a.x" yields
  // nothing. This leaves r.a.y, r.b and r.c.
  EXPECT_EQ(out, (std::vector<FieldPath>{FieldPath{"r", "a", "y"}, FieldPath{"r", "b"},
                                         FieldPath{"r", "c"}}));
  // The path is a working stack during the descent and has to be back at its start afterwards,
  // because the calls below use it again.
  EXPECT_EQ(path, ValidationPath{"r"});

  // Emptied between calls so that each expectation covers the paths of one call only.
  out.clear();
  // A scalar at the root has no members to enter, so the prefix itself is the single leaf.
  collect_leaf_paths(out, path, i64(1));
  EXPECT_EQ(out, std::vector<FieldPath>{FieldPath{"r"}});
  out.clear();
  // An empty object yields no path at the root either. The nested row form relies on the same rule
  // when it ignores empty objects under undeclared names.
  collect_leaf_paths(out, path, object({}));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tarnwick
