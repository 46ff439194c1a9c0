// The database state under the write pattern of the engine: every write outside a transaction
// copies the live state into a new published snapshot, then changes the live state.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "state/state.h"

namespace tarnwick {
namespace {

Bytes pk_of(int64_t id) { return scalar_key_bytes(ScalarValue::int64(id)); }

Row row_of(int64_t id) {
  return Row{{"email", RowValue(ScalarValue::string("user" + std::to_string(id) + "@example.com"))},
             {"id", RowValue(ScalarValue::int64(id))},
             {"score", RowValue(ScalarValue::float64(static_cast<double>(id) / 7))}};
}

// Adds the row and its unique email entry to collection 1. The email is derived from the id, so
// callers pass each id once per state to keep the index keys distinct.
void put(DatabaseState& s, int64_t id) {
  const Bytes pk = pk_of(id);
  s.rows.insert(1, pk, row_of(id));
  const std::string email = "user" + std::to_string(id) + "@example.com";
  (void)s.indexes.apply(IndexEntry{.collection_id = 1,
                                   .kind = IndexKind::Unique,
                                   .op = IndexOp::Insert,
                                   .index_name = "by_email",
                                   .key = Bytes(email.begin(), email.end()),
                                   .pk_key = pk});
}

// Rows are loaded in a scattered order so that the trees are not the ideal ascending-load shape.
int64_t scatter(int64_t i, int64_t n) { return (i * 7919) % n; }

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so each size is loaded once and kept. References stay valid because std::map never moves
// its nodes.
DatabaseState& state_of(int64_t n) {
  static std::map<int64_t, DatabaseState> cache;
  auto [it, fresh] = cache.try_emplace(n);
  // 7919 is prime and divides neither size in use, so the scattered ids cover 0 to n-1 exactly
  // once; for n = 10000 they begin 0, 7919, 5838.
  if (fresh)
    for (int64_t i = 0; i < n; ++i) put(it->second, scatter(i, n));
  return it->second;
}

void BM_InsertWithSnapshotPerWrite(benchmark::State& st) {
  // A copy, so that the inserts below leave the cached state at its loaded size.
  DatabaseState live = state_of(st.range(0));
  // The loaded ids end at n-1, so counting from n gives every insert a new key.
  int64_t next = st.range(0);
  // Declared outside the loop so that the previous snapshot is still alive while put changes the
  // live state. Replacing it frees the old one inside the timed region.
  std::shared_ptr<const LiveSnapshot> published;
  for (auto _ : st) {
    put(live, next++);
    auto snap = std::make_shared<LiveSnapshot>();
    snap->state = live;
    published = std::move(snap);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InsertWithSnapshotPerWrite)->Arg(10'000)->Arg(1'000'000);

void BM_StateCopy(benchmark::State& st) {
  const DatabaseState& s = state_of(st.range(0));
  for (auto _ : st) {
    DatabaseState copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StateCopy)->Arg(10'000)->Arg(1'000'000);

void BM_MemoryPerRow(benchmark::State& st) {
  const int64_t n = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    st.ResumeTiming();
    auto s = std::make_unique<DatabaseState>();
    for (int64_t i = 0; i < n; ++i) put(*s, scatter(i, n));
    st.PauseTiming();
    // Read while the state is still alive; subtracting the earlier reading cancels what the heap
    // already held, such as cached states.
    st.counters["bytes_per_row"] =
        static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(n);
    // Freed while the timer is paused, so the time covers the build alone.
    s.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPerRow)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
