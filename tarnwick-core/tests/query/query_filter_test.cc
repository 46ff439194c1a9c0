/*
 * Pins how a filter is evaluated, compared, printed, copied and measured for depth. A table of
 * cases runs through filter_matches on one shared sample row. Later tests work on the filter tree
 * itself: equality, text form, and a chain 100000 levels deep built by a helper that is also used
 * to probe the depth limit from both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/filter.h"
#include "query_testing.h"

namespace tarnwick {
namespace {

using namespace query_testing;

// Serves both as a stored value and as a filter value; NaN is unequal even to itself, so a match
// would reveal a comparison by bits.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }
ScalarValue f64(double v) { return ScalarValue::float64(v); }
ScalarValue str(std::string v) { return ScalarValue::string(std::move(v)); }

// The table's expectations depend on these exact values. count is unsigned while age is signed,
// score is negative zero, and nick is present but null, whereas height and address.zip are absent,
// so null and missing are tested apart.
Row sample_row() {
  return Row{{"id", I(1)},
             {"age", I(30)},
             {"count", U(5)},
             {"score", F(-0.0)},
             {"nan", F(kNaN)},
             {"name", S("bob")},
             {"nick", RowValue::null()},
             {"tags", RowValue::list({S("a")})},
             {"address", Obj({{"city", S("Oslo")}, {"geo", Obj({{"lat", F(59.9)}})}})}};
}

// Variants are not converted: count holds an unsigned 5, so Int64 filters for below 100 and above
// 0 both fail. A row can thus fail lt and gt on the same path, which is why gt cannot be evaluated
// as the negation of lte.
TEST(QueryFilter, ComparisonsFollowVariantsPathsAndIeeeRules) {
  const Row row = sample_row();
  struct Case {
    const char* what;
    Filter filter;
    bool want;
  } cases[] = {
      {"equal int", eq("age", i64(30)), true},
      {"unequal int", eq("age", i64(31)), false},
      {"int value on uint field", eq("count", i64(5)), false},
      {"uint value on int field", eq("age", ScalarValue::uint64(30)), false},
      {"timestamp value on int field", eq("age", ScalarValue::timestamp(30)), false},
      {"lt on another variant", lt("count", i64(100)), false},
      {"gt on another variant", gt("count", i64(0)), false},
      {"zero matches negative zero", eq("score", f64(0.0)), true},
      {"lte zero on negative zero", lte("score", f64(0.0)), true},
      {"lt zero on negative zero", lt("score", f64(0.0)), false},
      {"nan never equal", eq("nan", f64(kNaN)), false},
      {"nan never below", lt("nan", f64(1.0)), false},
      {"nan never above", gt("nan", f64(1.0)), false},
      {"nan value in gte", gte("score", f64(kNaN)), false},
      {"lt", lt("age", i64(31)), true},
      {"lt at equal", lt("age", i64(30)), false},
      {"lte at equal", lte("age", i64(30)), true},
      {"gt at equal", gt("age", i64(30)), false},
      {"gte at equal", gte("age", i64(30)), true},
      {"gt", gt("age", i64(29)), true},
      {"string bytes order", gt("name", str("ba")), true},
      {"string prefix is less", lt("name", str("bobby")), true},
      {"missing path eq", eq("height", i64(1)), false},
      {"missing path lt", lt("height", i64(1)), false},
      {"missing path gt", gt("height", i64(1)), false},
      {"null lt", lt("nick", str("z")), false},
      {"null gt", gt("nick", str("")), false},
      {"list", eq("tags", str("a")), false},
      {"object", gte("address", str("")), false},
      {"nested", eq("address.city", str("Oslo")), true},
      {"two levels nested", gt("address.geo.lat", f64(59.0)), true},
      {"path through scalar", eq("age.x", i64(30)), false},
      {"nested missing", eq("address.zip", str("0150")), false},
      {"empty and", Filter::and_of({}), true},
      {"empty or", Filter::or_of({}), false},
      {"and all", Filter::and_of({eq("age", i64(30)), eq("name", str("bob"))}), true},
      {"and one fails", Filter::and_of({eq("age", i64(30)), eq("name", str("al"))}), false},
      {"or rescues missing",
       Filter::or_of({lt("height", i64(1)), gt("height", i64(1)), eq("id", i64(1))}), true},
      {"or none", Filter::or_of({eq("age", i64(1)), eq("nan", f64(kNaN))}), false},
      {"nested and or",
       Filter::and_of({Filter::or_of({eq("age", i64(1)), Filter::and_of({eq("id", i64(1))})}),
                       gte("address.city", str("O"))}),
       true},
      {"nested or with empty and",
       Filter::or_of({Filter::and_of({eq("age", i64(2))}), Filter::and_of({})}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_matches(row, c.filter), c.want) << c.what;
}

// Two filters are equal when kind, path, value variant and elements agree, with floats compared by
// IEEE rules. A filter holding NaN is therefore unequal to its own copy.
TEST(QueryFilter, EqualityIsStructuralWithIeeeValues) {
  EXPECT_EQ(eq("a", f64(0.0)), eq("a", f64(-0.0)));
  EXPECT_FALSE(eq("a", f64(kNaN)) == eq("a", f64(kNaN)));
  const Filter nan_and = Filter::and_of({eq("a", f64(kNaN))});
  EXPECT_FALSE(nan_and == Filter(nan_and));
  EXPECT_FALSE(eq("a", i64(1)) == eq("a", ScalarValue::uint64(1)));
  EXPECT_FALSE(eq("a", i64(1)) == lt("a", i64(1)));
  EXPECT_FALSE(eq("a", i64(1)) == eq("a.b", i64(1)));
  EXPECT_FALSE(Filter::and_of({}) == Filter::or_of({}));
  // The first elements agree and only the lengths differ, so comparing just the common prefix
  // would wrongly call these equal.
  EXPECT_FALSE(Filter::and_of({eq("a", i64(1))}) ==
               Filter::and_of({eq("a", i64(1)), eq("a", i64(1))}));
  const Filter f =
      Filter::or_of({Filter::and_of({eq("a", i64(1)), gt("b", str("x"))}), lt("c", i64(3))});
  EXPECT_EQ(f, Filter(f));
}

TEST(QueryFilter, TextFormQuotesNamesAndNests) {
  const Filter f = Filter::and_of({eq("a", i64(1)), gt("b", str("x")),
                                   Filter::or_of({lte("a.b", f64(1e16)), Filter::and_of({})})});
  EXPECT_EQ(filter_text(f),
            "And([Eq { path: FieldPath([\"a\"]), value: Int64(1) }, "
            "Gt { path: FieldPath([\"b\"]), value: String(\"x\") }, "
            "Or([Lte { path: FieldPath([\"a\", \"b\"]), value: Float64(1e16) }, And([])])])");
  // The explicit length 2 keeps the leading NUL in the name; built from the pointer alone, the
  // string would end there and be empty. DEL, the combining accent and the wide space are escaped
  // by code point, while the accented letter and the plain space stay as they are.
  EXPECT_EQ(filter_text(Filter::gte(FieldPath{"q\"\\\t\n\r", std::string("\0x", 2)},
                                    str("\x7f\u0301\u00e9 \u3000"))),
            "Gte { path: FieldPath([\"q\\\"\\\\\\t\\n\\r\", \"\\0x\"]), value: "
            "String(\"\\u{7f}\\u{301}\u00e9 \\u{3000}\") }");
}

// A chain of or_where calls nests one Or per call; the engine's walks must survive any depth.
Filter deep_or_chain(size_t depth) {
  // A depth of 1 returns this bare leaf. Depth 3 gives Or(Or(id 0, id 1), id 2), so the first leaf
  // lies deepest.
  Filter f = eq("id", i64(0));
  for (size_t i = 1; i < depth; ++i) {
    // Not an initializer list: its elements are const and would be copied, a whole tree per level.
    std::vector<Filter> pair;
    // Room for both elements up front keeps the second push_back from relocating the deep first
    // one.
    pair.reserve(2);
    pair.push_back(std::move(f));
    pair.push_back(eq("id", i64(static_cast<int64_t>(i))));
    f = Filter::or_of(std::move(pair));
  }
  return f;
}

TEST(QueryFilter, DeepTreesAreCopiedComparedEvaluatedRenderedAndDestroyedWithoutRecursion) {
  const size_t depth = 100000;  // far beyond what recursion on a default stack survives
  Filter f = deep_or_chain(depth);
  EXPECT_EQ(filter_depth(f), depth);
  EXPECT_TRUE(filter_depth_exceeds_limit(f));
  Filter copy = f;
  EXPECT_EQ(copy, f);
  EXPECT_TRUE(filter_matches(Row{{"id", I(0)}}, f));  // the innermost element decides
  // The chain holds ids 0 to 99999, so -1 can be rejected only after all leaves have been tried.
  EXPECT_FALSE(filter_matches(Row{{"id", I(-1)}}, f));
  EXPECT_GT(filter_text(f).size(), depth * 10);
  Filter assigned = eq("x", i64(1));
  assigned = copy;
  // The source lives inside the target, so the assignment must take the child out before releasing
  // the old elements. One Or level is lost, leaving 99999.
  assigned = std::move(assigned.elements()[0]);  // a node replaced by its own child
  EXPECT_EQ(filter_depth(assigned), depth - 1);
}

// A leaf and an empty And both count as 1; otherwise a node is one deeper than its deepest
// element, so And over Or over Eq gives 3.
TEST(QueryFilter, DepthLimitCountsEachAndOrLevel) {
  EXPECT_EQ(filter_depth(eq("a", i64(1))), 1u);
  EXPECT_EQ(filter_depth(Filter::and_of({})), 1u);
  EXPECT_EQ(filter_depth(Filter::and_of({eq("a", i64(1)), Filter::or_of({eq("a", i64(1))})})), 3u);
  // The limit is inclusive: a tree of exactly kMaxFilterDepth levels passes and one more level
  // fails.
  EXPECT_FALSE(filter_depth_exceeds_limit(deep_or_chain(kMaxFilterDepth)));
  EXPECT_TRUE(filter_depth_exceeds_limit(deep_or_chain(kMaxFilterDepth + 1)));
  EXPECT_EQ(kFilterDepthMessage, "query nesting exceeds maximum depth 128");
}

}  // namespace
}  // namespace tarnwick
