#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "query/execute.h"
#include "query_testing.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace query_testing;

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }
ScalarValue str(std::string v) { return ScalarValue::string(std::move(v)); }

const char* const kCities[] = {"Oslo", "Bergen", "Tromsø"};

// Collection 1 with 60 people (id 0..59, age id % 20, city by id % 3, every tenth without age)
// and an index on each of city, age and email; collection 2 holds rows that must never show.
class QueryExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    source.add_collection(1, "id",
                          {IndexDef{"by_city", FieldPath{"city"}, IndexKind::NonUnique},
                           IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
                           IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique}});
    source.add_collection(2, "id", {});
    for (int64_t id = 0; id < 60; ++id) {
      Row r{{"id", I(id)},
            {"city", S(kCities[id % 3])},
            {"email", S("p" + std::to_string(id) + "@x")}};
      if (id % 10 != 9) r.insert("age", I(id % 20));
      source.put(1, r);
      source.put(2, Row{{"id", I(id)}, {"city", S("Oslo")}, {"age", I(1)}});
    }
  }

  std::vector<int64_t> ids(QueryRequest r) {
    r.collection_id = 1;
    auto rows = execute_query_rows(source, r);
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    std::vector<int64_t> out;
    if (rows) {
      for (const Row& row : *rows) out.push_back(*row.find("id")->as_scalar()->get_if<int64_t>());
    }
    return out;
  }

  // The ids of collection 1 that pass `f`, ascending: what any plan must return as a set.
  std::vector<int64_t> matching(const Filter& f) {
    std::vector<int64_t> out;
    source.rows().for_each_in_collection(
        1, [&](std::span<const uint8_t>, const StoredRow& stored_row) {
          const Row row = stored_row.decode();
          if (filter_matches(row, f))
            out.push_back(*row.find("id")->as_scalar()->get_if<int64_t>());
          return true;
        });
    std::sort(out.begin(), out.end());
    return out;
  }

  TestSource source;
};

QueryRequest where(Filter f) {
  QueryRequest r;
  r.filter = std::move(f);
  return r;
}

TEST_F(QueryExecute, EveryAccessPathReturnsTheMatchingRowsOfItsCollectionOnly) {
  const Filter filters[] = {
      eq("city", str("Bergen")),                                       // non-unique lookup
      eq("email", str("p7@x")),                                        // unique lookup
      eq("email", str("nobody")),                                      // unique lookup, no key
      Filter::and_of({eq("city", str("Oslo")), gte("age", i64(10))}),  // range with residual
      Filter::and_of({gte("age", i64(3)), lt("age", i64(6))}),         // range alone
      lt("city", str("P")),                                            // string range
      Filter::or_of({eq("city", str("Oslo")), eq("age", i64(19))}),    // scan
      eq("id", i64(4)),                                                // primary key in a scan
      Filter::and_of(
          {eq("id", i64(4)), eq("city", str("Oslo"))}),  // primary key, other element fails
      Filter::and_of({gte("age", ScalarValue::uint64(0)), eq("id", i64(5))}),
      eq("id", ScalarValue::uint64(4)),  // same key bytes, other variant
      eq("id", i64(1000)),
      // Bounds of one value, exclusive and inclusive, in both orders and on both ends: the
      // exclusive one decides, whichever comes first.
      Filter::and_of({gt("age", i64(5)), gte("age", i64(5))}),
      Filter::and_of({gte("age", i64(5)), gt("age", i64(5))}),
      Filter::and_of({lt("age", i64(5)), lte("age", i64(5))}),
      Filter::and_of({lte("age", i64(5)), lt("age", i64(5))}),
      Filter::and_of(
          {gt("age", i64(5)), gte("age", i64(5)), lte("age", i64(8)), lt("age", i64(8))}),
      Filter::and_of({gte("email", str("p5@x")), gt("email", str("p5@x"))}),
  };
  for (const Filter& f : filters) {
    std::vector<int64_t> got = ids(where(f));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, matching(f)) << filter_text(f);
  }
  EXPECT_EQ(ids(QueryRequest{}).size(), 60u);
}

// Not only the explain text: the rows of a range whose exclusive and inclusive bounds share a
// value leave that value out, and keep the next one.
TEST_F(QueryExecute, AnExclusiveBoundBeatsAnInclusiveOneOfTheSameValueInTheRowsReturned) {
  const auto ages = [&](const Filter& f) {
    QueryRequest r = where(f);
    r.collection_id = 1;
    auto rows = execute_query_rows(source, r);
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    std::set<int64_t> out;
    for (const Row& row : rows.value_or(std::vector<Row>{}))
      out.insert(*row.find("age")->as_scalar()->get_if<int64_t>());
    return out;
  };
  for (const Filter& f : {Filter::and_of({gt("age", i64(5)), gte("age", i64(5))}),
                          Filter::and_of({gte("age", i64(5)), gt("age", i64(5))})}) {
    QueryRequest r = where(f);
    r.collection_id = 1;
    EXPECT_NE(explain_plan(source, r).value().find("IndexRangeLookup"), std::string::npos);
    // Ages 9 and 19 belong to the rows without one.
    EXPECT_EQ(ages(f), (std::set<int64_t>{6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18}))
        << filter_text(f);
  }
  for (const Filter& f : {Filter::and_of({lt("age", i64(5)), lte("age", i64(5))}),
                          Filter::and_of({lte("age", i64(5)), lt("age", i64(5))})}) {
    EXPECT_EQ(ages(f), (std::set<int64_t>{0, 1, 2, 3, 4})) << filter_text(f);
  }
}

