// Costs of the catalog operations that walk a collection: an index rebuild and a backfill of a
// small collection must not grow with the rows of the other collections of the database.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_fixtures.h"
#include "db/database.h"
#include "shaped_schema.h"

namespace {

using namespace tarnwick;

using bench::field;

// A database holding `other_rows` rows in one collection and 100 rows in "small" (id 2), whose
// every row already holds its "tag".
MemoryDatabase database(int64_t other_rows) {
  MemoryDatabase db = *MemoryDatabase::open_in_memory();
  const std::vector<FieldSpec> fields = {field("id", FieldType::int64()),
                                         field("tag", FieldType::optional(FieldType::string()))};
  const std::vector<IndexDef> indexes = {
      IndexDef{.name = "by_tag", .path = FieldPath{"tag"}, .kind = IndexKind::NonUnique}};
  const uint32_t big = db.register_collection("big", fields, indexes, "id")->first;
  const uint32_t small = db.register_collection("small", fields, indexes, "id")->first;
  (void)db.begin_staging();
  for (int64_t i = 0; i < other_rows; ++i)
    (void)db.insert(big, Row{{"id", RowValue(ScalarValue::int64(i))},
                             {"tag", RowValue(ScalarValue::string("t"))}});
  for (int64_t i = 0; i < 100; ++i)
    (void)db.insert(small, Row{{"id", RowValue(ScalarValue::int64(i))},
                               {"tag", RowValue(ScalarValue::string("t"))}});
  (void)db.commit_staging();
  return db;
}

void BM_RebuildSmallCollection(benchmark::State& state) {
  MemoryDatabase db = database(state.range(0));
  for (auto _ : state) {
    if (!db.rebuild_indexes(2)) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RebuildSmallCollection)->Arg(1'000)->Arg(100'000);

// Every row already holds the value: the cost of finding that out, and of the empty commit.
void BM_BackfillSmallCollectionWithNothingToFill(benchmark::State& state) {
  MemoryDatabase db = database(state.range(0));
  for (auto _ : state) {
    if (!db.backfill_top_level_field(2, "tag", RowValue(ScalarValue::string("x"))))
      state.SkipWithError("backfill failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_BackfillSmallCollectionWithNothingToFill)->Arg(1'000)->Arg(100'000);

}  // namespace
