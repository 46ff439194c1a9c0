// Opens of the database object, and read-only handles attached to a writer of the same process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/database.h"
#include "engine_testing.h"
#include "platform/file_swap.h"
#include "test_entry_points.h"
#include "record_test_util.h"

namespace tarnwick {
namespace {

using namespace enginetest;
using FileDb = CoreDatabase<Pager>;
using MemDb = CoreDatabase<VecStore>;

using testing_util::io_kind;

// Fixture for tests that need a live writer. SetUp leaves a database file held open for writing by
// writer_, with one collection, users_, and no rows. Tests open further handles on the same path
// string and check what those handles see as the writer goes on, closes or is replaced.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/db.tarnwick";
    auto w = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(w) << w.error().display();
    writer_.emplace(std::move(*w));
    auto id = register_users(*writer_);
    ASSERT_TRUE(id);
    users_ = *id;
  }

  // Opens path_ without write access. While a writer holds that same path string the result is
  // attached to it and read_only() is true; once writer_ has been reset, and no other handle keeps
  // the shared state, the same call gives an ordinary open of the file, whose read_only() is
  // false.
  FileDb attach() {
    auto r = FileDb::open(path_, RecoveryMode::Strict, false);
    EXPECT_TRUE(r) << r.error().display();
    return std::move(*r);
  }
  // An absent row is a successful get that holds a null pointer. A get that fails records a test
  // failure and also yields false, so false alone does not tell the two apart.
  static bool has(const FileDb& db, uint32_t collection, int64_t id) {
    auto r = db.get(collection, ScalarValue::int64(id));
    EXPECT_TRUE(r) << r.error().display();
    return r && *r != nullptr;
  }

  // Declared ahead of writer_, because members are destroyed in reverse order: the writer lets go
  // of its file before dir_ is destroyed.
  TempDir dir_;
  std::string path_;
  std::optional<FileDb> writer_;
  uint32_t users_ = 0;
};

TEST_F(AttachTest, AnAttachedHandleReadsEveryPublishedWriteAndNoStagedOne) {
  FileDb reader = attach();
  EXPECT_TRUE(reader.read_only());
  // Attaching reports no recovery: the info equals a default-constructed one.
  EXPECT_EQ(reader.recovery_info(), RecoveryInfo{});
  EXPECT_EQ(reader.path(), path_);

  ASSERT_TRUE(writer_->insert(users_, user(1, "ann@x")));
  EXPECT_TRUE(has(reader, users_, 1));

  ASSERT_TRUE(writer_->begin_staging());
  // This insert succeeds for the writer, yet the reader must go on missing row 2 until
  // commit_staging publishes it. The writes outside a transaction, before and after, show up
  // without any such step.
  ASSERT_TRUE(writer_->insert(users_, user(2, "bob@x")));
  EXPECT_FALSE(has(reader, users_, 2));
  ASSERT_TRUE(writer_->commit_staging());
  EXPECT_TRUE(has(reader, users_, 2));

  ASSERT_TRUE(writer_->delete_row(users_, ScalarValue::int64(1)));
  EXPECT_FALSE(has(reader, users_, 1));
}

TEST_F(AttachTest, AnAttachedHandleSeesCollectionsRegisteredAfterItAttached) {
  FileDb reader = attach();
  auto later = register_users(*writer_, "later");
  ASSERT_TRUE(later);
  // The vectors compare in order, so "later" is expected ahead of "users" although it was
  // registered second.
  EXPECT_EQ(reader.try_collection_names(), (std::vector<std::string>{"later", "users"}));
  auto id = reader.resolve_collection("later");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, *later);
  // A transaction of the attached handle starts from the published state, not the attach-time copy.
  ASSERT_TRUE(reader.begin_staging());
  // Looks at the state of the open transaction, so it has to come between begin_staging and
  // rollback_staging. An attached handle may open a transaction even though its row writes are
  // refused.
  EXPECT_NE(reader.write_state().catalog.find(*later), nullptr);
  reader.rollback_staging();
}

