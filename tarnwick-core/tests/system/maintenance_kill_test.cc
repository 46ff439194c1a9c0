// Maintenance under faults: a process killed with SIGKILL at random moments of checkpoint, compact,
// compact_to, export_snapshot and restore_snapshot, and a file system that fills up (a small
// tmpfs, where the test may mount one).
//
// The killed writer runs in a forked child (no threads run here; the child only runs the engine and
// `_exit`s). It inserts rows "r1", "r2", ... into one collection, writing each row's number into a
// pipe once its insert returned, and runs the round's maintenance operation after every third
// insert. After the kill, the database opens with every acknowledged row and nothing but rows of
// the sequence; every file a maintenance operation names (the compaction copy, the snapshot, the
// restored database) is either absent or a complete database holding a prefix of the sequence;
// and no file is left in the directory but those, the lock files, and the temporary or backup
// siblings of the killed process's own interrupted swap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "db/maintenance.h"
#include "engine_testing.h"
#include "platform/file_swap.h"

namespace tarnwick {
namespace {

using namespace enginetest;
namespace fs = std::filesystem;

enum class Maintenance { Checkpoint, Compact, CompactTo, Export, Restore };
constexpr Maintenance kAll[] = {Maintenance::Checkpoint, Maintenance::Compact,
                                Maintenance::CompactTo, Maintenance::Export, Maintenance::Restore};

CatalogEntry rows_collection() {
  return CatalogEntry::CreateCollection{
      .collection_id = 1,
      .name = "rows",
      .schema_version = 1,
      .fields = {FieldSpec{.path = {"key"}, .type = FieldType::string(), .constraints = {}},
                 FieldSpec{.path = {"n"}, .type = FieldType::uint64(), .constraints = {}},
                 FieldSpec{.path = {"body"}, .type = FieldType::string(), .constraints = {}}},
      .indexes = {IndexDef{.name = "by_n", .path = {"n"}, .kind = IndexKind::Unique}},
      .primary_field = "key"};
}

Row numbered_row(uint64_t n, size_t body = 40) {
  Row row;
  row.insert("key", ScalarValue::string(fmt::format("r{}", n)));
  row.insert("n", ScalarValue::uint64(n));
  row.insert("body", ScalarValue::string(std::string(body, static_cast<char>('a' + n % 26))));
  return row;
}

// The numbers of a state's rows, ascending; empty for a state without the collection.
std::vector<uint64_t> row_numbers(const DatabaseState& state) {
  std::vector<uint64_t> out;
  state.rows.for_each_in_collection(1, [&](std::span<const uint8_t>, const StoredRow& stored_row) {
    const Row row = stored_row.decode();
    const RowValue* n = row.find("n");
    if (n != nullptr && n->as_scalar() != nullptr)
      out.push_back(*n->as_scalar()->get_if<uint64_t>());
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool is_prefix_of_sequence(const std::vector<uint64_t>& numbers) {
  for (size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] != i + 1) return false;
  return true;
}

Result<void> run_maintenance(FileDatabase& db, Maintenance m, const std::string& dir) {
  switch (m) {
    case Maintenance::Checkpoint: return db.checkpoint();
    case Maintenance::Compact: return db.compact_in_place(os_file_ops());
    case Maintenance::CompactTo: return db.compact_to(os_file_ops(), dir + "/copy");
    case Maintenance::Export: return db.export_snapshot(os_file_ops(), dir + "/snap");
    case Maintenance::Restore:
      return FileDatabase::restore_snapshot(os_file_ops(), dir + "/snap", dir + "/restored");
  }
  return {};
}

// The child: inserts from `first` on, acknowledging each, and runs `m` after each insert, until it
// is killed (or gives up after 20 seconds).
[[noreturn]] void run_writer(const std::string& dir, uint64_t first, Maintenance m, int ack_fd) {
  auto db = FileDatabase::open(dir + "/db", RecoveryMode::AutoTruncate, true);
  if (!db) ::_exit(2);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint64_t n = first; std::chrono::steady_clock::now() < stop; ++n) {
    if (!db->insert(1, numbered_row(n))) ::_exit(3);
    if (::write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
    if (!run_maintenance(*db, m, dir)) ::_exit(5);
  }
  ::_exit(0);
}

// The next acknowledgement, waiting for it; none once the pipe's write end is closed and drained.
std::optional<uint64_t> read_ack(int fd) {
  uint64_t n = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &n, sizeof n);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof n)) return std::nullopt;
    return n;
  }
}

constexpr uint64_t kInitialRows = 500;

class MaintenanceKill : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // A file a maintenance operation names: absent, or a database of a prefix of the sequence no
  // longer than `limit` rows.
  void expect_absent_or_prefix(const std::string& name, uint64_t limit, const std::string& round) {
    if (!fs::exists(path(name))) return;
    auto db = FileDatabase::open(path(name), RecoveryMode::Strict, false);
    ASSERT_TRUE(db.has_value()) << round << name << ": " << db.error().display();
    const auto numbers = row_numbers(db->live());
    EXPECT_TRUE(is_prefix_of_sequence(numbers)) << round << name;
    EXPECT_LE(numbers.size(), limit) << round << name;
  }

  // The directory holds the named files, lock files, and siblings of process `pid` only.
  void expect_no_stray_file(pid_t pid, const std::string& round) {
    const std::regex sibling(fmt::format(
        R"((db|copy|snap|restored)\.(compact|export|restore)\.{}\.[0-9]+\.(tmp|bak))", pid));
    const std::regex known(R"((db|copy|snap|restored)(\..*lock)?)");
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, known)) continue;
      EXPECT_TRUE(std::regex_match(name, sibling)) << round << "stray file " << name;
      ++siblings_left_;
      fs::remove(e.path());  // the next round is judged on its own
    }
  }

  TempDir dir_;
  int siblings_left_ = 0;
};

