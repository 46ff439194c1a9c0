// Open or create: the new image's bytes, the checks of an existing image, the recovery modes over
// damaged tails, crash artefacts, the file store, and the power-loss model over every crash point.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crash_files.h"
#include "fault_store.h"
#include "format/superblock.h"
#include "log/open.h"
#include "log_testing.h"
#include "record_test_util.h"
#include "store/file_storage.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace logtest;
using testing_util::hex;

Result<OpenedDatabase<VecStore>> open_bytes(Bytes bytes, RecoveryMode mode) {
  return open_detail::open_store(":memory:", VecStore(std::move(bytes)), mode,
                                 [](VecStore&) -> Result<void> { return {}; });
}

TEST(OpenCreate, ANewImageHasExactlyTheseBytes) {
  const Bytes image = new_image_bytes();
  ASSERT_EQ(image.size(), 8274u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 32),
            hex("4b444230 0000 0600 20000000 0000000000000000 0000000000000000 00000000"));
  // Slot A: generation 1, nothing named. Slot B: generation 2, the marker at 8224.
  auto a = decode_superblock(std::span(image).subspan(32, 4096));
  auto b = decode_superblock(std::span(image).subspan(4128, 4096));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, (Superblock{.generation = 1}));
  EXPECT_EQ(*b, (Superblock{.generation = 2, .marker_offset = 8224, .marker_payload_length = 18}));
  // Offsets 0..47 of slot B, then the CRC-32C of those 48 bytes.
  const Bytes slot_b =
      hex("4b534230 0100 0000 0200000000000000 2020000000000000 12000000 00 00000000000000"
          "0000000000000000 00000000");
  EXPECT_EQ(Bytes(image.begin() + 4128, image.begin() + 4128 + 48), slot_b);
  const uint32_t crc = crc32c(slot_b);
  EXPECT_EQ(Bytes(image.begin() + 4128 + 48, image.begin() + 4128 + 52),
            (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
  const Bytes marker(image.begin() + 8224, image.end());
  const Bytes marker_payload = hex("0000 2020000000000000 3200000000000000");
  EXPECT_EQ(Bytes(marker.begin() + 32, marker.end()), marker_payload);
  const auto header = encode_segment_header(SegmentKind::Publish, 18, crc32c(marker_payload));
  EXPECT_EQ(Bytes(marker.begin(), marker.begin() + 32), Bytes(header.begin(), header.end()));
  EXPECT_EQ(Bytes(image.begin() + 4128 + 52, image.begin() + 8224), Bytes(4044, 0));
}

TEST(OpenCreate, AnEmptyStoreBecomesANewDatabaseAndReopeningItWritesNothing) {
  auto db = open_vec_store_database(":memory:", {}, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->store.bytes(), new_image_bytes());
  EXPECT_EQ(db->recovery_info, RecoveryInfo{});
  EXPECT_EQ(db->format_minor, 6);
  EXPECT_EQ(db->last_txn_id, 0u);
  EXPECT_EQ(db->log_start, 8224u);
  EXPECT_EQ(db->superblock.slot, SuperblockSlot::B);
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto again = open_bytes(new_image_bytes(), mode);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->store.bytes(), new_image_bytes());
    EXPECT_EQ(again->recovery_info, RecoveryInfo{});
  }
}

TEST(OpenCreate, ShortAndOldImagesAreCheckedInOrder) {
  Bytes minor2 = hex("4b444230 0000 0200 20000000 0000000000000000 0000000000000000 00000000");
  const Bytes fresh = new_image_bytes();
  Bytes minor6 = Bytes(fresh.begin(), fresh.begin() + 32);
  Bytes minor2_long = minor2;
  minor2_long.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<FormatError> want;  // none: opens
  };
  const Case cases[] = {
      {"ten bytes", Bytes(10, 0xaa),
       FormatError::truncated(FormatError::Kind::TruncatedHeader, 10, 32)},
      {"minor 2, 33 bytes", minor2_long, FormatError::unsupported_version(0, 2)},
      {"minor 6, header only", minor6,
       FormatError::truncated(FormatError::Kind::TruncatedSuperblock, 32, 8224)},
      {"bad magic", hex("4b444231 00000000000000000000000000000000000000000000000000000000"),
       FormatError::bad_magic(FormatError::Kind::BadMagic, {'K', 'D', 'B', '1'})},
      {"minor 2, header only", minor2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_bytes(c.bytes, RecoveryMode::Strict);
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->format_minor, 3);
      EXPECT_EQ(r->store.bytes().size(), 8274u);
      EXPECT_EQ(r->store.bytes()[6], 3);
    } else {
      EXPECT_EQ(format_error(r), *c.want);
    }
  }
}

