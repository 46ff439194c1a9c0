// Maintenance: checkpoint, compaction into another file and in place, snapshot export and restore,
// their refusals, the sibling names, and a crash test that kills a process in the middle of
// compactions and restores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint_testing.h"
#include "db/compaction.h"
#include "db/database.h"
#include "db/maintenance.h"
#include "db/row_write.h"
#include "format/superblock.h"
#include "log/checkpoint.h"
#include "log/checkpoint_impl.h"
#include "log/tail_scan.h"
#include "platform/file_swap.h"
#include "segments_testing.h"
#include "stored_rows.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Schema and rows

CatalogEntry users_collection() {
  // The schema covers both index kinds and an optional field: by_name is unique over a required
  // string, by_team is not unique over a field that may be null. The id field is the primary
  // field, so a row's key is made from its int64 id.
  return CatalogEntry::CreateCollection{
      .collection_id = 1,
      .name = "users",
      .schema_version = 1,
      .fields = {FieldSpec{.path = {"id"}, .type = FieldType::int64(), .constraints = {}},
                 FieldSpec{.path = {"name"}, .type = FieldType::string(), .constraints = {}},
                 FieldSpec{.path = {"team"},
                           .type = FieldType::optional(FieldType::string()),
                           .constraints = {}}},
      .indexes = {IndexDef{.name = "by_name", .path = {"name"}, .kind = IndexKind::Unique},
                  IndexDef{.name = "by_team", .path = {"team"}, .kind = IndexKind::NonUnique}},
      .primary_field = "id"};
}

// Version `v` of users with one more field: `extra` (required or optional) and optionally an index
// on it.
CatalogEntry users_version(uint32_t v, FieldType extra,
                           std::optional<IndexKind> index = std::nullopt) {
  // The new version starts from the field and index lists of version 1, so extra comes fourth,
  // after id, name and team, and both first indexes stay. A caller that wants to drop something
  // must edit the returned entry.
  auto base = std::get<CatalogEntry::CreateCollection>(users_collection().value);
  base.fields.push_back(FieldSpec{.path = {"extra"}, .type = std::move(extra), .constraints = {}});
  // Without this index the version adds only the field. With IndexKind::Unique it sets up the
  // conflicts that the compaction refusals need.
  if (index)
    base.indexes.push_back(IndexDef{.name = "by_extra", .path = {"extra"}, .kind = *index});
  return CatalogEntry::CreateSchemaVersion{
      .collection_id = 1, .schema_version = v, .fields = base.fields, .indexes = base.indexes};
}

CatalogEntry notes_collection(uint32_t id = 2) {
  // The collection has no index, and its primary field is a string. The id is a parameter because
  // some tests use this collection alone, as collection 1, in a database without users.
  return CatalogEntry::CreateCollection{
      .collection_id = id,
      .name = "notes",
      .schema_version = 1,
      .fields = {FieldSpec{.path = {"key"}, .type = FieldType::string(), .constraints = {}},
                 FieldSpec{.path = {"body"}, .type = FieldType::string(), .constraints = {}}},
      .indexes = {},
      .primary_field = "key"};
}

Row user(int64_t id, std::string name, std::optional<std::string> team = std::nullopt) {
  Row row;
  row.insert("id", ScalarValue::int64(id));
  row.insert("name", ScalarValue::string(std::move(name)));
  // A missing team is stored as an explicit null, so the field is present in the row. That differs
  // from a row written before a later version added a field, which does not hold that field at
  // all; the tests on extra depend on the difference.
  row.insert("team", team ? RowValue(ScalarValue::string(*team)) : RowValue::null());
  return row;
}

Row note(std::string key, std::string body) {
  Row row;
  row.insert("key", ScalarValue::string(std::move(key)));
  row.insert("body", ScalarValue::string(std::move(body)));
  return row;
}

// Collections, rows, replaced and deleted rows: a log with dead bytes for compaction to drop.
template <class Db>
void populate(Db& db, int users = 20) {
  // With the default 20 users, ids 1, 5, 9, 13 and 17 are replaced and ids 2, 7, 12 and 17
  // deleted, so 16 users and 2 notes remain. Id 17 is both replaced and deleted. The assertions
  // here return from this function only, so a caller goes on after a failure with a half-filled
  // database.
  ASSERT_TRUE(db.write_catalog_change(users_collection()).has_value());
  ASSERT_TRUE(db.write_catalog_change(notes_collection()).has_value());
  // Ids divisible by 3 get no team; the others get t1 or t2 by their remainder, for example t1 for
  // 4 and t2 for 5.
  for (int i = 1; i <= users; ++i)
    ASSERT_TRUE(db.insert(1, user(i, "user" + std::to_string(i),
                                  i % 3 ? std::optional<std::string>("t" + std::to_string(i % 3))
                                        : std::nullopt))
                    .has_value());
  // Inserting under an id that exists replaces the row. The new name also moves the row's entry in
  // the unique index, and team t9 moves its entry in by_team.
  for (int i = 1; i <= users; i += 4)
    ASSERT_TRUE(db.insert(1, user(i, "renamed" + std::to_string(i), "t9")).has_value());
  for (int i = 2; i <= users; i += 5)
    ASSERT_TRUE(db.delete_row(1, ScalarValue::int64(i)).has_value());
  ASSERT_TRUE(db.insert(2, note("a", "first")).has_value());
  ASSERT_TRUE(db.insert(2, note("b", "second")).has_value());
}

// What checkpoints, exports and compactions keep: the catalog (ids, names, primary fields, every
// version's fields, indexes), every row exactly as stored, whatever forced versions followed its
// write, and the index entries.
void expect_same_rows(const DatabaseState& a, const DatabaseState& b) {
  EXPECT_TRUE(a.catalog == b.catalog);
  // Equal sizes plus a match in b for each key of a make the two row tables equal, so b need not
  // be walked as well. The size check must stay fatal, or extra rows in b would be reported
  // without ending the comparison.
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for_each_row(a.rows, [&](uint32_t id, std::span<const uint8_t> pk, const StoredRow& stored_row) {
    const Row row = stored_row.decode();
    const StoredRow* other = b.rows.find(id, pk);
    // This assertion leaves only the lambda, which is enough to keep the null pointer from being
    // dereferenced on the next line.
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(row, other->decode());
  });
}

void expect_same_content(const DatabaseState& a, const DatabaseState& b) {
  // The index comparison is kept apart from the rows because a compaction derives index entries
  // anew. After a dropped index the rows still match while the indexes do not, and such a test
  // calls expect_same_rows alone.
  expect_same_rows(a, b);
  EXPECT_TRUE(a.indexes == b.indexes);
}