TEST_F(MaintenanceKill, EveryAcknowledgedRowSurvivesAKillInTheMiddleOfMaintenance) {
  {
    auto db = FileDatabase::open(path("db"), RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    ASSERT_TRUE(db->write_catalog_change(rows_collection()).has_value());
    // Enough rows that each operation takes a while.
    ASSERT_TRUE(db->begin_staging().has_value());
    for (uint64_t n = 1; n <= kInitialRows; ++n)
      ASSERT_TRUE(db->insert(1, numbered_row(n)).has_value());
    ASSERT_TRUE(db->commit_staging().has_value());
    ASSERT_TRUE(db->export_snapshot(os_file_ops(), path("snap")).has_value());
  }
  uint64_t acknowledged = kInitialRows;  // rows r1 .. r<acknowledged> were acknowledged
  std::mt19937 random(20261216);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int kills = 0;
  for (int round = 0; round < 30 && std::chrono::steady_clock::now() < deadline; ++round) {
    const Maintenance m = kAll[round % 5];
    const std::string what = fmt::format("round {} (operation {}): ", round, static_cast<int>(m));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(dir_.path(), acknowledged + 1, m, fds[1]);
    }
    ::close(fds[1]);
    // The first insert is done and the operation has begun: from here on the kill lands in the
    // middle of maintenance most of the time.
    std::optional<uint64_t> ack = read_ack(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    for (; ack; ack = read_ack(fds[0])) acknowledged = *ack;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << what << "the writer stopped by itself, status " << status;
    ++kills;

    {
      // As the next writer opens it: a torn tail (a checkpoint cut short) is cut.
      auto db = FileDatabase::open(path("db"), RecoveryMode::AutoTruncate, true);
      ASSERT_TRUE(db.has_value()) << what << db.error().display();
      const auto numbers = row_numbers(db->live());
      ASSERT_TRUE(is_prefix_of_sequence(numbers)) << what << "rows are not r1 .. rN";
      // The insert in flight may have reached the file before the kill; nothing more can have.
      ASSERT_GE(numbers.size(), acknowledged) << what << "an acknowledged row is lost";
      ASSERT_LE(numbers.size(), acknowledged + 1) << what;
      acknowledged = numbers.size();
    }
    for (const char* name : {"copy", "snap", "restored"})
      expect_absent_or_prefix(name, acknowledged, what);
    expect_no_stray_file(child, what);
  }
  EXPECT_GE(kills, 10);
  RecordProperty("siblings_left_by_kills", siblings_left_);
}

// ---------------------------------------------------------------------------------------------
// A full file system

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.path() + "/small";
    fs::create_directory(mount_);
    if (::mount("tarnwick-test", mount_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); the disk-full test needs one";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string path(const std::string& name) const { return mount_ + "/" + name; }

  TempDir dir_;
  std::string mount_;
  bool mounted_ = false;
};

TEST_F(DiskFull, WritesAndMaintenanceFailCleanlyAndTheDatabaseReopensWithEveryAcknowledgedRow) {
  uint64_t acknowledged = 0;
  {
    auto db = FileDatabase::open(path("db"), RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    ASSERT_TRUE(db->write_catalog_change(rows_collection()).has_value());
    bool failed = false;
    for (uint64_t n = 1; n <= 10000 && !failed; ++n) {
      if (db->insert(1, numbered_row(n, 2000))) {
        acknowledged = n;
      } else {
        failed = true;
      }
    }
    ASSERT_TRUE(failed) << "the file system never filled up";
    ASSERT_GT(acknowledged, 0u);
  }
  {
    auto db = FileDatabase::open(path("db"), RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    const auto numbers = row_numbers(db->live());
    ASSERT_TRUE(is_prefix_of_sequence(numbers));
    ASSERT_GE(numbers.size(), acknowledged);
    acknowledged = numbers.size();
    // No room for a second copy of the data: each operation fails or succeeds, and leaves no file.
    for (Maintenance m : kAll) (void)run_maintenance(*db, m, mount_);
  }
  auto db = FileDatabase::open(path("db"), RecoveryMode::Strict, false);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const auto numbers = row_numbers(db->live());
  EXPECT_TRUE(is_prefix_of_sequence(numbers));
  EXPECT_EQ(numbers.size(), acknowledged);
  for (const auto& e : fs::directory_iterator(mount_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"((db|copy|snap|restored)(\..*lock)?)")))
        << "stray file " << name;
  }
  for (const char* name : {"copy", "snap", "restored"}) {
    if (!fs::exists(path(name))) continue;
    auto other = FileDatabase::open(path(name), RecoveryMode::Strict, false);
    ASSERT_TRUE(other.has_value()) << name << ": " << other.error().display();
    EXPECT_TRUE(is_prefix_of_sequence(row_numbers(other->live()))) << name;
  }
}

}  // namespace
}  // namespace tarnwick
