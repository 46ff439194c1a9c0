// Durable commits against the disk's own limit. One single-row insert outside a transaction is
// one durable commit: one append of its transaction and publish marker, a sync, one superblock
// slot write, a second sync. The floor is a plain append of the same bytes followed by one
// fdatasync (the sync the store uses) on a file in the same directory; `ratio_to_fsync` is the
// commit rate over that floor's rate, both measured in the same run, interleaved.
// `ratio_to_two_syncs` compares with append + sync + one 4096-byte overwrite + sync, the least a
// publish with two syncs can cost.
//
// The files live beside the benchmark binary (under the build directory, on the repository's
// disk), not in a temporary directory that may be memory-backed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "db/database.h"
#include "shaped_schema.h"

namespace tarnwick {
namespace {

using FileDb = CoreDatabase<Pager>;
using Clock = std::chrono::steady_clock;

using bench::field;

std::string bench_directory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || base.empty()) base = std::filesystem::current_path();
  std::string tmpl = (base / "tarnwick-commit-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A file database of `rows` rows in a "users" collection with a unique and a non-unique index,
// filled inside one transaction.
struct Fixture {
  std::string dir;
  std::optional<FileDb> db;
  uint32_t users = 0;
  int64_t next_id = 0;

  explicit Fixture(int64_t rows) : dir(bench_directory()) {
    auto opened = FileDb::open(dir + "/db.tarnwick", RecoveryMode::AutoTruncate, true);
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    auto id = db->register_collection(
        "users",
        {field("id", FieldType::int64()), field("email", FieldType::string()),
         field("team", FieldType::string()), field("score", FieldType::int64())},
        {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
         IndexDef{"by_team", FieldPath{"team"}, IndexKind::NonUnique}},
        "id");
    if (!id) std::abort();
    users = id->first;
    if (!db->begin_staging()) std::abort();
    for (int64_t i = 0; i < rows; ++i) {
      if (!db->insert(users, bench::flat_user(i))) std::abort();
    }
    if (!db->commit_staging()) std::abort();
    next_id = rows;
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The bytes one single-row commit appends to the log (a commit also rewrites one 4096-byte
  // superblock slot in place).
  uint64_t commit_bytes() {
    const uint64_t before = *db->store().len();
    if (!db->insert(users, bench::flat_user(next_id++))) std::abort();
    return *db->store().len() - before;
  }
};

Fixture& fixture(int64_t rows) { return fixture_of<Fixture>(rows); }

// The floors, on a file of their own in the fixture's directory: an append of `bytes` bytes made
// durable with fdatasync; and the same followed by one 4096-byte overwrite near the file's start
// and a second fdatasync.
class PlainFile {
 public:
  PlainFile(const std::string& dir, uint64_t bytes)
      : path_(dir + "/append.bin"), record_(bytes, 0x5a), slot_(4096, 0xa5) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) std::abort();
    write_at(slot_, 0);
    sync();
    end_ = static_cast<off_t>(slot_.size());
  }
  ~PlainFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  void append_and_sync() {
    write_at(record_, end_);
    end_ += static_cast<off_t>(record_.size());
    sync();
  }
  void append_sync_overwrite_sync() {
    append_and_sync();
    write_at(slot_, 0);
    sync();
  }

 private:
  void write_at(const std::vector<uint8_t>& bytes, off_t at) {
    if (::pwrite(fd_, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
  void sync() {
    if (::fdatasync(fd_) != 0) std::abort();
  }

  std::string path_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> slot_;
  int fd_ = -1;
  off_t end_ = 0;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_DurableCommit(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const uint64_t bytes = f.commit_bytes();
  PlainFile plain(f.dir, bytes);
  // Each commit is followed, untimed, by one run of each floor, so that all three meet the disk
  // in the same moments: a shared disk's latency drifts too much for runs one after the other.
  double commit_s = 0, one_sync_s = 0, two_sync_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!f.db->insert(f.users, bench::flat_user(f.next_id++))) state.SkipWithError("insert failed");
    commit_s += seconds_since(t0);
    state.PauseTiming();
    const auto t1 = Clock::now();
    plain.append_and_sync();
    one_sync_s += seconds_since(t1);
    const auto t2 = Clock::now();
    plain.append_sync_overwrite_sync();
    two_sync_s += seconds_since(t2);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["commit_bytes"] = static_cast<double>(bytes);
  state.counters["commits_per_s"] = n / commit_s;
  state.counters["fsync_appends_per_s"] = n / one_sync_s;
  state.counters["ratio_to_fsync"] = one_sync_s / commit_s;
  state.counters["ratio_to_two_syncs"] = two_sync_s / commit_s;
}
BENCHMARK(BM_DurableCommit)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor alone: append + fdatasync of a typical single-row commit's size.
void BM_AppendFdatasync(benchmark::State& state) {
  const std::string dir = bench_directory();
  const std::string path = dir + "/append-only.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  const std::vector<uint8_t> record(static_cast<size_t>(state.range(0)), 0x5a);
  off_t end = 0;
  for (auto _ : state) {
    if (::pwrite(fd, record.data(), record.size(), end) != static_cast<ssize_t>(record.size()))
      std::abort();
    end += static_cast<off_t>(record.size());
    if (::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendFdatasync)->Arg(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