Bytes read_file(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file reads as empty bytes and raises no failure, so comparing two missing files
  // would succeed. Tests that compare bytes first make sure that the file was written.
  if (ec) return {};
  Bytes out(static_cast<size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

Superblock current_superblock_of_file(const std::string& path) {
  const Bytes b = read_file(path);
  // Both slots are handed over and current_superblock_of picks the one in force. The file must be
  // long enough to hold both slots, since subspan does not check its range.
  auto sb = current_superblock_of(std::span(b).subspan(kSuperblockSlotA, kSuperblockSize),
                                  std::span(b).subspan(kSuperblockSlotB, kSuperblockSize));
  EXPECT_TRUE(sb.has_value());
  // After a failed expectation a default superblock is returned so that the caller can finish; the
  // test has already been marked as failed.
  return sb ? sb->superblock : Superblock{};
}

// The result is null when the error is of another kind. Tests that dereference it directly rely on
// the operation failing with an I/O error.
const IoError* io_error(const EngineError& e) { return e.get_if<IoError>(); }

// File operations that fail one chosen call.
struct FailingFileOps : FileOps {
  // The flags are read at each call, so a test can switch them between operations on one object.
  // While a flag is set, all calls of that kind fail; the calls without a set flag go to the real
  // file operations.
  bool fail_sync = false;
  bool fail_rename = false;
  bool fail_directory_sync = false;
  Result<void> sync(const PlatformFile& file) override {
    if (fail_sync) return fail(EngineError::from_errno(EIO));
    return FileOps::sync(file);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    // The real rename is not called, so the two paths stay as they were. EXDEV is the errno a
    // rename across file systems gives.
    if (fail_rename) return fail(EngineError::from_errno(EXDEV));
    return FileOps::rename(from, to);
  }
  Result<void> sync_directory_of(const std::string& path) override {
    // A directory sync makes a changed directory entry durable. Its failure can come when the new
    // file already has its name, which is why the restore test does not ask for the old content in
    // this case.
    if (fail_directory_sync) return fail(EngineError::from_errno(EIO));
    return FileOps::sync_directory_of(path);
  }
};

// Each test gets its own directory, so the exact directory listings that many tests compare see
// nothing but the files of that test.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-maint-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so the template has to
    // be a modifiable string, and dir_ is copied from it only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The test body has returned by now, so its local database handles are already closed when the
  // directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Every name in the directory.
  std::set<std::string> listing() const {
    // Directory iteration has no defined order; collecting names in a set lets tests compare the
    // whole listing with a literal. Lock files, temporaries and backups show up too, which is how
    // a leftover is noticed.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  static FileDatabase open_writer(const std::string& p) {
    // The last argument asks for a writable handle. A writer opened on a path that does not exist
    // creates the database, and it also creates the .writer.lock file beside it that the listings
    // expect.
    auto db = FileDatabase::open(p, RecoveryMode::AutoTruncate, true);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a database.
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }
  static FileDatabase open_reader(const std::string& p) {
    auto db = FileDatabase::open(p, RecoveryMode::Strict, false);
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Sibling names

TEST(SiblingNames, FollowThePathsParentAndFileName) {
  struct Case {
    std::string path;
    std::string temporary;
  };
  // Trailing and doubled slashes and inner dots disappear, while a leading ./ stays. Where the
  // path gives no usable file name, the name db.tarnwick stands in and the parent is kept, so
  // dir/.. yields a name inside dir.
  const std::vector<Case> cases = {
      {"dir/db.tw", "dir/db.tw.compact.7.99.tmp"},
      {"plain", "plain.compact.7.99.tmp"},
      {"/top", "/top.compact.7.99.tmp"},
      {"a//b/./c", "a/b/c.compact.7.99.tmp"},
      {"dir/x/", "dir/x.compact.7.99.tmp"},
      {"./x", "./x.compact.7.99.tmp"},
      {"dir/\xff\xfe", "dir/db.tarnwick.compact.7.99.tmp"},  // not UTF-8
      {"dir/..", "dir/db.tarnwick.compact.7.99.tmp"},        // no file name
      {".", "db.tarnwick.compact.7.99.tmp"},
  };
  for (const Case& c : cases) {
    // The process id and the counter are passed in as 7 and 99, which makes the names predictable.
    // They end up in that order between the operation's name and the suffix.
    auto names = sibling_names_at(c.path, "compact", 7, 99);
    ASSERT_TRUE(names.has_value()) << c.path;
    EXPECT_EQ(names->temporary, c.temporary) << c.path;
    // The backup name differs from the temporary one only in its last four characters:
    // plain.compact.7.99.tmp loses .tmp and gains .bak.
    EXPECT_EQ(names->backup, c.temporary.substr(0, c.temporary.size() - 4) + ".bak") << c.path;
  }
  // A bare name such as plain is accepted with an empty parent, but the empty path and the root
  // have none, and the error says so.
  for (const std::string p : {"", "/", "//"}) {
    auto names = sibling_names_at(p, "restore", 7, 99);
    ASSERT_FALSE(names.has_value()) << p;
    EXPECT_EQ(io_error(names.error())->text, "no parent");
  }
  auto restore = sibling_names_at("d/db", "restore", 42, 1);
  EXPECT_EQ(restore->temporary, "d/db.restore.42.1.tmp");
  EXPECT_EQ(restore->backup, "d/db.restore.42.1.bak");
  auto now = sibling_names("d/db", "compact");
  // The real process id is known here but the counter is not, so only the part up to the dot after
  // the process id is checked.
  EXPECT_TRUE(now->temporary.starts_with("d/db.compact." + std::to_string(::getpid()) + "."));
}

// ---------------------------------------------------------------------------------------------
// The compacted image

TEST(CompactedImage, OfNoCollectionsIsTheImageOfANewDatabase) {
  VecStore out;
  // A default state has an empty catalog and no rows, so the writer has no transaction to add and
  // its output must match a new database byte for byte.
  auto length = write_compacted_image(DatabaseState{}, out);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(out.bytes(), new_image_bytes());
}

TEST(CompactedImage, ReopensWithTheSameContentAndNoneOfTheDeadBytes) {
  auto db = MemoryDatabase::open_in_memory();
  ASSERT_TRUE(db.has_value());
  populate(*db);
  // The version is written after the rows, so every row of users was stored without extra. That is
  // what the last check needs: user 1, renamed by populate but not deleted, must still lack the
  // field in the reopened image.
  ASSERT_TRUE(db->write_catalog_change(users_version(2, FieldType::optional(FieldType::int64())))
                  .has_value());
  VecStore out;
  ASSERT_TRUE(write_compacted_image(db->live(), out).has_value());
  // The log still holds the replaced and deleted versions of rows from populate. Only live rows
  // are written to the image, so it has to come out smaller.
  EXPECT_LT(out.bytes().size(), db->snapshot_bytes().size());
  auto reopened = MemoryDatabase::open_snapshot_bytes(out.bytes());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  expect_same_content(db->live(), reopened->live());
  // A default RecoveryInfo means that opening the image had nothing to repair.
  EXPECT_EQ(reopened->recovery_info(), RecoveryInfo{});
  // The rows written before the Optional field came keep lacking it.
  EXPECT_FALSE(reopened->live()
                   .rows.find(1, scalar_key_bytes(ScalarValue::int64(1)))
                   ->find_named(std::vector<std::string>{"extra"}));
}

TEST(CompactedImage, ManyRowsAreFramedInSeveralTransactions) {
  auto db = MemoryDatabase::open_in_memory();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->write_catalog_change(notes_collection(1)).has_value());
  // 600 bodies of 4000 bytes make 2.4 million bytes of row data, enough to make the writer split
  // the rows over transactions. This test checks that the split loses nothing; the next one checks
  // the framing itself.
  const std::string body(4000, 'x');
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(db->insert(1, note("k" + std::to_string(i), body)).has_value());
  VecStore out;
  ASSERT_TRUE(write_compacted_image(db->live(), out).has_value());
  auto reopened = MemoryDatabase::open_snapshot_bytes(out.bytes());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  expect_same_content(db->live(), reopened->live());
}

// The framing a commit gives each transaction: TxnBegin, data segments, TxnCommit with the same id,
// then a publish marker that names its own offset. The superblock names the last marker, which
// ends the file.
TEST(CompactedImage, EveryTransactionIsFramedAsACommitFramesIt) {
  auto db = MemoryDatabase::open_in_memory();
  ASSERT_TRUE(db.has_value());
  populate(*db);
  ASSERT_TRUE(db->write_catalog_change(users_version(2, FieldType::optional(FieldType::int64())))
                  .has_value());
  const std::string body(4000, 'x');
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(db->insert(2, note("k" + std::to_string(i), body)).has_value());
  VecStore out;
  auto image = write_compacted_image(db->live(), out);
  ASSERT_TRUE(image.has_value());
  // The image is walked segment by segment from the start of the log, so the check covers the raw
  // layout and does not depend on how opening a database interprets it.
  auto segments = testutil::index_log_segments(out, kLogStart);
  ASSERT_TRUE(segments.has_value()) << segments.error().display();

  // A new image's log begins with the publish of its empty log, as if after a commit.
  enum class At { Between, Inside, Committed } at = At::Committed;
  // next_id is the id that the next transaction must carry. Ids start at 1 and rise by one without
  // gaps.
  uint64_t next_id = 1, last_marker = 0, publishes = 0;
  for (const SegmentEntry& e : *segments) {
    auto payload = read_segment_payload(out, e);
    ASSERT_TRUE(payload.has_value());
    switch (e.kind) {
      case SegmentKind::TxnBegin:
        // A transaction may begin only after the previous one's publish marker. Two begins in a
        // row, or a begin straight after a commit, stop the test here.
        ASSERT_EQ(at, At::Between) << e.offset;
        EXPECT_EQ(decode_txn_marker(*payload), next_id);
        at = At::Inside;
        break;
      case SegmentKind::TxnCommit:
        ASSERT_EQ(at, At::Inside) << e.offset;
        // The commit must repeat the id of its begin; only then does the counter move on, so both
        // ends of one transaction are compared with the same number.
        EXPECT_EQ(decode_txn_marker(*payload), next_id++);
        at = At::Committed;
        break;
      case SegmentKind::Publish:
        ASSERT_EQ(at, At::Committed) << e.offset;
        // A marker that holds its own offset can be told from one copied to another place in the
        // file, so the payload is compared with where the segment really lies.
        EXPECT_EQ(decode_publish_marker(*payload), (PublishMarker{.marker_offset = e.offset}));
        last_marker = e.offset;
        ++publishes;
        at = At::Between;
        break;
      case SegmentKind::CatalogChange:
      case SegmentKind::Record:
      // Data segments count only between a begin and its commit. One found outside would belong to
      // no transaction.
      case SegmentKind::Index: ASSERT_EQ(at, At::Inside) << e.offset; break;
      // Any other kind fails, a checkpoint segment included: a compacted image consists of
      // transactions only.
      default: FAIL() << "segment kind " << static_cast<int>(e.kind) << " at " << e.offset;
    }
  }
  // The log must end after a publish marker. Ending in the Inside or Committed state would mean a
  // last transaction that was never published.
  EXPECT_EQ(at, At::Between);
  // Three registrations and a version, then the rows of each collection in several transactions.
  EXPECT_EQ(publishes, next_id);
  // After n transactions next_id is n + 1, and there are n + 1 publish markers because the empty
  // log has one of its own. A value above 6 therefore means at least six transactions.
  EXPECT_GT(next_id, 6u);
  // The returned superblock, the last marker in the log, the end of the file and the superblock
  // read back from the bytes must agree. If one drifted, a reader would start from a position that
  // the log does not confirm.
  EXPECT_EQ(image->superblock.superblock.marker_offset, last_marker);
  EXPECT_EQ(segments->back().end(), out.bytes().size());
  EXPECT_EQ(current_superblock_of(std::span(out.bytes()).subspan(kSuperblockSlotA, kSuperblockSize),
                                  std::span(out.bytes()).subspan(kSuperblockSlotB, kSuperblockSize))
                ->superblock,
            image->superblock.superblock);
}

TEST(CompactedImage, RefusesRowsThatNoLongerFitTheirSchema) {
  // The two rounds cover the two ways in which a stored state can be unfit for an image: a row
  // that matches no version of its schema, and rows that break a unique index when its entries are
  // derived anew.
  for (bool unique : {false, true}) {
    auto db = MemoryDatabase::open_in_memory();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->write_catalog_change(users_collection()).has_value());
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(db->insert(1, user(i, "u" + std::to_string(i))).has_value());
    if (!unique) {
      // A stored row that fills no version's layout: its required name is missing under every
      // one (no write stores such a row).
      Row r = user(9, "gone");
      r.erase("name");
      // Writing straight into the row table goes around the validation of insert, which would
      // refuse a row without its required name.
      db->write_state().rows.insert(1, scalar_key_bytes(ScalarValue::int64(9)), std::move(r));
    } else {
      // A forced unique index, not rebuilt, over a value that two stored rows share: the index
      // state knows nothing of it, so both rows are in.
      ASSERT_TRUE(
          db->write_catalog_change(
                users_version(2, FieldType::optional(FieldType::string()), IndexKind::Unique))
              .has_value());
      // The rows are put in with the higher id first, so the order of insertion is not the order
      // of the ids.
      for (int i : {7, 5}) {
        Row r = user(i, "v" + std::to_string(i));
        r.insert("extra", ScalarValue::string("same"));
        DatabaseState& s = db->write_state();
        // The call gets only the catalog and the row, so it yields the key and the stored form
        // without entering anything in the indexes. Inserting that result by hand leaves the
        // unique index ignorant of both rows.
        auto prepared = prepare_row_write(s.catalog, 1, r);
        ASSERT_TRUE(prepared.has_value());
        s.rows.insert_shared(1, prepared->pk_key, prepared->row);
      }
    }
    VecStore out;
    auto r = write_compacted_image(db->live(), out);
    ASSERT_FALSE(r.has_value()) << unique;
    if (unique) {
      const SchemaError* e = r.error().get_if<SchemaError>();
      ASSERT_NE(e, nullptr) << r.error().display();
      EXPECT_EQ(e->kind, SchemaError::Kind::UniqueIndexViolation);
    } else {
      // Either error type is accepted, because the test cares that the row is refused and not
      // which check meets it first. The unique case above is stricter and asks for the exact kind.
      EXPECT_TRUE(r.error().get_if<ValidationError>() || r.error().get_if<SchemaError>())
          << r.error().display();
    }
  }
}

// A forced unique index, not rebuilt: one row stored behind its back and one inserted after, with
// the same value. The index names the inserted row; the compaction, writing rows in table order,
// meets the conflict whichever row comes first, also where the keys' byte order is not their order.
TEST(CompactedImage, RefusesAUniqueValueThatAStoredRowAndALaterInsertShare) {
  // Each pair of ids is tried both ways round. In little-endian bytes 256 begins with 00 and 1
  // begins with 01, so 256 sorts before 1, while 2 and 3 keep their order. The first pair is
  // spelled out so that the list's type can be deduced.
  for (const auto& [stored, inserted] :
       {std::pair<int64_t, int64_t>{256, 1}, {1, 256}, {2, 3}, {3, 2}}) {
    SCOPED_TRACE(std::to_string(stored) + " stored, " + std::to_string(inserted) + " inserted");
    auto db = MemoryDatabase::open_in_memory();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->write_catalog_change(users_collection()).has_value());
    ASSERT_TRUE(db->write_catalog_change(
                      users_version(2, FieldType::optional(FieldType::string()), IndexKind::Unique))
                    .has_value());
    // Both rows carry the same extra but different names, because equal names would already clash
    // in by_name and hide the conflict that is wanted.
    const auto with_extra = [](int64_t id) {
      Row r = user(id, "u" + std::to_string(id));
      r.insert("extra", ScalarValue::string("same"));
      return r;
    };
    {
      DatabaseState& s = db->write_state();
      // The stored row skips the index, as a row would whose index was forced and never rebuilt.
      auto prepared = prepare_row_write(s.catalog, 1, with_extra(stored));
      ASSERT_TRUE(prepared.has_value());
      s.rows.insert_shared(1, prepared->pk_key, prepared->row);
    }
    // This insert goes through the normal path and must succeed: the index has no entry for the
    // value, since the first row never reached it. The conflict is visible only to something that
    // goes through the rows, as the compaction does.
    ASSERT_TRUE(db->insert(1, with_extra(inserted)).has_value());
    VecStore out;
    auto r = write_compacted_image(db->live(), out);
    ASSERT_FALSE(r.has_value());
    const SchemaError* e = r.error().get_if<SchemaError>();
    ASSERT_NE(e, nullptr) << r.error().display();
    EXPECT_EQ(e->kind, SchemaError::Kind::UniqueIndexViolation);
  }
}