TEST_F(QueryExecute, OrdersAndCutsAfterFiltering) {
  QueryRequest r = where(eq("city", str("Oslo")));  // ids 0, 3, ..., 57
  r.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Desc};
  r.limit = 5;
  // Rows without an age (9 and 39) come first under Desc, tied and so by id descending; then ages
  // 18, 17 and 16.
  EXPECT_EQ(ids(r), (std::vector<int64_t>{39, 9, 18, 57, 36}));
  r.order_by->direction = OrderDirection::Asc;
  EXPECT_EQ(ids(r), (std::vector<int64_t>{0, 21, 42, 3, 24}));
  r.limit = 0;
  EXPECT_TRUE(ids(r).empty());
  QueryRequest unordered = where(gte("id", i64(0)));
  unordered.limit = 7;
  EXPECT_EQ(ids(unordered).size(), 7u);
  unordered.limit = 0;
  EXPECT_TRUE(ids(unordered).empty());
}

TEST_F(QueryExecute, LimitIsCheckedFirstThenTheCollection) {
  QueryRequest r;
  r.collection_id = 99;
  r.limit = MAX_QUERY_LIMIT + 1;
  EXPECT_EQ(execute_query_rows(source, r).error().display(),
            "query error: query limit 1048577 exceeds maximum 1048576");
  r.limit = UINT64_MAX;
  EXPECT_EQ(execute_query_rows(source, r).error().display(),
            "query error: query limit 18446744073709551615 exceeds maximum 1048576");
  r.limit = MAX_QUERY_LIMIT;
  EXPECT_EQ(execute_query_rows(source, r).error().display(),
            "schema error: unknown collection id 99");
  r.collection_id = 1;
  EXPECT_EQ(execute_query_rows(source, r)->size(), 60u);
}

TEST_F(QueryExecute, AnIndexEntryWithoutItsRowFailsTheQueryWhenTheWalkReachesIt) {
  source.drop_row_only(1, i64(3));              // city Oslo, age 3
  const Filter oslo = eq("city", str("Oslo"));  // keys walked in id order: 0, 3, 6, ...
  const Filter ages = Filter::and_of({gte("age", i64(2)), lt("age", i64(4))});
  struct Case {
    Filter filter;
    std::optional<uint64_t> limit;
    bool ordered;
    std::vector<int64_t> rows;  // when the walk stops before the missing row
  };
  const Case cases[] = {
      {oslo, std::nullopt, false, {}},
      {ages, std::nullopt, false, {}},
      {eq("email", str("p3@x")), 1, false, {}},  // the one key is the missing row's
      {oslo, 2, false, {}},                      // the second key walked
      {oslo, 1, true, {}},                       // an order reads every candidate
      {oslo, 1, false, {0}},                     // stops after id 0
      {oslo, 0, true, {}},                       // nothing is read
  };
  for (const Case& c : cases) {
    QueryRequest r = where(Filter(c.filter));
    r.collection_id = 1;
    r.limit = c.limit;
    if (c.ordered) r.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Asc};
    auto got = execute_query_rows(source, r);
    const bool fails = c.rows.empty() && !(c.limit == 0u);
    ASSERT_EQ(got.has_value(), !fails) << filter_text(c.filter);
    if (!fails) {
      EXPECT_EQ(ids(r), c.rows) << filter_text(c.filter);
      continue;
    }
    const auto* e = got.error().get_if<SchemaError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, SchemaError::Kind::IndexRowMissing);
    EXPECT_EQ(e->collection_id, 1u);
  }
  // An equality of any value type follows the index: Uint64 3 has the key bytes of Int64 3.
  QueryRequest other_type = where(eq("age", ScalarValue::uint64(3)));
  other_type.collection_id = 1;
  EXPECT_FALSE(execute_query_rows(source, other_type).has_value());
  // A scan never follows an index, so it simply does not see the row.
  EXPECT_EQ(ids(where(Filter::or_of({eq("age", i64(3))}))), (std::vector<int64_t>{23, 43}));
}

TEST_F(QueryExecute, FetchRowByKeyCopiesTheRowOrNamesTheIndex) {
  auto row = fetch_row_by_key(source.rows(), 1, scalar_key_bytes(i64(5)), "by_age");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->find("email")->as_scalar()->debug_text(), "String(\"p5@x\")");
  auto missing = fetch_row_by_key(source.rows(), 3, scalar_key_bytes(i64(5)), "by_age");
  EXPECT_EQ(missing.error(), EngineError(SchemaError::index_row_missing(3, "by_age")));
}

}  // namespace
}  // namespace tarnwick
