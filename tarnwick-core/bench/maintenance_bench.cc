// Compaction and export of a database file of 1,000,000 rows: time, and the peak resident memory
// each operation adds to what the open database already holds.
//
// The file is built once per run through the database object: a collection with a unique index on
// an optional tag that every fourth row has, 1,000,000 rows in transactions of 1000, and then a
// replacement of every tenth row, so that compaction has dead bytes to drop. Each benchmark opens
// the file on its own, so that no run inherits another's memory. Peak memory is the kernel's
// high-water mark of the resident set (VmHWM), reset just before the operation through
// /proc/self/clear_refs; the counter `peak_extra_MiB` is that peak minus the resident set at the
// start of the operation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_fixtures.h"
#include "db/database.h"
#include "platform/file_swap.h"

namespace {

using namespace tarnwick;

constexpr int kRows = 1000000;
constexpr int kRowsPerTxn = 1000;

using bench::must;

// The kernel's counters of this process, in KiB.
// Resets the resident high-water mark; returns the resident set now.
uint64_t start_peak_window() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return proc_status_kib("VmRSS");
}

Row row_of(int i, bool replaced) {
  Row row;
  row.insert("id", ScalarValue::int64(i));
  row.insert("name", ScalarValue::string((replaced ? "renamed-" : "name-") + std::to_string(i)));
  row.insert("tag", i % 4 == 0 ? RowValue(ScalarValue::string("tag-" + std::to_string(i)))
                               : RowValue::null());
  return row;
}

struct Files {
  Files() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tarnwick-maint-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    database = dir + "/db.tarnwick";
    FileDatabase db = must(FileDatabase::open(database, RecoveryMode::AutoTruncate, true));
    must(db.write_catalog_change(CatalogEntry::CreateCollection{
        .collection_id = 1,
        .name = "items",
        .schema_version = 1,
        .fields = {FieldSpec{{"id"}, FieldType::int64(), {}},
                   FieldSpec{{"name"}, FieldType::string(), {}},
                   FieldSpec{{"tag"}, FieldType::optional(FieldType::string()), {}}},
        .indexes = {IndexDef{.name = "by_tag", .path = {"tag"}, .kind = IndexKind::Unique}},
        .primary_field = "id"}));
    const auto write = [&](int from, int to, int step, bool replaced) {
      for (int first = from; first < to; first += kRowsPerTxn * step) {
        must(db.begin_staging());
        for (int i = first; i < to && i < first + kRowsPerTxn * step; i += step)
          must(db.insert(1, row_of(i, replaced)));
        must(db.commit_staging());
      }
    };
    write(0, kRows, 1, false);
    write(0, kRows, 10, true);
  }
  ~Files() { std::filesystem::remove_all(dir); }

  std::string dir;
  std::string database;
};

Files& files() {
  static Files f;
  return f;
}

template <class Op>
void run(benchmark::State& state, Op&& op) {
  FileDatabase db = must(FileDatabase::open(files().database, RecoveryMode::AutoTruncate, true));
  const uint64_t size = std::filesystem::file_size(files().database);
  double peak_extra_kib = 0;
  for (auto _ : state) {
    const uint64_t before = start_peak_window();
    op(db);
    const uint64_t peak = proc_status_kib("VmHWM");
    peak_extra_kib =
        std::max(peak_extra_kib, static_cast<double>(peak > before ? peak - before : 0));
  }
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["open_rss_MiB"] = static_cast<double>(proc_status_kib("VmRSS")) / 1024.0;
}

void BM_CompactTo(benchmark::State& state) {
  const std::string dest = files().dir + "/compacted.tarnwick";
  run(state, [&](FileDatabase& db) { must(db.compact_to(os_file_ops(), dest)); });
  state.counters["result_MiB"] = static_cast<double>(std::filesystem::file_size(dest)) / (1 << 20);
  std::filesystem::remove(dest);
}

void BM_CompactInPlace(benchmark::State& state) {
  // On a copy, so that the other benchmarks keep the uncompacted file.
  const std::string copy = files().dir + "/in-place.tarnwick";
  std::filesystem::copy_file(files().database, copy,
                             std::filesystem::copy_options::overwrite_existing);
  FileDatabase db = must(FileDatabase::open(copy, RecoveryMode::AutoTruncate, true));
  double peak_extra_kib = 0;
  for (auto _ : state) {
    const uint64_t before = start_peak_window();
    must(db.compact_in_place(os_file_ops()));
    const uint64_t peak = proc_status_kib("VmHWM");
    peak_extra_kib =
        std::max(peak_extra_kib, static_cast<double>(peak > before ? peak - before : 0));
  }
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024.0;
  state.counters["result_MiB"] = static_cast<double>(std::filesystem::file_size(copy)) / (1 << 20);
}

void BM_ExportSnapshot(benchmark::State& state) {
  const std::string dest = files().dir + "/export.tarnwick";
  // Every export appends a checkpoint first; on a copy, for the same reason as above.
  const std::string copy = files().dir + "/export-source.tarnwick";
  std::filesystem::copy_file(files().database, copy,
                             std::filesystem::copy_options::overwrite_existing);
  FileDatabase db = must(FileDatabase::open(copy, RecoveryMode::AutoTruncate, true));
  double peak_extra_kib = 0;
  for (auto _ : state) {
    const uint64_t before = start_peak_window();
    must(db.export_snapshot(os_file_ops(), dest));
    const uint64_t peak = proc_status_kib("VmHWM");
    peak_extra_kib =
        std::max(peak_extra_kib, static_cast<double>(peak > before ? peak - before : 0));
  }
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024.0;
  state.counters["result_MiB"] = static_cast<double>(std::filesystem::file_size(dest)) / (1 << 20);
}

void BM_RestoreSnapshot(benchmark::State& state) {
  const std::string dest = files().dir + "/restored.tarnwick";
  double peak_extra_kib = 0;
  for (auto _ : state) {
    const uint64_t before = start_peak_window();
    must(FileDatabase::restore_snapshot(os_file_ops(), files().database, dest));
    const uint64_t peak = proc_status_kib("VmHWM");
    peak_extra_kib =
        std::max(peak_extra_kib, static_cast<double>(peak > before ? peak - before : 0));
  }
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024.0;
}

BENCHMARK(BM_CompactTo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CompactInPlace)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportSnapshot)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RestoreSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