// Rows stored under earlier versions, after forced versions that dropped, added and nested fields:
// a checkpoint, an export and both compactions each give back every row as stored.
TEST_F(Maintenance, RowsOfEarlierVersionsSurviveCheckpointExportAndCompactionUnchanged) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  populate(db);
  // Version 2 drops team and its index: the stored rows keep their team.
  auto v2 = std::get<CatalogEntry::CreateSchemaVersion>(users_version(2, FieldType::int64()).value);
  // The field and its index are removed together, because an index over a path that the version no
  // longer has would make no sense.
  std::erase_if(v2.fields, [](const FieldSpec& f) { return f.path.first() == "team"; });
  std::erase_if(v2.indexes, [](const IndexDef& d) { return d.name == "by_team"; });
  ASSERT_TRUE(db.write_catalog_change(v2).has_value());
  Row v2_row = user(100, "second");
  // A row of version 2 has to match the new field list: no team, and a value for extra, which is
  // required in this version. The rows from populate have it the other way round.
  v2_row.erase("team");
  v2_row.insert("extra", ScalarValue::int64(5));
  ASSERT_TRUE(db.insert(1, v2_row).has_value());
  // Version 3 adds an Optional field: rows of version 2 lack it.
  v2.schema_version = 3;
  v2.fields.push_back(FieldSpec{
      .path = {"late"}, .type = FieldType::optional(FieldType::string()), .constraints = {}});
  ASSERT_TRUE(db.write_catalog_change(v2).has_value());
  // Notes move to a nested form: the stored notes keep their body and lack the nested field.
  ASSERT_TRUE(
      db
          .write_catalog_change(CatalogEntry::CreateSchemaVersion{
              .collection_id = 2,
              .schema_version = 2,
              .fields = {FieldSpec{.path = {"key"}, .type = FieldType::string(), .constraints = {}},
                         FieldSpec{.path = {"meta", "tag"},
                                   .type = FieldType::string(),
                                   .constraints = {}}},
              .indexes = {}})
          .has_value());
  Row nested;
  nested.insert("key", ScalarValue::string("nested"));
  nested.insert("meta", RowValue(RowValue::Object{{"tag", RowValue(ScalarValue::string("t"))}}));
  ASSERT_TRUE(db.insert(2, nested).has_value());
  // This is a copy, not a reference. The later operations change db, and the copy stays the fixed
  // point that each result is compared with.
  const DatabaseState expected = db.live();
  const StoredRow* kept_row = expected.rows.find(1, scalar_key_bytes(ScalarValue::int64(1)));
  ASSERT_NE(kept_row, nullptr);
  const Row kept_decoded = kept_row->decode();
  const Row* kept = &kept_decoded;
  // Guards the setup: user 1 must still have the team that version 2 dropped. Without it the
  // comparisons below could pass without testing the survival of a dropped field.
  ASSERT_NE(kept->find("team"), nullptr);

  // The checkpoint, loaded by itself, and the file opened strictly over it.
  const auto checkpoint_state = [&](const Bytes& image) {
    VecStore store(image);
    auto sb = current_superblock_of(std::span(image).subspan(kSuperblockSlotA, kSuperblockSize),
                                    std::span(image).subspan(kSuperblockSlotB, kSuperblockSize));
    EXPECT_TRUE(sb.has_value());
    // The checkpoint is loaded from the place the superblock names, without going through the open
    // of a database, so a fault in it cannot be covered up by replaying the log.
    auto loaded = load_checkpoint_at(store, sb->superblock.checkpoint_offset,
                                     sb->superblock.checkpoint_payload_length);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value())
        << (loaded ? "no checkpoint" : loaded.error().display());
    // The outer result tells whether loading failed, the inner one whether there was a checkpoint.
    // Both must hold before the state is read; otherwise an empty state makes the comparison fail.
    return loaded && *loaded ? (*loaded)->state : DatabaseState{};
  };
  ASSERT_TRUE(db.checkpoint().has_value());
  expect_same_content(expected, checkpoint_state(read_file(p)));
  ASSERT_TRUE(db.export_snapshot(os_file_ops(), path("snap")).has_value());
  expect_same_content(expected, checkpoint_state(read_file(path("snap"))));
  expect_same_content(expected, open_reader(path("snap")).live());
  // A compaction derives the index entries anew: those of the dropped index go.
  ASSERT_TRUE(db.compact_to(os_file_ops(), path("copy")).has_value());
  // Only rows and catalog are compared with the original here. The original still has index
  // entries for by_team, which version 2 dropped and the copy no longer has, so a full comparison
  // would fail by design.
  const DatabaseState copy = open_reader(path("copy")).live();
  expect_same_rows(expected, copy);
  EXPECT_TRUE(copy.indexes.unique_get(1, "by_name", scalar_key_bytes(ScalarValue::string("second")))
                  .has_value());
  ASSERT_TRUE(db.compact_in_place(os_file_ops()).has_value());
  // From here on the compacted copy is the reference: compaction in place must give the same state
  // as compaction into another file, index entries included.
  expect_same_content(copy, db.live());
  { FileDatabase closing = std::move(db); }
  expect_same_content(copy, open_reader(p).live());
}