// A base log: users created and two users committed, each published.
LogBuilder base_log() {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  log.publish();
  log.txn(2, {seg(SegmentKind::Index, name_index(1, "a")), seg(SegmentKind::Record, user(1, "a"))});
  log.publish();
  return log;
}

// Makes the current superblock name the last publish marker of `log` (as a real publish would).
void publish_in_slot(LogBuilder& log, uint64_t marker_offset, uint64_t generation = 3) {
  const auto sb = encode_superblock(Superblock{
      .generation = generation, .marker_offset = marker_offset, .marker_payload_length = 18});
  std::copy(sb.begin(), sb.end(),
            log.bytes().begin() + static_cast<std::ptrdiff_t>(kSuperblockSlotA));
}

TEST(OpenRecovery, DamagedTailsAreRefusedOrCutAsTheModeSays) {
  struct Case {
    const char* name;
    void (*damage)(LogBuilder&);  // applied after the base log; returns nothing
    const char* reason;           // nullptr: clean
    int64_t user_after_cut;       // a user id that must be present after auto-truncate (0: none)
  };
  const Case cases[] = {
      {"clean", [](LogBuilder&) {}, nullptr, 1},
      {"uncommitted transaction",
       [](LogBuilder& l) {
         l.begin(3);
         l.record(user(2, "b"));
       },
       "uncommitted_transaction", 1},
      {"nested begin",
       [](LogBuilder& l) {
         l.begin(3);
         l.record(user(2, "b"));
         l.begin(4);
         l.commit(4);
       },
       "uncommitted_transaction", 1},
      {"id mismatch",
       [](LogBuilder& l) {
         l.begin(3);
         l.record(user(2, "b"));
         l.commit(4);
       },
       "txn_id_mismatch", 1},
      {"orphan commit", [](LogBuilder& l) { l.commit(3); }, "orphan_txn_commit", 1},
      {"a few stray bytes", [](LogBuilder& l) { l.raw(Bytes(17, 0x5a)); }, "torn_tail", 1},
      {"payload cut short",
       [](LogBuilder& l) {
         l.txn(3, {seg(SegmentKind::Record, user(2, "b"))});
         l.bytes().resize(l.bytes().size() - 10);
       },
       "uncommitted_transaction", 1},
      {"payload checksum after a commit",
       [](LogBuilder& l) {
         l.txn(3, {seg(SegmentKind::Record, user(2, "b"))});
         l.record(user(3, "c"));
         l.bytes().back() ^= 1;
         l.txn(4, {seg(SegmentKind::Record, user(4, "d"))});  // after damage: never examined
       },
       "torn_tail", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder log = base_log();
    const uint64_t clean_end = log.size();
    publish_in_slot(log, clean_end - kPublishMarkerSegmentLength);
    c.damage(log);
    const uint64_t damaged_len = log.size();

    VecStore probe = log.store();
    auto sb = read_current_superblock(probe);
    ASSERT_TRUE(sb.has_value());
    auto scanned = scan_log_tail(probe, kLogStart, 6, sb->superblock);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().display();

    auto strict = open_bytes(log.bytes(), RecoveryMode::Strict);
    auto autod = open_bytes(log.bytes(), RecoveryMode::AutoTruncate);
    ASSERT_TRUE(autod.has_value()) << autod.error().display();
    EXPECT_TRUE(find_user(autod->live, c.user_after_cut).has_value());
    if (c.reason == nullptr) {
      EXPECT_FALSE(scanned->reason.has_value());
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(strict->recovery_info, RecoveryInfo{});
      EXPECT_EQ(autod->recovery_info, RecoveryInfo{});
      continue;
    }
    ASSERT_TRUE(scanned->reason.has_value());
    EXPECT_EQ(tail_reason_text(*scanned->reason), c.reason);
    EXPECT_EQ(format_error(strict), FormatError::unclean_log_tail(scanned->safe_end, c.reason));
    EXPECT_EQ(autod->recovery_info, (RecoveryInfo{damaged_len - scanned->safe_end, c.reason}));
    EXPECT_EQ(autod->store.bytes().size(), scanned->safe_end);
    EXPECT_EQ(autod->store.bytes(),
              Bytes(log.bytes().begin(),
                    log.bytes().begin() + static_cast<std::ptrdiff_t>(scanned->safe_end)));
    // What was cut is not in the state, and reopening the cut image changes nothing more.
    EXPECT_FALSE(find_user(autod->live, 4).has_value());
    auto again = open_bytes(autod->store.bytes(), RecoveryMode::Strict);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->live.rows.size(), autod->live.rows.size());
  }
}

