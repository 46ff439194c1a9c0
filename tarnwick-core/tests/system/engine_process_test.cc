// Opens of the database object against handles held by another process: one writer, or any
// number of readers, never both. (Two opens within one process are engine_open_test's.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "db/database.h"
#include "engine_testing.h"

namespace tarnwick {
namespace {

using namespace enginetest;
using FileDb = CoreDatabase<Pager>;

const std::string kLockedElsewhere = "Resource temporarily unavailable (os error 11)";

// A forked child that opens the database and holds the handle until told to go. It reports
// whether the open succeeded and, when `expect_row` is given, whether the row of that id in
// collection 1 was there. The child only runs the open and a read and then `_exit`s.
class OtherProcess {
 public:
  OtherProcess(const std::string& path, bool writable,
               std::optional<int64_t> expect_row = std::nullopt) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto db = FileDb::open(path, writable ? RecoveryMode::AutoTruncate : RecoveryMode::Strict,
                             writable);
      char status = db ? 'y' : 'n';
      if (db && expect_row) {
        auto row = db->get(1, ScalarValue::int64(*expect_row));
        if (!row || *row == nullptr) status = 'r';
      }
      if (::write(ready[1], &status, 1) != 1) ::_exit(2);
      char c;
      while (::read(go[0], &c, 1) < 0) {}
      ::_exit(0);  // the handle and its locks go with the process
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    if (::read(ready[0], &status_, 1) != 1) status_ = 0;
    ::close(ready[0]);
  }
  ~OtherProcess() { finish(); }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  [[nodiscard]] bool opened() const { return status_ == 'y'; }
  // 'y' opened (and found the row), 'r' opened without the row, 'n' refused.
  [[nodiscard]] char status() const { return status_; }
  void finish() {
    if (pid_ <= 0) return;
    ::close(go_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  char status_ = 0;
};

class ProcessOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/db.tarnwick";
    auto db = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(db) << db.error().display();
    auto id = register_users(*db);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_EQ(*id, 1u);
    ASSERT_TRUE(db->insert(*id, user(1, "ann@x")));
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(ProcessOpenTest, AWriterElsewhereKeepsWritersAndReadersOfThisProcessOut) {
  OtherProcess writer(path_, true);
  ASSERT_TRUE(writer.opened());

  auto second = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "i/o error: database file is locked by another process: " + kLockedElsewhere);
  EXPECT_FALSE(is_writer_registered(path_));

  auto reader = FileDb::open(path_, RecoveryMode::Strict, false);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().display(), "i/o error: database is locked by another process");

  writer.finish();
  auto after = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_NE(*after->get(1, ScalarValue::int64(1)), nullptr);
}

TEST_F(ProcessOpenTest, ReadersOfTwoProcessesShareTheFileAndKeepTheWriterOut) {
  OtherProcess other_reader(path_, false, /*expect_row=*/1);
  ASSERT_EQ(other_reader.status(), 'y');

  {
    auto reader = FileDb::open(path_, RecoveryMode::Strict, false);
    ASSERT_TRUE(reader) << reader.error().display();
    // Not attached to anything: it read the file.
    EXPECT_FALSE(reader->read_only());
    EXPECT_NE(*reader->get(1, ScalarValue::int64(1)), nullptr);
  }

  // The database file itself is not locked by the reader; the lock file's exclusive lock fails,
  // and nothing of this process stays registered.
  auto writer = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(), "i/o error: database is locked by another process");
  EXPECT_FALSE(is_writer_registered(path_));

  other_reader.finish();
  auto after = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_TRUE(after->insert(1, user(2, "bob@x")));
}

TEST_F(ProcessOpenTest, AReaderElsewhereSeesTheLastCommitAndKeepsAWriterElsewhereOut) {
  {
    auto writer = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->insert(1, user(2, "bob@x")));
  }
  OtherProcess reader(path_, false, /*expect_row=*/2);
  EXPECT_EQ(reader.status(), 'y');
  OtherProcess writer(path_, true);
  EXPECT_FALSE(writer.opened());
}

}  // namespace
}  // namespace tarnwick
