// Rows of a realistic shape (id, name, age, email, score, an address object, a list of tags; four
// indexes, one on a nested field): loading a checkpoint of 100,000 of them beside reading the
// file's bytes, and the cost of one insert at 10,000 and at 1,000,000 rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_fixtures.h"
#include "checkpoint_testing.h"
#include "db/database.h"
#include "index/payload.h"
#include "log/checkpoint.h"
#include "log/replay.h"
#include "shaped_schema.h"

namespace tarnwick {
namespace {

using FileDb = FileDbFixture::FileDb;

constexpr int64_t kCheckpointRows = 100'000;

using bench::shaped_fields;

RowValue str(std::string s) { return RowValue(ScalarValue::string(std::move(s))); }

// About 130 bytes of record.
Row person(int64_t id) {
  Row row;
  row.insert("address",
             RowValue::object({{"city", str("city" + std::to_string(id % 500))},
                               {"street", str(std::to_string(id % 997) + " Long Street")},
                               {"zip", str(std::to_string(10000 + id % 89999))}}));
  row.insert("age", ScalarValue::int64(18 + id % 70));
  row.insert("email", str("person" + std::to_string(id) + "@example.org"));
  row.insert("id", ScalarValue::int64(id));
  row.insert("name", str("Person Number " + std::to_string(id % 20000)));
  row.insert("score", ScalarValue::float64(static_cast<double>(id % 1000) / 10));
  row.insert("tags", RowValue::list({str("tag" + std::to_string(id % 7)),
                                     str("tag" + std::to_string(id % 11))}));
  return row;
}

// A file database of `rows` people, inserted in one transaction.
struct Fixture : FileDbFixture {
  uint32_t people = 0;

  explicit Fixture(int64_t rows) : FileDbFixture("tarnwick-load-bench") {
    auto registered = db->register_collection(
        "people", shaped_fields(),
        {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
         IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique},
         IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
         IndexDef{"by_city", FieldPath{"address", "city"}, IndexKind::NonUnique}},
        "id");
    if (!registered) std::abort();
    people = registered->first;
    fill(people, rows, person);
  }
};

Fixture& fixture(int64_t rows) { return fixture_of<Fixture>(rows); }

// The checkpointed file of 100,000 people, and its checkpoint payload.
struct CheckpointFixture {
  Fixture& f = fixture(kCheckpointRows);
  Bytes payload;
  // A copy of the checkpointed file: an open of it reads the file, where an open of the writer's
  // own path would attach to the writer's state in this process.
  std::string copy = f.dir + "/copy.tarnwick";
  CheckpointFixture() {
    if (!f.db->checkpoint()) std::abort();
    std::filesystem::copy_file(f.path, copy);
    const DatabaseState& s = f.db->write_state();
    auto built = build_checkpoint(s.catalog, s.rows, s.indexes);
    if (!built) std::abort();
    payload = encode_checkpoint_payload(*built);
  }
};

CheckpointFixture& checkpointed() {
  static CheckpointFixture c;
  return c;
}

void BM_ReadTheCheckpointedFile(benchmark::State& state) {
  const std::string& path = checkpointed().copy;
  const auto size = std::filesystem::file_size(path);
  Bytes buf(size);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file || std::fread(buf.data(), 1, buf.size(), file) != buf.size()) std::abort();
    std::fclose(file);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_ReadTheCheckpointedFile)->Unit(benchmark::kMillisecond);

void BM_LoadCheckpointPayload(benchmark::State& state) {
  const Bytes& payload = checkpointed().payload;
  std::optional<LoadedCheckpoint> loaded;
  for (auto _ : state) {
    // The previous state is freed outside the timing.
    state.PauseTiming();
    loaded.reset();
    state.ResumeTiming();
    auto r = load_checkpoint(payload);
    if (!r || r->state.rows.size() != kCheckpointRows) std::abort();
    loaded = std::move(*r);
  }
  state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
}
BENCHMARK(BM_LoadCheckpointPayload)->Unit(benchmark::kMillisecond)->Iterations(5);