// An auto-truncating open makes its cut durable before it returns: it truncates, then syncs, and
// writes nothing. An open that cuts nothing (a clean log, or a strict open refusing the tail)
// neither writes nor syncs.
TEST(OpenRecovery, AnAutoTruncatingOpenSyncsItsCutBeforeItReturns) {
  using testutil::CrashStore;
  LogBuilder log = base_log();
  const uint64_t clean_end = log.size();
  publish_in_slot(log, clean_end - kPublishMarkerSegmentLength);
  const Bytes clean = log.bytes();
  log.raw(Bytes(17, 0x5a));
  const auto open_recorded = [](const Bytes& image, RecoveryMode mode) {
    return open_detail::open_store(":memory:", CrashStore(image), mode,
                                   [](CrashStore&) -> Result<void> { return {}; });
  };
  auto cut = open_recorded(log.bytes(), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  const auto& ops = cut->store.ops();
  ASSERT_EQ(ops.size(), 2u);
  const auto* truncation = std::get_if<CrashStore::Truncate>(&ops[0]);
  ASSERT_NE(truncation, nullptr);
  EXPECT_EQ(truncation->length, clean_end);
  EXPECT_TRUE(std::holds_alternative<CrashStore::Sync>(ops[1]));
  EXPECT_EQ(cut->store.image_at(ops.size(), {}, 0), clean);  // durable once the open returned

  EXPECT_FALSE(open_recorded(log.bytes(), RecoveryMode::Strict).has_value());
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto untouched = open_recorded(clean, mode);
    ASSERT_TRUE(untouched.has_value()) << untouched.error().display();
    EXPECT_TRUE(untouched->store.ops().empty());
  }
}

TEST(OpenRecovery, AnOlderMinorReportsOnlyItsTornEnd) {
  LogBuilder log;
  log.set_minor(5);
  log.catalog(create_users());
  log.begin(1);
  log.record(user(1, "a"));
  const uint64_t whole = log.size();
  log.raw(Bytes(20, 0x11));
  auto strict = open_bytes(log.bytes(), RecoveryMode::Strict);
  EXPECT_EQ(format_error(strict), FormatError::unclean_log_tail(whole, "torn_tail_pre_v6"));
  auto autod = open_bytes(log.bytes(), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(autod.has_value()) << autod.error().display();
  EXPECT_EQ(autod->recovery_info, (RecoveryInfo{20, "torn_tail_pre_v6"}));
  EXPECT_EQ(autod->format_minor, 5);  // an open never raises the minor
  EXPECT_EQ(user_name(autod->live, 1), "a");
}

TEST(OpenRecovery, DamageBeforeThePublishedEndFailsInBothModes) {
  LogBuilder log = base_log();
  publish_in_slot(log, log.size() - kPublishMarkerSegmentLength);
  // The record of user 1 lies before the last publish marker: flip one byte of its payload.
  log.bytes()[log.size() - kPublishMarkerSegmentLength - 56 - 2] ^= 1;
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto r = open_bytes(log.bytes(), mode);
    EXPECT_EQ(format_error(r).kind, FormatError::Kind::BadSegmentPayloadChecksum);
  }
}

