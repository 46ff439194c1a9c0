/*
 * The tests open database files through `open_file_storage` and check who is kept out, with which
 * text and error kind, and what is released afterwards. A writable open passes a per-process
 * registry of lock files, then a lock on the database file, then an exclusive lock on the lock
 * file beside it; which of them refuses decides the message. Locks of other processes are produced
 * by a forked child that holds the file until it is told to go. The last two parts test the
 * registry of writers and the registry of shared handles, which both treat different spellings of
 * one file as the same path.
 */
#include "platform/locks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "store/file_storage.h"
#include "store/pager.h"
#include "test_entry_points.h"
#include "record_test_util.h"

namespace tarnwick {
namespace {

// The Linux text and number of EAGAIN, as appended to the message when the lock on the database
// file is refused.
const std::string kLockedElsewhere = "Resource temporarily unavailable (os error 11)";

using testing_util::io_kind;
using testing_util::io_text;

// Gives each test an empty directory of its own. `path_` names a database in it that does not
// exist until a writable open creates it.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests change the working directory, which belongs to the whole process, so it has to
    // be put back for the tests that follow.
    old_cwd_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-locks-XXXXXX").string();
    // `mkdtemp` writes the final name over the X characters, so it needs the string's own buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db";
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so that the process is not left in one that no
    // longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  void make_subdir(const std::string& name) {
    std::filesystem::create_directory(dir_ + "/" + name);
  }

  std::filesystem::path old_cwd_;
  std::string dir_;
  std::string path_;
  LockFileRegistry registry_;  // stands for this process's registry; a fresh one per test
};