TEST_F(Maintenance, AFailedBuildChangesNothingOnDisk) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  populate(db);
  Row broken = user(99, "gone");
  broken.erase("name");
  // The row is put into the state in memory only. The file never sees it, so its bytes can be
  // compared before and after, while both compactions must read the state and fail on this row.
  db.write_state().rows.insert(1, scalar_key_bytes(ScalarValue::int64(99)), std::move(broken));
  const Bytes before = read_file(p);
  EXPECT_FALSE(db.compact_to(os_file_ops(), path("compact")).has_value());
  EXPECT_FALSE(db.compact_in_place(os_file_ops()).has_value());
  EXPECT_EQ(read_file(p), before);
  // The listing shows that neither the destination nor a temporary or backup file was left by the
  // two failed builds.
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock"}));
}

// ---------------------------------------------------------------------------------------------
// Checkpoint

TEST_F(Maintenance, ACheckpointIsNamedByTheSuperblockAndReopensToTheSameState) {
  const std::string p = path("db");
  DatabaseState before;
  {
    FileDatabase db = open_writer(p);
    populate(db);
    ASSERT_TRUE(db.checkpoint().has_value());
    before = db.live();
    // This row comes after the checkpoint, so reopening must load the checkpoint and then apply
    // the log behind it. Either step alone would give a different state.
    ASSERT_TRUE(db.insert(2, note("after", "checkpoint")).has_value());
    before = db.live();
  }
  // An offset of 0 in the superblock means that there is no checkpoint.
  EXPECT_NE(current_superblock_of_file(p).checkpoint_offset, 0u);
  FileDatabase again = open_reader(p);
  expect_same_content(before, again.live());

  auto memory = MemoryDatabase::open_in_memory();
  populate(*memory);
  ASSERT_TRUE(memory->checkpoint().has_value());
  auto image = MemoryDatabase::open_snapshot_bytes(memory->snapshot_bytes());
  ASSERT_TRUE(image.has_value());
  expect_same_content(memory->live(), image->live());
}

