// Checkpoints: payload layout and its decoder's refusals, building from a state, writing and
// publishing, and loading as the start of replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "checkpoint_testing.h"
#include "engine_testing.h"
#include "fault_store.h"
#include "log/checkpoint.h"
#include "log/checkpoint_impl.h"
#include "log/open.h"
#include "log_testing.h"
#include "record_test_util.h"
#include "segments_testing.h"
#include "store/pager.h"
#include "stored_rows.h"

namespace tarnwick {
namespace {

using namespace logtest;
using testing_util::hex;

// An in-memory database with users 1..n committed, one transaction each, user i named
// `name_of(i)`.
OpenedDatabase<VecStore> database_with_users(
    int n, const std::function<std::string(int)>& name_of = [](int i) {
      return "user" + std::to_string(i);
    }) {
  auto db = open_vec_store_database(":memory:", {}, RecoveryMode::AutoTruncate);
  EXPECT_TRUE(db.has_value());
  const std::vector<StagedSegment> create{seg(SegmentKind::CatalogChange, create_users())};
  auto sb = append_transaction(db->store, kLogStart, db->format_minor, db->superblock, 1, create);
  EXPECT_TRUE(sb.has_value());
  db->superblock = *sb;
  for (int i = 1; i <= n; ++i) {
    const std::string name = name_of(i);
    const std::vector<StagedSegment> segs{seg(SegmentKind::Index, name_index(i, name)),
                                          seg(SegmentKind::Record, user(i, name))};
    auto next =
        append_transaction(db->store, kLogStart, db->format_minor, db->superblock, 1 + i, segs);
    EXPECT_TRUE(next.has_value());
    db->superblock = *next;
  }
  auto reopened = open_vec_store_database(":memory:", db->store.bytes(), RecoveryMode::Strict);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
  return std::move(*reopened);
}

void expect_same_state(const DatabaseState& a, const DatabaseState& b) {
  EXPECT_TRUE(a.catalog == b.catalog);
  EXPECT_TRUE(a.indexes == b.indexes);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for_each_row(a.rows, [&](uint32_t id, std::span<const uint8_t> pk, const StoredRow& stored_row) {
    const Row row = stored_row.decode();
    const StoredRow* other = b.rows.find(id, pk);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(row, other->decode());
  });
}

TEST(Checkpoint, AnEmptyDatabaseGivesTheTwentyEightBytePayload) {
  auto built = build_checkpoint(Catalog{}, RowTable{}, IndexState{});
  ASSERT_TRUE(built.has_value());
  built->replay_from_offset = 0x0102030405060708;
  EXPECT_EQ(encode_checkpoint_payload(*built),
            hex("0000 0807060504030201 00000000 00000000 06000000 0200 00000000"));
}

TEST(Checkpoint, ACollectionAtVersionTwoIsRebuiltFromTwoEntriesEachWithItsOwnFields) {
  DatabaseState s;
  ASSERT_TRUE(apply_catalog_entry(s.catalog, *decode_catalog_entry(create_users())).has_value());
  ASSERT_TRUE(apply_catalog_entry(s.catalog, *decode_catalog_entry(users_v2())).has_value());
  auto built = build_checkpoint(s.catalog, s.rows, s.indexes);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->catalog_entries.size(), 2u);
  const auto* first = std::get_if<CatalogEntry::CreateCollection>(&built->catalog_entries[0].value);
  const auto* second =
      std::get_if<CatalogEntry::CreateSchemaVersion>(&built->catalog_entries[1].value);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->schema_version, 1u);
  EXPECT_EQ(first->fields, s.catalog.find(1)->version(1)->fields);
  EXPECT_EQ(second->schema_version, 2u);
  EXPECT_EQ(second->fields, s.catalog.find(1)->fields);
  EXPECT_NE(first->fields, second->fields);
}

TEST(Checkpoint, AStoredRowWithoutAForcedRequiredFieldIsWrittenAsItsOwnVersion) {
  auto db = database_with_users(1);
  ASSERT_TRUE(apply_catalog_entry(db.live.catalog, *decode_catalog_entry(users_v2())).has_value());
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  ASSERT_EQ(built->records.size(), 1u);
  EXPECT_EQ(record_schema_version(built->records[0]), 1u);
  auto loaded = load_checkpoint(encode_checkpoint_payload(*built));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same_state(loaded->state, db.live);
}

TEST(Checkpoint, AStoredRowThatFillsNoVersionRefusesTheBuild) {
  auto db = database_with_users(1);
  Row row = db.live.rows.find(1, scalar_key_bytes(ScalarValue::int64(1)))->decode();
  ASSERT_TRUE(row.erase("name"));
  db.live.rows.insert(1, scalar_key_bytes(ScalarValue::int64(1)), std::move(row));
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().get_if<SchemaError>()->kind, SchemaError::Kind::RowMissingField);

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
  built->replay_from_offset = 12345;
  auto loaded = load_checkpoint(encode_checkpoint_payload(*built));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->replay_from_offset, 12345u);
  expect_same_state(loaded->state, db.live);
}

