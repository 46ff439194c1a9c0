/*
 * Covers the 32-byte segment header: its encoding, each field's limits, the order of the checks
 * and reading it through a store. The header checksum is verified last, so a test of one field
 * either reseals the damaged header to isolate that field or leaves the checksum stale to show
 * that the field is checked first. `sealed_header` supplies the valid starting bytes and
 * `kHandBuilt` the values they must decode to.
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
// The header checksum covers bytes 0 to 27 and sits in bytes 28 to 31. It is separate from the
// payload checksum at byte 20, which is itself among the covered bytes.
void reseal(std::vector<uint8_t>& b) { put_u32(b, 28, crc32c(std::span(b).first(28))); }
std::vector<uint8_t> sealed_header() {
  auto b = raw_header();
  reseal(b);
  return b;
}

const SegmentHeader kHandBuilt{
    .payload_length = 0x0102, .payload_checksum = 0xDEADBEEF, .kind = SegmentKind::Record};

TEST(SegmentHeader, EncodesToTheDocumentedBytes) {
  const auto enc = encode_segment_header(SegmentKind::Record, 0x0102, 0xDEADBEEF);
  EXPECT_EQ(testutil::to_vec(enc), sealed_header());
  EXPECT_EQ(decode_segment_header(enc), kHandBuilt);
}

TEST(SegmentHeader, EveryKindRoundTrips) {
  // The bounds come from the format's own constants, so a kind added within them is tested without
  // a change here.
  for (uint16_t k = kMinSegmentKind; k <= kMaxSegmentKind; ++k) {
    const auto kind = static_cast<SegmentKind>(k);
    EXPECT_EQ(decode_segment_header(encode_segment_header(kind, 24, 7)),
              (SegmentHeader{.payload_length = 24, .payload_checksum = 7, .kind = kind}));
  }
}

TEST(SegmentHeader, TruncatedAtEveryCutPointReportsTheBytesPresent) {
  const auto b = sealed_header();
  for (size_t n = 0; n < kSegmentHeaderSize; ++n) {
    EXPECT_EQ(format_error(decode_segment_header(std::span(b).first(n))),
              FormatError::truncated(K::TruncatedSegmentHeader, n, 32))
        << "cut at " << n;
  }
}

// A caller may pass a longer buffer, and the bytes after the header do not affect the result.
TEST(SegmentHeader, ReadsOnlyTheFirst32Bytes) {
  auto b = sealed_header();
  b.resize(64, 0xAB);
  EXPECT_EQ(decode_segment_header(b), kHandBuilt);
}

TEST(SegmentHeader, FieldChecksReportTheValuesRead) {
  struct Case {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    std::optional<FormatError> expected;
  };
  // A refused major, kind, header length or flags byte all come back as an unsupported version
  // 0.x, with the offending value as x. The header length 0x10020 shares its low 16 bits with the
  // valid 32, so refusing it shows that the comparison uses the whole field. The reserved byte is
  // accepted with any checksum that matches it.
  const Case cases[] = {
      {"kind 0", [](auto& b) { put_u16(b, 6, 0); }, FormatError::unsupported_version(0, 0)},
      {"kind 10", [](auto& b) { put_u16(b, 6, 10); }, FormatError::unsupported_version(0, 10)},
      {"major 3", [](auto& b) { put_u16(b, 4, 3); }, FormatError::unsupported_version(0, 3)},
      {"header length 33", [](auto& b) { put_u32(b, 8, 33); },
       FormatError::unsupported_version(0, 33)},
      // Only the low 16 bits travel in the error, so this one reads as "minor 32".
      {"header length 0x10020", [](auto& b) { put_u32(b, 8, 0x10020); },
       FormatError::unsupported_version(0, 32)},
      {"payload at the limit", [](auto& b) { put_u64(b, 12, 67108864); }, std::nullopt},
      {"payload over the limit", [](auto& b) { put_u64(b, 12, 67108865); },
       FormatError::with_message(K::InvalidCatalogPayload,
                                 "segment payload length 67108865 exceeds maximum 67108864")},
      {"flags 0x80", [](auto& b) { b[24] = 0x80; }, FormatError::unsupported_version(0, 0x80)},
      {"non-zero reserved byte", [](auto& b) { b[26] = 0x11; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = raw_header();
    c.apply(b);
    reseal(b);  // each field check must hold on its own, with a sound header checksum
    const auto r = decode_segment_header(b);
    // An empty `expected` means the header must be accepted.
    if (c.expected) {
      EXPECT_EQ(format_error(r), *c.expected);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(SegmentHeader, ChecksRunInOrder) {
  struct Fault {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    FormatError expected;
  };
  const Fault faults[] = {
      {"truncated", [](auto& b) { b.resize(20); },
       FormatError::truncated(K::TruncatedSegmentHeader, 20, 32)},
      {"magic",
       [](auto& b) {
         b[0] = 0;
         b[1] = 0;
         b[2] = 0;
         b[3] = 0;
       },
       FormatError::bad_magic(K::BadSegmentMagic, {0, 0, 0, 0})},
      {"major", [](auto& b) { put_u16(b, 4, 1); }, FormatError::unsupported_version(0, 1)},
      {"kind", [](auto& b) { put_u16(b, 6, 77); }, FormatError::unsupported_version(0, 77)},
      {"header length", [](auto& b) { put_u32(b, 8, 64); },
       FormatError::unsupported_version(0, 64)},
      {"payload length", [](auto& b) { put_u64(b, 12, UINT64_MAX); },
       FormatError::with_message(
           K::InvalidCatalogPayload,
           "segment payload length 18446744073709551615 exceeds maximum 67108864")},
      {"flags", [](auto& b) { b[24] = 2; }, FormatError::unsupported_version(0, 2)},
      {"checksum", [](auto& b) { b[31] ^= 0x01; },
       testutil::kind_only(K::BadSegmentHeaderChecksum)},
  };
  const size_t n = std::size(faults);
  for (size_t first = 0; first < n; ++first) {
    SCOPED_TRACE(faults[first].name);
    auto b = sealed_header();
    // Going backwards is required: the flags and checksum faults write bytes 24 and 31, which no
    // longer exist once truncation has cut the buffer to 20. From the flags row, for example, only
    // the checksum and flags faults are applied, and the flags value 2 must be reported.
    for (size_t i = n; i-- > first;) faults[i].apply(b);
    EXPECT_EQ(format_error(decode_segment_header(b)), faults[first].expected);
  }
}

// Every bit counts, including the reserved ones: a flip in byte 26 passes all field checks and is
// caught by the checksum alone. Flips in the stored checksum are refused because it no longer
// matches the first 28 bytes.
TEST(SegmentHeader, EveryFlippedBitIsRefused) {
  const auto good = sealed_header();
  for (size_t bit = 0; bit < kSegmentHeaderSize * 8; ++bit) {
    auto b = good;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto r = decode_segment_header(b);
    // This has to stop the test on failure, since reading the error of a successful result is not
    // allowed.
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    // Only the category is compared, because the kind of error depends on the field the bit
    // belongs to.
    EXPECT_EQ(r.error().category(), EngineError::Category::Format) << "bit " << bit;
  }
}

TEST(ReadSegmentHeader, DecodesAtTheOffsetAndPassesStoreErrorsOn) {
  VecStore store;
  // This single write makes the store end exactly 32 bytes after `kLogStart`.
  ASSERT_TRUE(
      store.write_at(kLogStart, encode_segment_header(SegmentKind::Checkpoint, 9, 1)).has_value());
  EXPECT_EQ(
      read_segment_header(store, kLogStart),
      (SegmentHeader{.payload_length = 9, .payload_checksum = 1, .kind = SegmentKind::Checkpoint}));
  // Offset 0 can be read but holds no segment, so the failure comes from decoding and not from the
  // store.
  EXPECT_EQ(format_error(read_segment_header(store, 0)).kind, K::BadSegmentMagic);
  // One byte further on, the 32-byte read runs a single byte past the end. The store's I/O error
  // must come back unchanged, not as a truncated header.
  EXPECT_EQ(io_error(read_segment_header(store, kLogStart + 1)).text, "read past end of VecStore");
}

}  // namespace
}  // namespace tarnwick