// A checkpoint of several parts (limits lowered so that a few rows need them) is named by the
// superblock, reopens with the writes after it, is replaced by the next checkpoint, and survives
// export and both compactions; on a file and in memory.
TEST_F(Maintenance, ACheckpointOfSeveralPartsReopensExportsAndCompacts) {
  // The limit is four entries per list while populate leaves 18 rows, so one part cannot hold
  // them. The payload size keeps its normal maximum, which leaves the entry count as the reason
  // for the split.
  const CheckpointLimits limits{.entries_per_list = 4,
                                .bytes_per_payload = kMaxSegmentPayloadLength};
  const auto parts_named = [](const Bytes& image) {
    VecStore store(image);
    auto sb = read_current_superblock(store);
    EXPECT_TRUE(sb.has_value());
    auto entries = testutil::index_log_segments(store, kLogStart);
    EXPECT_TRUE(entries.has_value());
    size_t parts = 0;
    // An older checkpoint may still lie in the log before the current one. Counting only from the
    // offset that the superblock names leaves its parts out, so the count belongs to the newest
    // checkpoint.
    for (const SegmentEntry& e : entries.value_or(std::vector<SegmentEntry>{}))
      if (e.kind == SegmentKind::Checkpoint && e.offset >= sb->superblock.checkpoint_offset)
        ++parts;
    // Without a named checkpoint each checkpoint segment would pass the offset test, since the
    // offset is 0, so the answer is forced to 0.
    return sb->superblock.checkpoint_offset != 0 ? parts : 0;
  };
  const std::string p = path("db");
  DatabaseState expected;
  {
    FileDatabase db = open_writer(p);
    populate(db);
    ASSERT_TRUE(db.checkpoint(limits).has_value());
    EXPECT_GE(parts_named(read_file(p)), 3u);
    ASSERT_TRUE(db.insert(2, note("after", "checkpoint")).has_value());
    expected = db.live();
  }
  expect_same_content(expected, open_reader(p).live());
  {
    FileDatabase db = open_writer(p);
    // The deletion makes the second checkpoint differ from the first. Had the superblock kept
    // naming the old one, and had the log after it been skipped, user 1 would come back.
    ASSERT_TRUE(db.delete_row(1, ScalarValue::int64(1)).has_value());
    ASSERT_TRUE(db.checkpoint(limits).has_value());
    EXPECT_GE(parts_named(read_file(p)), 3u);
    // The state is taken once. The compactions and the export that follow do not change the
    // content, so the same copy serves for the check after the block has closed the writer.
    expected = db.live();
    ASSERT_TRUE(db.compact_to(os_file_ops(), path("compact")).has_value());
    expect_same_content(expected, open_reader(path("compact")).live());
    ASSERT_TRUE(db.export_snapshot(os_file_ops(), path("snap")).has_value());
    expect_same_content(expected, open_reader(path("snap")).live());
    ASSERT_TRUE(db.compact_in_place(os_file_ops()).has_value());
  }
  expect_same_content(expected, open_reader(p).live());

  auto memory = MemoryDatabase::open_in_memory();
  populate(*memory);
  ASSERT_TRUE(memory->checkpoint(limits).has_value());
  // The row follows the checkpoint, so the snapshot bytes hold both a checkpoint of several parts
  // and a log to apply after it.
  ASSERT_TRUE(memory->insert(2, note("after", "checkpoint")).has_value());
  EXPECT_GE(parts_named(memory->snapshot_bytes()), 3u);
  auto image = MemoryDatabase::open_snapshot_bytes(memory->snapshot_bytes());
  ASSERT_TRUE(image.has_value());
  expect_same_content(memory->live(), image->live());
  ASSERT_TRUE(memory->export_snapshot(os_file_ops(), path("memsnap")).has_value());
  expect_same_content(memory->live(), open_reader(path("memsnap")).live());
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(Maintenance, WorkInsideAnOpenTransactionIsRefused) {
  FileDatabase db = open_writer(path("db"));
  populate(db);
  ASSERT_TRUE(db.begin_staging().has_value());
  ASSERT_TRUE(db.insert(2, note("staged", "x")).has_value());
  // The calls run while the vector is built, one after the other and all inside the open
  // transaction. The assertions come later, so an operation that wrongly went through would also
  // affect those after it.
  const std::vector<std::pair<const char*, Result<void>>> results = {
      {"checkpoint", db.checkpoint()},
      {"compact_in_place", db.compact_in_place(os_file_ops())},
      {"compact_to", db.compact_to(os_file_ops(), path("copy"))},
      {"export_snapshot", db.export_snapshot(os_file_ops(), path("snap"))},
  };
  for (const auto& [what, r] : results) {
    ASSERT_FALSE(r.has_value()) << what;
    ASSERT_NE(r.error().get_if<TransactionError>(), nullptr) << what << ": " << r.error().display();
    // The error must be NestedTransaction for each of them. A plain failure would not show that
    // the open transaction was the reason.
    EXPECT_EQ(*r.error().get_if<TransactionError>(), TransactionError::NestedTransaction) << what;
  }
  // The transaction is still there and commits.
  ASSERT_TRUE(db.commit_staging().has_value());
  // Neither copy nor snap exists, so the refusal came before a destination was created.
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock"}));
}

TEST_F(Maintenance, AReadOnlyHandleMayNotCompactInPlace) {
  const std::string p = path("db");
  {
    FileDatabase w = open_writer(p);
    populate(w);
  }
  const Bytes before = read_file(p);
  {
    FileDatabase reader = open_reader(p);
    // First case: no writer is open, and the handle is refused only because it is read-only.
    auto r = reader.compact_in_place(os_file_ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(io_error(r.error())->text, "database opened read-only");
  }
  FileDatabase writer = open_writer(p);
  // Second case: the reader is opened while a writer in the same process has the database. It must
  // not gain the right to compact through that writer, and the message is the same as before.
  FileDatabase attached = open_reader(p);
  ASSERT_TRUE(attached.read_only());
  auto r = attached.compact_in_place(os_file_ops());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_error(r.error())->text, "database opened read-only");
  EXPECT_EQ(read_file(p), before);
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock"}));
}

TEST_F(Maintenance, TheDatabasesOwnFileAndPathsOpenForWritingAreNoDestination) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  populate(db);
  FileDatabase other = open_writer(path("other"));
  // A hard link is the same file under another name, so comparing path strings would not recognise
  // it.
  ASSERT_EQ(::link(p.c_str(), path("hardlink").c_str()), 0);
  const Bytes before = read_file(p);
  // The four destinations are the path itself, another spelling of it, the hard link, and a
  // different database that is open for writing. Each is tried with both operations that write a
  // file.
  for (const std::string& dest : {p, path("./db"), path("hardlink"), path("other")}) {
    for (bool compact : {true, false}) {
      auto r =
          compact ? db.compact_to(os_file_ops(), dest) : db.export_snapshot(os_file_ops(), dest);
      ASSERT_FALSE(r.has_value()) << dest;
      ASSERT_NE(io_error(r.error()), nullptr) << dest;
    }
  }
  // The source is fine here, so the refusal comes from the destination, which this process has
  // open for writing.
  auto restore = FileDatabase::restore_snapshot(os_file_ops(), path("hardlink"), path("other"));
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(io_error(restore.error())->text,
            "writable database already open in this process: " + path("other"));
  EXPECT_EQ(read_file(p), before);
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock", "other", "other.writer.lock",
                                              "hardlink"}));
}

TEST_F(Maintenance, RestoreRefusesADestinationOpenInAnotherProcess) {
  const std::string snap = path("snap");
  {
    auto memory = MemoryDatabase::open_in_memory();
    populate(*memory);
    ASSERT_TRUE(memory->export_snapshot(os_file_ops(), snap).has_value());
  }
  const std::string dest = path("db");
  // The pipe is used for ordering: the parent must not start the restore until the child has the
  // database open and its locks taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = FileDatabase::open(dest, RecoveryMode::AutoTruncate, true);
    // The byte also tells whether the open succeeded, so a child that could not open the database
    // fails the test instead of letting it run without a lock to meet. The child then pauses and
    // keeps its locks until it is killed.
    const char byte = db.has_value() ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  // Read only after the child has reported, because its open creates the file.
  const Bytes before = read_file(dest);
  // The result is kept and checked only after the child has been killed and reaped, so that a
  // failing assertion does not leave a paused process behind.
  auto r = FileDatabase::restore_snapshot(os_file_ops(), snap, dest);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r.has_value());
  // The kind must be WouldBlock: the restore gives up at once and does not wait for the other
  // process's lock.
  EXPECT_EQ(io_error(r.error())->kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(read_file(dest), before);
  // With the other process gone the restore goes through.
  ASSERT_TRUE(FileDatabase::restore_snapshot(os_file_ops(), snap, dest).has_value());
  EXPECT_EQ(read_file(dest), read_file(snap));
}