TEST(Checkpoint, TheDecoderRefusesMalformedPayloads) {
  const Bytes empty = hex("0000 0000000000000000 00000000 00000000 06000000 0200 00000000");
  struct Case {
    const char* name;
    Bytes bytes;
    FormatError want;
  };
  auto msg = [](std::string m) {
    return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(m));
  };
  Bytes trailing = empty;
  trailing.push_back(0);
  Bytes version1 = empty;
  version1[0] = 1;
  const Case cases[] = {
      {"one byte", hex("00"), msg("unexpected eof")},
      {"version 1", version1, FormatError::unsupported_version(0, 1)},
      {"cut before the counts", hex("0000 0000000000000000"), msg("unexpected eof")},
      {"entry count over the limit", hex("0000 0000000000000000 01001000"),
       msg("decode entry count 1048577 exceeds maximum 1048576")},
      {"part over the limit", hex("0000 0000000000000000 01000000 01000004"),
       msg("segment payload length 67108865 exceeds maximum 67108864")},
      {"part cut short", hex("0000 0000000000000000 01000000 05000000 0000"),
       msg("unexpected eof")},
      {"trailing byte", trailing, msg("trailing bytes in checkpoint payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error(decode_checkpoint_payload(c.bytes)), c.want);
  }
}

TEST(Checkpoint, AFiveByteRecordFailsTheLoad) {
  CheckpointPayload p;
  p.records.push_back(Bytes{2, 0, 1, 0, 0});
  EXPECT_EQ(format_error(load_checkpoint(encode_checkpoint_payload(p))).kind,
            FormatError::Kind::TruncatedRecordPayload);
}

// The state a payload describes, built one change at a time: each record stored as its whole row
// (a Delete erasing the key's row), then each index entry applied. The load must match it, in
// state or in its first error, whatever order the payload lists things in.
Result<DatabaseState> loaded_one_at_a_time(const CheckpointPayload& p) {
  DatabaseState s;
  for (const CatalogEntry& e : p.catalog_entries)
    if (auto r = apply_catalog_entry(s.catalog, e); !r) return fail(std::move(r.error()));
  for (const Bytes& record : p.records) {
    auto change = decode_record_row(record, s.catalog);
    if (!change) return fail(std::move(change.error()));
    const auto& [key, row] = *change;
    const std::span<const uint8_t> pk(reinterpret_cast<const uint8_t*>(key.data()) + 4,
                                      key.size() - 4);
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
    for (int i = 0; i < records; ++i) {
      const int64_t id = rng() % 150;
      p.records.push_back(rng() % 5 == 0 ? user_delete(id)
                                         : user(id, "n" + std::to_string(rng() % 1000)));
    }
    // Half the rounds list entries in a consistent random order, the others also repeat,
    // contradict and delete them.
    const bool consistent = round % 2 == 0;
    for (int i = 0; i < 200; ++i) {
      const int64_t id = rng() % 150;
      const std::string name =
          "n" + std::to_string(consistent ? id : static_cast<int64_t>(rng() % 100));
      const IndexOp op = !consistent && rng() % 4 == 0 ? IndexOp::Delete : IndexOp::Insert;
      p.index_entries.push_back(
          IndexEntry{.collection_id = 1,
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

TEST(Checkpoint, RecordsReadInChunksFailWithTheFirstErrorInListOrder) {
  auto users = decode_catalog_entry(create_users());
  ASSERT_TRUE(users);
  CheckpointPayload p;
  p.catalog_entries.push_back(*users);
  // Enough records that they are read in several chunks where the machine has the threads.
  for (int i = 0; i < 36000; ++i) p.records.push_back(user(i, "n"));
  const Bytes truncated{2, 0, 1, 0, 0};
  Bytes unknown = user(1, "n");
  unknown[2] = 9;  // collection 9
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Bytes>> bad;
  };
  const Case cases[] = {
      {"a fault in the last chunk", {{35000, unknown}}},
      {"an earlier fault before a later one", {{5000, truncated}, {35000, unknown}}},
      {"the same, the other way round", {{5000, unknown}, {35000, truncated}}},
      {"two faults in one chunk", {{35001, truncated}, {35002, unknown}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointPayload damaged = p;
    for (const auto& [at, record] : c.bad) damaged.records[at] = record;
    auto want = loaded_one_at_a_time(damaged);
    ASSERT_FALSE(want);
    auto loaded = load_checkpoint(encode_checkpoint_payload(damaged));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), want.error().display());
  }
}

// Records listed as a checkpoint lists them (ascending by row key) go straight into the table's
// leaves; anything that breaks that order anywhere, even where each chunk alone is in order, loads
// as the records applied one at a time, with the same first error.
TEST(Checkpoint, RecordsInKeyOrderLoadAsAppliedOneAtATimeWhateverBreaksTheOrder) {
  auto users = decode_catalog_entry(create_users());
  ASSERT_TRUE(users);
  Catalog catalog;
  ASSERT_TRUE(apply_catalog_entry(catalog, *users));
  // Users 0 .. 59999 named `name`, ascending by row key in the table's order (else bytewise, the
  // order an older table kept its keys in): enough for several chunks, an odd number of them.
  const auto in_key_order = [&](const std::string& name, bool bytewise = false) {
    std::vector<std::pair<std::string, Bytes>> keyed;
    for (int i = 0; i < 60000; ++i) {
      Bytes record = user(i, name);
      keyed.emplace_back(decode_record_row(record, catalog)->first, std::move(record));
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return bytewise ? a.first < b.first : RowKeyLess{}(a.first, b.first);
    });
    std::vector<Bytes> out;
    for (auto& [key, record] : keyed) out.push_back(std::move(record));
    return out;
  };
  const std::vector<Bytes> sorted = in_key_order("n"), renamed = in_key_order("m");
  std::vector<Bytes> bytewise = in_key_order("n", true);
  bytewise[30000] = bytewise[100];
  const auto from = [](const std::vector<Bytes>& list, size_t begin, size_t end) {
    return std::vector<Bytes>(list.begin() + static_cast<ptrdiff_t>(begin),
                              list.begin() + static_cast<ptrdiff_t>(end));
  };
  const auto joined = [](std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Bytes> deleted = sorted, repeated = sorted, faulted = sorted;
  deleted[100] = user_delete(5);
  repeated[30000] = repeated[29999];
  faulted[100] = user_delete(5);
  faulted[39000] = Bytes{2, 0, 1, 0, 0};
  struct Case {
    const char* name;
    std::vector<Bytes> records;
  };
  const Case cases[] = {
      {"in key order", sorted},
      {"a delete early on", deleted},
      {"a key repeated late", repeated},
      {"two runs, each in order, overlapping",
       joined(from(sorted, 0, 20000), from(renamed, 10000, 30000))},
      {"a later run of lower keys", joined(from(sorted, 20000, 40000), from(renamed, 0, 20000))},
      {"a fault after a delete", faulted},
      {"in byte order, a key repeated late", bytewise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointPayload p;
    p.catalog_entries.push_back(*users);
    p.records = c.records;
    auto want = loaded_one_at_a_time(p);
    auto loaded = load_checkpoint(encode_checkpoint_payload(p));
    ASSERT_EQ(loaded.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(loaded.error().display(), want.error().display());
      continue;
    }
    expect_same_state(loaded->state, *want);
  }
}

TEST(Checkpoint, AStateBeyondTheReadersLimitsIsRefused) {
  CheckpointPayload many_rows;
  many_rows.records.resize(1048577);
  EXPECT_EQ(format_error(check_checkpoint_limits(many_rows, 100)).message,
            "decode entry count 1048577 exceeds maximum 1048576");
  CheckpointPayload fine;
  fine.records.resize(1048576);
  EXPECT_TRUE(check_checkpoint_limits(fine, 67108864).has_value());
  EXPECT_EQ(format_error(check_checkpoint_limits(fine, 67108865)).message,
            "segment payload length 67108865 exceeds maximum 67108864");
}

TEST(Checkpoint, AWrittenCheckpointIsLoadedAndOnlyTheLogAfterItReplayed) {
  auto db = database_with_users(3);
  uint16_t minor = db.format_minor;
  const uint64_t at = db.store.bytes().size();
  auto sb = write_checkpoint(db.store, db.live, kLogStart, minor, db.superblock);
  ASSERT_TRUE(sb.has_value()) << sb->superblock.generation;
  EXPECT_EQ(sb->superblock.checkpoint_offset, at);
  // Segment, then its publish marker right after it.
  const uint64_t end = at + kSegmentHeaderSize + sb->superblock.checkpoint_payload_length;
  EXPECT_EQ(sb->superblock.marker_offset, end);

  auto loaded = load_checkpoint_at(db.store, sb->superblock.checkpoint_offset,
                                   sb->superblock.checkpoint_payload_length);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->replay_from_offset, end);
  expect_same_state((*loaded)->state, db.live);

  // A write after the checkpoint; then make the log before the checkpoint unreplayable (but sound)
  // so that a reopen shows it was not replayed.
  const std::vector<StagedSegment> segs{seg(SegmentKind::Index, name_index(4, "user4")),
                                        seg(SegmentKind::Record, user(4, "user4"))};
  auto after = append_transaction(db.store, kLogStart, minor, *sb, 9, segs);
  ASSERT_TRUE(after.has_value());
  Bytes image = db.store.bytes();
  auto entries = testutil::index_log_segments(db.store, kLogStart);
  ASSERT_TRUE(entries.has_value());
  for (const SegmentEntry& e : *entries) {
    if (e.kind != SegmentKind::Record || e.offset > at) continue;
    // Another collection's id, checksums made good: sound, but no replay could place it.
    auto* payload = image.data() + e.offset + kSegmentHeaderSize;
    payload[2] = 99;
    const auto header =
        encode_segment_header(SegmentKind::Record, e.payload_length,
                              crc32c(std::span<const uint8_t>(payload, e.payload_length)));
    std::copy(header.begin(), header.end(), image.begin() + static_cast<std::ptrdiff_t>(e.offset));
    break;
  }
  auto reopened = open_vec_store_database(":memory:", image, RecoveryMode::Strict);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(user_name(reopened->live, 4), "user4");
  EXPECT_EQ(reopened->live.rows.size(), 4u);
}

TEST(Checkpoint, AReferenceThatLeadsToNoCheckpointMeansNone) {
  auto db = database_with_users(1);
  const uint64_t len = db.store.bytes().size();
  for (uint64_t offset : {uint64_t{0}, uint64_t{8223}, len, uint64_t{kLogStart}}) {
    SCOPED_TRACE(offset);
    auto r = load_checkpoint_at(db.store, offset, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Checkpoint, AReplayPointBeforeTheSegmentEndIsAnInvalidPayload) {
  auto db = database_with_users(1);
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value());
  LogBuilder log(db.store.bytes());
  const uint64_t at = log.size();
  const uint64_t len = encode_checkpoint_payload(*built).size();
  for (uint64_t replay_from : {at + 32 + len, at + 31 + len}) {
    built->replay_from_offset = replay_from;
    LogBuilder l(db.store.bytes());
    l.segment(SegmentKind::Checkpoint, encode_checkpoint_payload(*built));
    VecStore store = l.store();
    auto r = load_checkpoint_at(store, at, static_cast<uint32_t>(len));
    if (replay_from == at + 32 + len) {
      EXPECT_TRUE(r.has_value() && r->has_value());
    } else {
      EXPECT_EQ(format_error(r),
                FormatError::with_message(
                    FormatError::Kind::InvalidCheckpointPayload,
                    fmt::format("replay_from_offset {} is before checkpoint segment end {}",
                                replay_from, replay_from + 1)));
    }
  }
  // A damaged payload is a checksum error, which only a strict open refuses.
  built->replay_from_offset = at + 32 + len;
  LogBuilder l(db.store.bytes());
  l.segment(SegmentKind::Checkpoint, encode_checkpoint_payload(*built));
  l.bytes().back() ^= 1;
  VecStore store = l.store();
  EXPECT_EQ(format_error(load_checkpoint_at(store, at, static_cast<uint32_t>(len))).kind,
            FormatError::Kind::BadSegmentPayloadChecksum);
}

// ---------------------------------------------------------------------------------------------
// Checkpoints of several parts

// Limits under which the checkpoint of a few users takes several parts: by entry count, by bytes.
struct SmallLimits {
  const char* name;
  CheckpointLimits limits;
};
constexpr CheckpointLimits kFewEntries{.entries_per_list = 3,
                                       .bytes_per_payload = kMaxSegmentPayloadLength};
const SmallLimits kSmallLimits[] = {
    {"three entries a list", kFewEntries},
    {"two hundred bytes a payload",
     {.entries_per_list = kMaxDecodeEntryCount, .bytes_per_payload = 200}},
};

struct WrittenPart {
  SegmentEntry segment;
  CheckpointPart part;
};

// The checkpoint segments that follow one another from `offset`, each decoded.
template <Store S>
std::vector<WrittenPart> parts_at(S& store, uint64_t offset) {
  auto entries = testutil::index_log_segments(store, kLogStart);
  EXPECT_TRUE(entries.has_value());
  std::vector<WrittenPart> out;
  if (!entries) return out;
  for (const SegmentEntry& e : *entries) {
    if (e.offset < offset) continue;
    if (e.kind != SegmentKind::Checkpoint) break;
    auto payload = read_segment_payload(store, e);
    EXPECT_TRUE(payload.has_value());
    auto part = decode_checkpoint_part(payload.value_or(Bytes{}));
    EXPECT_TRUE(part.has_value()) << part.error().display();
    if (!part) break;
    out.push_back({e, std::move(*part)});
  }
  return out;
}

// The strict open of an image, which must succeed.
DatabaseState reopened_state(const Bytes& image) {
  auto r = open_vec_store_database(":memory:", image, RecoveryMode::Strict);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? std::move(r->live) : DatabaseState{};
}

void commit_user(OpenedDatabase<VecStore>& db, int i, uint64_t txn) {
  const std::string name = "user" + std::to_string(i);
  const std::vector<StagedSegment> segs{seg(SegmentKind::Index, name_index(i, name)),
                                        seg(SegmentKind::Record, user(i, name))};
  auto sb = append_transaction(db.store, kLogStart, db.format_minor, db.superblock, txn, segs);
  ASSERT_TRUE(sb.has_value());
  db.superblock = *sb;
  ASSERT_TRUE(apply_record_segment(user(i, name), db.live.catalog, db.live.rows).has_value());
  ASSERT_TRUE(apply_index_entry(db.live.indexes, decode_index_payload(name_index(i, name))->front())
                  .has_value());
}

TEST(CheckpointParts, AStateBeyondTheLimitsIsWrittenAsContiguousPartsThatLoadAsOne) {
  for (const SmallLimits& l : kSmallLimits) {
    SCOPED_TRACE(l.name);
    auto db = database_with_users(10);
    const uint64_t at = db.store.bytes().size();
    auto sb =
        write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock, l.limits);
    ASSERT_TRUE(sb.has_value()) << sb.error().error.display();
    db.superblock = *sb;

    // The superblock names part 0; the parts follow one another, each within the limits, and
    // the publish marker follows the last one, which is where replay begins.
    EXPECT_EQ(sb->superblock.checkpoint_offset, at);
    const std::vector<WrittenPart> parts = parts_at(db.store, at);
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(sb->superblock.checkpoint_payload_length, parts[0].segment.payload_length);
    uint64_t next = at;
    size_t records = 0, entries = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const CheckpointPart& p = parts[i].part;
      EXPECT_EQ(parts[i].segment.offset, next);
      EXPECT_EQ(p.index, i);
      EXPECT_EQ(p.count, parts.size());
      EXPECT_LE(parts[i].segment.payload_length, l.limits.bytes_per_payload);
      for (size_t n : {p.payload.catalog_entries.size(), p.payload.records.size(),
                       p.payload.index_entries.size()})
        EXPECT_LE(n, l.limits.entries_per_list);
      records += p.payload.records.size();
      entries += p.payload.index_entries.size();
      next = parts[i].segment.offset + kSegmentHeaderSize + parts[i].segment.payload_length;
    }
    EXPECT_EQ(records, 10u);
    EXPECT_EQ(entries, 10u);
    EXPECT_EQ(parts[0].part.payload.catalog_entries.size(), 1u);
    for (const WrittenPart& p : parts) EXPECT_EQ(p.part.payload.replay_from_offset, next);
    EXPECT_EQ(sb->superblock.marker_offset, next);

    auto loaded = load_checkpoint_at(db.store, at, sb->superblock.checkpoint_payload_length);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value())
        << (loaded ? "none" : loaded.error().display());
    EXPECT_EQ((*loaded)->replay_from_offset, next);
    EXPECT_EQ((*loaded)->segment_end, next);
    expect_same_state((*loaded)->state, db.live);
    expect_same_state(reopened_state(db.store.bytes()), db.live);

    // Writes after it are replayed; a second checkpoint of several parts takes over from it.
    commit_user(db, 11, 20);
    expect_same_state(reopened_state(db.store.bytes()), db.live);
    auto again =
        write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock, l.limits);
    ASSERT_TRUE(again.has_value()) << again.error().error.display();
    db.superblock = *again;
    EXPECT_GT(again->superblock.checkpoint_offset, next);
    EXPECT_GE(parts_at(db.store, again->superblock.checkpoint_offset).size(), 2u);
    commit_user(db, 12, 21);
    expect_same_state(reopened_state(db.store.bytes()), db.live);
  }
}

TEST(CheckpointParts, AStateWithinTheLimitsIsOneSegmentOfVersionZero) {
  auto db = database_with_users(2);
  auto built = build_checkpoint(db.live.catalog, db.live.rows, db.live.indexes);
  ASSERT_TRUE(built.has_value());
  const uint64_t at = db.store.bytes().size();
  built->replay_from_offset = at + kSegmentHeaderSize + checkpoint_payload_length(*built);
  const Bytes expected = encode_checkpoint_payload(*built);
  EXPECT_EQ(expected.size(), checkpoint_payload_length(*built));
  auto sb =
      write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock, kFewEntries);
  ASSERT_TRUE(sb.has_value());
  const std::vector<WrittenPart> parts = parts_at(db.store, at);
  ASSERT_EQ(parts.size(), 1u);
  auto payload = read_segment_payload(db.store, parts[0].segment);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, expected);
}