// The rows of the checkpoint's records alone, without the indexes: each record through a decoded
// `Row` (Arg 0), transcoded straight into its stored row (Arg 1), and so into the blocks of a slab,
// as a load makes them (Arg 2).
void BM_CheckpointRecordsToStoredRows(benchmark::State& state) {
  static const CheckpointPayload decoded = *decode_checkpoint_payload(checkpointed().payload);
  static const Catalog catalog = [] {
    Catalog out;
    for (const CatalogEntry& e : decoded.catalog_entries)
      if (!apply_catalog_entry(out, e)) std::abort();
    return out;
  }();
  std::vector<RowTable::Change> rows;
  rows.reserve(decoded.records.size());
  for (auto _ : state) {
    state.PauseTiming();
    rows.clear();
    state.ResumeTiming();
    RecordRowReader reader(catalog);
    if (state.range(0) == 2) {
      size_t bytes = 0;
      for (const Bytes& record : decoded.records) bytes += record.size();
      reader.expect(bytes);
    }
    for (const Bytes& record : decoded.records) {
      auto row = state.range(0) == 0 ? decode_record_row(record, catalog) : reader.read(record);
      if (!row) std::abort();
      rows.push_back(std::move(*row));
    }
  }
}
BENCHMARK(BM_CheckpointRecordsToStoredRows)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_OpenTheCheckpointedFileAndGet(benchmark::State& state) {
  CheckpointFixture& c = checkpointed();
  std::optional<FileDb> db;
  for (auto _ : state) {
    // The previous open's state is freed outside the timing.
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
    auto opened = FileDb::open(c.copy, RecoveryMode::Strict, false);
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    auto row = db->get(c.f.people, ScalarValue::int64(kCheckpointRows / 2));
    if (!row || !*row) std::abort();
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_OpenTheCheckpointedFileAndGet)->Unit(benchmark::kMillisecond)->Iterations(5);

// Inserts inside one open transaction: the engine's own cost of a row, without the syncs.
void BM_InsertPersonInTransaction(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  if (!f.db->begin_staging()) state.SkipWithError("begin failed");
  for (auto _ : state) {
    if (!f.db->insert(f.people, person(f.next_id++))) state.SkipWithError("insert failed");
  }
  if (!f.db->commit_staging()) state.SkipWithError("commit failed");
  state.SetItemsProcessed(state.iterations());
}
// A fixed number, so that the smaller database stays near its size.
BENCHMARK(BM_InsertPersonInTransaction)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// One durable insert: a transaction of its own, two syncs.
void BM_InsertPersonAutoCommit(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    if (!f.db->insert(f.people, person(f.next_id++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertPersonAutoCommit)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// The two tables of a checkpoint's state from their listed entries: applied one at a time
// (argument 0) or built bottom up from the entries read in place in their payload, as a checkpoint
// load reads them (argument 1). The entries are copied and read outside the timing.
void BM_IndexStateOfListedEntries(benchmark::State& state) {
  const std::vector<IndexEntry> listed =
      index_state_entries(checkpointed().f.db->write_state().indexes);
  const Bytes payload = encode_index_payload(listed);
  LargeVector<IndexEntryRef> refs;
  if (!read_index_payload_refs(payload, refs)) std::abort();
  std::optional<IndexState> built;
  for (auto _ : state) {
    state.PauseTiming();
    built.reset();
    std::vector<IndexEntry> entries = state.range(0) ? std::vector<IndexEntry>{} : listed;
    state.ResumeTiming();
    if (state.range(0)) {
      built = IndexState::from_entries(refs).value();
    } else {
      built.emplace();
      for (IndexEntry& e : entries)
        if (!apply_index_entry(*built, std::move(e))) std::abort();
    }
  }
}
BENCHMARK(BM_IndexStateOfListedEntries)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_RowTableOfListedRows(benchmark::State& state) {
  const RowTable& rows = checkpointed().f.db->write_state().rows;
  const std::vector<RowTable::Change> listed(rows.tree().begin(), rows.tree().end());
  std::optional<RowTable> built;
  for (auto _ : state) {
    state.PauseTiming();
    built.reset();
    std::vector<RowTable::Change> changes = listed;
    state.ResumeTiming();
    if (state.range(0)) {
      built = RowTable::build(std::move(changes));
    } else {
      built.emplace();
      for (auto& [key, row] : changes) {
        const std::span<const uint8_t> pk(reinterpret_cast<const uint8_t*>(key.data()) + 4,
                                          key.size() - 4);
        built->insert_shared(RowTable::collection_of_key(key), pk, std::move(row));
      }
    }
  }
}
BENCHMARK(BM_RowTableOfListedRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarnwick
