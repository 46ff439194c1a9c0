// The row write path on rows of a user record's shape (id, name, age with an index, email with a
// unique index, score, a nested address object, a list of tags): the preparation of one row
// (validation, record, stored row, index entries) and a whole insert inside one transaction, each
// with its heap allocations per row. The counts come from counting_heap.h.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "counting_heap.h"
#include "db/database.h"
#include "db/row_write.h"
#include "shaped_schema.h"

namespace tarnwick {
namespace {

using bench::shaped_fields;

CatalogEntry people_entry(uint32_t id) {
  return CatalogEntry::CreateCollection{
      .collection_id = id,
      .name = "people",
      .schema_version = 1,
      .fields = shaped_fields(),
      .indexes = {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                  IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique}},
      .primary_field = "id"};
}

Row person(int64_t id) {
  Row address{{"street", ScalarValue::string(std::to_string(id % 999) + " Belcorlin Street")},
              {"city", ScalarValue::string("Helsinki")},
              {"zip", ScalarValue::string(std::to_string(10000 + id % 90000))}};
  RowValue::List tags{RowValue(ScalarValue::string("blue")), RowValue(ScalarValue::string("vip"))};
  return Row{{"id", ScalarValue::int64(id)},
             {"name", ScalarValue::string("Belcorlin " + std::to_string(id))},
             {"age", ScalarValue::int64(id % 200)},
             {"email", ScalarValue::string("user" + std::to_string(id) + "@example.com")},
             {"score", ScalarValue::float64(static_cast<double>(id % 1000) / 10)},
             {"address", RowValue::object(std::move(address))},
             {"tags", RowValue::list(std::move(tags))}};
}

void BM_PrepareRowWrite(benchmark::State& state) {
  Catalog catalog;
  if (!apply_catalog_entry(catalog, people_entry(1))) std::abort();
  int64_t id = 0;
  uint64_t counted = 0;
  for (auto _ : state) {
    Row row = person(id++);
    const uint64_t before = bench_heap::allocations();
    auto prepared = prepare_row_write(catalog, 1, std::move(row));
    counted += bench_heap::allocations() - before;
    if (!prepared) state.SkipWithError("prepare failed");
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["allocs_per_row"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PrepareRowWrite);

// A whole insert into an in-memory database inside one open transaction: the preparation, the
// stored-row lookup, the unique check, the staged segments and the staged state.
void BM_InsertPersonInTransaction(benchmark::State& state) {
  auto db = MemoryDatabase::open_in_memory();
  if (!db) std::abort();
  const uint32_t people = db->write_state().catalog.next_collection_id();
  if (!db->write_catalog_change(people_entry(people)) || !db->begin_staging()) std::abort();
  int64_t id = 0;
  uint64_t counted = 0;
  for (auto _ : state) {
    Row row = person(id++);
    const uint64_t before = bench_heap::allocations();
    if (!db->insert(people, std::move(row))) state.SkipWithError("insert failed");
    counted += bench_heap::allocations() - before;
  }
  state.counters["allocs_per_row"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
  // Not timed: the loop's timing ends with the loop.
  if (!db->commit_staging()) state.SkipWithError("commit failed");
}
BENCHMARK(BM_InsertPersonInTransaction)->Iterations(100'000);

}  // namespace
}  // namespace tarnwick