TEST(CheckpointParts, AnItemTooLargeForAPartOfItsOwnRefusesTheCheckpointBeforeWriting) {
  auto db = database_with_users(2);
  const Bytes before = db.store.bytes();
  auto w = write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock,
                            {.entries_per_list = kMaxDecodeEntryCount, .bytes_per_payload = 60});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().after, AfterFailure::RolledBack);
  EXPECT_TRUE(format_error(Result<void>(std::unexpected(w.error().error)))
                  .message.starts_with("segment payload length "));
  EXPECT_EQ(db.store.bytes(), before);
}

// Users 1..n, a checkpoint of several parts, then user n + 1 committed after it.
OpenedDatabase<VecStore> database_with_parts(int n) {
  auto db = database_with_users(n);
  auto sb =
      write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock, kFewEntries);
  EXPECT_TRUE(sb.has_value());
  if (sb) db.superblock = *sb;
  commit_user(db, n + 1, 100);
  EXPECT_GE(parts_at(db.store, db.superblock.superblock.checkpoint_offset).size(), 2u);
  return db;
}

// A read-only file store over a new file `name` in `dir` that holds `image`.
Pager file_store(const enginetest::TempDir& dir, const std::string& name, const Bytes& image) {
  const std::string path = dir.path() + "/" + name;
  {
    auto f = PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
    EXPECT_TRUE(f.has_value() && f->set_length(0) && f->write_all_at(0, image));
  }
  auto f = PlatformFile::open(path, FileAccess::ReadOnly, FileCreation::OpenExisting);
  EXPECT_TRUE(f.has_value());
  return Pager(std::move(*f));
}

