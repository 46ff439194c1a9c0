#include "log/commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "fault_store.h"
#include "format/crc32c.h"
#include "format_testing.h"
#include "log/tail_scan.h"
#include "segments_testing.h"
#include "store/vec_store.h"
#include "test_entry_points.h"

namespace tarnwick {

inline void PrintTo(const CurrentSuperblock& c, std::ostream* os) {
  *os << "{slot " << (c.slot == SuperblockSlot::A ? "A" : "B") << ", gen "
      << c.superblock.generation << ", marker " << c.superblock.marker_offset << "/"
      << c.superblock.marker_payload_length << ", checkpoint " << c.superblock.checkpoint_offset
      << "/" << c.superblock.checkpoint_payload_length << "}";
}

namespace {

using testutil::CrashStore;
using testutil::FaultStore;
using testutil::format_error;
using testutil::io_error;
using K = FormatError::Kind;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One framed segment, built from the record encoders alone.
Bytes segment(SegmentKind kind, std::span<const uint8_t> payload) {
  const auto h = encode_segment_header(kind, payload.size(), crc32c(payload));
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
void operator+=(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

template <Store S>
Bytes read(S& store, uint64_t at, uint64_t n) {
  Bytes out(n);
  EXPECT_TRUE(store.read_at(at, out).has_value());
  return out;
}

// A new image as creation lays it down: the header, both slots, the first publish.
template <Store S>
CurrentSuperblock create_image(S& store, uint16_t minor = kCurrentFormatMinor) {
  FileHeader h;
  h.minor = minor;
  EXPECT_TRUE(store.write_at(0, encode_file_header(h)).has_value());
  auto init = init_superblocks(store);
  EXPECT_TRUE(init.has_value());
  auto published = publish_superblock(store, kLogStart, *init, std::nullopt);
  EXPECT_TRUE(published.has_value());
  return *published;
}

template <Store S>
uint16_t header_minor(S& store) {
  auto h = decode_file_header(read(store, 0, kFileHeaderSize));
  EXPECT_TRUE(h.has_value());
  return h ? h->minor : 0;
}

template <Store S>
std::vector<SegmentKind> log_kinds(S& store) {
  auto entries = testutil::index_log_segments(store, kLogStart);
  EXPECT_TRUE(entries.has_value());
  std::vector<SegmentKind> kinds;
  if (entries)
    for (const auto& e : *entries) kinds.push_back(e.kind);
  return kinds;
}

const std::vector<StagedSegment> kIndexAndRecord{{SegmentKind::Index, text("ab")},
                                                 {SegmentKind::Record, text("xyz")}};

// ---------------------------------------------------------------------------------------------
// What a commit writes

TEST(Commit, CreationsFirstPublishNamesAMarkerAtTheLogStartInSlotB) {
  VecStore store;
  const auto current = create_image(store);
  EXPECT_EQ(store.bytes().size(), 8274u);
  EXPECT_EQ(current, (CurrentSuperblock{
                         {.generation = 2, .marker_offset = 8224, .marker_payload_length = 18},
                         SuperblockSlot::B}));
  EXPECT_EQ(read(store, kSuperblockSlotA, kSuperblockSize),
            testutil::to_vec(encode_superblock({.generation = 1})));
  EXPECT_EQ(read(store, kLogStart, 50),
            segment(SegmentKind::Publish, encode_publish_marker(8224, 50)));
  EXPECT_EQ(read_current_superblock(store), current);
}

TEST(Commit, LaysDownTheFramedTransactionAndItsMarkerInOneWriteAndOneSync) {
  FaultStore store;
  const auto before = create_image(store);
  store.arm({});

  uint16_t minor = 6;
  auto after = append_transaction(store, kLogStart, minor, before, 7, kIndexAndRecord);
  ASSERT_TRUE(after.has_value());

  // L = 8274; the marker goes at L + 176 + a + b with a = 2, b = 3.
  const uint64_t marker_at = 8274 + 176 + 2 + 3;
  Bytes expected;
  expected += segment(SegmentKind::TxnBegin, encode_txn_marker(7));
  expected += segment(SegmentKind::Index, text("ab"));
  expected += segment(SegmentKind::Record, text("xyz"));
  expected += segment(SegmentKind::TxnCommit, encode_txn_marker(7));
  expected += segment(SegmentKind::Publish, encode_publish_marker(marker_at, 50));
  ASSERT_EQ(store.bytes().size(), 8274 + expected.size());
  EXPECT_EQ(read(store, 8274, expected.size()), expected);

  const Superblock written{
      .generation = 3, .marker_offset = marker_at, .marker_payload_length = 18};
  EXPECT_EQ(*after, (CurrentSuperblock{written, SuperblockSlot::A}));
  EXPECT_EQ(read(store, kSuperblockSlotA, kSuperblockSize),
            testutil::to_vec(encode_superblock(written)));
  EXPECT_EQ(read(store, kSuperblockSlotB, kSuperblockSize),
            testutil::to_vec(encode_superblock(before.superblock)));

  EXPECT_EQ(store.writes(), 2u);  // the log, then the slot
  EXPECT_EQ(store.syncs(),
            1u);  // the commit point, between the two: the slot waits for the next sync
  EXPECT_EQ(minor, 6);

  // The next commit's commit point is the one sync that covers that slot.
  store.arm({});
  auto third = append_transaction(store, kLogStart, minor, *after, 8, kIndexAndRecord);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(store.writes(), 2u);
  EXPECT_EQ(store.syncs(), 1u);
  EXPECT_EQ(third->slot, SuperblockSlot::B);
}

// A log of more than one block: the same bytes, the blocks before the last written one by one, and
// a failure at any of the log's writes cuts the store back.
TEST(Commit, ALogOfSeveralBlocksIsTheSameBytesAndRollsBackFromAnyOfItsWrites) {
  const std::vector<StagedSegment> big{{SegmentKind::Record, Bytes(40'000, 1)},
                                       {SegmentKind::Record, Bytes(40'000, 2)},
                                       {SegmentKind::Index, text("ab")}};
  FaultStore store;
  const auto before = create_image(store);
  const auto image = store.bytes();
  for (int fail_write : {1, 2}) {
    store.arm(FaultStore::Plan{.fail_write = fail_write, .torn_bytes = 10});
    uint16_t minor = 6;
    auto r = append_transaction(store, kLogStart, minor, before, 7, big);
    ASSERT_FALSE(r.has_value()) << fail_write;
    EXPECT_EQ(r.error().after, AfterFailure::RolledBack) << fail_write;
    EXPECT_EQ(store.bytes(), image) << fail_write;
  }
  store.arm({});
  uint16_t minor = 6;
  ASSERT_TRUE(append_transaction(store, kLogStart, minor, before, 7, big).has_value());
  EXPECT_EQ(store.writes(), 3u);  // two blocks of the log (the marker with the last), then the slot
  EXPECT_EQ(store.syncs(), 1u);   // the commit point
  Bytes expected;
  expected += segment(SegmentKind::TxnBegin, encode_txn_marker(7));
  for (const StagedSegment& s : big) expected += segment(s.kind, s.payload);
  expected += segment(SegmentKind::TxnCommit, encode_txn_marker(7));
  expected += segment(SegmentKind::Publish, encode_publish_marker(8274 + expected.size(), 50));
  EXPECT_EQ(read(store, 8274, expected.size()), expected);
  EXPECT_EQ(store.bytes().size(), 8274 + expected.size());
}

TEST(Commit, AnEmptyTransactionAppendsItsTwoMarkersAndAPublish) {
  VecStore store;
  const auto before = create_image(store);
  uint16_t minor = 6;
  ASSERT_TRUE(append_transaction(store, kLogStart, minor, before, 1, {}).has_value());
  EXPECT_EQ(store.bytes().size(), 8274u + 56 + 56 + 50);
}

TEST(Commit, AppendsAtTheMinimumLogOffsetWhenTheStoreIsShorter) {
  VecStore store;
  FileHeader h;
  ASSERT_TRUE(store.write_at(0, encode_file_header(h)).has_value());
  auto init = init_superblocks(store);
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(store.truncate(100).has_value());  // as if nothing after the header had landed
  auto published = publish_superblock(store, kLogStart, *init, std::nullopt);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->superblock.marker_offset, kLogStart);
  EXPECT_EQ(store.bytes().size(), kLogStart + 50);
}

TEST(Commit, SlotsAlternateAndGenerationsRiseByOne) {
  VecStore store;
  auto current = create_image(store);
  uint16_t minor = 6;
  const SuperblockSlot expected_slots[] = {SuperblockSlot::A, SuperblockSlot::B, SuperblockSlot::A,
                                           SuperblockSlot::B};
  for (uint64_t i = 0; i < 4; ++i) {
    const auto untouched = read(store, superblock_slot_offset(current.slot), kSuperblockSize);
    auto next = append_transaction(store, kLogStart, minor, current, i + 1, kIndexAndRecord);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->slot, expected_slots[i]);
    EXPECT_EQ(next->superblock.generation, 3 + i);
    EXPECT_EQ(next->superblock.marker_offset, store.bytes().size() - 50);
    // The slot that was current is never overwritten by the publish that follows it.
    EXPECT_EQ(read(store, superblock_slot_offset(current.slot), kSuperblockSize), untouched);
    EXPECT_EQ(read_current_superblock(store), *next);
    current = *next;
  }
}

TEST(Commit, AGenerationAtTheLargestValueStaysThere) {
  VecStore store;
  auto current = create_image(store);
  current.superblock.generation = std::numeric_limits<uint64_t>::max();
  uint16_t minor = 6;
  auto next = append_transaction(store, kLogStart, minor, current, 1, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->superblock.generation, std::numeric_limits<uint64_t>::max());
}

TEST(Commit, ACheckpointReferenceIsWrittenAndCarriedOverByLaterPublishes) {
  VecStore store;
  const auto created = create_image(store);
  auto with_ref = publish_superblock(store, kLogStart, created,
                                     CheckpointRef{.offset = 9000, .payload_length = 77});
  ASSERT_TRUE(with_ref.has_value());
  EXPECT_EQ(with_ref->superblock.checkpoint_offset, 9000u);
  EXPECT_EQ(with_ref->superblock.checkpoint_payload_length, 77u);

  uint16_t minor = 6;
  auto later = append_transaction(store, kLogStart, minor, *with_ref, 1, kIndexAndRecord);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->superblock.checkpoint_offset, 9000u);
  EXPECT_EQ(later->superblock.checkpoint_payload_length, 77u);
  EXPECT_EQ(read_current_superblock(store), *later);
}

TEST(Commit, ACheckpointIsAppendedWithItsMarkerAndNamedByTheNewSuperblock) {
  FaultStore store;
  const auto created = create_image(store);
  store.arm({});
  auto at = log_append_offset(store, kLogStart);
  ASSERT_TRUE(at.has_value());
  const Bytes payload = text("checkpoint payload");
  auto next = append_checkpoint(store, kLogStart, created, *at, payload);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->superblock.checkpoint_offset, *at);
  EXPECT_EQ(next->superblock.checkpoint_payload_length, payload.size());
  EXPECT_EQ(next->superblock.marker_offset, *at + 32 + payload.size());
  EXPECT_EQ(log_kinds(store),
            (std::vector{SegmentKind::Publish, SegmentKind::Checkpoint, SegmentKind::Publish}));
  EXPECT_EQ(store.writes(), 2u);
  EXPECT_EQ(store.syncs(),
            2u);  // before the slot, and after it: a checkpoint reference is durable on return
}

TEST(Commit, ACheckpointBuiltForAnotherOffsetIsRefusedBeforeWriting) {
  VecStore store;
  const auto created = create_image(store);
  const auto image = store.bytes();
  auto r = append_checkpoint(store, kLogStart, created, 9000, text("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().after, AfterFailure::RolledBack);
  EXPECT_EQ(store.bytes(), image);
}

// ---------------------------------------------------------------------------------------------
// The current superblock

TEST(Commit, TheCurrentSuperblockFallsBackFromADamagedSlotToTheValidOne) {
  const auto valid = [](uint64_t gen) {
    return testutil::to_vec(encode_superblock({.generation = gen}));
  };
  const auto damaged_claiming = [&](uint64_t gen) {
    auto b = valid(gen);
    b[48] ^= 0xFF;  // the checksum no longer matches; magic, version and generation still read
    return b;
  };
  const auto torn_over = [&](uint64_t old_gen, uint64_t new_gen) {
    auto b = valid(old_gen);
    const auto n = valid(new_gen);
    std::copy_n(n.begin(), 16, b.begin());  // the first sector fragment of a newer publish
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> a, b;
    std::optional<CurrentSuperblock> expected;  // nullopt: BadSuperblockChecksum
  };
  const Case cases[] = {
      {"equal generations: slot A", valid(7), valid(7),
       CurrentSuperblock{{.generation = 7}, SuperblockSlot::A}},
      {"slot B newer", valid(3), valid(4), CurrentSuperblock{{.generation = 4}, SuperblockSlot::B}},
      {"slot A newer", valid(5), valid(4), CurrentSuperblock{{.generation = 5}, SuperblockSlot::A}},
      // A damaged slot that claims a newer generation is what a torn publish leaves: fall back.
      {"A damaged, claims 9", damaged_claiming(9), valid(4),
       CurrentSuperblock{{.generation = 4}, SuperblockSlot::B}},
      {"B torn mid-write", valid(5), torn_over(4, 6),
       CurrentSuperblock{{.generation = 5}, SuperblockSlot::A}},
      {"A zeroed", std::vector<uint8_t>(4096, 0), valid(2),
       CurrentSuperblock{{.generation = 2}, SuperblockSlot::B}},
      {"both damaged", damaged_claiming(3), damaged_claiming(4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = current_superblock_of(c.a, c.b);
    if (c.expected) {
      EXPECT_EQ(r, *c.expected) << c.name;
    } else {
      EXPECT_EQ(format_error(r), FormatError::simple(K::BadSuperblockChecksum)) << c.name;
    }
  }
}

TEST(Commit, APublishAfterAFallbackOverwritesTheDamagedSlotWithTheNextGeneration) {
  VecStore store;
  create_image(store);
  auto slot_b = testutil::to_vec(encode_superblock({.generation = 4,
                                                    .marker_offset = 8224,
                                                    .checkpoint_offset = 8300,
                                                    .marker_payload_length = 18,
                                                    .checkpoint_payload_length = 9}));
  auto slot_a = testutil::to_vec(encode_superblock({.generation = 9}));
  slot_a[48] ^= 0xFF;
  ASSERT_TRUE(store.write_at(kSuperblockSlotA, slot_a).has_value());
  ASSERT_TRUE(store.write_at(kSuperblockSlotB, slot_b).has_value());

  auto current = read_current_superblock(store);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->slot, SuperblockSlot::B);
  uint16_t minor = 6;
  auto next = append_transaction(store, kLogStart, minor, *current, 1, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->slot, SuperblockSlot::A);
  EXPECT_EQ(next->superblock.generation, 5u);
  EXPECT_EQ(next->superblock.checkpoint_offset, 8300u);
  EXPECT_EQ(read_current_superblock(store), *next);
}

TEST(Commit, AnImageShorterThanBothSlotsFailsWithTheStoresReadError) {
  VecStore store(Bytes(8000, 0));
  EXPECT_EQ(io_error(read_current_superblock(store)).text, "read past end of VecStore");
}

// ---------------------------------------------------------------------------------------------
// Format upgrades

TEST(Commit, ACommitRaisesAnOlderImageToMinor6WithOneSyncedHeaderWritePerStep) {
  struct Case {
    uint16_t from;
    uint64_t header_writes;
  };
  for (const auto c : {Case{3, 3}, Case{4, 2}, Case{5, 1}, Case{6, 0}}) {
    FaultStore store;
    const auto current = create_image(store, c.from);
    store.arm({});
    uint16_t minor = c.from;
    ASSERT_TRUE(
        append_transaction(store, kLogStart, minor, current, 1, kIndexAndRecord).has_value())
        << c.from;
    EXPECT_EQ(minor, 6) << c.from;
    EXPECT_EQ(header_minor(store), 6) << c.from;
    EXPECT_EQ(store.writes(), c.header_writes + 2) << c.from;
    EXPECT_EQ(store.syncs(), c.header_writes + 1) << c.from;
  }
}

TEST(Commit, RaisingToMinor5IsOneStepAndNothingFromMinor5On) {
  struct Case {
    uint16_t from, to;
    uint64_t writes;
  };
  for (const auto c : {Case{3, 5, 1}, Case{4, 5, 1}, Case{5, 5, 0}, Case{6, 6, 0}}) {
    FaultStore store;
    create_image(store, c.from);
    store.arm({});
    uint16_t minor = c.from;
    ASSERT_TRUE(ensure_format_minor_5(store, minor).has_value());
    EXPECT_EQ(minor, c.to) << c.from;
    EXPECT_EQ(header_minor(store), c.to) << c.from;
    EXPECT_EQ(store.writes(), c.writes) << c.from;
    EXPECT_EQ(store.syncs(), c.writes) << c.from;
  }
}

TEST(Commit, AnUpgradeKeepsTheHeadersCarriedFieldsAndClearsTheIgnoredOnes) {
  VecStore store;
  create_image(store, 3);
  auto raw = read(store, 0, kFileHeaderSize);
  testutil::put_u32(raw, 8, 40);             // header length: carried
  testutil::put_u64(raw, 12, 0x1122334455);  // reserved: carried
  raw[25] = 0xEE;                            // ignored
  ASSERT_TRUE(store.write_at(0, raw).has_value());

  uint16_t minor = 3;
  ASSERT_TRUE(ensure_format_minor_6(store, minor).has_value());
  auto header = decode_file_header(read(store, 0, kFileHeaderSize));
  EXPECT_EQ(header,
            (FileHeader{.reserved = 0x1122334455, .header_length = 40, .major = 0, .minor = 6}));
  EXPECT_EQ(read(store, 0, kFileHeaderSize)[25], 0);
}

TEST(Commit, AnUpgradeOfAnImageWithoutAValidHeaderFailsWithTheHeadersError) {
  VecStore store(Bytes(8224, 0));
  uint16_t minor = 3;
  auto r = ensure_format_minor_6(store, minor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().after, AfterFailure::RolledBack);
  EXPECT_EQ(r.error().error.get_if<FormatError>()->kind, K::BadMagic);
  EXPECT_EQ(minor, 3);
}

// ---------------------------------------------------------------------------------------------
// Refusals and failures

TEST(Commit, ASegmentOverTheReadersLimitIsRefusedBeforeAnyByteIsWritten) {
  FaultStore store;
  const auto current = create_image(store, 5);
  const auto image = store.bytes();
  store.arm({});
  const std::vector<StagedSegment> segments{
      {SegmentKind::Record, text("fine")},
      {SegmentKind::Record, Bytes(kMaxSegmentPayloadLength + 1)}};
  uint16_t minor = 5;
  auto r = append_transaction(store, kLogStart, minor, current, 1, segments);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().after, AfterFailure::RolledBack);
  EXPECT_EQ(*r.error().error.get_if<FormatError>(),
            FormatError::with_message(K::InvalidCatalogPayload,
                                      "segment payload length 67108865 exceeds maximum 67108864"));
  EXPECT_EQ(store.writes(), 0u);
  EXPECT_EQ(store.syncs(), 0u);
  EXPECT_EQ(store.bytes(), image);
  EXPECT_EQ(minor, 5);  // not even the header was raised
}

// An open transaction takes back the segments of a failed change: a refused segment among them no
// longer refuses the commit, one before the cut still does, and the bytes are those of the list.
// Segments of several hundred kilobytes fill the log's blocks, so the cut also drops whole blocks.
TEST(Commit, AStagedLogCutBackForgetsTheSegmentsAfterTheMark) {
  const std::vector<StagedSegment> kept{{SegmentKind::Record, text("kept")},
                                        {SegmentKind::Index, Bytes(700'000, 1)},
                                        {SegmentKind::Record, Bytes(700'000, 2)}};
  for (size_t keep = 0; keep <= kept.size(); ++keep) {
    StagedLog log = staged_log_of(3, std::span(kept).first(keep));
    const StagedLog::Mark mark = log.mark();
    log.append(SegmentKind::Record, Bytes(800'000, 3));
    log.append(SegmentKind::Record, Bytes(kMaxSegmentPayloadLength + 1));
    log.append(SegmentKind::Record, text("dropped"));
    ASSERT_FALSE(log.check().has_value());
    log.cut_back(mark);
    EXPECT_TRUE(log.check().has_value()) << keep;
    EXPECT_EQ(log.segment_count(), keep);
    log.append(SegmentKind::Record, text("after"));
    std::vector<StagedSegment> expected(kept.begin(),
                                        kept.begin() + static_cast<std::ptrdiff_t>(keep));
    expected.push_back({SegmentKind::Record, text("after")});
    EXPECT_EQ(std::move(log).finish(), staged_log_of(3, expected).finish()) << keep;
  }

  StagedLog refused(4);
  refused.append(SegmentKind::Record, Bytes(kMaxSegmentPayloadLength + 1));
  const StagedLog::Mark after = refused.mark();
  refused.append(SegmentKind::Record, text("later"));
  refused.cut_back(after);
  EXPECT_FALSE(refused.check().has_value());
}

// A payload written in place frames exactly as the same bytes appended, also where it opens a new
// block or is itself over the limit (noted for the commit to refuse).
TEST(Commit, APayloadWrittenInPlaceIsStagedAsTheSameBytesAppended) {
  const std::vector<StagedSegment> segments{
      {SegmentKind::Index, text("in place")},
      {SegmentKind::Record, Bytes(900'000, 7)},
      {SegmentKind::Index, Bytes(300'000, 8)},
      {SegmentKind::Record, Bytes(kMaxSegmentPayloadLength + 1, 9)}};
  StagedLog written(5);
  for (const StagedSegment& s : segments)
    written.append_written(s.kind, s.payload.size(), [&](std::span<uint8_t> out) {
      std::ranges::copy(s.payload, out.begin());
    });
  StagedLog appended = staged_log_of(5, segments);
  EXPECT_EQ(written.size(), appended.size());
  EXPECT_EQ(written.segment_count(), segments.size());
  EXPECT_FALSE(written.check().has_value());
  EXPECT_EQ(std::move(written).finish(), std::move(appended).finish());
}

// Each failure point of a commit on a minor-6 image (writes: 1 the log, 2 the slot; sync 1 the
// commit point, the only one) and on a minor-5 image (write 1 and sync 1 are the header's). A
// transaction that is not in the log afterwards left nothing of itself there: its failure was
// reported, so no reopen may find it.
TEST(Commit, AFailedCommitRollsBackOrReportsTheStoreBroken) {
  using Plan = FaultStore::Plan;
  struct Case {
    const char* name;
    uint16_t minor;
    Plan plan;
    AfterFailure after;
    std::optional<bool>
        committed;  // the transaction is in the log afterwards (nullopt: torn residue)
  };
  const Case cases[] = {
      {"log write fails", 6, Plan{.fail_write = 1}, AfterFailure::RolledBack, false},
      {"log write fails half-way", 6, Plan{.fail_write = 1, .torn_bytes = 100},
       AfterFailure::RolledBack, false},
      {"log write fails, cut-back fails", 6,
       Plan{.fail_write = 1, .torn_bytes = 100, .fail_truncate = 1}, AfterFailure::Broken,
       std::nullopt},
      {"log write fails, cut-back sync fails", 6,
       Plan{.fail_write = 1, .torn_bytes = 100, .fail_sync = 1}, AfterFailure::Broken, false},
      {"commit point sync fails", 6, Plan{.fail_sync = 1}, AfterFailure::Broken, false},
      {"commit point sync fails, cut-back fails", 6, Plan{.fail_sync = 1, .fail_truncate = 1},
       AfterFailure::Broken, true},
      {"slot write fails", 6, Plan{.fail_write = 2, .torn_bytes = 20}, AfterFailure::Broken, true},
      {"header write fails", 5, Plan{.fail_write = 1}, AfterFailure::RolledBack, false},
      {"header sync fails", 5, Plan{.fail_sync = 1}, AfterFailure::Broken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore store;
    const auto current = create_image(store, c.minor);
    const auto image = store.bytes();
    store.arm(c.plan);
    uint16_t minor = c.minor;
    auto r = append_transaction(store, kLogStart, minor, current, 1, kIndexAndRecord);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().after, c.after);
    EXPECT_EQ(r.error().error.category(), EngineError::Category::Io);
    store.arm({});

    if (c.after == AfterFailure::RolledBack) {
      EXPECT_EQ(store.bytes(), image);
    }
    if (c.committed) {
      EXPECT_EQ(std::ranges::count(log_kinds(store), SegmentKind::TxnCommit), *c.committed ? 1 : 0);
      if (!*c.committed) {
        EXPECT_EQ(log_kinds(store), std::vector{SegmentKind::Publish});
      }
    }

    // Whatever happened, the next open judges the image without an error.
    auto sb = read_current_superblock(store);
    ASSERT_TRUE(sb.has_value());
    auto tail = scan_log_tail(store, kLogStart, header_minor(store), sb->superblock);
    ASSERT_TRUE(tail.has_value());
    if (c.after != AfterFailure::RolledBack) continue;

    // A rolled-back failure does not poison the next commit: it lands clean, and alone.
    uint16_t minor_now = minor;
    auto next = append_transaction(store, kLogStart, minor_now, current, 2, kIndexAndRecord);
    ASSERT_TRUE(next.has_value());
    auto after_next = scan_log_tail(store, kLogStart, header_minor(store), next->superblock);
    EXPECT_EQ(after_next, (LogTail{store.bytes().size(), std::nullopt}));
    EXPECT_EQ(log_kinds(store),
              (std::vector{SegmentKind::Publish, SegmentKind::TxnBegin, SegmentKind::Index,
                           SegmentKind::Record, SegmentKind::TxnCommit, SegmentKind::Publish}));
  }
}

TEST(Commit, AFailedUpgradeStepLeavesTheCallersMinorAtTheLastOneWritten) {
  FaultStore store;
  const auto current = create_image(store, 3);
  store.arm({.fail_write = 2});  // 3 -> 4 lands, 4 -> 5 fails
  uint16_t minor = 3;
  auto r = append_transaction(store, kLogStart, minor, current, 1, kIndexAndRecord);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(minor, 4);
  EXPECT_EQ(header_minor(store), 4);
}

// A checkpoint's slot is synced before it returns: each of its two syncs can fail, and both leave
// the checkpoint in the log with the store reported broken.
TEST(Commit, ACheckpointWhoseSyncFailsReportsTheStoreBroken) {
  for (uint64_t failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    FaultStore store;
    const auto created = create_image(store);
    store.arm({.fail_sync = failing});
    auto at = log_append_offset(store, kLogStart);
    ASSERT_TRUE(at.has_value());
    auto r = append_checkpoint(store, kLogStart, created, *at, text("checkpoint payload"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().after, AfterFailure::Broken);
    EXPECT_EQ(store.syncs(), failing);
    EXPECT_EQ(log_kinds(store),
              (std::vector{SegmentKind::Publish, SegmentKind::Checkpoint, SegmentKind::Publish}));
  }
}

// ---------------------------------------------------------------------------------------------
// Power loss

// Runs commits (and a checkpoint) over a store that records every write and sync, then rebuilds
// the image of a crash at every operation, with any subset of the unsynced writes before it kept
// and the operation in flight torn at several points.
// Every image must open: a current superblock, a tail verdict without an error, every commit
// acknowledged before the crash below `safe_end`, and a sound log once cut there.
void check_every_crash_point(uint16_t start_minor) {
  VecStore base_store;
  auto current = create_image(base_store, start_minor);
  CrashStore store(base_store.bytes());

  struct Ack {
    size_t ops;            // operations recorded when the call returned
    uint64_t durable_end;  // end of its publish marker
  };
  std::vector<Ack> acks;
  uint16_t minor = start_minor;
  const std::vector<std::vector<StagedSegment>> txns{
      kIndexAndRecord,
      {{SegmentKind::Record, Bytes(20000, 0x5A)}},  // spans several read chunks
      {},
      {{SegmentKind::CatalogChange, text("c")}, {SegmentKind::Record, text("r")}},
  };
  for (size_t i = 0; i < txns.size(); ++i) {
    auto next = append_transaction(store, kLogStart, minor, current, i + 1, txns[i]);
    ASSERT_TRUE(next.has_value());
    current = *next;
    acks.push_back({store.ops().size(), current.superblock.marker_offset + 50});
    if (i == 1) {
      auto at = log_append_offset(store, kLogStart);
      ASSERT_TRUE(at.has_value());
      auto cp = append_checkpoint(store, kLogStart, current, *at, Bytes(300, 0xC4));
      ASSERT_TRUE(cp.has_value());
      current = *cp;
    }
  }

  size_t images = 0;
  for (size_t k = 0; k <= store.ops().size(); ++k) {
    std::vector<CrashStore::Tear> tears{{}};
    if (k < store.ops().size()) {
      if (const auto* w = std::get_if<CrashStore::Write>(&store.ops()[k])) {
        const uint64_t n = w->bytes.size();
        for (uint64_t landed : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{32}, uint64_t{33},
                                uint64_t{60}, n / 2, n - 1}) {
          tears.push_back({landed, false});
          tears.push_back({landed, true});
        }
      }
    }
    uint64_t must_keep = 0;
    for (const auto& a : acks)
      if (a.ops <= k) must_keep = a.durable_end;

    const uint64_t subsets = uint64_t{1} << store.unsynced_before(k);
    for (uint64_t kept = 0; kept < subsets; ++kept)
      for (const auto tear : tears) {
        SCOPED_TRACE(::testing::Message()
                     << "crash at op " << k << ", unsynced kept 0x" << std::hex << kept << std::dec
                     << ", " << tear.landed << " bytes landed"
                     << (tear.zero_fill ? ", rest zero-filled" : ""));
        ++images;
        VecStore crashed(store.image_at(k, tear, kept));
        auto sb = read_current_superblock(crashed);
        ASSERT_TRUE(sb.has_value());
        const uint16_t crashed_minor = header_minor(crashed);
        auto tail = scan_log_tail(crashed, kLogStart, crashed_minor, sb->superblock);
        ASSERT_TRUE(tail.has_value()) << tail.error().diagnostic();
        EXPECT_GE(tail->safe_end, must_keep);
        // Whichever slot is current, nothing below its published end is damaged.
        if (sb->superblock.marker_offset != 0) {
          EXPECT_GE(tail->safe_end, sb->superblock.marker_offset + kPublishMarkerSegmentLength);
        }
        EXPECT_EQ(tail->reason.has_value(), tail->safe_end != crashed.bytes().size());

        // Cut as auto-truncate would: the rest is a sound log of whole transactions.
        ASSERT_TRUE(crashed.truncate(tail->safe_end).has_value());
        auto again = scan_log_tail(crashed, kLogStart, crashed_minor, sb->superblock);
        EXPECT_EQ(again, (LogTail{tail->safe_end, std::nullopt}));
        EXPECT_TRUE(testutil::index_log_segments(crashed, kLogStart).has_value());
      }
  }
  EXPECT_GT(images, 100u);
}

TEST(PowerLoss, EveryCrashPointOfSeveralCommitsLeavesAnImageThatOpensWithEveryAcknowledgedCommit) {
  check_every_crash_point(6);
}

TEST(PowerLoss, CrashesDuringTheUpgradeOfAnOlderImageLoseNoAcknowledgedCommit) {
  check_every_crash_point(3);
}

}  // namespace
}  // namespace tarnwick
