// The bytes of written checkpoints, against images kept in tests/log/data: each state below is
// built through the database object's own writes, checkpointed, and the checkpoint's segments (from
// the one the superblock names to the publish marker after the last) must be the stored bytes.
//
// The states cover several collections, flat and nested layouts, integer and text primary keys
// (negative integers, and texts of eight bytes beside shorter and longer ones, whose order in the
// index trees differs from their byte order), unique and non-unique indexes, replaced and deleted
// rows, rows stored under earlier schema versions, and checkpoints of several parts.
//
// With TARNWICK_WRITE_CHECKPOINT_IMAGES=1 in the environment the test writes the images instead of
// comparing them: only for a deliberate change of what a checkpoint writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "db/database.h"
#include "engine_testing.h"
#include "format/segment.h"
#include "log/checkpoint.h"

namespace tarnwick {
namespace {

using enginetest::field;
using Db = CoreDatabase<VecStore>;
using FileDb = CoreDatabase<Pager>;

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

Row row_of(std::initializer_list<std::pair<std::string, RowValue>> values) {
  Row row;
  for (const auto& [name, value] : values) row.insert(name, value);
  return row;
}
RowValue text(std::string s) { return RowValue(ScalarValue::string(std::move(s))); }
RowValue int64(int64_t v) { return RowValue(ScalarValue::int64(v)); }

// people: integer keys (some negative), a unique email, a non-unique team; some rows replaced and
// some deleted. labels: text keys of 7, 8 and 9 bytes under one non-unique colour, an optional
// note, a list of tags and an object.
template <class D>
void add_people_and_labels(D& db, int people) {
  const uint32_t p = must(db.register_collection(
                              "people",
                              {field("id", FieldType::int64()), field("email", FieldType::string()),
                               field("team", FieldType::string()),
                               field("age", FieldType::optional(FieldType::int64()))},
                              {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                               IndexDef{"by_team", FieldPath{"team"}, IndexKind::NonUnique}},
                              "id"))
                         .first;
  for (int i = 0; i < people; ++i) {
    const int64_t id = i % 3 == 0 ? -i - 1 : i * 257;
    must(db.insert(p, row_of({{"id", int64(id)},
                              {"email", text("p" + std::to_string(i) + "@example.com")},
                              {"team", text("team" + std::to_string(i % 4))},
                              {"age", i % 5 == 0 ? RowValue::null() : int64(20 + i % 40)}})));
  }
  for (int i = 0; i < people; i += 7) must(db.delete_row(p, ScalarValue::int64(i * 257)));
  for (int i = 1; i < people; i += 5) {
    if (i % 7 == 0) continue;
    must(db.insert(p, row_of({{"id", int64(i % 3 == 0 ? -i - 1 : i * 257)},
                              {"email", text("renamed" + std::to_string(i) + "@example.com")},
                              {"team", text("team9")},
                              {"age", int64(99)}})));
  }

  const std::vector<FieldSpec> label_fields{
      field("slug", FieldType::string()), field("colour", FieldType::string()),
      field("note", FieldType::optional(FieldType::string())),
      field("tags", FieldType::list(FieldType::string())),
      field("meta", FieldType::object(
                        {field("rank", FieldType::int64()), field("by", FieldType::string())}))};
  const uint32_t l = must(db.register_collection(
                              "labels", label_fields,
                              {IndexDef{"by_colour", FieldPath{"colour"}, IndexKind::NonUnique},
                               IndexDef{"by_rank", FieldPath{"meta", "rank"}, IndexKind::Unique}},
                              "slug"))
                         .first;
  const char* const slugs[] = {"abcdefg",  "abcdefgh", "abcdefghi",   "zz",       "b1234567",
                               "a1234567", "",         "hello world", "01234567", "x"};
  int rank = 0;
  for (const char* slug : slugs) {
    RowValue::List tags;
    for (int t = 0; t < rank % 3; ++t) tags.push_back(text("t" + std::to_string(t)));
    RowValue::Object meta;
    meta.insert("rank", int64(rank * 10 - 30));
    meta.insert("by", text(std::string(static_cast<size_t>(rank), 'q')));
    must(db.insert(l, row_of({{"slug", text(slug)},
                              {"colour", text(rank % 2 == 0 ? "red" : "blue")},
                              {"note", rank % 3 == 0 ? RowValue::null() : text("n")},
                              {"tags", RowValue::list(std::move(tags))},
                              {"meta", RowValue::object(std::move(meta))}})));
    ++rank;
  }
  must(db.delete_row(l, ScalarValue::string("zz")));
}

// versions: rows written under version 1, then a version 2 that adds an optional field (with
// rows under it), then a forced version 3 that adds a required one, which the older rows lack;
// and a collection with a nested path, written as path records.
template <class D>
void add_versions_and_paths(D& db) {
  const uint32_t v =
      must(db.register_collection(
               "versions", {field("id", FieldType::int64()), field("name", FieldType::string())},
               {IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique}}, "id"))
          .first;
  for (int i = 1; i <= 6; ++i)
    must(db.insert(v, row_of({{"id", int64(i)}, {"name", text("v1-" + std::to_string(i % 2))}})));
  must(db.register_schema_version(
      v,
      {field("id", FieldType::int64()), field("name", FieldType::string()),
       field("extra", FieldType::optional(FieldType::string()))},
      {IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique}}));
  for (int i = 7; i <= 10; ++i)
    must(db.insert(v, row_of({{"id", int64(i)},
                              {"name", text("v2-" + std::to_string(i))},
                              {"extra", i % 2 == 0 ? text("e") : RowValue::null()}})));
  must(db.register_schema_version_forced(
      v,
      {field("id", FieldType::int64()), field("name", FieldType::string()),
       field("extra", FieldType::optional(FieldType::string())),
       field("level", FieldType::int64())},
      {IndexDef{"by_name", FieldPath{"name"}, IndexKind::NonUnique},
       IndexDef{"by_level", FieldPath{"level"}, IndexKind::Unique}}));
  for (int i = 11; i <= 13; ++i)
    must(db.insert(v, row_of({{"id", int64(i)},
                              {"name", text("v3")},
                              {"extra", RowValue::null()},
                              {"level", int64(i * 100)}})));