// From a file, the parts (at offsets that are no multiple of a page) are read side by side, and
// load the state that the same bytes load in memory.
TEST(CheckpointParts, TheLoadFromAFileGivesTheStateOfTheSameBytesInMemory) {
  auto db = database_with_parts(6);
  enginetest::TempDir dir;
  Pager file = file_store(dir, "db", db.store.bytes());
  const uint64_t first = db.superblock.superblock.checkpoint_offset;
  const uint32_t length0 = db.superblock.superblock.checkpoint_payload_length;
  auto from_file = load_checkpoint_at(file, first, length0);
  auto from_memory = load_checkpoint_at(db.store, first, length0);
  ASSERT_TRUE(from_file.has_value() && from_file->has_value())
      << (from_file ? "none" : from_file.error().display());
  ASSERT_TRUE(from_memory.has_value() && from_memory->has_value());
  EXPECT_EQ((*from_file)->replay_from_offset, (*from_memory)->replay_from_offset);
  EXPECT_EQ((*from_file)->segment_end, (*from_memory)->segment_end);
  expect_same_state((*from_file)->state, (*from_memory)->state);
  // The whole open of the file: the checkpoint, then the log after it.
  auto opened = open_database_file(dir.path() + "/db", file_store(dir, "db", db.store.bytes()),
                                   RecoveryMode::Strict);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  expect_same_state(opened->live, db.live);
}