// ---------------------------------------------------------------------------------------------
// Compaction into another file

TEST_F(Maintenance, CompactToWritesTheStateIntoANewFileAndLeavesTheDatabaseAlone) {
  const std::string p = path("db");
  const std::string dest = path("compact");
  FileDatabase db = open_writer(p);
  populate(db);
  ASSERT_TRUE(db.write_catalog_change(users_version(2, FieldType::optional(FieldType::int64())))
                  .has_value());
  // The bytes are taken after the last write and before the compaction, so any change to the
  // source file by compact_to shows up.
  const Bytes before = read_file(p);
  { std::ofstream(dest) << "an old file in the way"; }
  ASSERT_TRUE(db.compact_to(os_file_ops(), dest).has_value());
  EXPECT_EQ(read_file(p), before);
  // The destination held a short text before. It must now hold the image, smaller than the
  // database because the dead rows are gone, and without a checkpoint.
  EXPECT_LT(fs::file_size(dest), before.size());
  EXPECT_EQ(current_superblock_of_file(dest).checkpoint_offset, 0u);
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock", "compact"}));
  FileDatabase copy = open_reader(dest);
  expect_same_content(db.live(), copy.live());
  EXPECT_EQ(copy.format_minor(), 6);
  // The database goes on writing to its own file.
  ASSERT_TRUE(db.insert(2, note("c", "third")).has_value());
}

TEST_F(Maintenance, ACompactionThatFailsToSyncLeavesNothingBehind) {
  FileDatabase db = open_writer(path("db"));
  populate(db);
  FailingFileOps files;
  // A failed sync is tried with both compactions. A failed rename is then tried in place, where
  // the new file has to take over the database's own path.
  files.fail_sync = true;
  EXPECT_FALSE(db.compact_to(files, path("compact")).has_value());
  EXPECT_FALSE(db.compact_in_place(files).has_value());
  files.fail_sync = false;
  files.fail_rename = true;
  EXPECT_FALSE(db.compact_in_place(files).has_value());
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock"}));
  // After three failures the handle must still write to its old file. The reopened database then
  // has to show this row too.
  ASSERT_TRUE(db.insert(2, note("c", "still writable")).has_value());
  const DatabaseState state = db.live();
  { FileDatabase closing = std::move(db); }
  FileDatabase reopened = open_reader(path("db"));
  expect_same_content(state, reopened.live());
}

// ---------------------------------------------------------------------------------------------
// Compaction in place

TEST_F(Maintenance, CompactInPlaceContinuesOnTheNewFileWithItsLocksKept) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  populate(db);
  // An explicit mode makes it visible later whether the new file took over the permissions of the
  // old one.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // This reader is attached before the compaction. It shows at the end that existing handles
  // follow the writer to the new file.
  FileDatabase attached = open_reader(p);
  const uint64_t size_before = fs::file_size(p);
  struct stat old_st{};
  ASSERT_EQ(::stat(p.c_str(), &old_st), 0);
  const DatabaseState before = db.live();

  ASSERT_TRUE(db.compact_in_place(os_file_ops()).has_value());
  struct stat new_st{};
  ASSERT_EQ(::stat(p.c_str(), &new_st), 0);
  // Another inode number proves that the path now leads to a new file and that the old one was not
  // rewritten.
  EXPECT_NE(new_st.st_ino, old_st.st_ino);
  EXPECT_EQ(new_st.st_mode & 0777, 0640u);
  EXPECT_LT(fs::file_size(p), size_before);
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock"}));
  expect_same_content(before, db.live());
  EXPECT_EQ(db.last_txn_id(), 0u);
  EXPECT_FALSE(db.in_transaction());

  // Still the writer: registered, both locks held.
  auto second = FileDatabase::open(p, RecoveryMode::AutoTruncate, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is_writer_registered(p));
  // Locks belong to descriptors: a descriptor of another writer or reader, in any process,
  // conflicts.
  auto lock_file =
      PlatformFile::open(p + ".writer.lock", FileAccess::ReadWrite, FileCreation::OpenExisting);
  ASSERT_TRUE(lock_file.has_value());
  auto shared = lock_file->try_lock_shared();
  ASSERT_TRUE(shared.has_value());
  // A shared lock is blocked only by an exclusive one, so this shows that the writer still holds
  // the lock file exclusively.
  EXPECT_EQ(*shared, LockOutcome::WouldBlock);
  auto file = PlatformFile::open(p, FileAccess::ReadWrite, FileCreation::OpenExisting);
  ASSERT_TRUE(file.has_value());
  // An exclusive lock is blocked by a lock of either kind, so this shows only that the new
  // database file is locked. The shared attempt above reports the conflict as an outcome, while
  // this call reports it as an error.
  EXPECT_FALSE(file->try_lock_exclusive().has_value());

  // Writes go to the new file, and attached handles see them.
  ASSERT_TRUE(db.insert(2, note("new", "after compaction")).has_value());
  // A get can succeed and still give null for a row that does not exist, so both the result and
  // the pointer are checked.
  auto seen = attached.get(2, ScalarValue::string("new"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(*seen, nullptr);
  const DatabaseState after = db.live();
  { FileDatabase closing = std::move(db); }
  FileDatabase reopened = open_reader(p);
  expect_same_content(after, reopened.live());
}

TEST_F(Maintenance, AfterCompactInPlaceTheStateIsWhatAFreshOpenOfTheFileGives) {
  const std::string p = path("db");
  DatabaseState compacted;
  {
    FileDatabase db = open_writer(p);
    populate(db);
    // A forced version with a new Optional field and a new index over an existing field, not
    // rebuilt: the compaction keeps the rows without the field and derives the index's entries.
    auto v2 = std::get<CatalogEntry::CreateSchemaVersion>(
        users_version(2, FieldType::optional(FieldType::int64())).value);
    v2.indexes.push_back(
        IndexDef{.name = "by_team_again", .path = {"team"}, .kind = IndexKind::NonUnique});
    ASSERT_TRUE(db.write_catalog_change(v2).has_value());
    ASSERT_TRUE(db.compact_in_place(os_file_ops()).has_value());
    // The state is copied from the live handle right after the compaction, before it closes, so it
    // can be compared with what the file alone gives.
    compacted = db.live();
    EXPECT_EQ(db.recovery_info(), RecoveryInfo{});
    EXPECT_EQ(db.format_minor(), 6);
  }
  FileDatabase fresh = open_reader(p);
  EXPECT_TRUE(compacted.catalog == fresh.live().catalog);
  EXPECT_TRUE(compacted.indexes == fresh.live().indexes);
  // The index was added without a rebuild, so entries can only come from the compaction. Under t1
  // it must find users 4, 10, 16 and 19; users 1 and 13 moved to t9 and user 7 was deleted.
  EXPECT_FALSE(
      fresh.live()
          .indexes.non_unique_get(1, "by_team_again", scalar_key_bytes(ScalarValue::string("t1")))
          ->empty());
  ASSERT_EQ(compacted.rows.size(), fresh.live().rows.size());
  for_each_row(compacted.rows,
               [&](uint32_t id, std::span<const uint8_t> pk, const StoredRow& stored_row) {
                 const Row row = stored_row.decode();
                 const StoredRow* other = fresh.live().rows.find(id, pk);
                 ASSERT_NE(other, nullptr);
                 EXPECT_EQ(row, other->decode());
               });
}

// ---------------------------------------------------------------------------------------------
// Export and restore

TEST_F(Maintenance, AFileExportIsACopyOfTheFileAfterACheckpoint) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  populate(db);
  const std::string snap = path("snap");
  ASSERT_TRUE(db.export_snapshot(os_file_ops(), snap).has_value());
  // The export first appends a checkpoint to the database's own file and then copies it. The
  // comparison therefore uses the file as it is after the export.
  EXPECT_EQ(read_file(snap), read_file(p));
  EXPECT_NE(current_superblock_of_file(snap).checkpoint_offset, 0u);
  EXPECT_EQ(listing(), (std::set<std::string>{"db", "db.writer.lock", "snap"}));
  auto opened = MemoryDatabase::open_snapshot_bytes(read_file(snap));
  ASSERT_TRUE(opened.has_value());
  expect_same_content(db.live(), opened->live());
}

