// A checkpoint of a file database at 200,000, 1,000,000 and 5,000,000 rows of two shapes, and the
// open that loads it: time, the image's bytes per second, and the peak resident memory each adds
// to what the process holds when it begins.
//
// The shapes: "small", rows of an id (primary key), a 60-character text and an int with a
// non-unique index (1000 rows a value); "shaped", the realistic rows of shaped_schema.h (a nested
// address, a list of tags) with a unique index on email and a non-unique one on age. Rows are
// inserted in transactions of 10,000. One database is kept at a time, built on first use of its
// configuration; each checkpoint appends one more to its file.
//
// Peak memory is the kernel's high-water mark of the resident set (VmHWM), reset through
// /proc/self/clear_refs just before the operation, after the heap's free memory went back to the
// system; `peak_extra_MiB` is that peak minus the resident set at the start. The checkpoint's time
// includes its syncs, so it is bounded below by the disk: `disk_MBps` is the rate at which this
// process writes and syncs a file of the image's size beside it.
//
//   build/release/tarnwick-core/tarnwick_core_bench --benchmark_filter='CheckpointSpeed|OpenAfter'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "db/database.h"
#include "platform/heap.h"
#include "shaped_schema.h"

namespace {

using namespace tarnwick;
using bench::must;
using FileDb = CoreDatabase<Pager>;

enum class Shape { Small, Shaped };
constexpr int kRowsPerTxn = 10000;

using bench::field;

Row small_row(int64_t i) {
  std::string text = "text of row " + std::to_string(i) + " ";
  text.resize(60, 'x');
  Row row;
  row.insert("id", ScalarValue::int64(i));
  row.insert("text", ScalarValue::string(std::move(text)));
  row.insert("n", ScalarValue::int64(i % 1000));
  return row;
}

struct Database {
  Database(Shape shape, int64_t rows) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tarnwick-checkpoint-speed-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/db.tarnwick";
    db.emplace(must(FileDb::open(path, RecoveryMode::AutoTruncate, true)));
    uint32_t id = 0;
    if (shape == Shape::Small) {
      id = must(db->register_collection(
                    "items",
                    {field("id", FieldType::int64()), field("text", FieldType::string()),
                     field("n", FieldType::int64())},
                    {IndexDef{"by_n", FieldPath{"n"}, IndexKind::NonUnique}}, "id"))
               .first;
    } else {
      id =
          must(db->register_collection("people", bench::shaped_fields(),
                                       {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                                        IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique}},
                                       "id"))
              .first;
    }
    std::mt19937 rng(42);
    for (int64_t i = 0; i < rows;) {
      must(db->begin_staging());
      for (int k = 0; k < kRowsPerTxn && i < rows; ++k, ++i)
        must(db->insert(id, shape == Shape::Small ? small_row(i) : bench::shaped_row(i, rng)));
      must(db->commit_staging());
    }
  }
  ~Database() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::string dir, path;
  std::optional<FileDb> db;
};

// The database of one configuration; the one of another configuration is dropped first, so that
// only one is held at a time.
Database& database_of(Shape shape, int64_t rows) {
  static std::unique_ptr<Database> held;
  static std::pair<Shape, int64_t> held_for;
  if (!held || held_for != std::pair(shape, rows)) {
    held.reset();
    held = std::make_unique<Database>(shape, rows);
    held_for = {shape, rows};
  }
  return *held;
}

// Resets the resident high-water mark after handing free heap memory back; returns the resident
// set then, in KiB.
uint64_t start_peak_window() {
  return_free_heap_to_system();
  std::ofstream("/proc/self/clear_refs") << "5";
  return proc_status_kib("VmRSS");
}

// Writes `bytes` bytes to a new file in `dir` in blocks of 1 MiB and syncs it: MB/s.
double disk_rate(const std::string& dir, uint64_t bytes) {
  const std::string file = dir + "/disk-rate";
  const std::vector<char> block(1 << 20, 'd');
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (uint64_t done = 0; done < bytes; done += block.size())
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  if (::fdatasync(fd) != 0) std::abort();
  ::close(fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(file);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

void BM_CheckpointSpeed(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  Database& d = database_of(shape, state.range(1));
  uint64_t image_bytes = 0;
  double seconds = 0;
  double peak_extra_mib = 0;
  double rss_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = std::filesystem::file_size(d.path);
    const uint64_t rss_kib = start_peak_window();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    must(d.db->checkpoint());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak_extra_mib =
        std::max(peak_extra_mib, static_cast<double>(proc_status_kib("VmHWM") - rss_kib) / 1024);
    rss_mib = static_cast<double>(rss_kib) / 1024;
    image_bytes = std::filesystem::file_size(d.path) - before;
    state.ResumeTiming();
  }
  state.counters["image_MiB"] = static_cast<double>(image_bytes) / (1 << 20);
  state.counters["MBps"] =
      static_cast<double>(image_bytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  state.counters["rss_MiB"] = rss_mib;
  state.counters["peak_extra_MiB"] = peak_extra_mib;
  state.counters["disk_MBps"] = disk_rate(d.dir, image_bytes);
}

void BM_OpenAfterCheckpoint(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  Database& d = database_of(shape, state.range(1));
  double peak_extra_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.db.reset();
    const uint64_t rss_kib = start_peak_window();
    state.ResumeTiming();
    d.db.emplace(must(FileDb::open(d.path, RecoveryMode::AutoTruncate, true)));
    state.PauseTiming();
    peak_extra_mib =
        std::max(peak_extra_mib, static_cast<double>(proc_status_kib("VmHWM") - rss_kib) / 1024);
    state.ResumeTiming();
  }
  state.counters["peak_extra_MiB"] = peak_extra_mib;
  state.counters["opened_MiB"] = static_cast<double>(proc_status_kib("VmRSS")) / 1024;
}

// Each configuration's checkpoint and then its open, before the next configuration is built.
void register_all() {
  for (int shape : {0, 1}) {
    for (int64_t rows : {200000, 1000000, 5000000}) {
      const int iterations = rows >= 5000000 ? 1 : 3;
      benchmark::RegisterBenchmark("BM_CheckpointSpeed", BM_CheckpointSpeed)
          ->Args({shape, rows})
          ->ArgNames({"shape", "rows"})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
      benchmark::RegisterBenchmark("BM_OpenAfterCheckpoint", BM_OpenAfterCheckpoint)
          ->Args({shape, rows})
          ->ArgNames({"shape", "rows"})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
    }
  }
}

[[maybe_unused]] const bool registered = (register_all(), true);

}  // namespace