// Everything below the end of the marker the current superblock names was synced before that
// superblock was written: a store that ends before it, or a header there that does not decode, is
// corruption in both modes and is never cut away. Only the marker's content is passed over by
// auto-truncate.
TEST(OpenRecovery, NothingBelowThePublishedEndIsEverCutAway) {
  struct Case {
    const char* name;
    void (*damage)(LogBuilder&);
    FormatError
        expected;  // in both modes; `got` and `expected` of a truncation are filled in below
  };
  const Case cases[] = {
      {"a marker named past the end of the store",
       [](LogBuilder& l) { publish_in_slot(l, l.size() + 1000); },
       FormatError::simple(FormatError::Kind::TruncatedSegmentHeader)},
      {"a store cut short of the named marker's end",
       [](LogBuilder& l) {
         publish_in_slot(l, l.size() - kPublishMarkerSegmentLength);
         l.bytes().resize(l.size() - 20);
       },
       FormatError::simple(FormatError::Kind::TruncatedSegmentHeader)},
      {"a marker whose header is damaged, over a damaged record",
       [](LogBuilder& l) {
         const uint64_t marker = l.size() - kPublishMarkerSegmentLength;
         publish_in_slot(l, marker);
         l.bytes()[marker + 29] ^= 1;
         l.bytes()[marker - 56 - 2] ^= 1;  // the record of user 1
       },
       FormatError::simple(FormatError::Kind::BadSegmentHeaderChecksum)},
      {"a marker named inside a record",
       [](LogBuilder& l) { publish_in_slot(l, l.size() - kPublishMarkerSegmentLength - 40); },
       FormatError::bad_magic(FormatError::Kind::BadSegmentMagic, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder log = base_log();
    c.damage(log);
    VecStore probe = log.store();
    auto sb = read_current_superblock(probe);
    ASSERT_TRUE(sb.has_value());
    FormatError expected = c.expected;
    if (expected.kind == FormatError::Kind::TruncatedSegmentHeader) {
      expected.got = log.size();
      expected.expected = published_log_end(sb->superblock, kLogStart);
    }
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto r = open_bytes(log.bytes(), mode);
      if (expected.kind == FormatError::Kind::BadSegmentMagic) {
        EXPECT_EQ(format_error(r).kind, expected.kind);
      } else {
        EXPECT_EQ(format_error(r), expected);
      }
    }
  }
}

TEST(OpenRecovery, AMarkerOfTheWrongKindFailsOnlyAStrictOpen) {
  LogBuilder log = base_log();
  // The superblock names the TxnCommit before the last marker: whole, synced, not a marker.
  publish_in_slot(log, log.size() - kPublishMarkerSegmentLength - 56);
  EXPECT_EQ(format_error(open_bytes(log.bytes(), RecoveryMode::Strict)),
            FormatError::unsupported_version(0, 0));
  auto autod = open_bytes(log.bytes(), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(autod.has_value()) << autod.error().display();
  EXPECT_EQ(autod->recovery_info, RecoveryInfo{});
  EXPECT_EQ(user_name(autod->live, 1), "a");
}

TEST(OpenRecovery, ASlotThatDoesNotDecodeFallsBackToTheOther) {
  LogBuilder log = base_log();
  publish_in_slot(log, log.size() - kPublishMarkerSegmentLength);
  log.bytes()[kSuperblockSlotA + 40] ^= 0xff;  // covered by the checksum; generation still reads 3
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto r = open_bytes(log.bytes(), mode);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(user_name(r->live, 1), "a");
  }
}

TEST(OpenRecovery, ATruePrefixOfANewImageOpensAsANewDatabaseOnlyInAutoTruncateMode) {
  const Bytes image = new_image_bytes();
  // Before the publish's slot write: slot B still at generation 0, the marker perhaps written.
  Bytes before_publish = image;
  std::copy_n(encode_superblock(Superblock{}).begin(), kSuperblockSize,
              before_publish.begin() + static_cast<std::ptrdiff_t>(kSuperblockSlotB));
  for (const Bytes* whole : {&image, static_cast<const Bytes*>(&before_publish)}) {
    for (size_t len : {size_t{1}, size_t{31}, size_t{32}, size_t{100}, size_t{4128}, size_t{8224},
                       size_t{8250}}) {
      SCOPED_TRACE(::testing::Message()
                   << len << (whole == &image ? " after" : " before") << " the publish");
      const Bytes prefix(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(len));
      ASSERT_TRUE(is_new_image_prefix(prefix));
      // With both slots whole and slot B still at generation 0, it is an image of its own that
      // names no marker, and opens as such.
      if (whole != &image && len >= kLogStart) continue;
      EXPECT_FALSE(open_bytes(prefix, RecoveryMode::Strict).has_value());
      auto r = open_bytes(prefix, RecoveryMode::AutoTruncate);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(r->live.rows.empty());
      EXPECT_EQ(r->live.catalog.size(), 0u);
      EXPECT_EQ(r->recovery_info, RecoveryInfo{});
      EXPECT_EQ(r->store.bytes(), image);
    }
  }
}

TEST(OpenRecovery, WhatIsNoTruePrefixOfANewImageFailsAsTheImageItClaimsToBe) {
  struct Case {
    const char* name;
    Bytes bytes;
    FormatError expected;
  };
  const Bytes image = new_image_bytes();
  Bytes kdb0_zeros = {'K', 'D', 'B', '0'};
  kdb0_zeros.resize(10, 0);
  Bytes holes = image;  // the slots landed, the header did not
  std::fill(holes.begin(), holes.begin() + 32, 0);
  Bytes header_and_zeros(image.begin(), image.begin() + 32);  // the slots never landed
  header_and_zeros.resize(kLogStart, 0);
  const Case cases[] = {
      {"ten zero bytes", Bytes(10, 0),
       FormatError::truncated(FormatError::Kind::TruncatedHeader, 10, 32)},
      {"the magic and six zero bytes", kdb0_zeros,
       FormatError::truncated(FormatError::Kind::TruncatedHeader, 10, 32)},
      {"a zeroed header", holes, FormatError::bad_magic(FormatError::Kind::BadMagic, {0, 0, 0, 0})},
      {"a header and zeroed slots", header_and_zeros,
       FormatError::simple(FormatError::Kind::BadSuperblockChecksum)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_new_image_prefix(c.bytes));
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate})
      EXPECT_EQ(format_error(open_bytes(c.bytes, mode)), c.expected);
  }
}

