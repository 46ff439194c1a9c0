/*
 * The tests lay down log images byte by byte in a memory store and check which end offset and
 * reason the tail scan gives, or which error it fails with. A `Log` appends segments, damages them
 * and remembers the marker that was last published; its scan runs twice, with and without a feed,
 * and compares the two. Damage past the published end must give a verdict with a safe end to fall
 * back to, while damage below it must fail. Offsets in the expectations follow from a log start of
 * 8224, a 32-byte segment header and payloads of 24 bytes for transaction markers and 18 for
 * publish markers. The later tests cover the strict walk, which gives errors where the scan gives
 * verdicts, and the payload readers.
 */
#include "log/tail_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "format/crc32c.h"
#include "format_testing.h"
#include "log/commit.h"
#include "segments_testing.h"
#include "store/vec_store.h"
#include "test_entry_points.h"

namespace tarnwick {

// The test framework finds this by argument-dependent lookup, so it has to sit in the namespace of
// `LogTail` itself; inside the unnamed namespace below it would not be found and failures would
// print raw bytes.
inline void PrintTo(const LogTail& t, std::ostream* os) {
  *os << "{safe_end " << t.safe_end << ", " << (t.reason ? tail_reason_text(*t.reason) : "clean")
      << "}";
}

// Prints a scan that failed by its diagnostic, so that a mismatch between a verdict and an error
// can be read from the test output.
inline void PrintTo(const Result<LogTail>& r, std::ostream* os) {
  if (r) {
    PrintTo(*r, os);
  } else {
    *os << r.error().diagnostic();
  }
}

namespace {

using testutil::format_error;
using K = FormatError::Kind;
using R = TailReason;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes note of the kinds it is fed.
struct KindFeed {
  std::vector<SegmentKind> kinds;
  // Asks for the payload of every kind, although `visit` drops the bytes and keeps just the kind.
  [[nodiscard]] bool wants_payload(SegmentKind) const { return true; }
  void visit(SegmentKind kind, std::span<const uint8_t>) { kinds.push_back(kind); }
};

// A log laid down segment by segment, damage included, over an image with both slots.
class Log {
 public:
  // After the header and both superblocks are written the store ends at 8224, which is
  // `kLogStart`, so the first `add` lands where the scans begin.
  explicit Log(uint16_t minor = 6) : minor_(minor) {
    FileHeader h;
    h.minor = minor;
    EXPECT_TRUE(store_.write_at(0, encode_file_header(h)).has_value());
    EXPECT_TRUE(init_superblocks(store_).has_value());
  }

  // Appends one segment and returns the offset of its header. With `bad_checksum` the lowest bit
  // of the payload checksum is inverted before the header is encoded, so the header still decodes
  // and the payload comparison alone fails.
  uint64_t add(SegmentKind kind, std::span<const uint8_t> payload, bool bad_checksum = false) {
    // Taken before the writes, because each write grows the store and moves `end()`.
    const uint64_t at = end();
    const auto h =
        encode_segment_header(kind, payload.size(), crc32c(payload) ^ (bad_checksum ? 1u : 0u));
    EXPECT_TRUE(store_.write_at(at, h).has_value());
    EXPECT_TRUE(store_.write_at(at + 32, payload).has_value());
    return at;
  }
  uint64_t begin(uint64_t id) { return add(SegmentKind::TxnBegin, encode_txn_marker(id)); }
  uint64_t commit(uint64_t id) { return add(SegmentKind::TxnCommit, encode_txn_marker(id)); }
  uint64_t discard(uint64_t id) { return add(SegmentKind::TxnDiscard, encode_txn_marker(id)); }
  uint64_t record(std::string_view s = "row") { return add(SegmentKind::Record, text(s)); }
  uint64_t bad_record() { return add(SegmentKind::Record, text("row"), true); }
  // Takes 56 + 35 + 56 = 147 bytes: two markers of 32 + 24 around a record of 32 + 3. Expected
  // offsets below are built from these numbers.
  uint64_t txn(uint64_t id) {
    const uint64_t at = begin(id);
    record();
    commit(id);
    return at;
  }
  // A publish marker; the superblock the scans use names the last one published this way.
  uint64_t publish() {
    const uint64_t at = end();
    add(SegmentKind::Publish, encode_publish_marker(at, 50));
    // The published end becomes `at` + 32 + 18, that is 50 bytes past the start of the marker.
    // Markers appended through `add` leave this untouched and so stay unpublished.
    published_ = Superblock{.generation = 2, .marker_offset = at, .marker_payload_length = 18};
    return at;
  }
  // Appends bytes with no header of their own, which is how fragments and zero fill get into the
  // log.
  void raw(const Bytes& b) { EXPECT_TRUE(store_.write_at(end(), b).has_value()); }
  void cut(uint64_t length) { EXPECT_TRUE(store_.truncate(length).has_value()); }
  // Inverts one bit of the byte at `at`, which must lie inside the store. The length does not
  // change, so segment boundaries stay where they were.
  void flip(uint64_t at) {
    Bytes b(1);
    EXPECT_TRUE(store_.read_at(at, b).has_value());
    b[0] ^= 0x40;
    EXPECT_TRUE(store_.write_at(at, b).has_value());
  }

  [[nodiscard]] uint64_t end() const { return store_.bytes().size(); }
  // Scans as the minor the image was made with. `scan_as` can pass another one without rewriting
  // the file header, since the scan takes the minor as an argument.
  Result<LogTail> scan() { return scan_as(minor_); }
  // The verdict of the scan alone, checked against the same scan feeding a replayer as the open
  // runs it: the feed never changes the verdict, and a clean log is fed every segment.
  Result<LogTail> scan_as(uint16_t minor) {
    auto alone = scan_log_tail(store_, kLogStart, minor, published_);
    KindFeed feed;
    auto fed = scan_log(store_, kLogStart, minor, published_, &feed, kLogStart);
    // Compares success alone; when both scans fail, their errors are not matched against each
    // other.
    EXPECT_EQ(fed.has_value(), alone.has_value());
    if (fed && alone) {
      EXPECT_EQ(fed->tail, *alone);
      // Must hold for an empty log as well, where the feed start is also the end of the store.
      EXPECT_TRUE(fed->feed_start_met);
      if (!alone->reason) {
        // The strict walk serves as the independent list of what the feed should have seen. It can
        // stand in here because a log with a clean verdict also passes the strict walk.
        auto all = testutil::index_log_segments(store_, kLogStart);
        EXPECT_TRUE(all.has_value());
        std::vector<SegmentKind> kinds;
        // A failed walk is already reported above; the empty fallback keeps the loop from reading
        // a value that is not there.
        for (const SegmentEntry& e : all.value_or(std::vector<SegmentEntry>{}))
          kinds.push_back(e.kind);
        EXPECT_EQ(feed.kinds, kinds);
      }
    }
    return alone;
  }
  VecStore& store() { return store_; }