// A payload of megabytes is mapped from a file rather than read: it loads the state that the same
// bytes load in memory, a damaged byte in it is its checksum's error, and a file that ends inside
// it is a read error.
TEST(CheckpointParts, ALargePayloadMappedFromAFileLoadsAsTheSameBytesInMemory) {
  auto db = database_with_users(
      3, [](int i) { return std::string(size_t{2} << 20, static_cast<char>('a' + i)); });
  auto sb = write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock);
  ASSERT_TRUE(sb.has_value());
  const uint64_t at = sb->superblock.checkpoint_offset;
  const uint32_t length = sb->superblock.checkpoint_payload_length;
  ASSERT_GE(length, kLargeBlockBytes);
  enginetest::TempDir dir;
  const Bytes image = db.store.bytes();
  Pager file = file_store(dir, "db", image);
  auto from_file = load_checkpoint_at(file, at, length);
  ASSERT_TRUE(from_file.has_value() && from_file->has_value())
      << (from_file ? "none" : from_file.error().display());
  expect_same_state((*from_file)->state, db.live);

  Bytes flipped = image;
  flipped[at + kSegmentHeaderSize + length - 100] ^= 1;
  Pager flipped_file = file_store(dir, "flipped", flipped);
  EXPECT_EQ(format_error(load_checkpoint_at(flipped_file, at, length)).kind,
            FormatError::Kind::BadSegmentPayloadChecksum);
  Bytes cut = image;
  cut.resize(at + kSegmentHeaderSize + length - 1);
  Pager short_file = file_store(dir, "short", cut);
  auto short_load = load_checkpoint_at(short_file, at, length);
  ASSERT_FALSE(short_load.has_value());
  EXPECT_EQ(short_load.error().display(), "i/o error: read past end of store");
}