// A child process that holds an open of `path` until told to go, so that the parent sees locks
// held by another process.
class ChildHolder {
 public:
  ChildHolder(const std::string& path, bool writable) {
    // The child reports over `ready` with one byte. Over `go` nothing is ever sent; closing its
    // write end is the signal.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    // The child has to close its own copy of the write end of `go`, or its later read would never
    // see the end of the pipe. It leaves through `_exit`, so none of the test program's cleanup
    // runs twice.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // A new registry, because the fork copies the parent's memory. Whatever refuses the child
      // must be a lock on a file, not an entry inherited from the parent.
      LockFileRegistry own;
      auto pager = open_file_storage(path, writable, own);
      const char status = pager.has_value() ? 'y' : 'n';
      if (::write(ready[1], &status, 1) != 1) ::_exit(2);
      char c;
      // Blocks until the parent closes its end, when `read` returns 0. A negative result, such as
      // an interrupted call, is tried again.
      while (::read(go[0], &c, 1) < 0) {}
      ::_exit(0);  // the open file and its locks go with the process
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char status = 0;
    // A child that dies before it reports ends the pipe, and the read returns 0; that counts as
    // not opened.
    if (::read(ready[0], &status, 1) != 1) status = 0;
    ::close(ready[0]);
    opened_ = status == 'y';
  }
  ~ChildHolder() { finish(); }
  [[nodiscard]] bool opened() const { return opened_; }
  // Lets the child go and waits until it has exited, so its locks are gone on return and the
  // caller can try an open at once.
  void finish() {
    // Makes a second call harmless, as when a test finishes the child and the destructor follows.
    if (pid_ <= 0) return;
    ::close(go_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// ---------------------------------------------------------------------------------------------
// Paths

TEST(LockPathsTest, LockFilePathAppendsTheSuffixToThePathAsPassed) {
  // The path is not normalized: the inner `./` survives in the name of the lock file.
  EXPECT_EQ(writer_lock_path("dir/./db.tarnwick"), "dir/./db.tarnwick.writer.lock");
}

// Keys are made from the text alone. In `//a/./b/` the doubled and trailing separators and the
// inner dot go, leaving `/a/b`. A leading `./` and any `..` stay, so two keys can differ although
// they lead to the same file.
TEST(LockPathsTest, KeysIgnoreRepeatedSeparatorsAndInnerDotComponents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a/b"}, {"a//b", "a/b"},      {"a/./b", "a/b"},     {"a/b/", "a/b"},
      {"/", "/"},     {"//a/./b/", "/a/b"}, {"./a", "./a"},       {".//a", "./a"},
      {"a/.", "a"},   {"A/b", "A/b"},       {"a/../b", "a/../b"}, {"a\\b", "a\\b"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(path_key(in), key) << in;
}

// ---------------------------------------------------------------------------------------------
// Storage opens

// Whatever is not a regular file is refused by name, at once (a FIFO without a writer would hold
// a plain open forever), and before any lock file is made beside it.
TEST_F(LocksTest, SpecialFilesAreRefusedAtOnceAndGetNoLockFile) {
  ::alarm(20);  // a regression that blocks fails the test instead of hanging it
  make_subdir("dir");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The last element is the expected system error code. Only the directory has one; for the other
  // two the refusal carries 0.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {dir_ + "/dir", "directory", EISDIR},
      {dir_ + "/fifo", "FIFO", 0},
      {"/dev/zero", "character device", 0}};
  for (const auto& [path, what, os_code] : cases) {
    // Compared before and after instead of expecting absence, since the device lies outside the
    // test's directory.
    const bool lock_file_before = std::filesystem::exists(path + ".writer.lock");
    for (const bool writable : {false, true}) {
      auto pager = open_file_storage(path, writable, registry_);
      ASSERT_FALSE(pager.has_value()) << path;
      EXPECT_EQ(io_text(pager.error()), "not a regular file: " + path + " is a " + what);
      EXPECT_EQ(io_kind(pager.error()), IoErrorKind::InvalidInput);
      EXPECT_EQ(pager.error().get_if<IoError>()->os_code, os_code);
      EXPECT_EQ(std::filesystem::exists(path + ".writer.lock"), lock_file_before) << path;
      // The plain open below the storage layer must refuse these files too, and must not block on
      // the FIFO either.
      auto plain = PlatformFile::open(path, writable ? FileAccess::ReadWrite : FileAccess::ReadOnly,
                                      FileCreation::OpenExisting);
      EXPECT_FALSE(plain.has_value()) << path;
    }
  }
  ::alarm(0);
}

TEST_F(LocksTest, ARegularFileOpensBlockingAsEver) {
  { ASSERT_TRUE(open_file_storage(path_, true, registry_).has_value()); }
  auto file = PlatformFile::open(path_, FileAccess::ReadOnly, FileCreation::OpenExisting);
  ASSERT_TRUE(file.has_value());
  // Opening without blocking must not leak into later use: the descriptor of a regular file has to
  // come out without `O_NONBLOCK`.
  EXPECT_EQ(::fcntl(file->descriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(LocksTest, WritableOpenCreatesTheFileAndAnEmptyLockFile) {
  auto pager = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(pager.has_value()) << io_text(pager.error());
  EXPECT_TRUE(std::filesystem::exists(path_));
  // The lock file carries no content; it exists to be locked.
  EXPECT_EQ(std::filesystem::file_size(path_ + ".writer.lock"), 0u);
  EXPECT_TRUE(pager->holds_lock_file_guard());
  // A writer holds the lock file exclusively, so it has the guard but does not count as a shared
  // holder.
  EXPECT_FALSE(EngineTesting::holds_shared_lock_file(*pager));
  EXPECT_EQ(registry_.count(path_ + ".writer.lock"), 1u);
}

TEST_F(LocksTest, SecondWritableOpenOfOnePathIsRefusedAndTheFirstKeepsWorking) {
  auto first = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->write_at(0, std::vector<uint8_t>{1, 2, 3}).has_value());

  auto second = open_file_storage(path_, true, registry_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(io_text(second.error()),
            "writable storage already open for this path in this process: " + path_);
  // `AlreadyExists` marks a refusal by this process's registry; a refusal by a file lock gives
  // `WouldBlock` instead.
  EXPECT_EQ(io_kind(second.error()), IoErrorKind::AlreadyExists);

  std::vector<uint8_t> back(3);
  ASSERT_TRUE(first->read_at(0, back).has_value());
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(first->write_at(3, std::vector<uint8_t>{4}).has_value());
  // The refused open must neither leave a second use behind nor take away the first one's.
  EXPECT_EQ(registry_.count(path_ + ".writer.lock"), 1u);
}

TEST_F(LocksTest, AnotherSpellingOfTheOpenPathFailsOnTheDatabaseFileLock) {
  auto first = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(first.has_value());
  std::filesystem::current_path(dir_);
  // The keys `db` and the full path differ, so the registry lets this open through. The lock on
  // the database file stops it, with the same text as for a writer in another process.
  auto second = open_file_storage("db", true, registry_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(io_text(second.error()),
            "database file is locked by another process: " + kLockedElsewhere);
  EXPECT_EQ(io_kind(second.error()), IoErrorKind::WouldBlock);
  // The failed open had already entered its own spelling and has to take it out again.
  EXPECT_FALSE(registry_.contains("db.writer.lock"));
}

TEST_F(LocksTest, DestroyingTheWriterReleasesEverythingAndKeepsTheLockFile) {
  {
    auto first = open_file_storage(path_, true, registry_);
    ASSERT_TRUE(first.has_value());
  }
  EXPECT_FALSE(registry_.contains(path_ + ".writer.lock"));
  EXPECT_TRUE(std::filesystem::exists(path_ + ".writer.lock"));
  // A lock file left on disk does not mean that the database is locked, so the next open succeeds
  // with the old file in place.
  auto again = open_file_storage(path_, true, registry_);
  EXPECT_TRUE(again.has_value());
}

TEST_F(LocksTest, ReplacingAWritablePagerReleasesItsLocks) {
  auto first = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(first.has_value());
  // Two writers on different paths can be open together. The move assignment that follows has to
  // drop the guard and locks of `first` and then take over those of `other`.
  auto other = open_file_storage(dir_ + "/other", true, registry_);
  ASSERT_TRUE(other.has_value());
  *first = std::move(*other);
  EXPECT_FALSE(registry_.contains(path_ + ".writer.lock"));
  EXPECT_TRUE(registry_.contains(dir_ + "/other.writer.lock"));
  EXPECT_TRUE(open_file_storage(path_, true, registry_).has_value());
}

TEST_F(LocksTest, LockFileEntryIsReleasedAfterTheWorkingDirectoryChanges) {
  make_subdir("a");
  make_subdir("b");
  std::filesystem::current_path(dir_ + "/a");
  {
    auto pager = open_file_storage("db", true, registry_);
    ASSERT_TRUE(pager.has_value());
    std::filesystem::current_path(dir_ + "/b");
  }
  // The entry is removed by the key stored at the open. Resolving `db` again at this point would
  // lead to directory b.
  EXPECT_FALSE(registry_.contains("db.writer.lock"));
  std::filesystem::current_path(dir_ + "/a");
  EXPECT_TRUE(open_file_storage("db", true, registry_).has_value());
}

TEST_F(LocksTest, ReadOnlyOpenInTheWritersProcessTakesNoLock) {
  auto writer = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(writer.has_value());
  {
    // The writer already has the lock file exclusively, so a shared lock in the same process is
    // left out and the reader carries neither lock nor guard.
    auto reader = open_file_storage(path_, false, registry_);
    ASSERT_TRUE(reader.has_value()) << io_text(reader.error());
    EXPECT_FALSE(EngineTesting::holds_shared_lock_file(*reader));
    EXPECT_FALSE(reader->holds_lock_file_guard());
  }
  // Closing the reader must not release the writer's use of the lock file.
  EXPECT_EQ(registry_.count(path_ + ".writer.lock"), 1u);
  // The writer's lock file is still held exclusively: another process could not read.
  ChildHolder reader(path_, false);
  EXPECT_FALSE(reader.opened());
}

TEST_F(LocksTest, ReadOnlyOpenOfAMissingFileFailsWithTheSystemError) {
  auto reader = open_file_storage(path_, false, registry_);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(io_text(reader.error()), "No such file or directory (os error 2)");
  // A read-only open never creates the database, unlike a writable one.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LocksTest, ReaderOfAnotherProcessKeepsTheWriterOutUntilItGoes) {
  { ASSERT_TRUE(open_file_storage(path_, true, registry_).has_value()); }
  ChildHolder reader(path_, false);
  ASSERT_TRUE(reader.opened());

  // The database file itself is not locked by the reader; the lock file's exclusive lock fails,
  // and says why.
  auto writer = open_file_storage(path_, true, registry_);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(io_text(writer.error()), "database is locked by another process");
  EXPECT_EQ(io_kind(writer.error()), IoErrorKind::WouldBlock);
  // The text leaves the system's wording out, but the code is still there for callers.
  EXPECT_EQ(writer.error().get_if<IoError>()->os_code, EAGAIN);
  // The attempt got as far as the lock file before it failed, and its registry entry has to be
  // gone again.
  EXPECT_FALSE(registry_.contains(path_ + ".writer.lock"));

  {
    // Readers share.
    auto second_reader = open_file_storage(path_, false, registry_);
    ASSERT_TRUE(second_reader.has_value());
    EXPECT_TRUE(EngineTesting::holds_shared_lock_file(*second_reader));
    // With the child gone, the reader in this process is the sole holder left, and it still keeps
    // a writer out.
    reader.finish();
    EXPECT_FALSE(open_file_storage(path_, true, registry_).has_value());  // this process reads too
  }
  // Succeeds once the last reader has closed, which shows that the shared lock ends with its
  // pager.
  EXPECT_TRUE(open_file_storage(path_, true, registry_).has_value());
}

TEST_F(LocksTest, WriterOfAnotherProcessKeepsReadersAndWritersOut) {
  ChildHolder writer(path_, true);
  ASSERT_TRUE(writer.opened());

  auto reader = open_file_storage(path_, false, registry_);
  ASSERT_FALSE(reader.has_value());
  // The reader does not lock the database file, so it is the lock file that refuses it. The second
  // writer below is stopped earlier, at the database file, and gets the other text.
  EXPECT_EQ(io_text(reader.error()), "database is locked by another process");
  EXPECT_EQ(io_kind(reader.error()), IoErrorKind::WouldBlock);
  EXPECT_EQ(reader.error().get_if<IoError>()->os_code, EAGAIN);

  auto second = open_file_storage(path_, true, registry_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(io_text(second.error()),
            "database file is locked by another process: " + kLockedElsewhere);
  EXPECT_EQ(second.error().get_if<IoError>()->os_code, EAGAIN);

  // Returns after the child has exited, so the read-only open that follows does not race with the
  // release.
  writer.finish();
  EXPECT_TRUE(open_file_storage(path_, false, registry_).has_value());
}

TEST_F(LocksTest, DatabaseDescriptorsAreClosedOnExec) {
  auto writer = open_file_storage(path_, true, registry_);
  ASSERT_TRUE(writer.has_value());
  // Without this flag a program started from this process would inherit the open database file.
  const int flags = ::fcntl(writer->file().descriptor(), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(LocksTest, LockFileUsesAreCounted) {
  const std::string lock = path_ + ".writer.lock";
  auto a = registry_.acquire(lock);
  // The registry counts uses and lets a path be acquired twice; refusing a second writer is left
  // to the storage open.
  auto b = registry_.acquire(lock);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(registry_.count(lock), 2u);
  a->release();
  EXPECT_TRUE(registry_.contains(lock));
  a->release();  // a second release of one guard does nothing
  EXPECT_EQ(registry_.count(lock), 1u);
  *b = std::move(*a);  // b's own use is released by the assignment
  // The count goes from 2 to 1 with the first release. `a` is already empty when it is moved, so
  // the assignment drops the use of `b` and brings none in its place.
  EXPECT_FALSE(registry_.contains(lock));
}

// ---------------------------------------------------------------------------------------------
// Writer registry

TEST_F(LocksTest, SecondWriterRegistrationOfOnePathIsRefused) {
  WriterRegistry writers;
  { ASSERT_TRUE(open_file_storage(path_, true, registry_).has_value()); }  // creates the file
  auto first = writers.register_writer(path_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(writers.is_registered(path_));

  // The same file by another spelling is the same canonical path.
  std::filesystem::current_path(dir_);
  // Here the path is resolved against the file system, so `./db` is recognized, while the lock
  // file registry compares text alone.
  auto second = writers.register_writer("./db");
  ASSERT_FALSE(second.has_value());
  // The message repeats the path as the caller gave it, not the canonical one.
  EXPECT_EQ(io_text(second.error()), "writable database already open in this process: ./db");
  EXPECT_EQ(io_kind(second.error()), IoErrorKind::AlreadyExists);

  first->release();
  EXPECT_FALSE(writers.is_registered(path_));
  EXPECT_TRUE(writers.register_writer("./db").has_value());
}

TEST_F(LocksTest, MemoryPathIsNeverRegistered) {
  WriterRegistry writers;
  auto a = writers.register_writer(":memory:");
  // Both calls succeed because each in-memory database is separate. The guards keep the path but
  // are not registered, so releasing them has nothing to remove.
  auto b = writers.register_writer(":memory:");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->registered());
  EXPECT_EQ(a->path(), ":memory:");
  EXPECT_FALSE(writers.is_registered(":memory:"));
  EXPECT_EQ(writers.size(), 0u);
}

TEST_F(LocksTest, WriterEntryIsRemovedAfterTheWorkingDirectoryChangesOrTheFileIsRenamed) {
  WriterRegistry writers;
  make_subdir("a");
  make_subdir("b");
  std::filesystem::current_path(dir_ + "/a");
  { ASSERT_TRUE(open_file_storage("db", true, registry_).has_value()); }
  {
    auto guard = writers.register_writer("db");
    ASSERT_TRUE(guard.has_value());
    // The guard goes out of scope in another directory, where `db` no longer leads to the file, so
    // removal has to use the path resolved at registration.
    std::filesystem::current_path(dir_ + "/b");
  }
  EXPECT_EQ(writers.size(), 0u);

  {
    auto guard = writers.register_writer(path_ + "-missing");  // not resolvable: kept as passed
    ASSERT_TRUE(guard.has_value());
    auto renamed = writers.register_writer(dir_ + "/a/db");
    ASSERT_TRUE(renamed.has_value());
    // After the rename the registered path no longer exists, so resolving it again on release
    // would fail. The size of 0 below covers both guards of this block.
    std::filesystem::rename(dir_ + "/a/db", dir_ + "/a/db2");
  }
  EXPECT_EQ(writers.size(), 0u);
}

TEST_F(LocksTest, WriterRegistryIsProcessWide) {
  { ASSERT_TRUE(open_file_storage(path_, true, registry_).has_value()); }
  auto guard = register_writer(path_);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(is_writer_registered(path_));
  EXPECT_FALSE(register_writer(path_).has_value());
  // The registry behind these free functions outlives the test, so an entry left in it could
  // affect later ones.
  guard->release();
  EXPECT_FALSE(is_writer_registered(path_));
}

// ---------------------------------------------------------------------------------------------
// Handle registry. The registry only stores and hands back references, so the tests stand a
// private object in for the engine's shared state and never look inside it.

struct StandIn {
  int id;
};
// Shares the owner's reference count but carries its address under another type. The pointer may
// be compared and passed on, never dereferenced, and the object lives as long as any copy of it.
HandleRegistry::StatePtr stand_in(const std::shared_ptr<StandIn>& owner) {
  return HandleRegistry::StatePtr(owner, reinterpret_cast<SharedDatabaseState*>(owner.get()));
}

TEST_F(LocksTest, PublishedStateIsFoundByEverySpellingWhileItIsHeld) {
  HandleRegistry handles;
  { ASSERT_TRUE(open_file_storage(path_, true, registry_).has_value()); }
  auto owner = std::make_shared<StandIn>(StandIn{1});
  // The callback receives the state that is still alive for this path, or null, and returns the
  // one to publish, or an error.
  auto published = handles.publish(
      path_, [&](HandleRegistry::StatePtr current) -> Result<HandleRegistry::StatePtr> {
        EXPECT_EQ(current, nullptr);
        return stand_in(owner);
      });
  ASSERT_TRUE(published.has_value());
  std::filesystem::current_path(dir_);
  EXPECT_EQ(handles.lookup("./db"), *published);

  // A later publication is handed the state that is still alive.
  auto again = handles.publish(
      "db", [&](HandleRegistry::StatePtr current) -> Result<HandleRegistry::StatePtr> {
        EXPECT_EQ(current, *published);
        // Returning the state it was handed makes a second opener share the first one's instead of
        // replacing it.
        return current;
      });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *published);
}

TEST_F(LocksTest, RegistryDoesNotKeepAStateAliveOnItsOwn) {
  HandleRegistry handles;
  std::weak_ptr<StandIn> watch;
  {
    // Both strong references, `owner` and the one in `published`, end with this block. The object
    // can then survive just if the registry holds one, and `watch` would show it.
    auto owner = std::make_shared<StandIn>(StandIn{2});
    watch = owner;
    auto published = handles.publish(
        path_, [&](auto) -> Result<HandleRegistry::StatePtr> { return stand_in(owner); });
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(EngineTesting::live_entries(handles), 1u);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(handles.lookup(path_), nullptr);
  EXPECT_EQ(EngineTesting::live_entries(handles), 0u);
  auto fresh = handles.publish(
      path_, [&](HandleRegistry::StatePtr current) -> Result<HandleRegistry::StatePtr> {
        EXPECT_EQ(current, nullptr);
        // The callback's error reaches the caller unchanged and nothing is stored under the path,
        // as the lookup below confirms.
        return fail(EngineError::io("shared database lock poisoned"));
      });
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(io_text(fresh.error()), "shared database lock poisoned");
  EXPECT_EQ(handles.lookup(path_), nullptr);
}

TEST_F(LocksTest, HolderThatUnwindsPoisonsTheRegistryForGood) {
  HandleRegistry handles;
  auto owner = std::make_shared<StandIn>(StandIn{3});
  ASSERT_TRUE(handles.publish(
      path_, [&](auto) -> Result<HandleRegistry::StatePtr> { return stand_in(owner); }));
  // An exception is treated differently from an error that is returned: it unwinds through the
  // registry while it is held and leaves it poisoned.
  EXPECT_THROW(
      (void)handles.publish(path_,
                            [](auto) -> Result<HandleRegistry::StatePtr> {
                              throw std::runtime_error("failed while holding the registry");
                            }),
      std::runtime_error);
  // The state published first is still alive through `owner`, so the null comes from the poisoning
  // and not from an expired entry.
  EXPECT_EQ(handles.lookup(path_), nullptr);
  bool called = false;
  auto after = handles.publish(path_, [&](auto) -> Result<HandleRegistry::StatePtr> {
    called = true;
    return stand_in(owner);
  });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(io_text(after.error()), "handle registry lock poisoned");
  EXPECT_EQ(io_kind(after.error()), IoErrorKind::Other);
  // A poisoned registry refuses before it runs the callback, so no new state can be built on top
  // of the interrupted publication.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnwick
