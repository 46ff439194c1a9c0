// Scans and ordered queries cut to 10 rows over collections of 10,000 and 1,000,000 rows of the
// shape applications store: id (primary), name, age (non-unique index, 0..99), email (unique
// index), score (Float64, not indexed), a nested address object and a list of tags. The argument
// of every benchmark is the row count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "query/state_source.h"
#include "query_bench_run.h"
#include "shaped_schema.h"

namespace {

using namespace tarnwick;

constexpr uint32_t kCollection = 1;

struct ShapedState {
  Catalog catalog;
  IndexState indexes;
  RowTable rows;

  explicit ShapedState(int64_t n) {
    const std::vector<IndexDef> defs = {
        IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
        IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique}};
    CatalogEntry::CreateCollection create{.collection_id = kCollection,
                                          .name = "people",
                                          .schema_version = 1,
                                          .fields = bench::shaped_fields(),
                                          .indexes = defs,
                                          .primary_field = "id"};
    if (!apply_catalog_entry(catalog, CatalogEntry(create))) std::abort();
    for (int64_t id = 0; id < n; ++id) {
      RowValue::Object address;
      address.insert("street",
                     RowValue(ScalarValue::string(fmt::format("{} Main Street", id % 700))));
      address.insert("city", RowValue(ScalarValue::string(fmt::format("city-{}", id % 50))));
      address.insert("zip", RowValue(ScalarValue::string(fmt::format("{}", 10000 + id % 9000))));
      RowValue::List tags;
      tags.push_back(RowValue(ScalarValue::string(fmt::format("t{}", id % 7))));
      tags.push_back(RowValue(ScalarValue::string(fmt::format("t{}", id % 11))));
      Row row{{"id", ScalarValue::int64(id)},
              {"name", ScalarValue::string(fmt::format("name-{}", id))},
              {"age", ScalarValue::int64((id * 31) % 100)},
              {"email", ScalarValue::string(fmt::format("user{}@example.com", id))},
              {"score", ScalarValue::float64(static_cast<double>((id * 7919) % 100000) / 100.0)},
              {"address", RowValue::object(std::move(address))},
              {"tags", RowValue::list(std::move(tags))}};
      const ScalarValue pk = ScalarValue::int64(id);
      for (IndexEntry& e : index_entries_for_row(kCollection, pk, defs, row, IndexOp::Insert)) {
        if (!apply_index_entry(indexes, std::move(e))) std::abort();
      }
      rows.insert(kCollection, scalar_key_bytes(pk), std::move(row));
    }
  }
};

const ShapedState& shaped_state(int64_t n) {
  static auto* states = new std::map<int64_t, std::unique_ptr<ShapedState>>();
  std::unique_ptr<ShapedState>& s = (*states)[n];
  if (!s) s = std::make_unique<ShapedState>(n);
  return *s;
}

void run(benchmark::State& state, QueryRequest request) {
  const ShapedState& db = shaped_state(state.range(0));
  request.collection_id = kCollection;
  run_query_bench(state, db.catalog, db.indexes, db.rows, request);
}

QueryRequest ordered(std::optional<Filter> filter, const char* path, OrderDirection direction) {
  QueryRequest r;
  r.filter = std::move(filter);
  r.order_by = OrderBy{FieldPath{path}, direction};
  r.limit = 10;
  return r;
}

// An equality on the non-unique age index: a hundredth of the rows, looked up one by one.
void BM_ShapedIndexEquality(benchmark::State& state) {
  QueryRequest r;
  r.filter = Filter::eq(FieldPath{"age"}, ScalarValue::int64(42));
  run(state, r);
}
BENCHMARK(BM_ShapedIndexEquality)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Every row is tested; a tenth of them match.
void BM_ShapedFilteredScan(benchmark::State& state) {
  QueryRequest r;
  r.filter = Filter::lt(FieldPath{"score"}, ScalarValue::float64(100.0));
  run(state, r);
}
BENCHMARK(BM_ShapedFilteredScan)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Not indexed: one pass over every row with a bounded heap.
void BM_ShapedOrderedUnindexedLimit10(benchmark::State& state) {
  run(state, ordered(std::nullopt, "score", OrderDirection::Desc));
}
BENCHMARK(BM_ShapedOrderedUnindexedLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// Ordered by the indexed age without a condition: a scan plan, served by a walk of the age index.
void BM_ShapedOrderedIndexedLimit10(benchmark::State& state) {
  run(state, ordered(std::nullopt, "age", OrderDirection::Asc));
}
BENCHMARK(BM_ShapedOrderedIndexedLimit10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_ShapedOrderedIndexedDescLimit10(benchmark::State& state) {
  run(state, ordered(std::nullopt, "age", OrderDirection::Desc));
}
BENCHMARK(BM_ShapedOrderedIndexedDescLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The same order under a condition on another field that a tenth of the rows pass.
void BM_ShapedFilteredOrderedIndexedLimit10(benchmark::State& state) {
  run(state, ordered(Filter::lt(FieldPath{"score"}, ScalarValue::float64(100.0)), "age",
                     OrderDirection::Asc));
}
BENCHMARK(BM_ShapedFilteredOrderedIndexedLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The same order under a condition that about one row in two thousand passes: the walk takes
// every tie of each age it meets, until its budget gives way to the scan.
void BM_ShapedRarelyFilteredOrderedIndexedLimit10(benchmark::State& state) {
  run(state, ordered(Filter::gte(FieldPath{"score"}, ScalarValue::float64(999.5)), "age",
                     OrderDirection::Asc));
}
BENCHMARK(BM_ShapedRarelyFilteredOrderedIndexedLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// A range of the age index ordered by age, each way: half the rows lie in the range.
void BM_ShapedIndexRangeOrderedLimit10(benchmark::State& state) {
  run(state,
      ordered(Filter::gte(FieldPath{"age"}, ScalarValue::int64(50)), "age", OrderDirection::Asc));
}
BENCHMARK(BM_ShapedIndexRangeOrderedLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

void BM_ShapedIndexRangeOrderedDescLimit10(benchmark::State& state) {
  run(state,
      ordered(Filter::gte(FieldPath{"age"}, ScalarValue::int64(50)), "age", OrderDirection::Desc));
}
BENCHMARK(BM_ShapedIndexRangeOrderedDescLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// A range of the unique email index ordered by email: every key is its own tie group.
void BM_ShapedUniqueRangeOrderedLimit10(benchmark::State& state) {
  run(state, ordered(Filter::gte(FieldPath{"email"}, ScalarValue::string("user5")), "email",
                     OrderDirection::Asc));
}
BENCHMARK(BM_ShapedUniqueRangeOrderedLimit10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
