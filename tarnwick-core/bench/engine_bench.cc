// The database object's hot paths at two database sizes: a single insert outside a transaction
// (two syncs, and otherwise independent of the size), inserts inside one transaction, a get by
// primary key, and the begin and commit of an empty transaction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_fixtures.h"
#include "db/database.h"
#include "shaped_schema.h"

namespace tarnwick {
namespace {

using bench::field;

// One file database per size, built once: a "users" collection with a unique and a non-unique
// index, filled inside one transaction.
struct Fixture : FileDbFixture {
  uint32_t users = 0;

  explicit Fixture(int64_t rows) : FileDbFixture("tarnwick-engine-bench") {
    users = db->write_state().catalog.next_collection_id();
    CatalogEntry entry = CatalogEntry::CreateCollection{
        .collection_id = users,
        .name = "users",
        .schema_version = 1,
        .fields = {field("id", FieldType::int64()), field("email", FieldType::string()),
                   field("team", FieldType::string()), field("score", FieldType::int64())},
        .indexes = {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                    IndexDef{"by_team", FieldPath{"team"}, IndexKind::NonUnique}},
        .primary_field = "id"};
    if (!db->write_catalog_change(std::move(entry))) std::abort();
    fill(users, rows, bench::flat_user);
  }
};

Fixture& fixture(int64_t rows) { return fixture_of<Fixture>(rows); }

void BM_InsertAutoCommit(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    if (!f.db->insert(f.users, bench::flat_user(f.next_id++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutoCommit)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_InsertInTransaction(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  if (!f.db->begin_staging()) state.SkipWithError("begin failed");
  for (auto _ : state) {
    if (!f.db->insert(f.users, bench::flat_user(f.next_id++))) state.SkipWithError("insert failed");
  }
  // Not timed: the loop's timing ends with the loop.
  if (!f.db->commit_staging()) state.SkipWithError("commit failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInTransaction)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_GetByPrimaryKey(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  int64_t id = 0;
  for (auto _ : state) {
    auto row = f.db->get(f.users, ScalarValue::int64(id));
    benchmark::DoNotOptimize(row);
    id = (id + 7919) % state.range(0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetByPrimaryKey)->Arg(10'000)->Arg(1'000'000);

void BM_BeginCommitEmpty(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    if (!f.db->begin_staging() || !f.db->commit_staging())
      state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_BeginCommitEmpty)->Arg(10'000)->Arg(1'000'000);

}  // namespace
}  // namespace tarnwick