TEST_F(AttachTest, AnAttachedHandlePlansAndCompactsTheWritersCurrentSnapshot) {
  FileDb reader = attach();
  // A collection registered after the attach.
  auto later = register_users(*writer_, "later");
  ASSERT_TRUE(later);
  // The users fields plus one optional field. A schema that only adds an optional field is
  // expected to be planned as Safe.
  std::vector<FieldSpec> with_nick_note = users_fields();
  with_nick_note.push_back(field("note", FieldType::optional(FieldType::string())));
  auto plan = reader.plan_schema_version(*later, with_nick_note, users_indexes());
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->change.kind, MigrationPlan::Kind::Safe);

  // A forced version after the attach: planning that very schema again changes nothing.
  std::vector<FieldSpec> with_age = users_fields();
  // Unlike note above, age is not optional, and the writer registers this version through the
  // forced call. A plan made from the fields as they were at the attach would still have age to
  // add; an empty step list shows that the reader compared with the version just registered.
  with_age.push_back(field("age", FieldType::int64()));
  ASSERT_TRUE(writer_->register_schema_version_forced(users_, with_age, users_indexes()));
  plan = reader.plan_schema_version(users_, with_age, users_indexes());
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->change.kind, MigrationPlan::Kind::Safe) << plan->change.reason;
  EXPECT_TRUE(plan->steps.empty());

  // Rows written after the attach are in the compacted copy, as the handle reads them.
  Row ann = user(1, "ann@x");
  // Only users_ gained age. The row for the later collection goes in without it, since that
  // collection still has the original fields.
  ann.insert("age", ScalarValue::int64(36));
  ASSERT_TRUE(writer_->insert(users_, std::move(ann)));
  ASSERT_TRUE(writer_->insert(*later, user(2, "bob@x")));
  ASSERT_TRUE(has(reader, users_, 1));
  const std::string dest = dir_.path() + "/copy.tarnwick";
  auto compacted = reader.compact_to(os_file_ops(), dest);
  ASSERT_TRUE(compacted) << compacted.error().display();
  // No writer holds the destination path, so this open reads the compacted file itself rather than
  // attaching to anything.
  auto copy = FileDb::open(dest, RecoveryMode::Strict, false);
  ASSERT_TRUE(copy) << copy.error().display();
  // The first star unwraps the result and the second the row pointer, so row contents are
  // compared, not addresses in two different handles.
  EXPECT_EQ(**copy->get(users_, ScalarValue::int64(1)),
            **reader.get(users_, ScalarValue::int64(1)));
  EXPECT_EQ(**copy->get(*later, ScalarValue::int64(2)),
            **reader.get(*later, ScalarValue::int64(2)));
  EXPECT_TRUE(has(*copy, *later, 2));

  const std::string snap = dir_.path() + "/snap.tarnwick";
  auto exported = reader.export_snapshot(os_file_ops(), snap);
  ASSERT_TRUE(exported) << exported.error().display();
  auto restored = FileDb::open(snap, RecoveryMode::Strict, false);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_TRUE(has(*restored, *later, 2));
}

TEST_F(AttachTest, AHandleOpenedReadOnlyExportsWhatItReadsAndDoesNotCheckpoint) {
  ASSERT_TRUE(writer_->insert(users_, user(1, "ann@x")));
  const std::string snap = dir_.path() + "/snap.tarnwick";
  // The attached pass has to come first, because the other one closes the writer for good. Both
  // export to the same path, so the second pass also covers an export where a snapshot already
  // exists.
  for (bool attached : {true, false}) {
    if (!attached) writer_.reset();  // an ordinary read-only open of the file
    FileDb reader = attach();
    EXPECT_EQ(reader.read_only(), attached);
    // Taken before the refused checkpoint and the export, so that the comparison below shows that
    // neither changed the length of the source.
    const uint64_t length = *reader.store().len();
    if (attached) {
      auto r = reader.checkpoint();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "i/o error: database opened read-only");
    }
    auto exported = reader.export_snapshot(os_file_ops(), snap);
    ASSERT_TRUE(exported) << attached << ": " << exported.error().display();
    EXPECT_EQ(*reader.store().len(), length);
    auto copy = FileDb::open(snap, RecoveryMode::Strict, false);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_TRUE(has(*copy, users_, 1));
  }
}

