// A checkpoint of 1,000,000 rows of a realistic shape, and the open that loads it, beside the time
// to read the file's bytes (the floor of any open).
//
// The rows: id (primary key), name, age, email, score, a nested address object (street, city,
// zip) and a list of tags; four indexes (email unique; name, age and score non-unique), about 130
// bytes a record. They are inserted through the database object in transactions of 10,000 rows.
// The checkpoint of this state is beyond one segment's limits and is written in several parts.
// Benchmarks run in order: the checkpoint (the writer stays open), then the reopen plus the first
// get, then a warm read of the whole file.
//
// With TARNWICK_CHECKPOINT_BENCH_DIR set, the database lives in that directory and is kept after
// the run; a later run finds it there and skips the inserts (then filter out the checkpoint
// benchmark, or it appends one more checkpoint to the file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "db/database.h"
#include "platform/file_swap.h"
#include "format/segment.h"
#include "format/superblock.h"
#include "log/commit.h"
#include "record/stored_row.h"
#include "shaped_schema.h"
#include "test_entry_points.h"

namespace {

using namespace tarnwick;
using bench::must;
using FileDatabase = CoreDatabase<Pager>;

constexpr int kRows = 1000000;
constexpr int kRowsPerTxn = 10000;

using bench::shaped_fields;
using bench::shaped_row;

struct Scale {
  Scale() {
    if (const char* kept = std::getenv("TARNWICK_CHECKPOINT_BENCH_DIR")) {
      dir = kept;
      keep = true;
      std::filesystem::create_directories(dir);
    } else {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "tarnwick-checkpoint-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      dir = tmpl;
    }
    path = dir + "/people.tarnwick";
    if (keep && std::filesystem::exists(path)) {
      // The first collection of a new database gets id 1.
      collection = 1;
      return;
    }
    writer.emplace(must(FileDatabase::open(path, RecoveryMode::AutoTruncate, true)));
    const std::vector<FieldSpec> fields = shaped_fields();
    const std::vector<IndexDef> indexes{
        IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
        IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique},
        IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
        IndexDef{"by_score", FieldPath{"score"}, IndexKind::NonUnique}};
    collection = must(writer->register_collection("people", fields, indexes, "id")).first;
    std::mt19937 rng(42);
    for (int i = 1; i <= kRows;) {
      must(writer->begin_staging());
      for (int k = 0; k < kRowsPerTxn && i <= kRows; ++k, ++i)
        must(writer->insert(collection, shaped_row(i, rng)));
      must(writer->commit_staging());
    }
  }
  ~Scale() {
    writer.reset();
    if (!keep) std::filesystem::remove_all(dir);
  }

  std::string dir, path;
  bool keep = false;
  uint32_t collection = 0;
  std::optional<FileDatabase> writer;
};

Scale& scale() {
  static Scale s;
  return s;
}

// The checkpoint segments the current superblock names: part 0 and the parts after it.
size_t checkpoint_segments(FileDatabase& db) {
  auto sb = must(read_current_superblock(db.store()));
  size_t n = 0;
  for (uint64_t at = sb.superblock.checkpoint_offset; at != 0;) {
    auto header = read_segment_header(db.store(), at);
    if (!header || header->kind != SegmentKind::Checkpoint) break;
    ++n;
    at += kSegmentHeaderSize + header->payload_length;
  }
  return n;
}

void BM_CheckpointOfAMillionRows(benchmark::State& state) {
  Scale& s = scale();
  const auto mib = [&] {
    return static_cast<double>(std::filesystem::file_size(s.path)) / (1 << 20);
  };
  const double before = mib();
  if (!s.writer)
    s.writer.emplace(must(FileDatabase::open(s.path, RecoveryMode::AutoTruncate, true)));
  for (auto _ : state) must(s.writer->checkpoint());
  state.counters["segments"] = static_cast<double>(checkpoint_segments(*s.writer));
  state.counters["log_MiB"] = before;
  state.counters["checkpoint_MiB"] = (mib() - before) / static_cast<double>(state.iterations());
}

// Also the resident memory that the opened database adds, beside the size of a compacted copy,
// and the blocks its loaded rows were made in. The memory figure means what it says only when this
// process did not fill the database first: the heap keeps what the closed writer freed and the
// open reuses it, so after a fill it comes out too small, even below zero. Run with
// TARNWICK_CHECKPOINT_BENCH_DIR set, a second time, for that figure.
void BM_ReopenAndFirstGet(benchmark::State& state) {
  Scale& s = scale();
  s.writer.reset();
  const auto before_kib = static_cast<int64_t>(proc_status_kib("VmRSS"));
  std::optional<int64_t> opened_kib;
  std::optional<FileDatabase> db;
  for (auto _ : state) {
    // The previous open's state is freed outside the timing.
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
    db.emplace(must(FileDatabase::open(s.path, RecoveryMode::Strict, false)));
    auto row = must(db->get(s.collection, ScalarValue::int64(1)));
    if (row == nullptr) std::abort();
    benchmark::DoNotOptimize(row);
    // The first open's, before what later opens leave behind in the heap counts.
    if (!opened_kib) {
      state.PauseTiming();
      opened_kib = static_cast<int64_t>(proc_status_kib("VmRSS")) - before_kib;
      state.ResumeTiming();
    }
  }
  const double opened_mib = static_cast<double>(opened_kib.value_or(0)) / 1024;
  state.counters["row_blocks_MiB"] =
      static_cast<double>(EngineTesting::slab_bytes_held()) / (1 << 20);
  const std::string copy = s.dir + "/compacted.tarnwick";
  must(db->compact_to(os_file_ops(), copy));
  const double compacted_mib = static_cast<double>(std::filesystem::file_size(copy)) / (1 << 20);
  std::filesystem::remove(copy);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(s.path)) / (1 << 20);
  state.counters["opened_MiB"] = opened_mib;
  state.counters["compacted_MiB"] = compacted_mib;
  state.counters["opened_per_compacted"] = opened_mib / compacted_mib;
}

void BM_ReadTheFileBytesWarm(benchmark::State& state) {
  Scale& s = scale();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(s.path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      total += static_cast<uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_CheckpointOfAMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReopenAndFirstGet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTheFileBytesWarm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