TEST(OpenRecovery, RecoveryModesHaveTheirPythonTexts) {
  EXPECT_EQ(recovery_mode_text(RecoveryMode::Strict), "strict");
  EXPECT_EQ(recovery_mode_text(RecoveryMode::AutoTruncate), "auto_truncate");
  EXPECT_EQ(recovery_mode_from_text("strict"), RecoveryMode::Strict);
  EXPECT_EQ(recovery_mode_from_text("auto_truncate"), RecoveryMode::AutoTruncate);
  EXPECT_EQ(recovery_mode_from_text("Strict"), std::nullopt);
}

class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-open-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "db.tarnwick").string(); }
  std::filesystem::path dir_;
};

TEST_F(OpenFile, ANewFileIsCreatedAndReopenedThroughTheFileStore) {
  {
    auto pager = open_file_storage(path(), true);
    ASSERT_TRUE(pager.has_value()) << pager.error().display();
    auto db = open_database_file(path(), std::move(*pager), RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(db->path, path());
    const std::vector<StagedSegment> segs{seg(SegmentKind::CatalogChange, create_users())};
    ASSERT_TRUE(append_transaction(db->store, kLogStart, db->format_minor, db->superblock, 1, segs)
                    .has_value());
  }
  EXPECT_GT(std::filesystem::file_size(path()), 8274u);
  auto pager = open_file_storage(path(), false);
  ASSERT_TRUE(pager.has_value()) << pager.error().display();
  auto db = open_database_file(path(), std::move(*pager), RecoveryMode::Strict);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(db->live.catalog.size(), 1u);
}

TEST_F(OpenFile, AReadOnlyOpenThatWouldCutFailsAndLeavesTheFileAsItWas) {
  {
    auto pager = open_file_storage(path(), true);
    ASSERT_TRUE(pager.has_value());
    auto db = open_database_file(path(), std::move(*pager), RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->store.write_at(8274, Bytes(7, 0x42)).has_value());
  }
  const auto before = std::filesystem::file_size(path());
  {
    auto pager = open_file_storage(path(), false);
    ASSERT_TRUE(pager.has_value());
    EXPECT_EQ(format_error(open_database_file(path(), std::move(*pager), RecoveryMode::Strict)),
              FormatError::unclean_log_tail(8274, "torn_tail"));
  }
  auto pager = open_file_storage(path(), false);
  ASSERT_TRUE(pager.has_value());
  auto r = open_database_file(path(), std::move(*pager), RecoveryMode::AutoTruncate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category(), EngineError::Category::Io);
  EXPECT_EQ(std::filesystem::file_size(path()), before);
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A creation under a power loss, modelled at every moment of the file operations it makes (its
// data writes, syncs, links, renames and directory syncs; tests/crash_files.h): every subset of
// what had not been synced, the file's unsynced writes torn at 512-byte sectors and kept in any
// order. Whatever the path held beforehand (nothing, an empty file, a link to one, a header of
// the oldest format, the piece of an image an older creation left), every image a crash leaves
// under it is that, or no file at all while the first entry was not yet durable, or the whole
// new image; each opens for writing as an empty database. The same holds where the file system
// has no unnamed files. And the store goes on over the new file, locked, with no file left
// beside it.
TEST_F(OpenFile, EveryImageAPowerLossLeavesOfACreationOpensAsWhatItHeld) {
  const Bytes fresh = new_image_bytes();
  Bytes minor2(fresh.begin(), fresh.begin() + 32);
  minor2[6] = 2;
  const Bytes piece(fresh.begin(), fresh.begin() + 4128);
  struct Case {
    const char* name;
    std::optional<Bytes> before;  // none: no file; the storage open makes it
    bool symlink = false;         // the path is a symbolic link to the file
    uint32_t mode = 0;            // permission bits given beforehand (0: as the open makes it)
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"an empty file", Bytes{}, false, 0640},
      {"a symbolic link to an empty file", Bytes{}, true},
      {"a header of the oldest format", minor2},
      {"the piece of an image", piece},
  };
  for (const Case& c : cases) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (unnamed ? "" : ", named temporary file"));
      TearDown();
      SetUp();
      std::string file = path();
      if (c.symlink) {
        std::filesystem::create_directories(dir_ / "real");
        file = (dir_ / "real" / "db").string();
        std::filesystem::create_symlink(file, path());
      }
      if (c.before) write_file(file, *c.before);
      if (c.mode != 0) std::filesystem::permissions(file, std::filesystem::perms(c.mode));

      auto pager = open_file_storage(path(), true);
      ASSERT_TRUE(pager.has_value()) << pager.error().display();
      testutil::CrashFiles files(path(), c.before.value_or(Bytes{}), c.before.has_value(), unnamed);
      auto db = open_database_file(path(), std::move(*pager), RecoveryMode::AutoTruncate,
                                   EmptyStore::CreateImage, files);
      ASSERT_TRUE(db.has_value()) << db.error().display();
      EXPECT_EQ(db->live.catalog.size(), 0u);
      const Bytes image = file_bytes(path());
      EXPECT_EQ(image, c.before == minor2 ? open_bytes(minor2, RecoveryMode::Strict)->store.bytes()
                                          : new_image_bytes());

      // The store is on the file under the path, which it holds locked, and nothing else is left.
      struct stat under_store{}, under_path{};
      ASSERT_EQ(::fstat(db->store.file().descriptor(), &under_store), 0);
      ASSERT_EQ(::stat(path().c_str(), &under_path), 0);
      EXPECT_EQ(under_store.st_ino, under_path.st_ino);
      auto other = PlatformFile::open(path(), FileAccess::ReadWrite, FileCreation::OpenExisting);
      ASSERT_TRUE(other.has_value());
      EXPECT_FALSE(other->try_lock_exclusive().has_value());
      Bytes through_store(image.size());
      ASSERT_TRUE(db->store.read_at(0, through_store).has_value());
      EXPECT_EQ(through_store, image);
      if (c.mode != 0) EXPECT_EQ(under_path.st_mode & 07777, c.mode);
      EXPECT_EQ(std::filesystem::is_symlink(path()), c.symlink);
      std::set<std::string> left;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
        left.insert(e.path().filename().string());
      std::set<std::string> expected_left{"db.tarnwick", "db.tarnwick.writer.lock"};
      if (c.symlink) expected_left.insert({"real", "db"});
      EXPECT_EQ(left, expected_left);

      const auto images = files.crash_images();
      EXPECT_TRUE(images.contains(image));
      EXPECT_TRUE(images.contains(c.before.value_or(Bytes{})));
      for (const std::optional<Bytes>& crashed : images) {
        if (!crashed) {
          EXPECT_FALSE(c.before.has_value()) << "a crash lost the file that was there";
          continue;
        }
        ASSERT_TRUE(*crashed == image || *crashed == c.before.value_or(Bytes{}))
            << "a crash image of " << crashed->size() << " bytes that is neither before nor after";
        auto reopened = open_bytes(*crashed, RecoveryMode::AutoTruncate);
        ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
        EXPECT_EQ(reopened->live.catalog.size(), 0u);
        EXPECT_TRUE(reopened->live.rows.empty());
      }
    }
  }
}