TEST_F(AttachTest, RowWritesOfAnAttachedHandleAreRefusedBeforeAnythingElse) {
  FileDb reader = attach();
  // 99 is no registered collection and users_ has no rows. Getting the same read-only error for
  // both ids, rather than one about a missing collection or row, shows that the refusal comes
  // ahead of any lookup.
  for (uint32_t collection : {users_, 99u}) {
    auto ins = reader.insert(collection, user(1, "ann@x"));
    ASSERT_FALSE(ins);
    EXPECT_EQ(ins.error().display(), "i/o error: database opened read-only");
    EXPECT_EQ(io_kind(ins.error()), IoErrorKind::PermissionDenied);
    auto del = reader.delete_row(collection, ScalarValue::int64(1));
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().display(), "i/o error: database opened read-only");
  }
}

TEST_F(AttachTest, ACatalogWriteOfAnAttachedHandleFailsAtItsReadOnlyFile) {
  FileDb reader = attach();
  const uint64_t length = *writer_->store().len();
  // Only the Io category is checked below, not the read-only message that row writes give. The
  // writer's file length and collection names show that the failed registration left no trace
  // there.
  auto r = register_users(reader, "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), EngineError::Category::Io);
  EXPECT_EQ(*writer_->store().len(), length);
  EXPECT_EQ(writer_->try_collection_names(), std::vector<std::string>{"users"});
  // The writer goes on writing.
  ASSERT_TRUE(writer_->insert(users_, user(1, "ann@x")));
  EXPECT_TRUE(has(reader, users_, 1));
}

TEST_F(AttachTest, ASecondWritableOpenIsRefused) {
  auto second = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "i/o error: writable storage already open for this path in this process: " + path_);
}

TEST_F(AttachTest, AnotherFormOfThePathCannotAttach) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // This names the writer's file, but the string differs from the path the writer was opened with.
  // The open therefore does not attach and runs into the file lock, which is reported as another
  // process's even though the holder is this one.
  auto r = FileDb::open("db.tarnwick", RecoveryMode::Strict, false);
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failed ASSERT returns at once and would leave later tests running in the temporary
  // directory.
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "i/o error: database is locked by another process");
}

TEST_F(AttachTest, AttachedHandlesOutliveTheWriterAndFollowTheNextOne) {
  FileDb reader = attach();
  ASSERT_TRUE(writer_->insert(users_, user(1, "ann@x")));
  // Read after the insert, so the difference checked below covers just the closing of this writer
  // and the opening of the next.
  auto generation = reader.shared()->current_generation();
  ASSERT_TRUE(generation);
  writer_.reset();
  EXPECT_TRUE(has(reader, users_, 1));

  auto next = FileDb::open(path_, RecoveryMode::AutoTruncate, true);
  ASSERT_TRUE(next) << next.error().display();
  // The reader kept the shared state in being while there was no writer, and the new writer joins
  // that same object. This is why the old reader sees row 2 without attaching again.
  EXPECT_EQ(next->shared(), reader.shared());
  EXPECT_EQ(*reader.shared()->current_generation(), *generation + 1);
  ASSERT_TRUE(next->insert(users_, user(2, "bob@x")));
  EXPECT_TRUE(has(reader, users_, 2));
}

TEST_F(AttachTest, APoisonedSharedLockFailsAttachedReadsAndTheWriterGoesOn) {
  FileDb reader = attach();
  EngineTesting::poison(*writer_->shared());
  ASSERT_TRUE(writer_->insert(users_, user(1, "ann@x")));
  EXPECT_TRUE((*writer_->get(users_, ScalarValue::int64(1)) != nullptr));
  // Asked twice to show that the poisoning lasts: the first failed read does not clear it. The
  // writer's own insert and get above still succeed, and a new attach below fails with the same
  // message.
  for (int i = 0; i < 2; ++i) {
    auto r = reader.get(users_, ScalarValue::int64(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "i/o error: shared database lock poisoned");
  }
  auto again = FileDb::open(path_, RecoveryMode::Strict, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "i/o error: shared database lock poisoned");
}

TEST(FileOpenTest, AReadOnlyOpenWithoutAWriterReadsTheFileItself) {
  TempDir dir;
  const std::string path = dir.path() + "/db.tarnwick";
  {
    auto w = FileDb::open(path, RecoveryMode::AutoTruncate, true);
    ASSERT_TRUE(w);
    auto id = register_users(*w);
    ASSERT_TRUE(id);
    ASSERT_TRUE(w->insert(*id, user(1, "ann@x")));
  }
  auto r = FileDb::open(path, RecoveryMode::Strict, false);
  ASSERT_TRUE(r) << r.error().display();
  // The handle was opened without write access, yet read_only() is false: it is true for handles
  // attached to a writer. Writes here are therefore not refused up front but fail at the file.
  EXPECT_FALSE(r->read_only());
  EXPECT_EQ(r->shared(), nullptr);
  // The id from registration went out of scope with the writer's block. The literal 1 relies on
  // the first collection of a new database getting that id.
  auto row = r->get(1, ScalarValue::int64(1));
  ASSERT_TRUE(row);
  EXPECT_NE(*row, nullptr);
  // Its writes reach its read-only file and fail there.
  auto ins = r->insert(1, user(2, "bob@x"));
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().category(), EngineError::Category::Io);
  EXPECT_FALSE((*r->get(1, ScalarValue::int64(2)) != nullptr));
}

