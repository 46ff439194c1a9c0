/*
 * Pins how the planner turns a filter and a list of index definitions into a plan, and how that
 * plan is printed. The two table-driven tests go through explain, which registers the indexes on a
 * test source and returns the plan's exact text, so a change of spacing or line order fails just
 * as a change of index does. Another test calls plan_query directly to look at key bytes and typed
 * bounds, and the last fixes which error explain_plan reports first when a request is wrong twice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/explain.h"
#include "query/planner.h"
#include "query_testing.h"

namespace tarnwick {
namespace {

using namespace query_testing;

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }
ScalarValue str(std::string v) { return ScalarValue::string(std::move(v)); }

IndexDef unique(std::string name, std::string path) {
  return IndexDef{
      .name = std::move(name), .path = FieldPath::from_dotted(path), .kind = IndexKind::Unique};
}
IndexDef non_unique(std::string name, std::string path) {
  return IndexDef{
      .name = std::move(name), .path = FieldPath::from_dotted(path), .kind = IndexKind::NonUnique};
}

// The request's collection id is overwritten with 1, so callers may leave it unset. A refused
// request comes back as text starting with "error: " and shows up as a mismatch against the wanted
// plan, not as a read of an absent value.
std::string explain(std::vector<IndexDef> indexes, QueryRequest request) {
  TestSource source;
  source.add_collection(1, "id", std::move(indexes));
  request.collection_id = 1;
  auto text = explain_plan(source, request);
  if (!text) return "error: " + text.error().display();
  return *text;
}

QueryRequest where(Filter f) {
  QueryRequest r;
  r.filter = std::move(f);
  return r;
}

// The printed form of the age path. Joining it to literals needs a std::string on the left of the
// +, since two character pointers cannot be added.
const char* const kAge = "FieldPath([\"age\"])";

TEST(QueryPlanner, PlansAndTheirExplainTexts) {
  // NaN is unequal to itself. The index lookup is still chosen for such an equality, but the
  // condition cannot be recognised as the one already consumed, so it is left as the residual.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Shared by two cases that differ in their indexes. With by_city alone the city equality is
  // looked up and age >= 30 is left over; with by_age added the range is taken and the city
  // equality is left over.
  QueryRequest ordered = where(Filter::and_of({eq("city", str("Oslo")), gte("age", i64(30))}));
  ordered.limit = 10;
  ordered.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Desc};
  // Limit 0 is a real limit and is printed, unlike an unset one.
  QueryRequest bare;
  bare.limit = 0;
  bare.order_by = OrderBy{FieldPath{"address", "city"}, OrderDirection::Asc};

  // The cases fix a ranking: a unique equality beats a range, and a range beats a non-unique
  // equality. Ties go different ways. For b = 1 and a = 2 with an index on each, two unique
  // indexes give u_a, from the later condition, while two non-unique ones give n_b, from the
  // earlier. An Or offers no index, nor does a nested And whose own choice is a range.
  struct Case {
    const char* what;
    // Order matters: of several indexes on one path the first listed serves an equality, even if a
    // unique one follows. For ranges the first index that can bound one is used; by_x is passed
    // over because a Uint64 value gives no range.
    std::vector<IndexDef> indexes;
    // Each side of a range keeps its tightest bound, and the exclusive one wins at equal values
    // whichever comes first: age > 5, age >= 5 and age < 10 give lo > 5 and hi < 10. Int64 and
    // string comparisons form ranges here, while Float64, Uint64 and Timestamp ones end in a
    // collection scan.
    QueryRequest request;
    // A consumed equality leaves the residual with all its copies: a = 1, c = 3, a = 1 leaves c =
    // 3. When a range uses two comparisons and another condition stands beside them, the whole And
    // is kept, so the bounds appear again in the residual.
    std::string want;
  } cases[] = {
      {"no condition", {unique("by_id", "id")}, QueryRequest{}, "Plan:\n  CollectionScan\n"},
      {"no condition, limit and order",
       {},
       bare,
       "Plan:\n  CollectionScan\n  Limit 0\n  OrderBy FieldPath([\"address\", \"city\"]) Asc\n"},
      {"eq without index",
       {non_unique("by_age", "age")},
       where(eq("city", str("Oslo"))),
       "Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath([\"city\"]), value: "
       "String(\"Oslo\") }\n"},
      {"eq takes the first index on its path, unique",
       {unique("u_city", "city"), non_unique("n_city", "city")},
       where(eq("city", str("Oslo"))),
       "Plan:\n  IndexLookup index=\"u_city\" kind=Unique\n"},
      {"eq takes the first index on its path, non-unique",
       {non_unique("n_city", "city"), unique("u_city", "city")},
       where(eq("city", str("Oslo"))),
       "Plan:\n  IndexLookup index=\"n_city\" kind=NonUnique\n"},
      {"non-unique equality with a residual, limit and order",
       {non_unique("by_city", "city")},
       ordered,
       std::string(
           "Plan:\n  IndexLookup index=\"by_city\" kind=NonUnique\n  ResidualFilter Gte { path: ") +
           kAge + ", value: Int64(30) }\n  Limit 10\n  OrderBy " + kAge + " Desc\n"},
      {"a range beats a non-unique equality",
       {non_unique("by_city", "city"), non_unique("by_age", "age")},
       ordered,
       std::string("Plan:\n  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo >= "
                   "Int64(30)\n") +
           "  ResidualFilter Eq { path: FieldPath([\"city\"]), value: String(\"Oslo\") }\n  Limit "
           "10\n  OrderBy " +
           kAge + " Desc\n"},
      {"a unique equality beats a range",
       {non_unique("by_age", "age"), unique("by_email", "email")},
       where(Filter::and_of({lt("age", i64(30)), eq("email", str("a@b"))})),
       std::string(
           "Plan:\n  IndexLookup index=\"by_email\" kind=Unique\n  ResidualFilter Lt { path: ") +
           kAge + ", value: Int64(30) }\n"},
      {"of two unique equalities the later wins",
       {unique("u_a", "a"), unique("u_b", "b")},
       where(Filter::and_of({eq("b", i64(1)), eq("a", i64(2))})),
       "Plan:\n  IndexLookup index=\"u_a\" kind=Unique\n"
       "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(1) }\n"},
      {"of two non-unique equalities the earlier wins",
       {non_unique("n_a", "a"), non_unique("n_b", "b")},
       where(Filter::and_of({eq("b", i64(1)), eq("a", i64(2))})),
       "Plan:\n  IndexLookup index=\"n_b\" kind=NonUnique\n"
       "  ResidualFilter Eq { path: FieldPath([\"a\"]), value: Int64(2) }\n"},
      {"bounds tighten, the exclusive one wins at equal values",
       {non_unique("by_age", "age")},
       where(Filter::and_of({gt("age", i64(5)), gte("age", i64(5)), lt("age", i64(10))})),
       "Plan:\n  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > Int64(5)\n"
       "  KeyRange hi < Int64(10)\n"},
      {"an inclusive bound after an exclusive one keeps it",
       {unique("by_age", "age")},
       where(Filter::and_of({lt("age", i64(10)), lte("age", i64(10)), lte("age", i64(12))})),
       "Plan:\n  IndexRangeLookup index=\"by_age\" kind=Unique\n  KeyRange hi < Int64(10)\n"},
      {"an exclusive bound after an inclusive one makes it exclusive",
       {unique("by_age", "age")},
       where(Filter::and_of({gte("age", i64(3)), gt("age", i64(3)), gt("age", i64(1))})),
       "Plan:\n  IndexRangeLookup index=\"by_age\" kind=Unique\n  KeyRange lo > Int64(3)\n"},
      {"an extra element keeps the whole And as the residual",
       {non_unique("by_age", "age")},
       where(Filter::and_of({gt("age", i64(5)), lt("age", i64(10)), eq("name", str("x"))})),
       std::string("Plan:\n  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > "
                   "Int64(5)\n") +
           "  KeyRange hi < Int64(10)\n  ResidualFilter And([Gt { path: " + kAge +
           ", value: Int64(5) }, Lt { path: " + kAge +
           ", value: Int64(10) }, Eq { path: FieldPath([\"name\"]), value: String(\"x\") }])\n"},
      {"a single range comparison on a string",
       {non_unique("by_name", "name")},
       where(lte("name", str("m"))),
       "Plan:\n  IndexRangeLookup index=\"by_name\" kind=NonUnique\n  KeyRange hi <= "
       "String(\"m\")\n"},
      {"a value that cannot be compared leaves the bound alone",
       {non_unique("by_age", "age")},
       where(Filter::and_of({gt("age", i64(5)), gt("age", str("a"))})),
       "Plan:\n  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > Int64(5)\n"},
      {"the first index that bounds a range wins",
       {non_unique("by_x", "x"), unique("by_age", "age"), non_unique("by_age2", "age")},
       where(Filter::and_of({gt("x", ScalarValue::uint64(1)), gte("age", i64(1))})),
       std::string(
           "Plan:\n  IndexRangeLookup index=\"by_age\" kind=Unique\n  KeyRange lo >= Int64(1)\n") +
           "  ResidualFilter Gt { path: FieldPath([\"x\"]), value: Uint64(1) }\n"},
      {"a float range is a scan",
       {non_unique("by_score", "score")},
       where(gte("score", ScalarValue::float64(1.5))),
       "Plan:\n  CollectionScan\n  Filter Gte { path: FieldPath([\"score\"]), value: Float64(1.5) "
       "}\n"},
      {"a uint range is a scan",
       {unique("by_n", "n")},
       where(lt("n", ScalarValue::uint64(7))),
       "Plan:\n  CollectionScan\n  Filter Lt { path: FieldPath([\"n\"]), value: Uint64(7) }\n"},
      {"a timestamp range is a scan",
       {unique("by_t", "t")},
       where(gt("t", ScalarValue::timestamp(-1))),
       "Plan:\n  CollectionScan\n  Filter Gt { path: FieldPath([\"t\"]), value: Timestamp(-1) }\n"},
      {"an or is never served by an index",
       {unique("u_a", "a"), unique("u_b", "b")},
       where(Filter::or_of({eq("a", i64(1)), eq("b", i64(2))})),
       "Plan:\n  CollectionScan\n  Filter Or([Eq { path: FieldPath([\"a\"]), value: Int64(1) }, "
       "Eq { path: FieldPath([\"b\"]), value: Int64(2) }])\n"},
      {"an or inside an and offers nothing",
       {unique("u_a", "a")},
       where(Filter::and_of({Filter::or_of({eq("a", i64(1))})})),
       "Plan:\n  CollectionScan\n  Filter And([Or([Eq { path: FieldPath([\"a\"]), value: Int64(1) "
       "}])])\n"},
      {"a nan equality is not its own copy and stays as the residual",
       {non_unique("by_f", "f")},
       where(eq("f", ScalarValue::float64(nan))),
       "Plan:\n  IndexLookup index=\"by_f\" kind=NonUnique\n"
       "  ResidualFilter Eq { path: FieldPath([\"f\"]), value: Float64(NaN) }\n"},
      {"a nested and offers its unique equality",
       {non_unique("n_a", "a"), unique("u_b", "b")},
       where(Filter::and_of({eq("a", i64(1)), Filter::and_of({eq("b", i64(2))})})),
       "Plan:\n  IndexLookup index=\"u_b\" kind=Unique\n  ResidualFilter And([Eq { path: "
       "FieldPath([\"a\"]), "
       "value: Int64(1) }, And([Eq { path: FieldPath([\"b\"]), value: Int64(2) }])])\n"},
      {"a nested and whose choice is a range offers nothing",
       {non_unique("n_city", "city"), non_unique("n_age", "age"), non_unique("n_b", "b")},
       where(Filter::and_of(
           {eq("city", str("x")), Filter::and_of({gte("age", i64(1)), eq("b", i64(2))})})),
       std::string("Plan:\n  IndexLookup index=\"n_city\" kind=NonUnique\n  ResidualFilter "
                   "And([Gte { path: ") +
           kAge + ", value: Int64(1) }, Eq { path: FieldPath([\"b\"]), value: Int64(2) }])\n"},
      {"every copy of the consumed predicate is dropped",
       {unique("u_a", "a")},
       where(Filter::and_of({eq("a", i64(1)), eq("c", i64(3)), eq("a", i64(1))})),
       "Plan:\n  IndexLookup index=\"u_a\" kind=Unique\n"
       "  ResidualFilter Eq { path: FieldPath([\"c\"]), value: Int64(3) }\n"},
      {"nested paths and quoted index names",
       {unique("by \"city\"\n", "address.city")},
       where(eq("address.city", str("\u00e9\u0301"))),
       "Plan:\n  IndexLookup index=\"by \\\"city\\\"\\n\" kind=Unique\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(explain(c.indexes, c.request), c.want) << c.what;
}

TEST(QueryPlanner, ValueTextForms) {
  UuidBytes u{};
  u[0] = 1;
  u[15] = 255;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ScalarValue value;
    // The float cases sit on both sides of the switch to exponent form: 9999999999999998.0 and
    // 0.0001 are written out, 1e16 and 1.5e-5 are not. Whole numbers get ".0" and negative zero
    // keeps its sign, so the text still tells it from 0.0.
    const char* want;
  } cases[] = {
      {ScalarValue::boolean(true), "Bool(true)"},
      {ScalarValue::boolean(false), "Bool(false)"},
      {i64(-5), "Int64(-5)"},
      {ScalarValue::uint64(18446744073709551615u), "Uint64(18446744073709551615)"},
      {ScalarValue::timestamp(-1), "Timestamp(-1)"},
      {ScalarValue::bytes({1, 2, 255}), "Bytes([1, 2, 255])"},
      {ScalarValue::bytes({}), "Bytes([])"},
      {ScalarValue::uuid(u), "Uuid([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255])"},
      {str("tab\there \"q\" \\ \x01"), "String(\"tab\\there \\\"q\\\" \\\\ \\u{1}\")"},
      {ScalarValue::float64(1.0), "Float64(1.0)"},
      {ScalarValue::float64(0.5), "Float64(0.5)"},
      {ScalarValue::float64(-0.0), "Float64(-0.0)"},
      {ScalarValue::float64(123456.789), "Float64(123456.789)"},
      {ScalarValue::float64(1e16), "Float64(1e16)"},
      {ScalarValue::float64(9999999999999998.0), "Float64(9999999999999998.0)"},
      {ScalarValue::float64(1.5e-5), "Float64(1.5e-5)"},
      {ScalarValue::float64(1e-4), "Float64(0.0001)"},
      {ScalarValue::float64(-2.25e20), "Float64(-2.25e20)"},
      {ScalarValue::float64(0.1), "Float64(0.1)"},
      {ScalarValue::float64(inf), "Float64(inf)"},
      {ScalarValue::float64(-inf), "Float64(-inf)"},
      {ScalarValue::float64(std::numeric_limits<double>::quiet_NaN()), "Float64(NaN)"},
  };
  // With no index the filter is printed whole under the collection scan, which brings out the
  // value's text.
  for (const Case& c : cases) {
    EXPECT_EQ(
        explain({}, where(eq("v", c.value))),
        std::string("Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath([\"v\"]), value: ") +
            c.want + " }\n");
  }
}

TEST(QueryPlanner, PlansCarryKeyBytesBoundsAndTheRequestsLimitAndOrder) {
  const std::vector<IndexDef> indexes = {unique("by_score", "score"), non_unique("by_age", "age")};
  QueryRequest r = where(eq("score", ScalarValue::float64(-0.0)));
  r.limit = 3;
  r.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Desc};
  const QueryPlan lookup = plan_query(9, indexes, r);
  // std::get throws if the planner chose another kind of plan, so a wrong choice fails the test
  // here.
  const auto& p = std::get<IndexLookup>(lookup);
  // -0.0 and 0.0 are equal as numbers, so both must give the same key bytes; otherwise a lookup
  // for one would miss rows stored with the other.
  EXPECT_EQ(p.key, scalar_key_bytes(ScalarValue::float64(0.0)));
  EXPECT_EQ(p.limit, 3u);
  EXPECT_EQ(p.order_by, r.order_by);
  // The id comes from the argument to plan_query; the request's own collection id is not set in
  // this test.
  EXPECT_EQ(p.collection_id, 9u);
  EXPECT_FALSE(p.residual.has_value());

  const QueryPlan range =
      plan_query(9, indexes, where(Filter::and_of({gte("age", i64(2)), lt("age", i64(8))})));
  const auto& q = std::get<IndexRangeLookup>(range);
  // Both bounds are optional and the checks below read through them, so the test has to stop here
  // if either is absent.
  ASSERT_TRUE(q.range.lo && q.range.hi);
  EXPECT_EQ(q.range.lo->value, i64(2));
  EXPECT_TRUE(q.range.lo->inclusive);
  EXPECT_EQ(q.range.hi->value, i64(8));
  EXPECT_FALSE(q.range.hi->inclusive);
  EXPECT_EQ(q.index_name, "by_age");
}

TEST(QueryPlanner, ExplainChecksTheLimitBeforeTheCollection) {
  TestSource source;
  source.add_collection(1, "id", {});
  QueryRequest r;
  // Wrong in two ways: collection 7 does not exist and the limit is one too high. The limit has to
  // be reported first.
  r.collection_id = 7;
  r.limit = MAX_QUERY_LIMIT + 1;
  EXPECT_EQ(explain_plan(source, r).error().display(),
            "query error: query limit 1048577 exceeds maximum 1048576");
  // The maximum itself is allowed, so 1048576 passes the limit check and the unknown collection
  // comes to light.
  r.limit = MAX_QUERY_LIMIT;
  EXPECT_EQ(explain_plan(source, r).error(), EngineError(SchemaError::unknown_collection(7)));
  r.collection_id = 1;
  EXPECT_EQ(explain_plan(source, r).value(), "Plan:\n  CollectionScan\n  Limit 1048576\n");
}

}  // namespace
}  // namespace tarnwick
