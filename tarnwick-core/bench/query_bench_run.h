// The timed loop of the query benchmarks: one query over one state per iteration, with the rows
// it returned as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include "catalog/catalog.h"
#include "index/state.h"
#include "query/state_source.h"
#include "state/row_table.h"

namespace tarnwick {

inline void run_query_bench(benchmark::State& state, const Catalog& catalog,
                            const IndexState& indexes, const RowTable& rows,
                            const QueryRequest& request) {
  size_t found = 0;
  for (auto _ : state) {
    auto result = execute_query_stored_rows(catalog, indexes, rows, request);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    found = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(found);
}

}  // namespace tarnwick