TEST_F(Maintenance, AMemoryExportWritesExactlyTheSnapshotBytes) {
  auto db = MemoryDatabase::open_in_memory();
  populate(*db);
  // A file database refuses an export inside a transaction; a memory database allows it. The
  // output is compared with snapshot_bytes while the transaction is still open.
  ASSERT_TRUE(db->begin_staging().has_value());
  ASSERT_TRUE(db->insert(2, note("staged", "not in the image")).has_value());
  ASSERT_TRUE(db->export_snapshot(os_file_ops(), path("snap")).has_value());
  EXPECT_EQ(read_file(path("snap")), db->snapshot_bytes());
  FailingFileOps files;
  files.fail_sync = true;
  EXPECT_FALSE(db->export_snapshot(files, path("snap2")).has_value());
  EXPECT_EQ(listing(), (std::set<std::string>{"snap"}));
}

TEST_F(Maintenance, AStateTooLargeForACheckpointIsExportedAsTheFileStands) {
  const std::string p = path("db");
  FileDatabase db = open_writer(p);
  std::vector<FieldSpec> fields{
      FieldSpec{.path = {"key"}, .type = FieldType::int64(), .constraints = {}}};
  for (const char* name : {"d0", "d1", "d2", "d3"})
    fields.push_back(FieldSpec{.path = {name}, .type = FieldType::bytes(), .constraints = {}});
  ASSERT_TRUE(db.write_catalog_change(CatalogEntry::CreateCollection{.collection_id = 1,
                                                                     .name = "blobs",
                                                                     .schema_version = 1,
                                                                     .fields = fields,
                                                                     .indexes = {},
                                                                     .primary_field = "key"})
                  .has_value());
  const auto blob_row = [](std::array<size_t, 4> sizes) {
    Row row;
    row.insert("key", ScalarValue::int64(1));
    for (size_t i = 0; i < 4; ++i)
      row.insert("d" + std::to_string(i), ScalarValue::bytes(Bytes(sizes[i], 7)));
    return row;
  };
  // One record 16 bytes under the largest segment payload: it fits a segment of the log, but no
  // checkpoint part has room for it beside the part's own bytes.
  ASSERT_TRUE(db.insert(1, blob_row({0, 0, 0, 0})).has_value());
  // Building a checkpoint of the row with four empty blobs measures the bytes that come on top of
  // the blob contents. The large row below is sized from that number.
  auto small = build_checkpoint(db.live().catalog, db.live().rows, db.live().indexes);
  ASSERT_TRUE(small.has_value());
  const size_t max_field = 16u << 20;
  // Three blobs of 16 MiB take 48 of the 64 MiB. The last one gets the remaining 16 MiB, less 16
  // bytes and less the measured size. If the measured part were too large, the unsigned
  // subtraction would wrap and the next assertion would catch it.
  const size_t last = (64u << 20) - 16 - small->records[0].size() - 3 * max_field;
  ASSERT_LE(last, max_field);
  // The key is 1 again, so this replaces the small row, and the exported copy must hold exactly
  // one row.
  ASSERT_TRUE(db.insert(1, blob_row({max_field, max_field, max_field, last})).has_value());
  auto direct = db.checkpoint();
  ASSERT_FALSE(direct.has_value());
  // The export goes on without a checkpoint only for a refusal of this kind, so the test first
  // makes sure that the direct checkpoint fails for that reason.
  EXPECT_TRUE(maintenance_detail::is_checkpoint_limit_refusal(direct.error()))
      << direct.error().display();
  const uint64_t size = fs::file_size(p);
  ASSERT_TRUE(db.export_snapshot(os_file_ops(), path("snap")).has_value());
  EXPECT_EQ(fs::file_size(p), size);  // no checkpoint was appended
  EXPECT_TRUE(read_file(path("snap")) == read_file(p));
  FileDatabase copy = open_reader(path("snap"));
  EXPECT_EQ(copy.live().rows.size(), 1u);
}

TEST_F(Maintenance, RestoreReplacesOrCreatesTheDestination) {
  auto memory = MemoryDatabase::open_in_memory();
  populate(*memory);
  const std::string snap = path("snap");
  ASSERT_TRUE(memory->export_snapshot(os_file_ops(), snap).has_value());

  // Onto a path that does not exist yet.
  ASSERT_TRUE(FileDatabase::restore_snapshot(os_file_ops(), snap, path("fresh")).has_value());
  EXPECT_EQ(read_file(path("fresh")), read_file(snap));

  // Over an existing database, which is gone afterwards.
  {
    FileDatabase old = open_writer(path("db"));
    // The old database uses collection id 1 for notes, where the snapshot has users. Anything left
    // over from it would show in the catalog comparison.
    ASSERT_TRUE(old.write_catalog_change(notes_collection(1)).has_value());
  }
  ASSERT_TRUE(FileDatabase::restore_snapshot(os_file_ops(), snap, path("db")).has_value());
  FileDatabase restored = open_reader(path("db"));
  expect_same_content(memory->live(), restored.live());
  // The restores leave a lock file beside each destination. The snapshot, which was only read, has
  // none.
  EXPECT_EQ(listing(),
            (std::set<std::string>{"snap", "fresh", "fresh.writer.lock", "db", "db.writer.lock"}));

  // A failed sync or rename fails the restore and leaves the destination as it was.
  const Bytes before = read_file(path("fresh"));
  // Round 0 fails the sync, round 1 the rename and round 2 the directory sync. The third must only
  // report its failure, because by then the new file may already be in place.
  for (int which = 0; which < 3; ++which) {
    FailingFileOps files;
    files.fail_sync = which == 0;
    files.fail_rename = which == 1;
    files.fail_directory_sync = which == 2;
    auto r = FileDatabase::restore_snapshot(files, path("db"), path("fresh"));
    EXPECT_FALSE(r.has_value()) << which;
    if (which < 2) {
      EXPECT_EQ(read_file(path("fresh")), before) << which;
    }
  }
  auto missing = FileDatabase::restore_snapshot(os_file_ops(), path("nothing"), path("fresh"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_error(missing.error())->kind, IoErrorKind::NotFound);
}

// A source that does not open as a database (read-only, strict) is refused with the error its
// open gives, before the destination is locked or touched.
TEST_F(Maintenance, RestoreRefusesASourceThatIsNoDatabaseAndLeavesTheDestinationAlone) {
  ::alarm(20);  // a source that blocks its open fails the test instead of hanging it
  auto memory = MemoryDatabase::open_in_memory();
  populate(*memory);
  const std::string dest = path("dest");
  ASSERT_TRUE(memory->export_snapshot(os_file_ops(), dest).has_value());
  const Bytes before = read_file(dest);
  { std::ofstream(path("empty")); }
  { std::ofstream(path("text")) << "id,name,team\n1,ann,blue\n2,bob,green\n3,cy,red\n"; }
  {
    // The first 40 bytes of a real database get past the 32 bytes of the header and stop inside
    // the superblocks, so the second length check is reached and not the first.
    std::ofstream(path("torn"), std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()), 40);
  }
  fs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The texts are compared in full. In the text file the four bytes reported are those of "id,n":
  // 69, 64, 2c, 6e. The directory, the FIFO and the device must be refused by file type, because
  // reading them could block or never end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("empty"), "format error: truncated header: got 0 bytes, expected 32"},
      {path("text"), "format error: bad magic bytes: expected \"KDB0\", got [69, 64, 2c, 6e]"},
      {path("torn"), "format error: truncated superblock: got 40 bytes, expected 8224"},
      {path("dir"), "i/o error: not a regular file: " + path("dir") + " is a directory"},
      {path("fifo"), "i/o error: not a regular file: " + path("fifo") + " is a FIFO"},
      {"/dev/zero", "i/o error: not a regular file: /dev/zero is a character device"},
  };
  // The listing is taken once the sources exist, so a later difference can only come from a
  // restore.
  const std::set<std::string> names = listing();
  for (const auto& [source, text] : cases) {
    auto r = FileDatabase::restore_snapshot(os_file_ops(), source, dest);
    ASSERT_FALSE(r.has_value()) << source;
    EXPECT_EQ(r.error().display(), text);
    EXPECT_EQ(read_file(dest), before) << source;
    EXPECT_EQ(listing(), names) << source;  // no lock file, no temporary, no backup
  }
  // Nor is a special file ever a destination.
  for (const std::string& special : {path("dir"), path("fifo"), std::string("/dev/zero")}) {
    auto r = FileDatabase::restore_snapshot(os_file_ops(), dest, special);
    ASSERT_FALSE(r.has_value()) << special;
    EXPECT_TRUE(io_error(r.error())->text.starts_with("not a regular file: " + special))
        << r.error().display();
    EXPECT_EQ(listing(), names) << special;
  }
  // The directory listing cannot see a lock file made beside a device, so this path is checked by
  // itself.
  EXPECT_FALSE(fs::exists("/dev/zero.writer.lock"));
  ::alarm(0);
}