TEST(CheckpointParts, TheOpenReadsNothingBelowTheFirstPart) {
  auto db = database_with_parts(6);
  const uint64_t first = db.superblock.superblock.checkpoint_offset;
  const std::vector<WrittenPart> parts = parts_at(db.store, first);
  const uint64_t end =
      parts.back().segment.offset + kSegmentHeaderSize + parts.back().segment.payload_length;
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    SCOPED_TRACE(recovery_mode_text(mode));
    auto r = open_detail::open_store(":memory:", ReadRecordingStore{VecStore(db.store.bytes()), {}},
                                     mode, [](ReadRecordingStore&) -> Result<void> { return {}; });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    expect_same_state(r->live, db.live);
    // Every byte of the parts is read once, by the load: the walk of the log starts after them.
    uint64_t read_of_parts = 0;
    for (const auto& [off, n] : r->store.reads) {
      EXPECT_TRUE(off + n <= kLogStart || off >= first) << "read of " << n << " bytes at " << off;
      if (off >= first && off < end) read_of_parts += n;
    }
    EXPECT_EQ(read_of_parts, end - first);
  }
}

// Bytes of a log whose segment at `offset` gets `change` done to its payload and is framed anew in
// its place, with a good checksum (and `kind`, when given).
Bytes with_part_changed(const Bytes& image, uint64_t offset,
                        const std::function<void(Bytes&)>& change,
                        std::optional<SegmentKind> kind = std::nullopt) {
  VecStore store(image);
  auto header = read_segment_header(store, offset);
  EXPECT_TRUE(header.has_value());
  const auto from = image.begin() + static_cast<ptrdiff_t>(offset + kSegmentHeaderSize);
  const auto to = from + static_cast<ptrdiff_t>(header->payload_length);
  Bytes payload(from, to);
  change(payload);
  Bytes out(image.begin(), image.begin() + static_cast<ptrdiff_t>(offset));
  frame_segment(out, kind.value_or(header->kind), payload);
  out.insert(out.end(), to, image.end());
  return out;
}

