// Costs of the persistent tree in the shapes the engine uses it: row-table-like keys (16 bytes,
// so they live on the heap like real primary-key bytes), small values, trees of 10k and 1M
// entries, and the snapshot-per-write pattern (copy the live tree, then change it).
//
// Counters: "node_B/entry" is node storage per entry; "heap_B/entry" is the growth of the
// allocator's bytes in use over a build (glibc's count, malloc overhead and the keys' own heap
// blocks included).
#include "util/persistent_btree.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnwick::PersistentBTree;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

using DefaultTree = PersistentBTree<std::string, std::uint64_t>;
using Tree8 = PersistentBTree<std::string, std::uint64_t, std::less<>, 8, 8>;
using Tree16 = PersistentBTree<std::string, std::uint64_t, std::less<>, 16, 16>;
using Tree32 = PersistentBTree<std::string, std::uint64_t, std::less<>, 32, 32>;
using Tree64 = PersistentBTree<std::string, std::uint64_t, std::less<>, 64, 64>;

// 16 bytes: a 4-byte collection prefix and 12 random bytes.
std::string make_key(std::mt19937_64& rng) {
  std::string k = "\x00\x00\x00\x01";
  k.resize(4);
  std::uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) k.push_back(static_cast<char>(a >> (8 * i)));
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<char>(b >> (8 * i)));
  return k;
}

std::vector<std::string> make_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(make_key(rng));
  return keys;
}

const std::vector<std::string>& tree_keys(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_keys(n, 42 + n)).first;
  return it->second;
}

template <class Tree>
Tree build(const std::vector<std::string>& keys) {
  Tree t;
  for (std::size_t i = 0; i < keys.size(); ++i) t.insert_or_assign(keys[i], i);
  return t;
}

template <class Tree>
void BM_BuildRandomOrder(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  std::size_t before = 0, after = 0;
  typename Tree::NodeStats stats;
  for (auto _ : state) {
    // glibc walks its free lists to count, which is slow after many frees: keep it untimed.
    state.PauseTiming();
    before = heap_in_use();
    state.ResumeTiming();
    Tree t = build<Tree>(keys);
    state.PauseTiming();
    after = heap_in_use();
    stats = t.node_stats();
    t.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
  state.counters["node_B/entry"] = static_cast<double>(stats.bytes) / keys.size();
  state.counters["heap_B/entry"] = static_cast<double>(after - before) / keys.size();
}

template <class Tree>
void BM_BuildAscendingOrder(benchmark::State& state) {
  auto keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  std::sort(keys.begin(), keys.end());
  typename Tree::NodeStats stats;
  for (auto _ : state) {
    Tree t = build<Tree>(keys);
    stats = t.node_stats();
    state.PauseTiming();
    t.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
  state.counters["node_B/entry"] = static_cast<double>(stats.bytes) / keys.size();
}

// Inserts fresh keys into a uniquely owned tree of n..1.1n entries (in-place path).
template <class Tree>
void BM_Insert(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  Tree t = build<Tree>(tree_keys(n));
  auto fresh = make_keys(n / 10, 7);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == fresh.size()) {
      state.PauseTiming();
      for (const auto& k : fresh) (void)t.erase(k);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(t.insert_or_assign(fresh[i], i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// Copy the live tree (the published snapshot) then insert into the live tree: every insert copies
// its whole path. The previous snapshot is dropped at the next write, as a publication replaces it.
template <class Tree>
void BM_CopyThenInsert(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  Tree live = build<Tree>(tree_keys(n));
  auto fresh = make_keys(n / 10, 9);
  Tree snapshot;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == fresh.size()) {
      state.PauseTiming();
      for (const auto& k : fresh) (void)live.erase(k);
      i = 0;
      state.ResumeTiming();
    }
    snapshot = live;
    benchmark::DoNotOptimize(live.insert_or_assign(fresh[i], i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Tree>
void BM_Copy(benchmark::State& state) {
  Tree t = build<Tree>(tree_keys(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    Tree copy = t;
    benchmark::DoNotOptimize(copy);
  }
}

template <class Tree>
void BM_Lookup(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  Tree t = build<Tree>(keys);
  std::mt19937_64 rng(3);
  std::vector<std::size_t> order(1 << 16);
  for (auto& o : order) o = rng() % keys.size();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.find(keys[order[i++ & 0xFFFF]]));
  }
  state.SetItemsProcessed(state.iterations());
}

// lower_bound then walk 100 entries: an index range lookup.
template <class Tree>
void BM_RangeScan100(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  Tree t = build<Tree>(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = t.lower_bound(keys[i++ % keys.size()]);
    std::uint64_t sum = 0;
    for (int j = 0; j < 100 && it != t.end(); ++j, ++it) sum += it->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

template <class Tree>
void BM_Destroy(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Tree t = build<Tree>(keys);
    state.ResumeTiming();
    t.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

// For comparison: the same lookups in std::map, and in a tree of 8-byte integer keys (no key
// lives out of line, so this shows what dereferencing heap-held keys costs).
void BM_StdMapLookup(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  std::map<std::string, std::uint64_t, std::less<>> m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], i);
  std::mt19937_64 rng(3);
  std::vector<std::size_t> order(1 << 16);
  for (auto& o : order) o = rng() % keys.size();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find(keys[order[i++ & 0xFFFF]]));
  state.SetItemsProcessed(state.iterations());
}

void BM_IntegerKeyLookup(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  PersistentBTree<std::uint64_t, std::uint64_t> t;
  for (std::size_t i = 0; i < n; ++i) t.insert_or_assign(keys[i], i);
  std::vector<std::size_t> order(1 << 16);
  for (auto& o : order) o = rng() % n;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.find(keys[order[i++ & 0xFFFF]]));
  state.SetItemsProcessed(state.iterations());
}

// The deep copy a snapshot costs without sharing, for comparison.
void BM_StdMapCopy(benchmark::State& state) {
  const auto& keys = tree_keys(static_cast<std::size_t>(state.range(0)));
  std::map<std::string, std::uint64_t> m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], i);
  for (auto _ : state) {
    auto copy = m;
    benchmark::DoNotOptimize(copy);
  }
}

#define TREE_BENCH(fn)                                                                         \
  BENCHMARK_TEMPLATE(fn, DefaultTree)->Arg(10000)->Arg(1000000)->Unit(benchmark::kNanosecond); \
  BENCHMARK_TEMPLATE(fn, Tree8)->Arg(1000000)->Unit(benchmark::kNanosecond);                   \
  BENCHMARK_TEMPLATE(fn, Tree16)->Arg(1000000)->Unit(benchmark::kNanosecond);                  \
  BENCHMARK_TEMPLATE(fn, Tree32)->Arg(1000000)->Unit(benchmark::kNanosecond);                  \
  BENCHMARK_TEMPLATE(fn, Tree64)->Arg(1000000)->Unit(benchmark::kNanosecond)

TREE_BENCH(BM_Insert);
TREE_BENCH(BM_CopyThenInsert);
TREE_BENCH(BM_Copy);
TREE_BENCH(BM_Lookup);
TREE_BENCH(BM_RangeScan100);
BENCHMARK_TEMPLATE(BM_BuildRandomOrder, DefaultTree)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildRandomOrder, Tree8)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildRandomOrder, Tree16)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildRandomOrder, Tree32)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildRandomOrder, Tree64)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildAscendingOrder, DefaultTree)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Destroy, DefaultTree)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapLookup)->Arg(1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IntegerKeyLookup)->Arg(1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_StdMapCopy)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