  const uint32_t n =
      must(db.register_collection(
               "nested",
               {field("key", FieldType::int64()),
                FieldSpec{FieldPath{"a", "b"}, FieldType::string(), {}},
                FieldSpec{FieldPath{"a", "c"}, FieldType::optional(FieldType::int64()), {}}},
               {IndexDef{"by_ab", FieldPath{"a", "b"}, IndexKind::NonUnique}}, "key"))
          .first;
  for (int i = 0; i < 5; ++i) {
    RowValue::Object a;
    a.insert("b", text(i % 2 == 0 ? "even" : "odd"));
    a.insert("c", i == 3 ? RowValue::null() : int64(i));
    must(db.insert(n, row_of({{"key", int64(i * i - 4)}, {"a", RowValue::object(std::move(a))}})));
  }
}

template <class D>
void add_all(D& db) {
  add_people_and_labels(db, 40);
  add_versions_and_paths(db);
}

// Each state is built in memory and in a file, whose store writes a checkpoint's records and index
// entries side by side.
struct ImageCase {
  const char* name;
  void (*build)(Db&);
  void (*build_file)(FileDb&);
  CheckpointLimits limits;
};

const ImageCase kCases[] = {
    {"empty", [](Db&) {}, [](FileDb&) {}, {}},
    {"people_and_labels",
     [](Db& db) { add_people_and_labels(db, 60); },
     [](FileDb& db) { add_people_and_labels(db, 60); },
     {}},
    {"versions_and_paths", add_versions_and_paths<Db>, add_versions_and_paths<FileDb>, {}},
    {"parts_by_entry_count",
     add_all<Db>,
     add_all<FileDb>,
     {.entries_per_list = 9, .bytes_per_payload = kMaxSegmentPayloadLength}},
    {"parts_by_bytes",
     add_all<Db>,
     add_all<FileDb>,
     {.entries_per_list = kMaxDecodeEntryCount, .bytes_per_payload = 700}},
};

// The segments of the checkpoint in force: from the first part to the publish marker that follows
// the last.
template <class D>
Bytes checkpoint_bytes(D& db) {
  auto sb = must(read_current_superblock(db.store()));
  Bytes image(must(db.store().len()));
  must(db.store().read_at(0, image));
  const uint64_t from = sb.superblock.checkpoint_offset;
  const uint64_t to = sb.superblock.marker_offset;
  EXPECT_GT(from, 0u);
  EXPECT_LE(from, to);
  EXPECT_LE(to, image.size());
  if (from == 0 || from > to || to > image.size()) return {};
  return Bytes(image.begin() + static_cast<ptrdiff_t>(from),
               image.begin() + static_cast<ptrdiff_t>(to));
}

std::string image_path(const char* name) {
  return std::string(TARNWICK_TEST_DATA_DIR) + "/checkpoint_" + name + ".bin";
}

TEST(CheckpointImage, AWrittenCheckpointIsTheStoredImageOfTheSameState) {
  const bool write = std::getenv("TARNWICK_WRITE_CHECKPOINT_IMAGES") != nullptr;
  for (const ImageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Db db = must(Db::open_in_memory());
    c.build(db);
    must(db.checkpoint(c.limits));
    const Bytes written = checkpoint_bytes(db);
    if (write) {
      std::ofstream(image_path(c.name), std::ios::binary)
          .write(reinterpret_cast<const char*>(written.data()),
                 static_cast<std::streamsize>(written.size()));
      continue;
    }
    std::ifstream in(image_path(c.name), std::ios::binary);
    ASSERT_TRUE(in.good()) << image_path(c.name);
    const Bytes stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(written.size(), stored.size());
    EXPECT_TRUE(written == stored);
    {
      enginetest::TempDir dir;
      FileDb file = must(FileDb::open(dir.path() + "/db", RecoveryMode::AutoTruncate, true));
      c.build_file(file);
      must(file.checkpoint(c.limits));
      EXPECT_TRUE(checkpoint_bytes(file) == stored) << "in a file";
    }
    // And the image opens as the state it was written from.
    auto reopened = Db::open_snapshot_bytes(db.store().bytes());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    EXPECT_TRUE(reopened->live().indexes == db.live().indexes);
    EXPECT_EQ(reopened->live().rows.size(), db.live().rows.size());
  }
}

}  // namespace
}  // namespace tarnwick
