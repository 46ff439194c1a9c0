// Costs of the index state in the shapes row writes and queries use it: applying entries, a range
// of a few matches out of a large index (must not grow with the index), a non-unique key shared
// by many rows, and the copy a transaction or snapshot takes before it changes the state.
#include "index/state.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace tarnwick;

IndexEntry int_entry(IndexKind kind, int64_t value, int64_t pk) {
  return IndexEntry{.collection_id = 1,
                    .kind = kind,
                    .op = IndexOp::Insert,
                    .index_name = "by_value",
                    .key = scalar_key_bytes(ScalarValue::int64(value)),
                    .pk_key = scalar_key_bytes(ScalarValue::int64(pk))};
}

IndexState build(IndexKind kind, int64_t n) {
  IndexState s;
  for (int64_t i = 0; i < n; ++i)
    (void)s.apply(int_entry(kind, kind == IndexKind::Unique ? i : i % 1000, i));
  return s;
}

void BM_ApplyUniqueInsert(benchmark::State& state) {
  for (auto _ : state) {
    IndexState s = build(IndexKind::Unique, state.range(0));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyUniqueInsert)->Arg(10'000)->Arg(100'000);

// Rows with ascending ids whose value repeats about 500 times, in no order (an age): each insert
// lands inside one value's run of primary keys, at a place the id's key bytes pick.
void BM_ApplyNonUniqueInsert(benchmark::State& state) {
  for (auto _ : state) {
    IndexState s;
    uint64_t mix = 0x9E3779B97F4A7C15;
    for (int64_t i = 1; i <= state.range(0); ++i) {
      mix ^= mix << 13, mix ^= mix >> 7, mix ^= mix << 17;
      (void)s.apply(int_entry(IndexKind::NonUnique,
                              static_cast<int64_t>(mix % (state.range(0) / 500 + 1)), i));
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyNonUniqueInsert)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Ten matching keys, whatever the size of the index.
void BM_UniqueRangeOfTen(benchmark::State& state) {
  IndexState s = build(IndexKind::Unique, state.range(0));
  int64_t lo = state.range(0) / 2;
  for (auto _ : state) {
    auto pks = s.unique_range(1, "by_value", ScalarValue::int64(lo), true,
                              ScalarValue::int64(lo + 10), false);
    benchmark::DoNotOptimize(pks);
  }
}
BENCHMARK(BM_UniqueRangeOfTen)->Arg(10'000)->Arg(1'000'000);

void BM_TextRangeOfTen(benchmark::State& state) {
  IndexState s;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string key = std::to_string(1'000'000'000 + i);
    (void)s.apply(IndexEntry{.collection_id = 1,
                             .kind = IndexKind::Unique,
                             .op = IndexOp::Insert,
                             .index_name = "by_text",
                             .key = Bytes(key.begin(), key.end()),
                             .pk_key = scalar_key_bytes(ScalarValue::int64(i))});
  }
  std::string lo = std::to_string(1'000'000'000 + state.range(0) / 2);
  std::string hi = std::to_string(1'000'000'000 + state.range(0) / 2 + 10);
  for (auto _ : state) {
    auto pks =
        s.unique_range(1, "by_text", ScalarValue::string(lo), true, ScalarValue::string(hi), false);
    benchmark::DoNotOptimize(pks);
  }
}
BENCHMARK(BM_TextRangeOfTen)->Arg(10'000)->Arg(1'000'000);

// A snapshot per write: copy the state, then insert one entry into the copy.
void BM_CopyThenInsert(benchmark::State& state) {
  IndexState live = build(IndexKind::NonUnique, state.range(0));
  int64_t next = state.range(0);
  for (auto _ : state) {
    IndexState snapshot = live;
    (void)live.apply(int_entry(IndexKind::NonUnique, 7, next++));
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_CopyThenInsert)->Arg(10'000)->Arg(1'000'000);

void BM_NonUniqueGetOfACommonKey(benchmark::State& state) {
  IndexState s = build(IndexKind::NonUnique, state.range(0));
  Bytes key = scalar_key_bytes(ScalarValue::int64(7));
  for (auto _ : state) {
    auto pks = s.non_unique_get(1, "by_value", key);
    benchmark::DoNotOptimize(pks);
  }
  state.SetLabel(std::to_string(state.range(0) / 1000) + " pks per key");
}
BENCHMARK(BM_NonUniqueGetOfACommonKey)->Arg(10'000)->Arg(1'000'000);

}  // namespace
