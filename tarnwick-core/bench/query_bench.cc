// The executor (the rows as the row table holds them) over a collection of 1,000,000 rows of the
// engine's own state (catalog, row table, index state): an indexed equality, an index range cut to
// 10 rows, an ordering cut to 10 rows, a full filtered scan and a primary-key equality inside a
// scan plan.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "catalog/catalog.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "query/state_source.h"
#include "query_bench_run.h"

namespace {

using namespace tarnwick;

constexpr int64_t kRows = 1000000;

// Collection 1: id (primary), code (unique, Int64, a permutation of the ids), age (non-unique,
// Int64 0..99), city (not indexed, one of 50), score (Float64, 1000 values). Collection 2 holds
// another 100,000 rows that no query of collection 1 may touch.
struct BenchState {
  Catalog catalog;
  IndexState indexes;
  RowTable rows;

  BenchState() {
    const std::vector<IndexDef> defs = {IndexDef{"by_code", FieldPath{"code"}, IndexKind::Unique},
                                        IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique}};
    for (uint32_t id : {1u, 2u}) {
      CatalogEntry::CreateCollection create{
          .collection_id = id,
          .name = "c" + std::to_string(id),
          .schema_version = 1,
          .fields = {FieldSpec{FieldPath{"id"}, FieldType::int64(), {}}},
          .indexes = id == 1 ? defs : std::vector<IndexDef>{},
          .primary_field = "id"};
      if (!apply_catalog_entry(catalog, CatalogEntry(create))) std::abort();
    }
    for (int64_t id = 0; id < kRows; ++id) {
      Row row{{"id", ScalarValue::int64(id)},
              {"code", ScalarValue::int64((id * 7919) % kRows)},
              {"age", ScalarValue::int64((id * 31) % 100)},
              {"city", ScalarValue::string("city-" + std::to_string(id % 50))},
              {"score", ScalarValue::float64(static_cast<double>((id * 13) % 1000) / 10.0)}};
      const ScalarValue pk = ScalarValue::int64(id);
      for (IndexEntry& e : index_entries_for_row(1, pk, defs, row, IndexOp::Insert)) {
        if (!apply_index_entry(indexes, std::move(e))) std::abort();
      }
      rows.insert(1, scalar_key_bytes(pk), std::move(row));
    }
    for (int64_t id = 0; id < kRows / 10; ++id) {
      rows.insert(2, scalar_key_bytes(ScalarValue::int64(id)), Row{{"id", ScalarValue::int64(id)}});
    }
  }
};

const BenchState& bench_state() {
  static const BenchState* s = new BenchState();
  return *s;
}

void run(benchmark::State& state, const QueryRequest& request) {
  const BenchState& db = bench_state();
  run_query_bench(state, db.catalog, db.indexes, db.rows, request);
}

QueryRequest request(std::optional<Filter> filter) {
  QueryRequest r;
  r.collection_id = 1;
  r.filter = std::move(filter);
  return r;
}

void BM_UniqueIndexEquality(benchmark::State& state) {
  run(state, request(Filter::eq(FieldPath{"code"}, ScalarValue::int64(424242))));
}
BENCHMARK(BM_UniqueIndexEquality);

void BM_NonUniqueIndexEqualityLimit10(benchmark::State& state) {
  QueryRequest r = request(Filter::eq(FieldPath{"age"}, ScalarValue::int64(42)));
  r.limit = 10;
  run(state, r);
}
BENCHMARK(BM_NonUniqueIndexEqualityLimit10)->Unit(benchmark::kMicrosecond);

// A range of `range(0)` codes, cut to 10 rows.
void BM_IndexRangeLimit10(benchmark::State& state) {
  QueryRequest r = request(
      Filter::and_of({Filter::gte(FieldPath{"code"}, ScalarValue::int64(500000)),
                      Filter::lt(FieldPath{"code"}, ScalarValue::int64(500000 + state.range(0)))}));
  r.limit = 10;
  run(state, r);
}
BENCHMARK(BM_IndexRangeLimit10)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_OrderedLimit10(benchmark::State& state) {
  QueryRequest r = request(std::nullopt);
  r.order_by = OrderBy{FieldPath{"score"}, OrderDirection::Desc};
  r.limit = 10;
  run(state, r);
}
BENCHMARK(BM_OrderedLimit10)->Unit(benchmark::kMillisecond);

// City is not indexed: every row of the collection is tested; 20,000 match.
void BM_FullFilteredScan(benchmark::State& state) {
  run(state, request(Filter::eq(FieldPath{"city"}, ScalarValue::string("city-7"))));
}
BENCHMARK(BM_FullFilteredScan)->Unit(benchmark::kMillisecond);

void BM_FullFilteredScanOrdered(benchmark::State& state) {
  QueryRequest r = request(Filter::eq(FieldPath{"city"}, ScalarValue::string("city-7")));
  r.order_by = OrderBy{FieldPath{"age"}, OrderDirection::Asc};
  run(state, r);
}
BENCHMARK(BM_FullFilteredScanOrdered)->Unit(benchmark::kMillisecond);

void BM_PrimaryKeyEqualityInScan(benchmark::State& state) {
  run(state, request(Filter::and_of({Filter::eq(FieldPath{"id"}, ScalarValue::int64(777777)),
                                     Filter::gte(FieldPath{"score"}, ScalarValue::float64(0.0))})));
}
BENCHMARK(BM_PrimaryKeyEqualityInScan);

}  // namespace
