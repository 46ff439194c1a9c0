// Checkpoints: payload layout and its decoder's refusals, building from a state, writing and
// publishing, and loading as the start of replay.
#include <gtest/gtest.h>

#include <random>

#include "log/checkpoint.h"
#include "log/open.h"
#include "log_testing.h"
#include "record_test_util.h"
#include "segments_testing.h"

namespace tarnwick {
namespace {

using namespace logtest;
using testing_util::hex;

// An in-memory database with users 1..n committed, one transaction each.
OpenedDatabase<VecStore> database_with_users(int n) {
  auto db = open_vec_store_database(":memory:", {}, RecoveryMode::AutoTruncate);
  EXPECT_TRUE(db.has_value());
  // The collection has to come first in the log, since replay can place a user's record only once
  // the catalog knows it. This takes transaction id 1, and user i then gets 1 + i.
  const std::vector<StagedSegment> create{seg(SegmentKind::CatalogChange, create_users())};
  auto sb = append_transaction(db->store, kLogStart, db->format_minor, db->superblock, 1, create);
  EXPECT_TRUE(sb.has_value());
  // Each append starts from the superblock the previous one returned, so it must be carried along
  // here and in the loop.
  db->superblock = *sb;
  for (int i = 1; i <= n; ++i) {
    const std::string name = "user" + std::to_string(i);
    // The index entry and the record it points to go into one transaction, so they are committed
    // together.
    const std::vector<StagedSegment> segs{seg(SegmentKind::Index, name_index(i, name)), seg(SegmentKind::Record, user(i, name))};
    auto next = append_transaction(db->store, kLogStart, db->format_minor, db->superblock, 1 + i, segs);
    EXPECT_TRUE(next.has_value());
    db->superblock = *next;
  }
  // The appends write to the store only. Opening its bytes again replays them, and that is what
  // fills `live` with the rows and index entries the tests compare.
  auto reopened = open_vec_store_database(":memory:", db->store.bytes(), RecoveryMode::Strict);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
  return std::move(*reopened);
}

void expect_same_state(const DatabaseState& a, const DatabaseState& b) {
  EXPECT_TRUE(a.catalog == b.catalog);
  EXPECT_TRUE(a.indexes == b.indexes);
  // Equal sizes, together with each row of `a` being found in `b`, mean the two tables hold the
  // same keys. Without the size check, extra rows in `b` would go unnoticed.
  ASSERT_EQ(a.rows.size(), b.rows.size());
  a.rows.for_each([&](uint32_t id, std::span<const uint8_t> pk, const Row& row) {
    const Row* other = b.rows.find(id, pk);
    // Within the lambda this leaves only the call for the current row, which is enough to keep the
    // next line from reading through a null pointer.
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(row, *other);
  });
}

TEST(Checkpoint, AnEmptyDatabaseGivesTheTwentyEightBytePayload) {
  auto built = build_checkpoint(Catalog{}, RowTable{}, IndexState{});
  ASSERT_TRUE(built.has_value());
  // Eight different bytes, so that a wrong byte order shows: they appear in the payload as 08 07
  // down to 01, lowest first. The groups of the expected bytes are 2, 8, 4, 4, 4, 2 and 4 long, 28
  // in all.
  built->replay_from_offset = 0x0102030405060708;
  EXPECT_EQ(encode_checkpoint_payload(*built), hex("0000 0807060504030201 00000000 00000000 06000000 0200 00000000"));
}

TEST(Checkpoint, ACollectionAtVersionTwoIsRebuiltFromTwoEntriesEachWithItsOwnFields) {
  DatabaseState s;
  ASSERT_TRUE(apply_catalog_entry(s.catalog, *decode_catalog_entry(create_users())).has_value());
  ASSERT_TRUE(apply_catalog_entry(s.catalog, *decode_catalog_entry(users_v2())).has_value());
  auto built = build_checkpoint(s.catalog, s.rows, s.indexes);
  ASSERT_TRUE(built.has_value());
  // The entries must come in version order, the creation first, because loading applies them one
  // after another and a new version needs its collection.
  ASSERT_EQ(built->catalog_entries.size(), 2u);
  const auto* first = std::get_if<CatalogEntry::CreateCollection>(&built->catalog_entries[0].value);
  const auto* second = std::get_if<CatalogEntry::CreateSchemaVersion>(&built->catalog_entries[1].value);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->schema_version, 1u);
  // Compared with the fields kept for version 1, not with the current ones, which the second entry
  // has to carry.
  EXPECT_EQ(first->fields, s.catalog.find(1)->version(1)->fields);
  EXPECT_EQ(second->schema_version, 2u);
  EXPECT_EQ(second->fields, s.catalog.find(1)->fields);
  // Guards the two comparisons above: if both versions had the same fields, they could not tell
  // which version's fields an entry holds.
  EXPECT_NE(first->fields, second->fields);
}

TEST(Checkpoint, AStoredRowWithoutAForcedRequiredFieldIsWrittenAsItsOwnVersion) {
  auto db = database_with_users(1);
  // Only the catalog in memory moves to version 2. The row stays as version 1 wrote it, without
  // the field that version 2 requires.
  ASSERT_TRUE(apply_catalog_entry(db.live.catalog, *decode_catalog_entry(users_v2())).has_value());
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  ASSERT_EQ(built->records.size(), 1u);
  // Written as version 2 the record would lack a required field, so the build has to fall back to
  // the version the row does fill.
  EXPECT_EQ(record_schema_version(built->records[0]), 1u);
  auto loaded = load_checkpoint(encode_checkpoint_payload(*built));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same_state(loaded->state, db.live);
}

TEST(Checkpoint, AStoredRowThatFillsNoVersionRefusesTheBuild) {
  auto db = database_with_users(1);
  Row row = *db.live.rows.find(1, scalar_key_bytes(ScalarValue::int64(1)));
  // `name` is required in the only version there is, so no version remains that the row could be
  // written as.
  ASSERT_TRUE(row.erase("name"));
  db.live.rows.insert(1, scalar_key_bytes(ScalarValue::int64(1)), std::move(row));
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().get_if<SchemaError>()->kind, SchemaError::Kind::RowMissingField);