TEST(FileOpenTest, ReleasingAWriterUnlocksAndUnregistersThePath) {
  TempDir dir;
  const std::string path = dir.path() + "/db.tarnwick";
  { ASSERT_TRUE(FileDb::open(path, RecoveryMode::AutoTruncate, true)); }
  EXPECT_FALSE(is_writer_registered(path));
  auto again = FileDb::open(path, RecoveryMode::AutoTruncate, true);
  ASSERT_TRUE(again) << again.error().display();
}

// An empty file is no database: only a writable open makes one there. A read-only open, which
// cannot write the new image, refuses it as a truncated header and leaves the file empty.
TEST(FileOpenTest, AReadOnlyOpenOfAnEmptyFileSaysItIsNoDatabase) {
  TempDir dir;
  const std::string path = dir.path() + "/empty.tarnwick";
  { std::ofstream touch(path); }
  // AutoTruncate is tried as well, to show that permission to cut a bad tail does not let a
  // read-only open accept an empty file.
  for (const RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto r = FileDb::open(path, mode, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "format error: truncated header: got 0 bytes, expected 32");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  auto w = FileDb::open(path, RecoveryMode::AutoTruncate, true);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->try_collection_names(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// In-memory and snapshot bytes

TEST(MemoryOpenTest, SnapshotBytesReopenWithTheSameCollectionsAndRows) {
  auto db = MemDb::open_in_memory();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->path(), ":memory:");
  EXPECT_EQ(db->shared(), nullptr);
  auto id = register_users(*db);
  ASSERT_TRUE(id);
  ASSERT_TRUE(db->insert(*id, user(1, "ann@x")));
  ASSERT_TRUE(db->begin_staging());
  ASSERT_TRUE(db->insert(*id, user(2, "bob@x")));  // staged: not in the image

  // The transaction is still open when the snapshot is taken. Row 2 is then looked up in the copy
  // and must come back as a null pointer, not as an error.
  auto copy = MemDb::open_snapshot_bytes(db->snapshot_bytes());
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy->path(), ":memory:");
  EXPECT_EQ(copy->try_collection_names(), std::vector<std::string>{"users"});
  EXPECT_EQ(**copy->get(*id, ScalarValue::int64(1)), stored_user(1, "ann@x"));
  EXPECT_EQ(*copy->get(*id, ScalarValue::int64(2)), nullptr);
}

TEST(MemoryOpenTest, NoSnapshotBytesAreNoDatabase) {
  auto r = MemDb::open_snapshot_bytes(Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "format error: truncated header: got 0 bytes, expected 32");
}

TEST(MemoryOpenTest, AnUncleanTailOfSnapshotBytesIsCutAndReported) {
  auto db = MemDb::open_in_memory();
  ASSERT_TRUE(db);
  auto id = register_users(*db);
  ASSERT_TRUE(id);
  Bytes image = db->snapshot_bytes();
  image.insert(image.end(), {1, 2, 3, 4, 5});  // a partial segment header: a torn append
  auto copy = MemDb::open_snapshot_bytes(std::move(image));
  ASSERT_TRUE(copy) << copy.error().display();
  // Exactly the five bytes appended above: the cut ends where the intact image did, so the
  // collection registered before it survives. The open takes no recovery mode and repairs the tail
  // instead of refusing the image.
  EXPECT_EQ(copy->recovery_info().truncated_bytes, 5u);
  EXPECT_TRUE(copy->recovery_info().truncate_reason.has_value());
  EXPECT_EQ(copy->try_collection_names(), std::vector<std::string>{"users"});
}

}  // namespace
}  // namespace tarnwick
