/*
 * Tests the encoding, decoding and appending of segment headers against bytes written out by hand.
 * The header tests start from one 32-byte header, patch chosen bytes, reseal it where the header
 * checksum must stay sound, and compare the decoder's exact error. The append tests drive
 * append_segment through a SegmentAppender, whose next_offset moves as writes succeed. They run
 * over a VecStore, which keeps the bytes, or a RecordingStore, which notes where writes land and
 * can fail a chosen one.
 */
#include "format/segment.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "format/crc32c.h"
#include "format/image_layout.h"
#include "format_testing.h"
#include "store/vec_store.h"

namespace tarnwick {
namespace {

using testutil::format_error;
using testutil::io_error;
using testutil::put_u16;
using testutil::put_u32;
using testutil::put_u64;
using K = FormatError::Kind;

// A header for a Record payload of 0x0102 bytes with checksum 0xdeadbeef; the header checksum is
// filled in by `reseal`.
std::vector<uint8_t> raw_header() {
  return testutil::hex("4b534730 0000 0200 20000000 0201000000000000 efbeadde 00 000000 00000000");
}
// The checksum in bytes 28 to 31 covers the 28 bytes before it, so this must run after the last
// patch to them. Otherwise a decode could stop at the checksum and hide the field under test.
void reseal(std::vector<uint8_t>& b) { put_u32(b, 28, crc32c(std::span(b).first(28))); }
std::vector<uint8_t> sealed_header() {
  auto b = raw_header();
  reseal(b);
  return b;
}

const SegmentHeader kHandBuilt{.payload_length = 0x0102, .payload_checksum = 0xDEADBEEF, .kind = SegmentKind::Record};

// Hand-written bytes catch an encoder and decoder that agree with each other on a wrong layout,
// which a round trip alone would miss.
TEST(SegmentHeader, EncodesToTheDocumentedBytes) {
  const auto enc = encode_segment_header(SegmentKind::Record, 0x0102, 0xDEADBEEF);
  EXPECT_EQ(testutil::to_vec(enc), sealed_header());
  EXPECT_EQ(decode_segment_header(enc), kHandBuilt);
}

TEST(SegmentHeader, EveryKindRoundTrips) {
  for (uint16_t k = kMinSegmentKind; k <= kMaxSegmentKind; ++k) {
    const auto kind = static_cast<SegmentKind>(k);
    // Length 24 and checksum 7 need no matching data, because the decoder is handed the header
    // alone and has no payload to compare.
    EXPECT_EQ(decode_segment_header(encode_segment_header(kind, 24, 7)),
              (SegmentHeader{.payload_length = 24, .payload_checksum = 7, .kind = kind}));
  }
}

TEST(SegmentHeader, TruncatedAtEveryCutPointReportsTheBytesPresent) {
  const auto b = sealed_header();
  // The cut stops at 31, one byte short of a whole header. The error carries both the bytes
  // present and the 32 needed, and an empty input counts as the same fault.
  for (size_t n = 0; n < kSegmentHeaderSize; ++n) {
    EXPECT_EQ(format_error(decode_segment_header(std::span(b).first(n))),
              FormatError::truncated(K::TruncatedSegmentHeader, n, 32))
        << "cut at " << n;
  }
}

TEST(SegmentHeader, ReadsOnlyTheFirst32Bytes) {
  auto b = sealed_header();
  b.resize(64, 0xAB);
  EXPECT_EQ(decode_segment_header(b), kHandBuilt);
}

TEST(SegmentHeader, FieldChecksReportTheValuesRead) {
  // An empty `expected` means the patched header must still decode, as with a payload length of
  // exactly 67108864 or a non-zero byte 26.
  struct Case { const char* name; void (*apply)(std::vector<uint8_t>&); std::optional<FormatError> expected; };
  const Case cases[] = {
      {"kind 0", [](auto& b) { put_u16(b, 6, 0); }, FormatError::unsupported_version(0, 0)},
      {"kind 10", [](auto& b) { put_u16(b, 6, 10); }, FormatError::unsupported_version(0, 10)},
      {"major 3", [](auto& b) { put_u16(b, 4, 3); }, FormatError::unsupported_version(0, 3)},
      {"header length 33", [](auto& b) { put_u32(b, 8, 33); }, FormatError::unsupported_version(0, 33)},
      // Only the low 16 bits travel in the error, so this one reads as "minor 32".
      {"header length 0x10020", [](auto& b) { put_u32(b, 8, 0x10020); }, FormatError::unsupported_version(0, 32)},
      {"payload at the limit", [](auto& b) { put_u64(b, 12, 67108864); }, std::nullopt},
      {"payload over the limit", [](auto& b) { put_u64(b, 12, 67108865); },
       FormatError::with_message(K::InvalidCatalogPayload, "segment payload length 67108865 exceeds maximum 67108864")},
      {"flags 0x80", [](auto& b) { b[24] = 0x80; }, FormatError::unsupported_version(0, 0x80)},
      {"non-zero reserved byte", [](auto& b) { b[26] = 0x11; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = raw_header();
    c.apply(b);
    reseal(b);  // each field check must hold on its own, with a sound header checksum
    const auto r = decode_segment_header(b);
    if (c.expected) {
      EXPECT_EQ(format_error(r), *c.expected);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(SegmentHeader, ChecksRunInOrder) {
  // An entry's position is its place in the decoder's order of checks, so a new check belongs at
  // the position where the decoder makes it.
  struct Fault { const char* name; void (*apply)(std::vector<uint8_t>&); FormatError expected; };
  const Fault faults[] = {
      {"truncated", [](auto& b) { b.resize(20); }, FormatError::truncated(K::TruncatedSegmentHeader, 20, 32)},
      {"magic", [](auto& b) { b[0] = 0; b[1] = 0; b[2] = 0; b[3] = 0; },
       FormatError::bad_magic(K::BadSegmentMagic, {0, 0, 0, 0})},
      {"major", [](auto& b) { put_u16(b, 4, 1); }, FormatError::unsupported_version(0, 1)},
      {"kind", [](auto& b) { put_u16(b, 6, 77); }, FormatError::unsupported_version(0, 77)},
      {"header length", [](auto& b) { put_u32(b, 8, 64); }, FormatError::unsupported_version(0, 64)},
      {"payload length", [](auto& b) { put_u64(b, 12, UINT64_MAX); },
       FormatError::with_message(K::InvalidCatalogPayload,
                                 "segment payload length 18446744073709551615 exceeds maximum 67108864")},
      {"flags", [](auto& b) { b[24] = 2; }, FormatError::unsupported_version(0, 2)},
      {"checksum", [](auto& b) { b[31] ^= 0x01; }, testutil::kind_only(K::BadSegmentHeaderChecksum)},
  };
  const size_t n = std::size(faults);
  for (size_t first = 0; first < n; ++first) {
    SCOPED_TRACE(faults[first].name);
    // Nothing reseals the header after the faults go in, so its stored checksum is stale and the
    // earlier field errors have to win over it.
    auto b = sealed_header();
    // Faults go on from last to first because truncation leaves 20 bytes, and the patches to bytes
    // 24 and 31 would then land past the end. With first = 5, i runs 7, 6, 5: checksum, flags and
    // payload length are all bad, and the payload length must be the one reported.
    for (size_t i = n; i-- > first;) faults[i].apply(b);
    EXPECT_EQ(format_error(decode_segment_header(b)), faults[first].expected);
  }
}

TEST(SegmentHeader, EveryFlippedBitIsRefused) {
  const auto good = sealed_header();
  // These are 256 flips. One that no field check notices, such as bit 208 in reserved byte 26,
  // still changes the computed checksum, and one in the last four bytes changes the stored
  // checksum. Which check fires depends on the bit, so the test compares the error category and
  // not the kind.
  for (size_t bit = 0; bit < kSegmentHeaderSize * 8; ++bit) {
    auto b = good;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto r = decode_segment_header(b);
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    EXPECT_EQ(r.error().category(), EngineError::Category::Format) << "bit " << bit;
  }
}

TEST(ReadSegmentHeader, DecodesAtTheOffsetAndPassesStoreErrorsOn) {
  VecStore store;
  ASSERT_TRUE(store.write_at(kLogStart, encode_segment_header(SegmentKind::Checkpoint, 9, 1)).has_value());
  EXPECT_EQ(read_segment_header(store, kLogStart),
            (SegmentHeader{.payload_length = 9, .payload_checksum = 1, .kind = SegmentKind::Checkpoint}));
  // The write at kLogStart left zeros before it, so a read at offset 0 succeeds and the decode
  // then fails on the magic.
  EXPECT_EQ(format_error(read_segment_header(store, 0)).kind, K::BadSegmentMagic);
  // Starting one byte later, the 32-byte read would end one byte past the store, and the store's
  // own error must come through unchanged.
  EXPECT_EQ(io_error(read_segment_header(store, kLogStart + 1)).text, "read past end of VecStore");
}

// ---------------------------------------------------------------------------------------------
// Appending

std::vector<uint8_t> payload_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  // The sum wraps modulo 256. Seed 1 gives 1, 8, 15 and so on, and since 7 shares no factor with
  // 256 the pattern repeats only after 256 bytes, so shifted or swapped data shows up.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

TEST(AppendSegment, WritesHeaderThenPayloadBackToBack) {
  VecStore store;
  SegmentAppender appender(store, kLogStart);
  const auto first = payload_of(24, 1), second = payload_of(1000, 2);

  // The result is the offset where the segment starts; the end is found in next_offset.
  EXPECT_EQ(append_segment(appender, SegmentKind::TxnBegin, first), kLogStart);
  // A 32-byte header and 24 payload bytes put the second segment at 56, with no padding between
  // them.
  EXPECT_EQ(append_segment(appender, SegmentKind::Record, second), kLogStart + 56);
  EXPECT_EQ(appender.next_offset, kLogStart + 56 + 32 + 1000);

  // The store grew with zeros up to the log start, then holds exactly the two framed segments.
  const auto& bytes = store.bytes();
  ASSERT_EQ(bytes.size(), appender.next_offset);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + kLogStart, [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> expected;
  // The expected bytes are framed here without append_segment, so the comparison also covers the
  // payload checksum it computes.
  for (const auto& [kind, p] : {std::pair{SegmentKind::TxnBegin, first}, std::pair{SegmentKind::Record, second}}) {
    const auto h = encode_segment_header(kind, p.size(), crc32c(p));
    expected.insert(expected.end(), h.begin(), h.end());
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kLogStart, bytes.end()), expected);

  EXPECT_EQ(read_segment_header(store, kLogStart + 56),
            (SegmentHeader{.payload_length = 1000, .payload_checksum = crc32c(second), .kind = SegmentKind::Record}));
}

TEST(AppendSegment, AnEmptyPayloadWritesOnlyTheHeader) {
  VecStore store;
  SegmentAppender appender(store, kLogStart);
  EXPECT_EQ(append_segment(appender, SegmentKind::Publish, {}), kLogStart);
  EXPECT_EQ(appender.next_offset, kLogStart + 32);
  EXPECT_EQ(store.bytes().size(), kLogStart + 32);
  // The CRC-32C of no bytes is 0, hence the zero checksum beside the zero length.
  EXPECT_EQ(read_segment_header(store, kLogStart),
            (SegmentHeader{.payload_length = 0, .payload_checksum = 0, .kind = SegmentKind::Publish}));
}

// A store that keeps nothing: it records each write's place and fails a chosen one.
struct RecordingStore {
  struct Write { uint64_t offset; uint64_t size; };
  std::vector<Write> writes;
  std::optional<size_t> fail_write;  // index of the write that fails

  // Reads fail, so an append that succeeds on this store cannot have depended on one.
  Result<void> read_at(uint64_t, std::span<uint8_t>) { return fail(EngineError::io("no reads")); }
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    // The index counts successful writes. A failed write is not recorded, so trying it again would
    // fail again.
    if (fail_write && *fail_write == writes.size()) return fail(EngineError::io("disk full"));
    writes.push_back({offset, bytes.size()});
    return {};
  }
  Result<uint64_t> len() const { return 0; }
  Result<void> sync() { return {}; }
  Result<void> truncate(uint64_t) { return {}; }
};
// Checking the concept here reports a missing or mistyped member at this struct and not inside a
// template that uses it.
static_assert(Store<RecordingStore>);

TEST(AppendSegment, AFailedHeaderWriteLeavesTheAppenderInPlace) {
  // The header is the first write of an append, so index 0 fails it before any byte is stored.
  RecordingStore store{.fail_write = 0};
  SegmentAppender appender(store, 9000);
  EXPECT_EQ(io_error(append_segment(appender, SegmentKind::Record, payload_of(10, 0))).text, "disk full");
  EXPECT_EQ(appender.next_offset, 9000u);
}

TEST(AppendSegment, AFailedPayloadWriteLeavesTheAppenderPastTheHeader) {
  RecordingStore store{.fail_write = 1};
  SegmentAppender appender(store, 9000);
  EXPECT_EQ(io_error(append_segment(appender, SegmentKind::Record, payload_of(10, 0))).text, "disk full");
  // This is 9000 + 32: next_offset moves once the header is written, without waiting for the
  // payload. A further append on this appender would start after that lone header and not
  // overwrite it.
  EXPECT_EQ(appender.next_offset, 9032u);
  ASSERT_EQ(store.writes.size(), 1u);
  EXPECT_EQ(store.writes[0].offset, 9000u);
  EXPECT_EQ(store.writes[0].size, 32u);
}

TEST(AppendSegment, RefusesASegmentWhoseEndDoesNotFitIn64Bits) {
  struct Case { uint64_t offset; size_t payload; bool fits; };
  // A segment ends at offset + 32 + payload, and that end may equal UINT64_MAX. From UINT64_MAX -
  // 42 with 10 bytes it does; from UINT64_MAX - 41 it would wrap to 0.
  const Case cases[] = {
      {UINT64_MAX - 32, 0, true},     // ends exactly at the largest offset
      {UINT64_MAX - 31, 0, false},    // the header alone overflows
      {UINT64_MAX - 42, 10, true},
      {UINT64_MAX - 41, 10, false},   // the payload overflows
      {UINT64_MAX, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    RecordingStore store;
    SegmentAppender appender(store, c.offset);
    const auto r = append_segment(appender, SegmentKind::Record, payload_of(c.payload, 0));
    if (c.fits) {
      EXPECT_EQ(r, c.offset);
      EXPECT_EQ(appender.next_offset, UINT64_MAX);
    } else {
      const auto e = io_error(r);
      EXPECT_EQ(e.text, "overflow");
      EXPECT_EQ(e.kind, IoErrorKind::InvalidInput);
      // At UINT64_MAX - 41 the header alone would still fit, so the end of the whole segment has
      // to be checked before the first write.
      EXPECT_TRUE(store.writes.empty()) << "nothing may be written";
      EXPECT_EQ(appender.next_offset, c.offset);
    }
  }
}

TEST(AppendSegment, OnAVecStoreOverflowIsRefusedBeforeTheStoreGrows) {
  VecStore store;
  SegmentAppender appender(store, UINT64_MAX - 10);
  const auto e = io_error(append_segment(appender, SegmentKind::Record, {}));
  EXPECT_EQ(e.text, "overflow");
  // VecStore fills the gap before a write with zeros, so a write let through here would first need
  // a store of nearly 2^64 bytes.
  EXPECT_EQ(store.bytes().size(), 0u);
}

TEST(AppendSegment, RefusesAPayloadNoReaderWouldAccept) {
  RecordingStore store;
  SegmentAppender appender(store, kLogStart);
  // This is one byte over the limit that decode_segment_header enforces, and the writer refuses it
  // with the same error a reader would give.
  std::vector<uint8_t> huge(kMaxSegmentPayloadLength + 1);
  EXPECT_EQ(format_error(append_segment(appender, SegmentKind::Checkpoint, huge)),
            FormatError::with_message(K::InvalidCatalogPayload, "segment payload length 67108865 exceeds maximum 67108864"));
  EXPECT_TRUE(store.writes.empty());
  EXPECT_EQ(appender.next_offset, kLogStart);

  // Dropping one byte lands exactly on the limit, which is accepted. RecordingStore notes sizes
  // and not contents, so it makes no copy of this large payload.
  huge.pop_back();
  EXPECT_EQ(append_segment(appender, SegmentKind::Checkpoint, huge), kLogStart);
}

}  // namespace
}  // namespace tarnwick
