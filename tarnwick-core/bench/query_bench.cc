// The materialising executor over a collection of 1,000,000 rows: an indexed equality, an index
// range cut to 10 rows, an ordering cut to 10 rows, a full filtered scan and a primary-key
// equality answered inside a scan plan.
//
// The index lookups go through a stand-in for the engine's index state with the same shape of
// cost (an ordered map per index: O(log n) per lookup, O(log n + matches) per range), so the
// figures are the executor's own work plus that.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "query/execute.h"

namespace {

using namespace tarnwick;

constexpr int64_t kRows = 1000000;

int64_t le_int64(std::span<const uint8_t> key) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | key[static_cast<size_t>(i)];
  return static_cast<int64_t>(bits);
}

// Collection 1: id (primary), code (unique, Int64), age (non-unique, Int64 0..99), city (not
// indexed, one of 50), score (Float64). Collection 2 holds another 100,000 rows.
class BenchSource final : public QuerySource {
 public:
  BenchSource() {
    indexes_ = {IndexDef{"by_code", FieldPath{"code"}, IndexKind::Unique},
                IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique}};
    for (int64_t id = 0; id < kRows; ++id) {
      const int64_t code = (id * 7919) % kRows;
      const int64_t age = (id * 31) % 100;
      Row row{{"id", ScalarValue::int64(id)},
              {"code", ScalarValue::int64(code)},
              {"age", ScalarValue::int64(age)},
              {"city", ScalarValue::string("city-" + std::to_string(id % 50))},
              {"score", ScalarValue::float64(static_cast<double>((id * 13) % 1000) / 10.0)}};
      const Bytes pk = scalar_key_bytes(ScalarValue::int64(id));
      rows_.insert(1, pk, std::move(row));
      by_code_.emplace(code, pk);
      by_age_.emplace(age, pk);
    }
    for (int64_t id = 0; id < kRows / 10; ++id) {
      rows_.insert(2, scalar_key_bytes(ScalarValue::int64(id)), Row{{"id", ScalarValue::int64(id)}});
    }
  }

  std::optional<QueryCollection> collection(uint32_t id) const override {
    if (id != 1 && id != 2) return std::nullopt;
    return QueryCollection{.indexes = indexes_, .primary_field = "id"};
  }
  std::vector<Bytes> index_lookup(IndexKind kind, uint32_t, std::string_view, std::span<const uint8_t> key) const override {
    const int64_t v = le_int64(key);
    std::vector<Bytes> out;
    if (kind == IndexKind::Unique) {
      if (auto it = by_code_.find(v); it != by_code_.end()) out.push_back(it->second);
      return out;
    }
    auto [lo, hi] = by_age_.equal_range(v);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    return out;
  }
  std::vector<Bytes> index_range(IndexKind kind, uint32_t, std::string_view, const KeyRange& range) const override {
    std::vector<Bytes> out;
    auto walk = [&](const auto& map) {
      auto it = map.begin();
      if (range.lo) {
        const int64_t lo = *range.lo->value.get_if<int64_t>();
        it = range.lo->inclusive ? map.lower_bound(lo) : map.upper_bound(lo);
      }
      for (; it != map.end(); ++it) {
        if (range.hi) {
          const int64_t hi = *range.hi->value.get_if<int64_t>();
          if (it->first > hi || (it->first == hi && !range.hi->inclusive)) break;
        }
        out.push_back(it->second);
      }
    };
    if (kind == IndexKind::Unique) {
      walk(by_code_);
    } else {
      walk(by_age_);
    }
    return out;
  }
  const RowTable& rows() const override { return rows_; }

 private:
  std::vector<IndexDef> indexes_;
  RowTable rows_;
  std::map<int64_t, Bytes> by_code_;
  std::multimap<int64_t, Bytes> by_age_;
};

const BenchSource& source() {
  static const BenchSource* s = new BenchSource();
  return *s;
}

void run(benchmark::State& state, const QueryRequest& request) {
  const BenchSource& src = source();
  size_t rows = 0;
  for (auto _ : state) {
    auto result = execute_query_rows(src, request);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    rows = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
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
  QueryRequest r = request(Filter::and_of({Filter::gte(FieldPath{"code"}, ScalarValue::int64(500000)),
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
