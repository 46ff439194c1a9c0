// Heap bytes per stored row, counted by counting_heap.h: rows of a realistic shape (id, name, age,
// email, score, a nested address, a list of tags; four indexes) written the way a row write
// prepares them, at 100,000 and 1,000,000 rows. Counters:
//   record_bytes      the mean size of the rows' record payloads
//   table_per_row     heap of the row table (keys, tree nodes, stored rows) per row
//   table_x_record    table_per_row / record_bytes (the goal: at most 2)
//   tree_of_rows      the same rows held as the previous form was, a tree of shared `Row` objects
//   indexes_per_row   heap of the index state per row (the four indexes' entries)
// The benchmark time is that of building the table and the indexes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "catalog/catalog.h"
#include "counting_heap.h"
#include "db/row_write.h"
#include "index/state.h"
#include "state/row_table.h"
#include "util/persistent_btree.h"
#include "shaped_schema.h"

namespace {

using namespace tarnwick;

const char* const kCities[] = {"Amsterdam", "Berlin",   "Cairo",  "Dublin",
                               "Edinburgh", "Florence", "Geneva", "Helsinki"};
const char* const kTags[] = {"admin", "beta", "blue",  "green", "new",
                             "pro",   "red",  "trial", "vip",   "west"};

using bench::shaped_fields;

Catalog users_catalog() {
  Catalog catalog;
  CatalogEntry::CreateCollection create{
      .collection_id = 1,
      .name = "users",
      .schema_version = 1,
      .fields = shaped_fields(),
      .indexes = {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                  IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
                  IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique},
                  IndexDef{"by_city", FieldPath{"address", "city"}, IndexKind::NonUnique}},
      .primary_field = "id"};
  if (!apply_catalog_entry(catalog, CatalogEntry(create))) std::abort();
  return catalog;
}

Row user(int64_t id) {
  const auto s = [](std::string v) { return RowValue(ScalarValue::string(std::move(v))); };
  RowValue::List tags;
  for (int64_t t = 0; t < 1 + id % 3; ++t) tags.push_back(s(kTags[(id + t * 3) % 10]));
  return Row{{"id", RowValue(ScalarValue::int64(id))},
             {"name", s("user-" + std::to_string(id * 7919 % 1000003))},
             {"age", RowValue(ScalarValue::int64(id % 200))},
             {"email", s("user" + std::to_string(id) + "@example.com")},
             {"score", RowValue(ScalarValue::float64(static_cast<double>(id % 1000) / 10.0))},
             {"address", RowValue::object({{"street", s(std::to_string(id % 500) + " Main Street")},
                                           {"city", s(kCities[id % 8])},
                                           {"zip", s(std::to_string(10000 + id % 90000))}})},
             {"tags", RowValue::list(std::move(tags))}};
}

void BM_RowMemory(benchmark::State& state) {
  const auto n = state.range(0);
  const Catalog catalog = users_catalog();
  double record_bytes = 0;
  double table = 0;
  double tree_of_rows = 0;
  double indexes_bytes = 0;
  for (auto _ : state) {
    std::vector<PreparedRowWrite> prepared;
    prepared.reserve(static_cast<size_t>(n));
    uint64_t records = 0;
    for (int64_t id = 0; id < n; ++id) {
      auto p = prepare_row_write(catalog, 1, user(id));
      if (!p) std::abort();
      records += p->record_payload.size();
      prepared.push_back(std::move(*p));
    }
    auto rows = std::make_unique<RowTable>();
    for (const PreparedRowWrite& p : prepared) rows->insert_shared(1, p.pk_key, p.row);

    int64_t before = bench_heap::live_bytes();
    auto old_form =
        std::make_unique<PersistentBTree<std::string, std::shared_ptr<const Row>, std::less<>>>();
    for (const PreparedRowWrite& p : prepared)
      old_form->insert_or_assign(RowTable::make_key(1, p.pk_key),
                                 std::make_shared<const Row>(p.row->decode()));
    tree_of_rows = static_cast<double>(bench_heap::live_bytes() - before) / static_cast<double>(n);
    old_form.reset();

    before = bench_heap::live_bytes();
    auto indexes = std::make_unique<IndexState>();
    for (PreparedRowWrite& p : prepared) {
      for (IndexEntry& e : p.index_entries) {
        if (!apply_index_entry(*indexes, std::move(e))) std::abort();
      }
    }
    indexes_bytes = static_cast<double>(bench_heap::live_bytes() - before) / static_cast<double>(n);
    record_bytes = static_cast<double>(records) / static_cast<double>(n);
    benchmark::DoNotOptimize(rows);
    // The stored rows were made with the writes: once the writes are gone the table alone holds
    // them, and what its release gives back is its keys, its nodes and its rows.
    prepared = {};
    before = bench_heap::live_bytes();
    rows.reset();
    table = static_cast<double>(before - bench_heap::live_bytes()) / static_cast<double>(n);
  }
  state.counters["record_bytes"] = record_bytes;
  state.counters["table_per_row"] = table;
  state.counters["table_x_record"] = table / record_bytes;
  state.counters["tree_of_rows"] = tree_of_rows;
  state.counters["indexes_per_row"] = indexes_bytes;
}
BENCHMARK(BM_RowMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