 private:
  uint16_t minor_;
  VecStore store_;
  Superblock published_{.generation = 1};  // names nothing until `publish`
};

// For a clean log the safe end is the end of the store, so nothing would be cut off.
LogTail clean(uint64_t end) { return LogTail{end, std::nullopt}; }
LogTail tail(uint64_t safe_end, TailReason r) { return LogTail{safe_end, r}; }

// ---------------------------------------------------------------------------------------------
// Verdicts on logs whose damage lies past the published end

TEST(TailScan, AnEmptyLogIsCleanInEveryMinor) {
  for (uint16_t minor : {3, 4, 5, 6}) {
    Log log(minor);
    EXPECT_EQ(log.scan(), clean(8224)) << minor;
  }
}

TEST(TailScan, AShortFragmentAfterTheLastWholeSegmentIsATornTail) {
  // Runs from 1 to 31 bytes, every length too short to hold a 32-byte header. Minor 6 and older
  // minors agree on the safe end and differ in the reason.
  for (uint64_t extra = 1; extra < 32; ++extra) {
    Log log;
    log.txn(1);
    const uint64_t safe = log.end();
    log.raw(Bytes(extra, 0xAB));
    EXPECT_EQ(log.scan(), tail(safe, R::TornTail)) << extra;
    EXPECT_EQ(log.scan_as(5), tail(safe, R::TornTailPreV6)) << extra;
  }
  // With no segment at all in front of the fragment, the safe end falls back to the start of the
  // log.
  Log bare;
  bare.raw(Bytes(10, 0));
  EXPECT_EQ(bare.scan(), tail(8224, R::TornTail));
}

TEST(TailScan, APayloadCutShortIsATornTailAndPastTheEndForTheStrictWalk) {
  Log log;
  log.txn(1);
  const uint64_t safe = log.end();
  log.txn(2);
  // Leaves the last commit with 21 of its 24 payload bytes.
  log.cut(log.end() - 3);
  // In minor 6 the torn commit does not count, so transaction 2 is still open and the safe end
  // goes back to its begin marker.
  EXPECT_EQ(log.scan(), tail(safe, R::UncommittedTransaction));
  // Without frames just the damaged segment is given up: 32 + 21 = 53 bytes are left of the
  // commit, and the safe end is its header.
  EXPECT_EQ(log.scan_as(5), tail(log.end() - (32 + 24 - 3), R::TornTailPreV6));
  EXPECT_EQ(format_error(testutil::index_log_segments(log.store(), kLogStart)),
            FormatError::simple(K::SegmentPayloadPastEof));
}

TEST(TailScan, FrameShapesGiveTheirReasonsAndSafeEnds) {
  // Each builder works on a fresh log and derives the expected offsets while it lays the segments
  // down, so no case has to spell out absolute positions.
  struct Case {
    const char* name;
    LogTail (*build)(Log&);  // lays the log down, returns the expected verdict
  };
  const Case cases[] = {
      {"begin, record, end of store",
       [](Log& l) {
         const auto b = l.begin(1);
         l.record();
         return tail(b, R::UncommittedTransaction);
       }},
      {"committed, then a record with a bad checksum, then more committed transactions",
       [](Log& l) {
         l.txn(1);
         const auto safe = l.end();
         // The bad record lies outside any transaction, so the safe end is its own start. The
         // whole transactions after it do not move that end forward.
         l.bad_record();
         l.txn(2);
         l.txn(3);
         return tail(safe, R::TornTail);
       }},
      {"nested begin",
       [](Log& l) {
         // The outer begin decides the safe end: transaction 6 is complete, yet it lies inside 5,
         // which never ends.
         const auto b = l.begin(5);
         l.record();
         l.begin(6);
         l.record();
         l.commit(6);
         return tail(b, R::UncommittedTransaction);
       }},
      {"commit of another id",
       [](Log& l) {
         // The mismatch is found at the commit, but the safe end goes back to the begin, since the
         // frame as a whole cannot be kept.
         const auto b = l.begin(5);
         l.record();
         l.commit(6);
         return tail(b, R::TxnIdMismatch);
       }},
      {"orphan commit",
       [](Log& l) {
         const auto c = l.commit(1);
         return tail(c, R::OrphanTxnCommit);
       }},
      {"orphan commit right after a committed transaction",
       [](Log& l) {
         l.txn(1);
         // The id matches the transaction just before, but that one is already closed, so the
         // commit is an orphan and the safe end is its own offset.
         const auto c = l.commit(1);
         l.txn(2);
         return tail(c, R::OrphanTxnCommit);
       }},
      {"discard with no transaction open",
       [](Log& l) {
         // A discard with nothing open is passed over, and the transaction after it is judged as
         // usual.
         l.discard(9);
         l.txn(1);
         return clean(l.end());
       }},
      {"begin, record, discard of any id",
       [](Log& l) {
         l.begin(1);
         l.record();
         // Unlike a commit, a discard closes the open transaction without its id having to match.
         l.discard(7);
         return clean(l.end());
       }},
      {"unframed data before the first frame",
       [](Log& l) {
         l.record();
         l.txn(1);
         l.publish();
         return clean(l.end());
       }},
      {"checkpoint with a bad checksum",
       [](Log& l) {
         l.txn(1);
         // The payload checksum of a checkpoint is not compared. The publish marker puts it below
         // the published end, where a bad record would make the scan fail.
         l.add(SegmentKind::Checkpoint, text("cp"), true);
         l.publish();
         return clean(l.end());
       }},
      {"a payload spanning several reads",
       [](Log& l) {
         l.begin(1);
         l.add(SegmentKind::Record, Bytes(20000, 7));
         l.commit(1);
         return clean(l.end());
       }},
      {"a flipped byte at the end of a long payload",
       [](Log& l) {
         l.txn(1);
         const auto safe = l.end();
         l.add(SegmentKind::Index, Bytes(20000, 7));
         // The wrong byte is the very last one, so the checksum has to run over all 20000 bytes to
         // notice it.
         l.flip(l.end() - 1);
         return tail(safe, R::TornTail);
       }},
      {"a torn publish marker after a committed transaction",
       [](Log& l) {
         l.txn(1);
         const auto safe = l.end();
         // Added without `publish`, so the scan still sees nothing published and the cut counts as
         // a tear.
         l.add(SegmentKind::Publish,
               encode_publish_marker(safe, 50));  // its slot write never happened
         l.cut(l.end() - 1);
         return tail(safe, R::TornTail);
       }},
  };
  for (const auto& c : cases) {
    Log log;
    // Building has to come before the scan, as it both fills the log and yields the verdict to
    // expect.
    const LogTail expected = c.build(log);
    EXPECT_EQ(log.scan(), expected) << c.name;
  }
}

TEST(TailScan, OlderMinorsReportOnlyADamagedEnd) {
  Log log;
  log.txn(1);
  log.begin(2);
  log.record();
  // Subtracting the record (35) and the begin marker (56) from the end gives the start of
  // transaction 2, the first one without a commit.
  EXPECT_EQ(log.scan_as(6), tail(log.end() - 56 - 35, R::UncommittedTransaction));
  // Older minors do not judge transaction frames, so whole segments with sound checksums are clean
  // even with a begin left open.
  EXPECT_EQ(log.scan_as(5), clean(log.end()));
  log.commit(3);  // a mismatch means nothing without frames
  EXPECT_EQ(log.scan_as(4), clean(log.end()));
}

TEST(TailScan, ATransactionMarkerThatDoesNotDecodeFailsTheScan) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  auto flipped = testutil::to_vec(encode_txn_marker(1));
  // `add` computes the segment checksum over the altered bytes, so that one matches. The length is
  // right as well, which leaves the marker's own checksum as the sole thing to fail.
  flipped[12] ^= 1;
  const Case cases[] = {
      {"25 bytes", Bytes(25, 0), "expected 24 bytes, got 25"},
      {"9000 bytes", Bytes(9000, 0), "expected 24 bytes, got 9000"},
      {"marker checksum", flipped, "txn payload crc mismatch"},
  };
  for (const auto& c : cases) {
    Log log;
    log.add(SegmentKind::TxnBegin, c.payload);
    // The scan fails although nothing is published: a whole segment with a matching checksum is
    // not a tear, so an undecodable marker in it is an error.
    EXPECT_EQ(format_error(log.scan()), FormatError::with_message(K::InvalidTxnPayload, c.message))
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The published end: damage below it is corruption, not a tear

TEST(TailScan, DamagePastThePublishedEndIsATornTailEvenWhenTheHeaderDoesNotDecode) {
  struct Case {
    const char* name;
    Bytes tail_bytes;
  };
  auto half_header = testutil::to_vec(encode_segment_header(SegmentKind::TxnBegin, 24, 0));
  // Keeps the first 16 bytes of a valid header and zeroes the other 16, as if only half of the
  // write had arrived.
  std::fill(half_header.begin() + 16, half_header.end(), 0);
  const Case cases[] = {
      {"32 zero bytes", Bytes(32, 0)},
      {"a zero-filled unfinished append", Bytes(4096, 0)},
      {"a half-written header", half_header},
  };
  for (const auto& c : cases) {
    Log log;
    log.txn(1);
    log.publish();
    // Measured after the publish marker, so the damage begins exactly at the published end and the
    // marker itself is kept.
    const uint64_t safe = log.end();
    log.raw(c.tail_bytes);
    EXPECT_EQ(log.scan(), tail(safe, R::TornTail)) << c.name;
    EXPECT_EQ(log.scan_as(5), tail(safe, R::TornTailPreV6)) << c.name;
  }
}

TEST(TailScan, DamageBelowThePublishedEndFailsWithItsError) {
  // Each case publishes at some point, so that the damage, or the missing bytes, lie below the
  // published end. What would be a verdict further up becomes an error here.
  struct Case {
    const char* name;
    void (*build)(Log&);
    FormatError expected;
  };
  const Case cases[] = {
      {"a record with a bad checksum",
       [](Log& l) {
         l.begin(1);
         l.bad_record();
         l.commit(1);
         l.txn(2);
         l.publish();
       },
       FormatError::simple(K::BadSegmentPayloadChecksum)},
      {"32 zero bytes between transactions",
       [](Log& l) {
         l.txn(1);
         l.raw(Bytes(32, 0));
         l.txn(2);
         l.publish();
       },
       FormatError::bad_magic(K::BadSegmentMagic, {0, 0, 0, 0})},
      {"a damaged header checksum",
       [](Log& l) {
         const auto t = l.txn(1);
         l.publish();
         // Byte 29 lies in the 32-byte header. The flip comes after `publish`, so it damages data
         // that already counts as durable.
         l.flip(t + 29);
       },
       FormatError::simple(K::BadSegmentHeaderChecksum)},
      {"an orphan commit",
       [](Log& l) {
         l.txn(1);
         l.commit(1);
         l.txn(2);
         l.publish();
       },
       FormatError::unclean_log_tail(8224 + 56 + 35 + 56, "orphan_txn_commit")},
      {"a transaction the published marker lies inside",
       [](Log& l) {
         l.begin(1);
         l.record();
         // A publish marker does not close a frame. The transaction is still open at the published
         // end, so the error names its begin at 8224.
         l.publish();
       },
       FormatError::unclean_log_tail(8224, "uncommitted_transaction")},
      {"a store that ends before the published end",
       [](Log& l) {
         l.txn(1);
         l.publish();
         // Removes exactly the 50-byte marker. What remains ends on a whole segment at 8371 and
         // would be clean by itself; it fails just because the superblock promises data up to
         // 8421.
         l.cut(l.end() - 50);
       },
       FormatError::truncated(K::TruncatedSegmentHeader, 8224 + 147, 8224 + 147 + 50)},
      {"a store that ends inside the published marker",
       [](Log& l) {
         l.txn(1);
         l.publish();
         // One missing byte is enough: the store ends at 8420 and the published end is 8421.
         l.cut(l.end() - 1);
       },
       FormatError::truncated(K::TruncatedSegmentHeader, 8224 + 147 + 49, 8224 + 147 + 50)},
      // An early verdict does not hide damage of durable data further on.
      {"a nested begin, then a bad checksum",
       [](Log& l) {
         // The nested begin alone would give an uncommitted transaction at 8224, but the scan goes
         // on to the published end and reports the checksum failure it meets there.
         l.begin(5);
         l.record();
         l.begin(6);
         l.bad_record();
         l.commit(6);
         l.publish();
       },
       FormatError::simple(K::BadSegmentPayloadChecksum)},
  };
  for (const auto& c : cases) {
    Log log;
    c.build(log);
    EXPECT_EQ(format_error(log.scan()), c.expected) << c.name;
  }
}

// The image of a crash before the slot write of the last commit: transactions 1 and 2 published,
// transaction 3 and its marker complete in the log but not yet named by a superblock. Every cut
// point of that log, and a flipped byte at every offset, get the verdict their position implies.
struct ThreeCommits {
  Log log;
  std::vector<uint64_t> bounds;  // every segment boundary, 8224 and the end included
  uint64_t published_end = 0, t3 = 0, t3_commit_end = 0;
  Superblock published;  // names the marker after transaction 2

  ThreeCommits() {
    // Records where each segment starts. The calls run in log order, which keeps `bounds`
    // ascending.
    auto seg = [&](uint64_t at) { bounds.push_back(at); };
    seg(log.publish());
    seg(log.begin(1));
    seg(log.add(SegmentKind::Index, text("ix")));
    seg(log.record("one"));
    seg(log.commit(1));
    seg(log.publish());
    seg(log.begin(2));
    seg(log.record("two"));
    seg(log.commit(2));
    seg(log.publish());
    // The segments so far add up to 478 bytes, so the published end is 8702, and transaction 3
    // begins there.
    published_end = log.end();
    t3 = log.end();
    seg(log.begin(3));
    seg(log.record("three"));
    seg(log.commit(3));
    // Begin (56), a record of five bytes (37) and commit (56) put this at 8851.
    t3_commit_end = log.end();
    published = Superblock{
        .generation = 4, .marker_offset = published_end - 50, .marker_payload_length = 18};
    // Goes through `add` so that no superblock names this marker. It fills the last 50 bytes, up
    // to 8901.
    seg(log.add(SegmentKind::Publish, encode_publish_marker(log.end(), 50)));
    bounds.push_back(log.end());
  }

  // The boundary at or below `at`.
  [[nodiscard]] uint64_t boundary_below(uint64_t at) const {
    // Relies on ascending bounds: the last one not above `at` wins. An offset below the first
    // bound would give the first bound.
    uint64_t b = bounds.front();
    for (uint64_t x : bounds)
      if (x <= at) b = x;
    return b;
  }
  [[nodiscard]] bool is_boundary(uint64_t at) const {
    return std::ranges::find(bounds, at) != bounds.end();
  }
};

TEST(TailScan, EveryCutPointOfAMultiTransactionLogGetsItsVerdict) {
  // Used for its bounds alone. Each step builds its own log, because a cut or a flip cannot be
  // undone for the next one.
  const ThreeCommits base;
  for (uint64_t cut = kLogStart; cut <= base.bounds.back(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    ThreeCommits t;
    t.log.cut(cut);
    auto r6 = scan_log_tail(t.log.store(), kLogStart, 6, t.published);
    auto r5 = scan_log_tail(t.log.store(), kLogStart, 5, t.published);
    const uint64_t b = t.boundary_below(cut);
    // Holds for segment boundaries too: a cut at 8652 leaves whole segments only, yet the
    // published marker is missing.
    if (cut < t.published_end) {
      // Synced, published bytes are missing: never a tear.
      const FormatError expected =
          FormatError::truncated(K::TruncatedSegmentHeader, cut, t.published_end);
      EXPECT_EQ(format_error(r6), expected);
      EXPECT_EQ(format_error(r5), expected);
      continue;
    }
    LogTail expected6 = clean(cut);
    // The three places past the published end where no transaction is open and no segment is
    // partial: 8702, 8851 and 8901.
    if (cut == t.t3 || cut == t.t3_commit_end || cut == t.bounds.back()) {
      expected6 = clean(cut);
    } else if (cut < t.t3 + 56) {
      expected6 = tail(t.t3, R::TornTail);  // the TxnBegin itself is torn
    } else if (cut < t.t3_commit_end) {
      // Includes the cut at 8758, right after the whole begin marker, where no segment is torn but
      // the transaction is open.
      expected6 = tail(t.t3, R::UncommittedTransaction);
    } else {
      expected6 = tail(t.t3_commit_end, R::TornTail);  // only the unpublished marker is torn
    }
    EXPECT_EQ(r6, expected6);
    // For a cut at 8800, inside the commit that starts at 8795, minor 5 keeps everything up to
    // 8795 while minor 6 goes back to 8702.
    EXPECT_EQ(r5, t.is_boundary(cut) ? clean(cut) : tail(b, R::TornTailPreV6));
  }
}

TEST(TailScan, AFlippedByteIsCorruptionBelowThePublishedEndAndATearAbove) {
  const ThreeCommits base;
  // Stops before the last bound, since there is no byte at the end to flip.
  for (uint64_t at = kLogStart; at < base.bounds.back(); ++at) {
    SCOPED_TRACE(::testing::Message() << "byte " << at);
    ThreeCommits t;
    t.log.flip(at);
    auto r = scan_log_tail(t.log.store(), kLogStart, 6, t.published);
    const uint64_t damaged = t.boundary_below(at);
    if (damaged < t.published_end) {
      ASSERT_FALSE(r.has_value());
      // Which format error comes out depends on the field that was hit, so just the category is
      // fixed.
      EXPECT_EQ(r.error().category(), EngineError::Category::Format);
    } else if (damaged == t.t3) {
      // A damaged begin opens no transaction, so this is a torn tail. Once the begin is sound,
      // damage to the record or commit leaves the transaction open instead.
      EXPECT_EQ(r, tail(t.t3, R::TornTail));
    } else if (damaged < t.t3_commit_end) {
      EXPECT_EQ(r, tail(t.t3, R::UncommittedTransaction));
    } else {
      EXPECT_EQ(r, tail(t.t3_commit_end, R::TornTail));
    }
  }
}

TEST(TailScan, WithNothingPublishedEveryDamageIsATear) {
  Log log;
  log.txn(1);
  const uint64_t safe = log.end();
  // The same zero bytes below a published end fail as a bad magic; here no superblock names a
  // marker, so they are a tear.
  log.raw(Bytes(64, 0));
  EXPECT_EQ(log.scan(), tail(safe, R::TornTail));
}

// ---------------------------------------------------------------------------------------------
// The strict walk and the payload readers

TEST(TailScan, TheStrictWalkListsEverySegmentOfASoundLog) {
  Log log;
  const auto b = log.begin(1);
  const auto r = log.record("abc");
  const auto c = log.commit(1);
  const auto cp = log.add(SegmentKind::Checkpoint, text("cp"), true);  // not compared
  auto entries = testutil::index_log_segments(log.store(), kLogStart);
  ASSERT_TRUE(entries.has_value());
  const auto marker = encode_txn_marker(1);
  const Bytes abc = text("abc");
  // Entries hold the checksum as stored in the header, which is why the checkpoint is expected
  // with its inverted bit.
  EXPECT_EQ(*entries, (std::vector<SegmentEntry>{
                          {b, 24, crc32c(marker), SegmentKind::TxnBegin},
                          {r, 3, crc32c(abc), SegmentKind::Record},
                          {c, 24, crc32c(marker), SegmentKind::TxnCommit},
                          {cp, 2, crc32c(text("cp")) ^ 1u, SegmentKind::Checkpoint},
                      }));
  EXPECT_EQ(read_segment_payload(log.store(), (*entries)[1]), abc);
  // The walk may start at any segment boundary and does not judge frames, so a record and a commit
  // without their begin are accepted.
  auto from_middle = testutil::index_log_segments(log.store(), r);
  ASSERT_TRUE(from_middle.has_value());
  EXPECT_EQ(from_middle->size(), 3u);
}

TEST(TailScan, TheStrictWalkRefusesEveryPartialSegment) {
  {
    Log log;
    log.txn(1);
    log.raw(Bytes(10, 1));
    EXPECT_EQ(format_error(testutil::index_log_segments(log.store(), kLogStart)),
              FormatError::truncated(K::TruncatedSegmentHeader, 10, 32));
  }
  {
    Log log;
    log.bad_record();
    EXPECT_EQ(format_error(testutil::index_log_segments(log.store(), kLogStart)),
              FormatError::simple(K::BadSegmentPayloadChecksum));
  }
  {
    Log log;
    // 40 bytes are enough for a whole header, so this fails on the magic and not as a short header
    // like the case with 10 bytes.
    log.raw(Bytes(40, 0));
    EXPECT_EQ(format_error(testutil::index_log_segments(log.store(), kLogStart)),
              FormatError::bad_magic(K::BadSegmentMagic, {0, 0, 0, 0}));
  }
}

TEST(TailScan, APayloadOverTheLimitIsRefusedBeforeItIsRead) {
  Log log;
  // The length is one above the limit of 64 MiB. The store holds no such segment, so a read
  // attempted first would fail with a different error.
  EXPECT_EQ(format_error(read_segment_payload(
                log.store(), SegmentEntry{.offset = 8224, .payload_length = 67108865})),
            FormatError::with_message(K::InvalidCatalogPayload,
                                      "segment payload length 67108865 exceeds maximum 67108864"));
}

TEST(TailScan, APublishMarkerIsCheckedForItsKindAndLength) {
  Log log;
  const auto good = log.publish();
  const auto record = log.record();
  // Its checksum matches its 10 bytes, so the length is what the reader has to object to.
  const auto short_marker = log.add(SegmentKind::Publish, Bytes(10, 0));
  auto v1 = testutil::to_vec(encode_publish_marker(0, 50));
  v1[0] = 1;
  const auto versioned = log.add(SegmentKind::Publish, v1);

  EXPECT_TRUE(read_publish_marker(log.store(), good).has_value());
  EXPECT_EQ(format_error(read_publish_marker(log.store(), record)),
            FormatError::unsupported_version(0, 0));
  EXPECT_EQ(format_error(read_publish_marker(log.store(), short_marker)),
            FormatError::truncated(K::TruncatedHeader, 10, 18));
  EXPECT_EQ(format_error(read_publish_marker(log.store(), versioned)),
            FormatError::unsupported_version(0, 1));
  // With no header to read at the end of the store the failure is an I/O error, not a format
  // error.
  EXPECT_EQ(testutil::io_error(read_publish_marker(log.store(), log.end())).text,
            "read past end of VecStore");
}

// These texts also appear inside the errors for an unclean log below the published end, so
// changing one changes those errors as well.
TEST(TailScan, ReasonsHaveTheirFixedTexts) {
  EXPECT_EQ(tail_reason_text(R::UncommittedTransaction), "uncommitted_transaction");
  EXPECT_EQ(tail_reason_text(R::TxnIdMismatch), "txn_id_mismatch");
  EXPECT_EQ(tail_reason_text(R::OrphanTxnCommit), "orphan_txn_commit");
  EXPECT_EQ(tail_reason_text(R::TornTail), "torn_tail");
  EXPECT_EQ(tail_reason_text(R::TornTailPreV6), "torn_tail_pre_v6");
}

}  // namespace
}  // namespace tarnwick