// The same model over a creation written into the file in place, as a memory store takes it:
// among its crash images are files that no open accepts. This is why a file is never created so,
// and what the model above would find if it were.
TEST(OpenCreate, ACreationInPlaceCanLeaveAFileThatNoOpenAccepts) {
  auto created =
      open_detail::open_store(":memory:", testutil::CrashStore(Bytes{}), RecoveryMode::AutoTruncate,
                              [](testutil::CrashStore& s) { return s.sync(); });
  ASSERT_TRUE(created.has_value());
  testutil::CrashFiles files("/nowhere/db.tarnwick", Bytes{}, true);
  files.record_in_place(created->store.ops());
  size_t refused = 0;
  for (const std::optional<Bytes>& crashed : files.crash_images()) {
    ASSERT_TRUE(crashed.has_value());
    if (!open_bytes(*crashed, RecoveryMode::AutoTruncate)) ++refused;
  }
  EXPECT_GT(refused, 0u);
}

TEST_F(OpenFile, AReadOnlyOpenOfAnEmptyFileCreatesNothing) {
  write_file(path(), {});
  auto pager = open_file_storage(path(), false);
  ASSERT_TRUE(pager.has_value()) << pager.error().display();
  auto r = open_database_file(path(), std::move(*pager), RecoveryMode::AutoTruncate);
  ASSERT_FALSE(r.has_value());
  const IoError* io = r.error().get_if<IoError>();
  ASSERT_NE(io, nullptr) << r.error().display();
  EXPECT_EQ(io->kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(std::filesystem::file_size(path()), 0u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // the file and its lock file
}

TEST(OpenCheckpoint, TheOpenReadsTheLogOnlyFromTheCheckpointOn) {
  auto created = open_bytes(Bytes{}, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(created.has_value());
  auto& db = *created;
  uint64_t txn = 0;
  auto commit = [&](std::vector<StagedSegment> segs) {
    auto sb = append_transaction(db.store, kLogStart, db.format_minor, db.superblock, ++txn, segs);
    ASSERT_TRUE(sb.has_value());
    db.superblock = *sb;
  };
  commit({seg(SegmentKind::CatalogChange, create_users())});
  ASSERT_TRUE(
      apply_catalog_entry(db.live.catalog, *decode_catalog_entry(create_users())).has_value());
  uint64_t first_record = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "u" + std::to_string(i);
    if (i == 1) first_record = db.store.bytes().size() + 56 + 32 + name_index(i, name).size() + 32;
    commit({seg(SegmentKind::Index, name_index(i, name)), seg(SegmentKind::Record, user(i, name))});
    ASSERT_TRUE(apply_record_segment(user(i, name), db.live.catalog, db.live.rows).has_value());
    if (i == 4) {
      auto sb = write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock);
      ASSERT_TRUE(sb.has_value()) << sb.error().error.display();
      db.superblock = *sb;
    }
  }
  const uint64_t checkpoint = db.superblock.superblock.checkpoint_offset;
  ASSERT_GT(checkpoint, first_record);

  // A flipped byte in a record below the checkpoint: the open neither reads nor checksums it.
  Bytes image = db.store.bytes();
  image[first_record + 2] ^= 1;
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    SCOPED_TRACE(recovery_mode_text(mode));
    auto r = open_detail::open_store(":memory:", ReadRecordingStore{VecStore(image), {}}, mode,
                                     [](ReadRecordingStore&) -> Result<void> { return {}; });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(user_name(r->live, i), "u" + std::to_string(i));
    EXPECT_EQ(r->recovery_info, RecoveryInfo{});
    ASSERT_FALSE(r->store.reads.empty());
    for (const auto& [off, n] : r->store.reads)
      EXPECT_TRUE(off + n <= kLogStart || off >= checkpoint)
          << "read of " << n << " bytes at " << off;
  }
}