void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(CheckpointParts, DamagedPartsFailTheLoadWithTheirOwnError) {
  auto db = database_with_parts(6);
  const Bytes image = db.store.bytes();
  const std::vector<WrittenPart> parts =
      parts_at(db.store, db.superblock.superblock.checkpoint_offset);
  ASSERT_GE(parts.size(), 3u);
  const uint64_t p0 = parts[0].segment.offset, p1 = parts[1].segment.offset,
                 p2 = parts[2].segment.offset;
  const uint64_t end =
      parts.back().segment.offset + kSegmentHeaderSize + parts.back().segment.payload_length;
  const uint32_t length0 = db.superblock.superblock.checkpoint_payload_length;
  const uint32_t count = static_cast<uint32_t>(parts.size());
  const auto invalid = [](std::string m) {
    return FormatError::with_message(FormatError::Kind::InvalidCheckpointPayload, std::move(m));
  };
  const auto catalog = [](std::string m) {
    return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(m));
  };
  const auto all_parts = [&](const std::function<void(Bytes&)>& change) {
    Bytes out = image;
    for (const WrittenPart& p : parts) out = with_part_changed(out, p.segment.offset, change);
    return out;
  };
  Bytes flipped = image;
  flipped[p1 + kSegmentHeaderSize + 20] ^= 1;
  Bytes cut = image;
  cut.resize(p1 + 40);
  struct Case {
    const char* name;
    Bytes image;
    FormatError want;
  };
  const Case cases[] = {
      {"a later part's checksum", flipped,
       FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum)},
      {"a later part's checksum, then a part of another kind",
       with_part_changed(
           flipped, p2, [](Bytes&) {}, SegmentKind::Record),
       FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum)},
      {"a later part of another kind",
       with_part_changed(
           image, p1, [](Bytes&) {}, SegmentKind::Record),
       invalid(fmt::format("checkpoint part 1 at {} is a segment of kind 2", p1))},
      {"a part out of sequence", with_part_changed(image, p1, [&](Bytes& b) { put_u32(b, 10, 2); }),
       invalid(fmt::format("checkpoint part at {} has index 2 where 1 was expected", p1))},
      {"part 0 not first", with_part_changed(image, p0, [&](Bytes& b) { put_u32(b, 10, 1); }),
       invalid(fmt::format("checkpoint part at {} has index 1 where 0 was expected", p0))},
      {"a later part of another count",
       with_part_changed(image, p1, [&](Bytes& b) { put_u32(b, 14, count + 1); }),
       invalid(fmt::format("checkpoint part 1 has part count {} where part 0 has {}", count + 1,
                           count))},
      {"a later part of another replay point",
       with_part_changed(image, p1, [&](Bytes& b) { put_u64(b, 2, end + 1); }),
       invalid(fmt::format("checkpoint part 1 has replay_from_offset {} where part 0 has {}",
                           end + 1, end))},
      {"a later part of version 0",
       with_part_changed(
           image, p1,
           [&](Bytes& b) { b = encode_checkpoint_payload({.replay_from_offset = end}); }),
       invalid(fmt::format("checkpoint part at {} has index 0 where 1 was expected", p1))},
      {"a part of version 2", with_part_changed(image, p1, [&](Bytes& b) { b[0] = 2; }),
       FormatError::unsupported_version(0, 2)},
      {"a part count of 0", with_part_changed(image, p0, [&](Bytes& b) { put_u32(b, 14, 0); }),
       catalog("checkpoint part count 0")},
      {"an index beyond the count",
       with_part_changed(image, p0, [&](Bytes& b) { put_u32(b, 10, count); }),
       catalog(fmt::format("checkpoint part index {} is not below part count {}", count, count))},
      {"a count beyond the parts written", all_parts([&](Bytes& b) { put_u32(b, 14, count + 1); }),
       invalid(fmt::format("checkpoint part {} at {} is a segment of kind {}", count, end,
                           static_cast<int>(SegmentKind::Publish)))},
      {"a replay point inside the last part", all_parts([&](Bytes& b) { put_u64(b, 2, end - 1); }),
       invalid(
           fmt::format("replay_from_offset {} is before checkpoint segment end {}", end - 1, end))},
  };
  // In memory, and from a file, whose parts are read side by side: the same errors.
  enginetest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VecStore store(c.image);
    Pager file = file_store(dir, "db", c.image);
    for (const FormatError& got : {format_error(load_checkpoint_at(store, p0, length0)),
                                   format_error(load_checkpoint_at(file, p0, length0))}) {
      EXPECT_EQ(got.kind, c.want.kind);
      EXPECT_EQ(got.message, c.want.message);
    }
  }
  // A store that ends inside a part: the read error of the store.
  VecStore short_store(cut);
  Pager short_file = file_store(dir, "short", cut);
  for (const auto& r : {load_checkpoint_at(short_store, p0, length0),
                        load_checkpoint_at(short_file, p0, length0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category(), EngineError::Category::Io) << r.error().display();
  }
}

