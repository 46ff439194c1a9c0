/*
 * Runs queries through explain_plan and execute_query_rows over a real catalog, index state and
 * row table. The fixture registers the collection first, then applies each row's index entries and
 * stores the row, so the three agree at the start of a test. The tests compare index paths with a
 * plain filter over the table, fix the order in which errors are reported, and check an ordered
 * query with a limit.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/catalog.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "query/state_source.h"
#include "query_testing.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace query_testing;

// A real catalog, index state and row table: collection 1 "people" with 40 rows.
class QueryStateSource : public ::testing::Test {
 protected:
  void SetUp() override {
    indexes = {IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
               IndexDef{"by_name", FieldPath{"name"}, IndexKind::Unique}};
    CatalogEntry::CreateCollection create{
        .collection_id = 1,
        .name = "people",
        .schema_version = 1,
        .fields = {FieldSpec{FieldPath{"id"}, FieldType::int64(), {}},
                   FieldSpec{FieldPath{"age"}, FieldType::optional(FieldType::int64()), {}},
                   FieldSpec{FieldPath{"name"}, FieldType::string(), {}}},
        .indexes = indexes,
        .primary_field = "id"};
    ASSERT_TRUE(apply_catalog_entry(catalog, CatalogEntry(create)).has_value());
    for (int64_t id = 0; id < 40; ++id) {
      // The id at the end keeps names distinct, as the unique index needs: ids 2 and 28 give "c2"
      // and "c28".
      Row row{{"id", I(id)},
              {"name", S(std::string(1, static_cast<char>('a' + id % 26)) + std::to_string(id))}};
      // Ages run from -3 to 8 and repeat every 12 ids; ids divisible by 7 have none, so missing
      // values are covered too.
      if (id % 7 != 0) row.insert("age", I(id % 12 - 3));
      put(row);
    }
  }

  // Entries and row are made from the same primary key. A row stored without its entries would be
  // missed by index plans.
  void put(const Row& row) {
    const ScalarValue pk = *row.find("id")->as_scalar();
    for (IndexEntry& e : index_entries_for_row(1, pk, indexes, row, IndexOp::Insert)) {
      ASSERT_TRUE(apply_index_entry(index_state, std::move(e)).has_value());
    }
    rows.insert(1, scalar_key_bytes(pk), row);
  }

  // An index walk and a table walk may give rows in different orders, so both sides are sorted
  // before they are compared.
  std::vector<int64_t> sorted_ids(const std::vector<Row>& got) {
    std::vector<int64_t> out;
    for (const Row& r : got) out.push_back(*r.find("id")->as_scalar()->get_if<int64_t>());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<IndexDef> indexes;
  Catalog catalog;
  IndexState index_state;
  RowTable rows;
};

TEST_F(QueryStateSource, IndexPathsAgreeWithTheFilterOverTheRealIndexState) {
  const Filter filters[] = {
      Filter::eq(FieldPath{"age"}, ScalarValue::int64(-2)),
      Filter::eq(FieldPath{"name"}, ScalarValue::string("c2")),
      Filter::and_of({Filter::gte(FieldPath{"age"}, ScalarValue::int64(-1)),
                      Filter::lt(FieldPath{"age"}, ScalarValue::int64(4))}),
      Filter::gt(FieldPath{"age"}, ScalarValue::int64(-3)),
      Filter::lte(FieldPath{"name"}, ScalarValue::string("c")),
      Filter::and_of({Filter::gt(FieldPath{"name"}, ScalarValue::string("b")),
                      Filter::lt(FieldPath{"name"}, ScalarValue::string("e9"))}),
  };
  for (const Filter& f : filters) {
    QueryRequest r;
    r.collection_id = 1;
    r.filter = f;
    auto plan = explain_plan(catalog, r);
    ASSERT_TRUE(plan.has_value());
    // Without this check a filter planned as a scan would still pass and say nothing about the
    // indexes.
    EXPECT_EQ(plan->find("CollectionScan"), std::string::npos) << *plan;
    auto got = execute_query_rows(catalog, index_state, rows, r);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<int64_t> want;
    // The reference answer: each row is decoded and tested with the filter alone. For name <= "c"
    // that gives ids 0, 1, 26 and 27, since "c2" sorts after "c".
    rows.for_each_in_collection(1, [&](std::span<const uint8_t>, const StoredRow& stored_row) {
      const Row row = stored_row.decode();
      if (filter_matches(row, f)) want.push_back(*row.find("id")->as_scalar()->get_if<int64_t>());
      return true;
    });
    std::sort(want.begin(), want.end());
    // Two empty answers would agree without testing anything.
    EXPECT_FALSE(want.empty()) << filter_text(f);
    EXPECT_EQ(sorted_ids(*got), want) << filter_text(f);
  }
}

TEST_F(QueryStateSource, ErrorsComeInTheirOrder) {
  QueryRequest r;
  r.collection_id = 5;
  // The collection is unknown and the limit too high. Both entry points must report the limit
  // first; clearing it brings out the unknown collection.
  r.limit = MAX_QUERY_LIMIT + 1;
  EXPECT_EQ(execute_query_rows(catalog, index_state, rows, r).error().display(),
            "query error: query limit 1048577 exceeds maximum 1048576");
  EXPECT_EQ(explain_plan(catalog, r).error().display(),
            "query error: query limit 1048577 exceeds maximum 1048576");
  r.limit.reset();
  EXPECT_EQ(execute_query_rows(catalog, index_state, rows, r).error().display(),
            "schema error: unknown collection id 5");
  EXPECT_EQ(explain_plan(catalog, r).error().display(), "schema error: unknown collection id 5");

  // Only the row goes; its by_name entry stays, so the lookup finds an entry that leads nowhere.
  rows.erase(1, scalar_key_bytes(ScalarValue::int64(2)));  // name "c2", age -1
  r.collection_id = 1;
  r.filter = Filter::eq(FieldPath{"name"}, ScalarValue::string("c2"));
  const auto missing = execute_query_rows(catalog, index_state, rows, r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EngineError(SchemaError::index_row_missing(1, "by_name")));
  EXPECT_EQ(missing.error().display(),
            "schema error: index \"by_name\" on collection 1 references missing row");
}

TEST_F(QueryStateSource, OrderedAndCutThroughTheEntryPoint) {
  QueryRequest r;
  r.collection_id = 1;
  r.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Asc};
  r.limit = 3;
  auto got = execute_query_rows(catalog, index_state, rows, r);
  ASSERT_TRUE(got.has_value());
  // Age -3 belongs to ids 12, 24 and 36 (id % 12 == 0; id 0 has no age), tied and so by id.
  ASSERT_EQ(got->size(), 3u);
  // Ties are broken by key bytes, which agree with number order for ids below 256.
  EXPECT_EQ((*got)[0].find("id")->as_scalar()->debug_text(), "Int64(12)");
  EXPECT_EQ((*got)[1].find("id")->as_scalar()->debug_text(), "Int64(24)");
  EXPECT_EQ((*got)[2].find("id")->as_scalar()->debug_text(), "Int64(36)");
  // With no filter there is nothing to look up, so by_age goes unused although the order is on
  // age.
  EXPECT_EQ(explain_plan(catalog, r).value(),
            "Plan:\n  CollectionScan\n  Limit 3\n  OrderBy FieldPath([\"age\"]) Asc\n");
}

}  // namespace
}  // namespace tarnwick