// ---------------------------------------------------------------------------------------------
// Crashes

// Kills a process that compacts in place, or restores one of two snapshots, over and over, at
// random moments; after each kill the path must open with complete content.
TEST_F(Maintenance, AKilledCompactionOrRestoreNeverLosesTheDatabase) {
  const std::string p = path("db");
  const std::string snap_a = path("a.snap");
  const std::string snap_b = path("b.snap");
  DatabaseState original;
  {
    FileDatabase db = open_writer(p);
    // With 200 users, 50 are replaced and 40 deleted, which leaves 160 users and 2 notes. The
    // other state has 300 rows, and the check after each kill tells the two apart by that count.
    populate(db, 200);
    original = db.live();
    ASSERT_TRUE(db.compact_to(os_file_ops(), snap_a).has_value());
  }
  DatabaseState other;
  {
    auto memory = MemoryDatabase::open_in_memory();
    ASSERT_TRUE(memory->write_catalog_change(notes_collection(1)).has_value());
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(memory->insert(1, note("n" + std::to_string(i), "body")).has_value());
    other = memory->live();
    ASSERT_TRUE(memory->export_snapshot(os_file_ops(), snap_b).has_value());
  }

  // The fixed seed repeats the same delays in each run, though where the kill lands still depends
  // on the machine.
  std::mt19937 random(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int kills = 0;
  for (int round = 0; round < 24 && std::chrono::steady_clock::now() < deadline; ++round) {
    const bool restore = round % 2 == 1;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child ends by itself after 20 seconds at the latest, so it does not run on for good if
      // the parent dies first.
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      if (restore) {
        for (int i = 0; std::chrono::steady_clock::now() < stop; ++i)
          (void)FileDatabase::restore_snapshot(os_file_ops(), i % 2 ? snap_b : snap_a, p);
      } else {
        // The child opens the database after the fork, so the locks belong to it alone and go when
        // it is killed. The parent has closed its own handles by then.
        auto db = FileDatabase::open(p, RecoveryMode::AutoTruncate, true);
        if (!db) ::_exit(2);
        while (std::chrono::steady_clock::now() < stop) (void)db->compact_in_place(os_file_ops());
      }
      ::_exit(0);
    }
    // The delay lies between 2000 and 61999 microseconds, so a kill can hit the start of the work
    // as well as a later repetition.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by exit, for example with status 2 because the database did not open, was
    // not interrupted, and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    ++kills;

    auto db = FileDatabase::open(p, RecoveryMode::Strict, false);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().display();
    const DatabaseState& seen = db->live();
    ASSERT_FALSE(seen.rows.empty()) << "round " << round;
    // Either content may be there, because a restore can have swapped in the other snapshot in
    // this round or an earlier one. A mixture of the two must not occur, so the whole content is
    // compared and not just the count.
    if (seen.rows.size() == original.rows.size()) {
      expect_same_content(original, seen);
    } else {
      expect_same_content(other, seen);
    }
  }
  // On a slow machine the deadline can end the loop early. At least four kills are required, so
  // that both compactions and restores were interrupted.
  EXPECT_GE(kills, 4);
}

// File operations that stop the process for good at its first sync of a file, that of the new
// image just written, after telling the parent through `ready`.
struct StoppingFileOps : FileOps {
  explicit StoppingFileOps(int ready) : ready(ready) {}
  Result<void> sync(const PlatformFile&) override {
    const char byte = 1;
    (void)!::write(ready, &byte, 1);
    // pause returns when a signal handler has run, hence the loop. The function never returns, so
    // it needs no result.
    for (;;) ::pause();
  }
  int ready;
};

// A process killed while it writes the image of a maintenance operation leaves nothing beside the
// files that were there (and the lock file a restore takes for its destination).
TEST_F(Maintenance, AProcessKilledDuringMaintenanceLeavesNoStrayFile) {
  const std::string p = path("db");
  {
    FileDatabase db = open_writer(p);
    populate(db, 200);
    ASSERT_TRUE(db.compact_to(os_file_ops(), path("snap")).has_value());
  }
  // Lock files are taken out of the listing because opening a writer or restoring to a new
  // destination leaves one, and that is expected.
  const auto files_now = [&] {
    std::set<std::string> out = listing();
    std::erase_if(out, [](const std::string& name) { return name.ends_with(".writer.lock"); });
    return out;
  };
  const std::set<std::string> before = files_now();
  struct Case {
    const char* name;
    std::function<Result<void>(FileOps&)> run;
  };
  const std::vector<Case> cases = {
      {"compact_to", [&](FileOps& f) { return open_writer(p).compact_to(f, path("copy")); }},
      {"compact_in_place", [&](FileOps& f) { return open_writer(p).compact_in_place(f); }},
      {"export_snapshot",
       [&](FileOps& f) { return open_writer(p).export_snapshot(f, path("out")); }},
      {"export_snapshot in memory",
       [&](FileOps& f) {
         auto db = MemoryDatabase::open_in_memory();
         populate(*db, 200);
         return db->export_snapshot(f, path("out"));
       }},
      {"restore_snapshot",
       [&](FileOps& f) { return FileDatabase::restore_snapshot(f, path("snap"), path("out")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StoppingFileOps files(ready[1]);
      (void)c.run(files);
      ::_exit(3);  // never reached unless the operation failed before its sync
    }
    char byte = 0;
    // The read blocks until the child reports from its first sync, so the listing that follows is
    // taken while the child stands still in the middle of the operation.
    const bool stopped = ::read(ready[0], &byte, 1) == 1;
    // The image is complete and synced, the swap not begun: it has no name yet.
    if (stopped) {
      // An expectation and not an assertion, so that the child is still killed and reaped when the
      // listing is wrong. The fatal checks wait until that is done.
      EXPECT_EQ(files_now(), before);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Checked again after the kill, because nothing in the child had a chance to clean up:
    // destructors do not run on SIGKILL.
    EXPECT_EQ(files_now(), before);
  }
  // The database is still what it was.
  EXPECT_TRUE(open_reader(p).live().rows.size() > 0);
}

}  // namespace
}  // namespace tarnwick