// Power loss. A database is created, given many commits, two checkpoints each followed by a
// commit, and a group of commits sharing one commit point, all on a store that records every
// write and sync. For a crash at each operation, with
// every subset of what the disk kept of the unsynced writes and how the write in flight was torn,
// the image is reopened in both modes: auto-truncate must always open once the creation was synced
// (before that, a disk that kept its writes out of order leaves no true prefix of a new image,
// which is refused, never taken for one); strict may refuse only a torn tail past the current
// superblock's published end; whatever opens must hold every commit acknowledged before the crash
// and nothing that was never written whole.
TEST(PowerLoss, EveryAcknowledgedCommitSurvivesAndAutoTruncateAlwaysOpens) {
  using testutil::CrashStore;
  auto created =
      open_detail::open_store(":memory:", CrashStore(Bytes{}), RecoveryMode::AutoTruncate,
                              [](CrashStore& s) -> Result<void> { return s.sync(); });
  ASSERT_TRUE(created.has_value());
  auto& db = *created;
  const size_t creation_ops = db.store.ops().size();
  // acked[k] = operations recorded when commit k (user k; 0 = the collection) was acknowledged.
  std::vector<size_t> acked;
  uint64_t txn = 0;
  auto commit = [&](std::vector<StagedSegment> segs) {
    auto sb = append_transaction(db.store, kLogStart, db.format_minor, db.superblock, ++txn, segs);
    ASSERT_TRUE(sb.has_value());
    db.superblock = *sb;
    acked.push_back(db.store.ops().size());
  };
  commit({seg(SegmentKind::CatalogChange, create_users())});
  ASSERT_TRUE(
      apply_catalog_entry(db.live.catalog, *decode_catalog_entry(create_users())).has_value());
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "u" + std::to_string(i);
    commit({seg(SegmentKind::Index, name_index(i, name)), seg(SegmentKind::Record, user(i, name))});
    ASSERT_TRUE(apply_record_segment(user(i, name), db.live.catalog, db.live.rows).has_value());
    if (i == 5 || i == 10) {
      auto sb = write_checkpoint(db.store, db.live, kLogStart, db.format_minor, db.superblock);
      ASSERT_TRUE(sb.has_value()) << sb.error().error.display();
      db.superblock = *sb;
    }
  }
  // A group of three commits sharing one commit point, acknowledged together after it.
  std::optional<uint64_t> last_marker;
  const uint64_t group_from = db.store.bytes().size();
  for (int i = 13; i <= 15; ++i) {
    const std::string name = "u" + std::to_string(i);
    auto marker = append_unpublished_transaction(
        db.store, kLogStart, db.format_minor,
        staged_log_of(++txn, std::vector{seg(SegmentKind::Index, name_index(i, name)),
                                         seg(SegmentKind::Record, user(i, name))}));
    ASSERT_TRUE(marker.has_value());
    last_marker = *marker;
  }
  auto grouped = publish_appended(db.store, group_from, *last_marker, db.superblock);
  ASSERT_TRUE(grouped.has_value());
  db.superblock = *grouped;
  acked.insert(acked.end(), 3, db.store.ops().size());

  const auto& ops = db.store.ops();
  size_t opened_strict = 0, checked = 0;
  for (size_t crash = 0; crash <= ops.size(); ++crash) {
    // Every subset of the writes since the last sync (the disk may have kept any of them, in any
    // order), with the operation in flight not begun or torn at several points.
    std::vector<CrashStore::Tear> tears{{0, false}, {0, true}};
    if (crash < ops.size()) {
      if (const auto* w = std::get_if<CrashStore::Write>(&ops[crash])) {
        for (uint64_t landed :
             {uint64_t{1}, uint64_t{w->bytes.size() / 2}, uint64_t{w->bytes.size() - 1}}) {
          tears.push_back({landed, false});
          tears.push_back({landed, true});
        }
      }
    }
    std::vector<std::pair<CrashStore::Tear, uint64_t>> variants;
    const size_t unsynced = db.store.unsynced_before(crash);
    ASSERT_LT(unsynced, 8u);
    for (uint64_t kept = 0; kept < (uint64_t{1} << unsynced); ++kept)
      for (const auto& tear : tears) variants.push_back({tear, kept});
    for (const auto& [tear, kept] : variants) {
      const Bytes image = db.store.image_at(crash, tear, kept);
      // Acknowledged: commits whose last operation was done before the crash.
      int must_have = -1;
      for (size_t k = 0; k < acked.size(); ++k)
        if (acked[k] <= crash) must_have = static_cast<int>(k);
      for (RecoveryMode mode : {RecoveryMode::AutoTruncate, RecoveryMode::Strict}) {
        SCOPED_TRACE(::testing::Message()
                     << "crash at " << crash << " landed " << tear.landed << " zero "
                     << tear.zero_fill << " kept " << kept << " mode " << recovery_mode_text(mode));
        auto r = open_bytes(image, mode);
        if (!r) {
          if (mode == RecoveryMode::AutoTruncate) {
            ASSERT_LT(crash, creation_ops) << r.error().display();
            ASSERT_FALSE(is_new_image_prefix(image));
            ASSERT_EQ(r.error().category(), EngineError::Category::Format) << r.error().display();
          } else if (crash >= creation_ops) {
            // Strict refuses only a torn tail past the current superblock's published end, never
            // damage below it, whichever slot the crash left current.
            const FormatError* f = r.error().get_if<FormatError>();
            ASSERT_TRUE(f != nullptr && f->kind == FormatError::Kind::UncleanLogTail)
                << r.error().display();
            VecStore crashed(image);
            auto current = read_current_superblock(crashed);
            ASSERT_TRUE(current.has_value());
            ASSERT_GE(f->safe_end, current->superblock.marker_offset + kPublishMarkerSegmentLength);
          }
          continue;
        }
        if (mode == RecoveryMode::Strict) ++opened_strict;
        ++checked;
        const DatabaseState& s = r->live;
        if (must_have >= 0) {
          ASSERT_EQ(s.catalog.size(), 1u);
        }
        // The users present are exactly 1..n for some n at least the acknowledged count, each
        // whole.
        const int present = static_cast<int>(s.rows.size());
        ASSERT_GE(present, must_have);
        for (int i = 1; i <= present; ++i) ASSERT_EQ(user_name(s, i), "u" + std::to_string(i));
        // A reopen of what the open left is clean.
        auto again = open_bytes(r->store.bytes(), RecoveryMode::Strict);
        ASSERT_TRUE(again.has_value()) << again.error().display();
        ASSERT_EQ(again->live.rows.size(), s.rows.size());
      }
    }
  }
  EXPECT_GT(opened_strict, 0u);
  EXPECT_GT(checked, ops.size());
}

}  // namespace
}  // namespace tarnwick
