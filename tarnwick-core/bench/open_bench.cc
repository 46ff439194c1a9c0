// Opening a file of 1,000,000 rows: replaying its whole log, and loading a checkpoint of it.
//
// The file is built through the engine's own write path: a collection, then transactions of 1000
// rows each, every row a Record segment and, for every fourth row (the rows with a tag), an Index
// segment of the unique index on the tag. The checkpoint variant is a copy of that file with a
// checkpoint appended. Both files are built once per run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "catalog/codec.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/checkpoint.h"
#include "log/commit.h"
#include "log/open.h"
#include "platform/platform_file.h"
#include "record/payload_v2.h"
#include "record/scalar.h"
#include "shaped_schema.h"
#include "store/pager.h"

namespace {

using namespace tarnwick;

constexpr int kRows = 1000000;
// Compared with the number of staged segments, not of rows: four rows stage five segments (four
// records and one index entry), so a transaction closes after 800 rows, and the million rows take
// 1250 transactions.
constexpr int kRowsPerTxn = 1000;

// Creates the file when it is absent, so the same helper starts the new log and reopens finished
// files. The pager takes ownership of the opened file.
Pager pager_at(const std::string& path) {
  auto f = PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  if (!f) std::abort();
  return Pager(std::move(*f));
}

using bench::must;

using bench::field;

// Owns a temporary directory holding both files: the constructor fills it and the destructor
// removes it. An abort skips the destructor and leaves the directory behind.
struct Files {
  Files() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tarnwick-open-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so `dir` can only be taken from `tmpl` after
    // the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    log_only = dir + "/log.tarnwick";
    with_checkpoint = dir + "/checkpoint.tarnwick";
    build();
  }
  ~Files() { std::filesystem::remove_all(dir); }

  void build() {
    auto db = must(open_database_file(log_only, pager_at(log_only), RecoveryMode::AutoTruncate));
    const std::vector<FieldSpec> fields{field("id", FieldType::int64()),
                                        field("name", FieldType::string()),
                                        field("tag", FieldType::optional(FieldType::string()))};
    uint64_t txn = 0;
    // Each append starts from the superblock the previous one returned, so the result must be
    // stored before the next call. Transaction ids rise by one, from 1 for the catalog change.
    auto commit = [&](const std::vector<StagedSegment>& segs) {
      auto sb =
          append_transaction(db.store, db.log_start, db.format_minor, db.superblock, ++txn, segs);
      if (!sb) std::abort();
      db.superblock = *sb;
    };
    // The collection is committed alone and first, so that replay knows it before it meets a row
    // or index entry that refers to it.
    commit({StagedSegment{SegmentKind::CatalogChange,
                          encode_catalog_entry(CatalogEntry::CreateCollection{
                              .collection_id = 1,
                              .name = "items",
                              .schema_version = 1,
                              .fields = fields,
                              .indexes = {IndexDef{"by_tag", FieldPath{"tag"}, IndexKind::Unique}},
                              .primary_field = "id"})}});
    std::vector<StagedSegment> segs;
    for (int i = 0; i < kRows; ++i) {
      const ScalarValue key = ScalarValue::int64(i);
      RowValue tag = RowValue::null();
      // The row number is part of the tag ("t0", "t4", "t8"), which keeps the keys of the unique
      // index distinct.
      if (i % 4 == 0) {
        const ScalarValue t = ScalarValue::string("t" + std::to_string(i));
        tag = RowValue(t);
        segs.push_back({SegmentKind::Index, encode_index_payload(std::vector<IndexEntry>{
                                                IndexEntry{.collection_id = 1,
                                                           .kind = IndexKind::Unique,
                                                           .op = IndexOp::Insert,
                                                           .index_name = "by_tag",
                                                           .key = scalar_key_bytes(t),
                                                           .pk_key = scalar_key_bytes(key)}})});
      }
      // The primary key is not among the values; it is passed to the encoder separately as `key`.
      const std::vector<RecordFieldValue> values{
          {fields[1], RowValue(ScalarValue::string("n" + std::to_string(i)))}, {fields[2], tag}};
      segs.push_back(
          {SegmentKind::Record, must(encode_record_payload_positional(
                                    1, 1, RecordOp::Insert, key, FieldType::int64(), values))});
      // Tested only after a whole row is staged, so a row's index entry and its record share a
      // transaction.
      if (segs.size() >= kRowsPerTxn) {
        commit(segs);
        segs.clear();
      }
    }
    // Commits a last partial batch. With the present constants row 999,999 completes a batch and
    // nothing is left over, but other values may leave a remainder.
    if (!segs.empty()) commit(segs);

    // Copied before the checkpoint is written, so `log_only` stays a pure log with the same rows.
    std::filesystem::copy_file(log_only, with_checkpoint);
    auto copy =
        must(open_database_file(with_checkpoint, pager_at(with_checkpoint), RecoveryMode::Strict));
    // The checkpoint is taken from the state recovered by opening the copy. Nothing is appended
    // afterwards, so the returned superblock serves only as the success check.
    auto sb =
        write_checkpoint(copy.store, copy.live, copy.log_start, copy.format_minor, copy.superblock);
    if (!sb) {
      std::fprintf(stderr, "%s\n", sb.error().error.display().c_str());
      std::abort();
    }
  }

  std::string dir, log_only, with_checkpoint;
};

// Built on the first call, which both benchmarks make while evaluating the path argument, before
// the timed loop starts.
Files& files() {
  static Files f;
  return f;
}

// Every iteration opens through a new pager, and the database is destroyed at the end of the loop
// body, so its release is timed too. The row count check stops the run if an open recovers fewer
// or more rows than were written.
void open_rows(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    auto db = must(open_database_file(path, pager_at(path), RecoveryMode::Strict));
    if (db.live.rows.size() != kRows) std::abort();
    benchmark::DoNotOptimize(db);
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_OpenReplayingTheWholeLog(benchmark::State& state) { open_rows(state, files().log_only); }
void BM_OpenFromACheckpoint(benchmark::State& state) { open_rows(state, files().with_checkpoint); }

BENCHMARK(BM_OpenReplayingTheWholeLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenFromACheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
