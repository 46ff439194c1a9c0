/*
 * Pins the order in which query rows are sorted and where the list is cut. Small hand-made lists
 * fix the rules for missing values, ties, floats and mixed variants, with results read back as
 * ids. A larger pseudo-random list is then compared with a plain stable sort that uses the same
 * comparator, so that test checks sorting and cutting, while the rules of the comparator itself
 * rest on the small cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "query/order.h"
#include "query_testing.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace query_testing;

// Passed as the tie-breaking field; tests pass nullopt instead where ties should keep input order.
const std::optional<std::string> kPrimary = "id";

// Each row needs an Int64 id, because the lookups are dereferenced unchecked.
std::vector<int64_t> ids_of(const std::vector<Row>& rows) {
  std::vector<int64_t> out;
  for (const Row& r : rows) out.push_back(*r.find("id")->as_scalar()->get_if<int64_t>());
  return out;
}

OrderBy by(std::string path, OrderDirection d = OrderDirection::Asc) {
  return OrderBy{FieldPath::from_dotted(path), d};
}

// The three kinds of missing value tie with one another, so ids 2, 3 and 5 are ordered by id
// alone. Under Desc the tie-break turns round too, which makes the second list the exact reverse
// of the first.
TEST(QueryOrder, MissingValuesComeLastAscendingAndFirstDescending) {
  const std::vector<Row> rows = {
      Row{{"id", I(1)}, {"v", I(5)}},
      Row{{"id", I(2)}},                           // missing
      Row{{"id", I(3)}, {"v", RowValue::null()}},  // Null counts as missing
      Row{{"id", I(4)}, {"v", I(-7)}},
      Row{{"id", I(5)}, {"v", RowValue::list({I(1)})}},  // a list is no scalar
      Row{{"id", I(6)}, {"v", I(5)}},
  };
  std::vector<Row> asc = rows;
  order_and_limit_rows(asc, by("v"), std::nullopt, kPrimary);
  EXPECT_EQ(ids_of(asc), (std::vector<int64_t>{4, 1, 6, 2, 3, 5}));
  std::vector<Row> desc = rows;
  order_and_limit_rows(desc, by("v", OrderDirection::Desc), std::nullopt, kPrimary);
  EXPECT_EQ(ids_of(desc), (std::vector<int64_t>{5, 3, 2, 6, 1, 4}));
}

TEST(QueryOrder, TiesFollowThePrimaryFieldOrElseInputOrder) {
  const std::vector<Row> rows = {Row{{"id", I(3)}, {"v", I(1)}}, Row{{"id", I(1)}, {"v", I(1)}},
                                 Row{{"id", I(2)}, {"v", I(0)}}, Row{{"id", I(0)}, {"v", I(1)}}};
  std::vector<Row> asc = rows;
  order_and_limit_rows(asc, by("v"), std::nullopt, kPrimary);
  EXPECT_EQ(ids_of(asc), (std::vector<int64_t>{2, 0, 1, 3}));
  std::vector<Row> desc = rows;
  order_and_limit_rows(desc, by("v", OrderDirection::Desc), std::nullopt, kPrimary);
  EXPECT_EQ(ids_of(desc), (std::vector<int64_t>{3, 1, 0, 2}));
  std::vector<Row> stable = rows;  // no primary field: equal rows keep their input order
  order_and_limit_rows(stable, by("v", OrderDirection::Desc), std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of(stable), (std::vector<int64_t>{3, 1, 0, 2}));
  // Ascending is where the two tie rules part: the rows with v 1 come out as 0, 1, 3 by id but as
  // 3, 1, 0 by input order. Under Desc both rules give 3, 1, 0.
  std::vector<Row> stable_asc = rows;
  order_and_limit_rows(stable_asc, by("v"), std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of(stable_asc), (std::vector<int64_t>{2, 3, 1, 0}));
}

// NaN needs a fixed place because a plain less-than on doubles is no valid sort order once NaN is
// present. The id is the index in values, so the expected list starts with 5 for negative infinity
// and ends with 0 for NaN.
TEST(QueryOrder, FloatsOrderBySortKeyWithSignedZerosTogetherAndNanLast) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {nan, 1.5, inf, -0.0, -1.5, -inf, 0.0};
  std::vector<Row> rows;
  for (size_t i = 0; i < values.size(); ++i)
    rows.push_back(Row{{"id", I(static_cast<int64_t>(i))}, {"v", F(values[i])}});
  order_and_limit_rows(rows, by("v"), std::nullopt, kPrimary);
  // -0.0 (id 3) and 0.0 (id 6) tie and are ordered by id.
  EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{5, 4, 3, 6, 1, 2, 0}));
}

TEST(QueryOrder, CompareRowsForOrderReversesEverythingUnderDesc) {
  const Row a{{"id", I(1)}, {"v", I(1)}};
  const Row b{{"id", I(2)}, {"v", I(1)}};
  const Row none{{"id", I(3)}};
  const FieldPath v{"v"};
  const std::optional<FieldPath> id = FieldPath{"id"};
  // Without a tie path, equal values compare as equal, which leaves their order to the stability
  // of the sort.
  EXPECT_EQ(compare_rows_for_order(a, b, v, OrderDirection::Asc, std::nullopt),
            std::strong_ordering::equal);
  EXPECT_EQ(compare_rows_for_order(a, b, v, OrderDirection::Asc, id), std::strong_ordering::less);
  EXPECT_EQ(compare_rows_for_order(a, b, v, OrderDirection::Desc, id),
            std::strong_ordering::greater);
  EXPECT_EQ(compare_rows_for_order(none, a, v, OrderDirection::Asc, id),
            std::strong_ordering::greater);
  EXPECT_EQ(compare_rows_for_order(none, a, v, OrderDirection::Desc, id),
            std::strong_ordering::less);
  EXPECT_EQ(compare_rows_for_order(none, none, v, OrderDirection::Asc, std::nullopt),
            std::strong_ordering::equal);
  // Values of different variants order by variant number: Int64 (1) before String (4).
  EXPECT_EQ(compare_rows_for_order(a, Row{{"v", S("")}}, v, OrderDirection::Asc, std::nullopt),
            std::strong_ordering::less);
}

// The reference: a stable full sort under the comparator (the cut is taken by the caller).
std::vector<Row> stable_sorted(std::vector<Row> rows, const OrderBy& order,
                               const std::optional<std::string>& pf) {
  std::optional<FieldPath> tie;
  if (pf) tie = FieldPath{*pf};
  // Only a strict less may return true; std::stable_sort requires equal rows to yield false both
  // ways.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return compare_rows_for_order(a, b, order.path, order.direction, tie) ==
           std::strong_ordering::less;
  });
  return rows;
}

TEST(QueryOrder, LimitsGiveTheFirstRowsOfAFullStableSort) {
  // The fixed seed and the raw generator output, whose sequence the standard defines, give the
  // same rows on each run and platform.
  std::mt19937 rng(7);
  std::vector<Row> rows;
  for (int64_t i = 0; i < 5000; ++i) {
    // n holds the input position, so rows that tie on both v and id still differ and a lost input
    // order shows up in the comparison.
    Row r{{"id", I(static_cast<int64_t>(rng() % 100000))}, {"n", I(i)}};      // ids may repeat
    if (rng() % 10 != 0) r.insert("v", I(static_cast<int64_t>(rng() % 50)));  // many ties
    rows.push_back(std::move(r));
  }
  for (const auto& pf : {kPrimary, std::optional<std::string>()}) {
    for (OrderDirection d : {OrderDirection::Asc, OrderDirection::Desc}) {
      const std::vector<Row> sorted = stable_sorted(rows, by("v", d), pf);
      // The limits cover nothing, one row, both sides of 1024, one short of the 5000 rows, exactly
      // all, far more than all, and no limit.
      for (std::optional<uint64_t> limit :
           {std::optional<uint64_t>(0), std::optional<uint64_t>(1), std::optional<uint64_t>(1024),
            std::optional<uint64_t>(1025), std::optional<uint64_t>(4999),
            std::optional<uint64_t>(5000), std::optional<uint64_t>(1048576),
            std::optional<uint64_t>()}) {
        std::vector<Row> got = rows;
        order_and_limit_rows(got, by("v", d), limit, pf);
        // Clamped so that the end iterator stays in range: a limit of 1048576 keeps 5000 rows.
        const size_t keep = limit ? std::min<size_t>(*limit, sorted.size()) : sorted.size();
        EXPECT_EQ(got, std::vector<Row>(sorted.begin(),
                                        sorted.begin() + static_cast<std::ptrdiff_t>(keep)))
            << (limit ? std::to_string(*limit) : "none") << " desc=" << (d == OrderDirection::Desc)
            << " pf=" << pf.has_value();
      }
    }
  }
}

// The primary field is passed here too but must not cause a sort: limit 1 keeps id 3, the first
// input row, and not id 1.
TEST(QueryOrder, WithoutAnOrderOnlyTheCutHappens) {
  const std::vector<Row> rows = {Row{{"id", I(3)}}, Row{{"id", I(1)}}, Row{{"id", I(2)}}};
  for (auto [limit, want] : std::vector<std::pair<std::optional<uint64_t>, std::vector<int64_t>>>{
           {std::nullopt, {3, 1, 2}}, {0, {}}, {1, {3}}, {3, {3, 1, 2}}, {1048576, {3, 1, 2}}}) {
    std::vector<Row> got = rows;
    order_and_limit_rows(got, std::nullopt, limit, kPrimary);
    EXPECT_EQ(ids_of(got), want);
  }
}

}  // namespace
}  // namespace tarnwick