// Power loss while a checkpoint of several parts is written over an earlier one of several parts:
// at every operation, with what the disk kept of the unsynced writes and the write in flight torn,
// the image opens in auto-truncate mode with every acknowledged user, and the checkpoint in force
// is the earlier one until the superblock naming the new one is in place. Writes that fail instead
// (the fault store) leave the earlier checkpoint in force too.
TEST(CheckpointParts, ACrashAtEveryWriteKeepsThePreviousCheckpointInForce) {
  auto db = database_with_parts(8);
  const uint64_t old_checkpoint = db.superblock.superblock.checkpoint_offset;

  testutil::CrashStore crash(db.store.bytes());
  uint16_t minor = db.format_minor;
  auto second = write_checkpoint(crash, db.live, kLogStart, minor, db.superblock, kFewEntries);
  ASSERT_TRUE(second.has_value());
  const uint64_t new_checkpoint = second->superblock.checkpoint_offset;
  const auto& ops = crash.ops();
  size_t writes = 0;
  for (const auto& op : ops) writes += std::holds_alternative<testutil::CrashStore::Write>(op);
  ASSERT_GE(writes, 4u);  // at least two parts, the last with the marker, and the superblock

  std::mt19937 rng(11);
  for (size_t at = 0; at <= ops.size(); ++at) {
    std::vector<std::pair<testutil::CrashStore::Tear, uint64_t>> variants{
        {{0, false}, ~uint64_t{0}}, {{0, true}, rng()}};
    if (at < ops.size()) {
      if (const auto* w = std::get_if<testutil::CrashStore::Write>(&ops[at])) {
        for (uint64_t landed :
             {uint64_t{1}, uint64_t{w->bytes.size() / 2}, uint64_t{w->bytes.size() - 1}})
          variants.push_back({{landed, true}, rng()});
      }
    }
    for (const auto& [tear, kept] : variants) {
      SCOPED_TRACE(::testing::Message()
                   << "crash at " << at << " landed " << tear.landed << " kept " << kept);
      auto r = open_vec_store_database(":memory:", crash.image_at(at, tear, kept),
                                       RecoveryMode::AutoTruncate);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      expect_same_state(r->live, db.live);
      // The last two operations are the superblock write and its sync: until the write begins the
      // earlier superblock is in force; a torn write, or one not yet synced, may leave either.
      const uint64_t in_force = r->superblock.superblock.checkpoint_offset;
      if (at + 2 < ops.size()) {
        EXPECT_EQ(in_force, old_checkpoint);
      } else if (at < ops.size()) {
        EXPECT_TRUE(in_force == old_checkpoint || in_force == new_checkpoint) << in_force;
      } else {
        EXPECT_EQ(in_force, new_checkpoint);
      }
    }
  }

  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    testutil::FaultStore store(db.store.bytes());
    store.arm({.fail_write = n, .torn_bytes = 7});
    uint16_t m = db.format_minor;
    auto w = write_checkpoint(store, db.live, kLogStart, m, db.superblock, kFewEntries);
    ASSERT_FALSE(w.has_value());
    auto r = open_vec_store_database(":memory:", store.bytes(), RecoveryMode::Strict);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    expect_same_state(r->live, db.live);
    EXPECT_EQ(r->superblock.superblock.checkpoint_offset, old_checkpoint);
  }
}

// Power loss while a checkpoint too large for one write is streamed to the store block by block
// over an earlier checkpoint: at every operation, with each subset of the unsynced writes kept
// (every subset where there are few, else a sample) and the write in flight torn, the image opens
// in auto-truncate mode with every acknowledged user, and the earlier checkpoint stays in force
// until the superblock naming the new one is written.
TEST(CheckpointStream, ACrashWhileTheImageIsStreamedKeepsThePreviousCheckpointInForce) {
  const auto long_name = [](int i) { return "user" + std::to_string(i) + std::string(700, 'n'); };
  auto db = database_with_users(1500, long_name);
  auto first = write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock);
  ASSERT_TRUE(first.has_value());
  db.superblock = *first;
  commit_user(db, 1501, 2000);
  const uint64_t old_checkpoint = db.superblock.superblock.checkpoint_offset;

  testutil::CrashStore crash(db.store.bytes());
  uint16_t minor = db.format_minor;
  auto second = write_checkpoint(crash, db.live, kLogStart, minor, db.superblock);
  ASSERT_TRUE(second.has_value());
  const uint64_t new_checkpoint = second->superblock.checkpoint_offset;
  const auto& ops = crash.ops();
  size_t payload_writes = 0;
  for (const auto& op : ops) {
    const auto* w = std::get_if<testutil::CrashStore::Write>(&op);
    if (w != nullptr && w->offset >= new_checkpoint) ++payload_writes;
  }
  // The image of more than two megabytes goes in several writes before its marker.
  ASSERT_GE(payload_writes, 3u);

  std::mt19937_64 rng(23);
  for (size_t at = 0; at <= ops.size(); ++at) {
    const size_t unsynced = crash.unsynced_before(at);
    std::vector<uint64_t> subsets;
    if (unsynced <= 6) {
      for (uint64_t m = 0; m < (uint64_t{1} << unsynced); ++m) subsets.push_back(m);
    } else {
      subsets = {0, ~uint64_t{0}};
      for (size_t i = 0; i < unsynced; ++i) subsets.push_back(~(uint64_t{1} << i));
      for (int i = 0; i < 16; ++i) subsets.push_back(rng());
    }
    std::vector<testutil::CrashStore::Tear> tears{{0, false}};
    if (at < ops.size()) {
      if (const auto* w = std::get_if<testutil::CrashStore::Write>(&ops[at]))
        tears.push_back({w->bytes.size() / 2, true});
    }
    // The superblock's write and its sync are the last two operations: from the write on, a
    // torn or unsynced superblock may leave either checkpoint in force.
    const bool superblock_written = at + 2 >= ops.size();
    const std::vector<uint64_t> may_be_in_force =
        at == ops.size()     ? std::vector<uint64_t>{new_checkpoint}
        : superblock_written ? std::vector<uint64_t>{old_checkpoint, new_checkpoint}
                             : std::vector<uint64_t>{old_checkpoint};
    for (const auto& tear : tears) {
      for (const uint64_t kept : subsets) {
        SCOPED_TRACE(::testing::Message()
                     << "crash at " << at << " landed " << tear.landed << " kept " << kept);
        const auto image = crash.image_at(at, tear, kept);
        auto opened = open_vec_store_database(":memory:", image, RecoveryMode::AutoTruncate);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        expect_same_state(opened->live, db.live);
        const uint64_t in_force = opened->superblock.superblock.checkpoint_offset;
        EXPECT_NE(std::ranges::find(may_be_in_force, in_force), may_be_in_force.end()) << in_force;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