  // A copy, so that the comparison at the end is with the bytes as they were before the attempt.
  const Bytes before = db.store.bytes();
  uint16_t minor = db.format_minor;
  auto w = write_checkpoint(db.store, db.live, kLogStart, minor, db.superblock);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(db.store.bytes(), before);  // nothing written
}

TEST(Checkpoint, EncodeDecodeAndLoadRebuildTheSameState) {
  auto db = database_with_users(5);
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value());
  // Any number will do here: load_checkpoint sees only the payload and hands the offset through.
  // Comparing it with the segment's end is left to load_checkpoint_at, which knows where the
  // segment lies.
  built->replay_from_offset = 12345;
  auto loaded = load_checkpoint(encode_checkpoint_payload(*built));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->replay_from_offset, 12345u);
  expect_same_state(loaded->state, db.live);
}

TEST(Checkpoint, TheDecoderRefusesMalformedPayloads) {
  // A valid payload with nothing in it, from which two of the cases below are made by a single
  // change.
  const Bytes empty = hex("0000 0000000000000000 00000000 00000000 06000000 0200 00000000");
  struct Case {
    const char* name;
    Bytes bytes;
    FormatError want;
  };
  auto msg = [](std::string m) { return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(m)); };
  Bytes trailing = empty;
  trailing.push_back(0);
  Bytes version1 = empty;
  // The version is stored low byte first, so setting byte 0 turns version 0 into version 1.
  version1[0] = 1;
  // The numbers are little-endian: 01001000 is 0x00100001, or 1048577, and 01000004 is 0x04000001,
  // or 67108865, each one over its limit. Both payloads end right after that number, yet the limit
  // is reported and not the end of data, so a size is checked before anything is read for it. In
  // the part cut short, a length of 5 is followed by two bytes.
  const Case cases[] = {
      {"one byte", hex("00"), msg("unexpected eof")},
      {"version 1", version1, FormatError::unsupported_version(0, 1)},
      {"cut before the counts", hex("0000 0000000000000000"), msg("unexpected eof")},
      {"entry count over the limit", hex("0000 0000000000000000 01001000"), msg("decode entry count 1048577 exceeds maximum 1048576")},
      {"part over the limit", hex("0000 0000000000000000 01000000 01000004"), msg("segment payload length 67108865 exceeds maximum 67108864")},
      {"part cut short", hex("0000 0000000000000000 01000000 05000000 0000"), msg("unexpected eof")},
      {"trailing byte", trailing, msg("trailing bytes in checkpoint payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error(decode_checkpoint_payload(c.bytes)), c.want);
  }
}

TEST(Checkpoint, AFiveByteRecordFailsTheLoad) {
  CheckpointPayload p;
  // The payload around the record is well formed, so it decodes; the refusal comes when the record
  // itself is read.
  p.records.push_back(Bytes{2, 0, 1, 0, 0});
  EXPECT_EQ(format_error(load_checkpoint(encode_checkpoint_payload(p))).kind, FormatError::Kind::TruncatedRecordPayload);
}

// The state a payload describes, built one change at a time: each record stored as its whole row
// (a Delete erasing the key's row), then each index entry applied. The load must match it, in
// state or in its first error, whatever order the payload lists things in.
Result<DatabaseState> loaded_one_at_a_time(const CheckpointPayload& p) {
  DatabaseState s;
  // Catalog entries go first because decode_record_row below needs the collections to make sense
  // of a record.
  for (const CatalogEntry& e : p.catalog_entries)
    if (auto r = apply_catalog_entry(s.catalog, e); !r) return fail(std::move(r.error()));
  for (const Bytes& record : p.records) {
    auto change = decode_record_row(record, s.catalog);
    if (!change) return fail(std::move(change.error()));
    const auto& [key, row] = *change;
    // The key starts with four bytes for the collection, which collection_of_key reads, and the
    // rest is the primary key. The span points into `change`, so it holds only within this round
    // of the loop.
    const std::span<const uint8_t> pk(reinterpret_cast<const uint8_t*>(key.data()) + 4, key.size() - 4);
    // A null row stands for a Delete. Erasing a key that has no row is no error, so deletes may
    // come before or without an insert.
    if (row) {
      s.rows.insert_shared(RowTable::collection_of_key(key), pk, row);
    } else {
      s.rows.erase(RowTable::collection_of_key(key), pk);
    }
  }
  for (const IndexEntry& e : p.index_entries)
    if (auto r = apply_index_entry(s.indexes, e); !r) return fail(std::move(r.error()));
  return s;
}

TEST(Checkpoint, LoadsOfRandomPayloadsMatchApplyingEveryChangeInOrder) {
  std::mt19937 rng(20261216);
  auto users = decode_catalog_entry(create_users());
  ASSERT_TRUE(users);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    CheckpointPayload p;
    p.catalog_entries.push_back(*users);
    // Repeated ids, deletes of present and absent rows, in no particular order.
    const int records = static_cast<int>(rng() % 300);
    // Up to 299 records share 150 ids, so many ids come up more than once and the last change to a
    // row has to win. About one record in five is a delete.
    for (int i = 0; i < records; ++i) {
      const int64_t id = rng() % 150;
      p.records.push_back(rng() % 5 == 0 ? user_delete(id) : user(id, "n" + std::to_string(rng() % 1000)));
    }
    // Half the rounds list entries in a consistent random order, the others also repeat,
    // contradict and delete them.
    const bool consistent = round % 2 == 0;
    for (int i = 0; i < 200; ++i) {
      const int64_t id = rng() % 150;
      // In a consistent round the name follows from the id, so a key belongs to one id and a
      // Unique entry meets no rival. Otherwise 100 names are shared among 150 ids, so two ids can
      // claim the same key.
      const std::string name = "n" + std::to_string(consistent ? id : static_cast<int64_t>(rng() % 100));
      const IndexOp op = !consistent && rng() % 4 == 0 ? IndexOp::Delete : IndexOp::Insert;
      p.index_entries.push_back(IndexEntry{.collection_id = 1,
                                           .kind = rng() % 2 ? IndexKind::Unique : IndexKind::NonUnique,
                                           .op = op,
                                           .index_name = rng() % 3 ? "by_name" : "other",
                                           .key = scalar_key_bytes(ScalarValue::string(name)),
                                           .pk_key = scalar_key_bytes(ScalarValue::int64(id))});
    }
    auto want = loaded_one_at_a_time(p);
    auto loaded = load_checkpoint(encode_checkpoint_payload(p));
    if (!want) {
      ASSERT_FALSE(loaded);
      // A bad payload must fail with the error of the first change that fails in order, even if
      // the load goes about its work in another way.
      EXPECT_EQ(loaded.error().display(), want.error().display());
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().display();
    expect_same_state(loaded->state, *want);

    // The writer's own listing of that state loads back to it too.
    auto built = build_checkpoint(want->catalog, want->rows, want->indexes);
    ASSERT_TRUE(built) << built.error().display();
    auto reloaded = load_checkpoint(encode_checkpoint_payload(*built));
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    expect_same_state(reloaded->state, *want);
  }
}

TEST(Checkpoint, AStateBeyondTheReadersLimitsIsRefused) {
  CheckpointPayload many_rows;
  // The records are empty, so the count can pass its limit of 1048576 by one without taking much
  // memory.
  many_rows.records.resize(1048577);
  EXPECT_EQ(format_error(check_checkpoint_limits(many_rows, 100)).message,
            "decode entry count 1048577 exceeds maximum 1048576");
  CheckpointPayload fine;
  fine.records.resize(1048576);
  // Both values lie exactly on their limits, 1048576 entries and 67108864 bytes (64 * 1024 *
  // 1024), and are still accepted. One byte more is refused below.
  EXPECT_TRUE(check_checkpoint_limits(fine, 67108864).has_value());
  EXPECT_EQ(format_error(check_checkpoint_limits(fine, 67108865)).message,
            "segment payload length 67108865 exceeds maximum 67108864");
}

TEST(Checkpoint, AWrittenCheckpointIsLoadedAndOnlyTheLogAfterItReplayed) {
  auto db = database_with_users(3);
  uint16_t minor = db.format_minor;
  // Taken before the write: the checkpoint is appended, so its segment begins where the log ended.
  const uint64_t at = db.store.bytes().size();
  auto sb = write_checkpoint(db.store, db.live, kLogStart, minor, db.superblock);
  ASSERT_TRUE(sb.has_value()) << sb->superblock.generation;
  EXPECT_EQ(sb->superblock.checkpoint_offset, at);
  // Segment, then its publish marker right after it.
  const uint64_t end = at + kSegmentHeaderSize + sb->superblock.checkpoint_payload_length;
  EXPECT_EQ(sb->superblock.marker_offset, end);

  auto loaded = load_checkpoint_at(db.store, sb->superblock.checkpoint_offset, sb->superblock.checkpoint_payload_length);
  // Two layers: the outer one says that no error occurred, the inner one that a checkpoint was
  // found at the offset.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->replay_from_offset, end);
  expect_same_state((*loaded)->state, db.live);

  // A write after the checkpoint; then make the log before the checkpoint unreplayable (but sound)
  // so that a reopen shows it was not replayed.
  const std::vector<StagedSegment> segs{seg(SegmentKind::Index, name_index(4, "user4")), seg(SegmentKind::Record, user(4, "user4"))};
  // Continues from the superblock that refers to the checkpoint, so the reopen below can find it.
  // The id 9 lies past the ids 1 to 4 that the setup used.
  auto after = append_transaction(db.store, kLogStart, minor, *sb, 9, segs);
  ASSERT_TRUE(after.has_value());
  Bytes image = db.store.bytes();
  auto entries = testutil::index_log_segments(db.store, kLogStart);
  ASSERT_TRUE(entries.has_value());
  for (const SegmentEntry& e : *entries) {
    // Takes only a record that the checkpoint already covers. One after it is still replayed, and
    // damaging that would make the open fail.
    if (e.kind != SegmentKind::Record || e.offset > at) continue;
    // Another collection's id, checksums made good: sound, but no replay could place it.
    auto* payload = image.data() + e.offset + kSegmentHeaderSize;
    payload[2] = 99;
    // The header carries a checksum of the payload and must be made again. Otherwise a strict open
    // could refuse the log for its checksum, which would say nothing about replay.
    const auto header = encode_segment_header(SegmentKind::Record, e.payload_length,
                                              crc32c(std::span<const uint8_t>(payload, e.payload_length)));
    std::copy(header.begin(), header.end(), image.begin() + static_cast<std::ptrdiff_t>(e.offset));
    break;
  }
  auto reopened = open_vec_store_database(":memory:", image, RecoveryMode::Strict);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(user_name(reopened->live, 4), "user4");
  // Three rows come from the checkpoint and the fourth from replaying the write after it.
  EXPECT_EQ(reopened->live.rows.size(), 4u);
}

TEST(Checkpoint, AReferenceThatLeadsToNoCheckpointMeansNone) {
  auto db = database_with_users(1);
  const uint64_t len = db.store.bytes().size();
  // Among these are the end of the store, where no segment begins, and the start of the log, where
  // the segment is not a checkpoint.
  for (uint64_t offset : {uint64_t{0}, uint64_t{8223}, len, uint64_t{kLogStart}}) {
    SCOPED_TRACE(offset);
    auto r = load_checkpoint_at(db.store, offset, 10);
    ASSERT_TRUE(r.has_value());
    // A success that holds nothing, as distinct from the errors in the next test, where a
    // checkpoint is found but is not acceptable.
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Checkpoint, AReplayPointBeforeTheSegmentEndIsAnInvalidPayload) {
  auto db = database_with_users(1);
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value());
  LogBuilder log(db.store.bytes());
  const uint64_t at = log.size();
  // Measured before the replay point is set. That is possible because the offset takes eight bytes
  // whatever its value.
  const uint64_t len = encode_checkpoint_payload(*built).size();
  // The segment ends at its start plus a header of 32 bytes plus the payload. Replay may begin
  // exactly there, while one byte earlier would fall inside the checkpoint itself.
  for (uint64_t replay_from : {at + 32 + len, at + 31 + len}) {
    built->replay_from_offset = replay_from;
    LogBuilder l(db.store.bytes());
    l.segment(SegmentKind::Checkpoint, encode_checkpoint_payload(*built));
    VecStore store = l.store();
    auto r = load_checkpoint_at(store, at, static_cast<uint32_t>(len));
    if (replay_from == at + 32 + len) {
      EXPECT_TRUE(r.has_value() && r->has_value());
    } else {
      // The refused value is one less than the segment's end, so replay_from + 1 is the end the
      // message has to name.
      EXPECT_EQ(format_error(r), FormatError::with_message(FormatError::Kind::InvalidCheckpointPayload,
                                                           fmt::format("replay_from_offset {} is before checkpoint segment end {}",
                                                                       replay_from, replay_from + 1)));
    }
  }
  // A damaged payload is a checksum error, which only a strict open refuses.
  built->replay_from_offset = at + 32 + len;
  LogBuilder l(db.store.bytes());
  l.segment(SegmentKind::Checkpoint, encode_checkpoint_payload(*built));
  // The payload comes last in the log, so this flips one bit of it and leaves the header's
  // checksum as it was. The replay point is valid here, so only the damage can be the cause of the
  // error.
  l.bytes().back() ^= 1;
  VecStore store = l.store();
  EXPECT_EQ(format_error(load_checkpoint_at(store, at, static_cast<uint32_t>(len))).kind,
            FormatError::Kind::BadSegmentPayloadChecksum);
}

}  // namespace
}  // namespace tarnwick
