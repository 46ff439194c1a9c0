/*
 * Fixes the byte layout and the refusals of two small records. The transaction marker is 24 bytes,
 * must have exactly that length and carries a checksum; the publish marker is 18 bytes, has no
 * checksum and may be followed by other bytes. Tests start from hand-written bytes, and those that
 * need a valid transaction marker after an edit call `reseal` last.
 */
#include "format/markers.h"

#include <gtest/gtest.h>

#include <vector>

#include "format/crc32c.h"
#include "format_testing.h"

namespace tarnwick {
namespace {

using testutil::format_error;
using testutil::put_u16;
using testutil::put_u32;
using K = FormatError::Kind;

FormatError txn_error(std::string message) {
  return FormatError::with_message(K::InvalidTxnPayload, std::move(message));
}

// The marker of transaction 0x0807060504030201, checksum filled in by `reseal`.
std::vector<uint8_t> raw_txn_marker() {
  return testutil::hex("0000 0102030405060708 0000000000000000 00000000 0000");
}
// The checksum covers bytes 0 to 17 and is stored in bytes 18 to 21. Any later change to the first
// 18 bytes makes it stale.
void reseal(std::vector<uint8_t>& b) { put_u32(b, 18, crc32c(std::span(b).first(18))); }
std::vector<uint8_t> sealed_txn_marker() {
  auto b = raw_txn_marker();
  reseal(b);
  return b;
}

TEST(TxnMarker, EncodesToTheDocumentedBytes) {
  EXPECT_EQ(testutil::to_vec(encode_txn_marker(0x0807060504030201)), sealed_txn_marker());
  // The id is little-endian from byte 2, so 01 02 ... 08 reads as 0x0807060504030201.
  EXPECT_EQ(decode_txn_marker(sealed_txn_marker()), 0x0807060504030201u);
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, UINT64_MAX})
    EXPECT_EQ(decode_txn_marker(encode_txn_marker(id)), id);
}

TEST(TxnMarker, AnyLengthButTwentyFourIsRefused) {
  auto b = sealed_txn_marker();
  // Going up to twice the marker size shows that the length must match exactly: a longer buffer is
  // refused even though it begins with a valid marker.
  b.resize(48, 0);
  for (size_t n = 0; n <= b.size(); ++n) {
    if (n == kTxnMarkerSize) continue;
    EXPECT_EQ(format_error(decode_txn_marker(std::span(b).first(n))),
              txn_error("expected 24 bytes, got " + std::to_string(n)));
  }
}

TEST(TxnMarker, ChecksRunInOrder) {
  struct Fault {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    FormatError expected;
  };
  const Fault faults[] = {
      {"length", [](auto& b) { b.push_back(0); }, txn_error("expected 24 bytes, got 25")},
      {"version", [](auto& b) { put_u16(b, 0, 1); },
       txn_error("unsupported txn payload version 1")},
      {"checksum", [](auto& b) { b[12] ^= 0x40; }, txn_error("txn payload crc mismatch")},
  };
  const size_t n = std::size(faults);
  for (size_t first = 0; first < n; ++first) {
    SCOPED_TRACE(faults[first].name);
    auto b = sealed_txn_marker();
    // Nothing is resealed here, so the version fault leaves a stale checksum too. The version
    // error must still win, which puts that check before the checksum.
    for (size_t i = n; i-- > first;) faults[i].apply(b);
    EXPECT_EQ(format_error(decode_txn_marker(b)), faults[first].expected);
  }
}

TEST(TxnMarker, AVersionOtherThanZeroIsRefusedEvenWithAValidChecksum) {
  auto b = raw_txn_marker();
  put_u16(b, 0, 0xFFFF);
  // With the checksum made valid again, the version is the only thing wrong.
  reseal(b);
  EXPECT_EQ(format_error(decode_txn_marker(b)), txn_error("unsupported txn payload version 65535"));
}

TEST(TxnMarker, EveryFlippedBitOfTheCheckedBytesIsRefusedAndTheLastTwoAreNotRead) {
  const auto good = sealed_txn_marker();
  for (size_t bit = 0; bit < kTxnMarkerSize * 8; ++bit) {
    auto b = good;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto r = decode_txn_marker(b);
    // The first 22 bytes are the 18 covered by the checksum and the 4 that store it. Only the kind
    // is compared, because flips in bytes 0 and 1 give the version error and later ones the
    // checksum mismatch, each with its own message.
    if (bit < 22 * 8) {
      EXPECT_EQ(format_error(r).kind, K::InvalidTxnPayload) << "bit " << bit;
    } else {
      EXPECT_EQ(r, 0x0807060504030201u) << "bit " << bit;
    }
  }
}

// ---------------------------------------------------------------------------------------------

// The marker at 0x2020 naming a 50-byte segment.
const std::vector<uint8_t> kPublish = testutil::hex("0000 2020000000000000 3200000000000000");

// After the two version bytes come the offset and the segment length, eight little-endian bytes
// each: 20 20 is 0x2020, and 32 is 50.
TEST(PublishMarker, EncodesToTheDocumentedBytes) {
  EXPECT_EQ(testutil::to_vec(encode_publish_marker(0x2020, 50)), kPublish);
  EXPECT_EQ(decode_publish_marker(kPublish),
            (PublishMarker{.marker_offset = 0x2020, .marker_segment_length = 50}));
}

TEST(PublishMarker, TruncatedAtEveryCutPointReportsTheBytesPresent) {
  for (size_t n = 0; n < kPublishMarkerSize; ++n) {
    EXPECT_EQ(format_error(decode_publish_marker(std::span(kPublish).first(n))),
              FormatError::truncated(K::TruncatedHeader, n, 18))
        << "cut at " << n;
  }
}

TEST(PublishMarker, RefusesOtherVersionsAfterTheLengthAndIgnoresExtraBytes) {
  auto v3 = kPublish;
  put_u16(v3, 0, 3);
  EXPECT_EQ(format_error(decode_publish_marker(v3)), FormatError::unsupported_version(0, 3));
  // Cut to 10 bytes, the marker has both a wrong version and a short length, and the length is
  // reported.
  EXPECT_EQ(format_error(decode_publish_marker(std::span(v3).first(10))),
            FormatError::truncated(K::TruncatedHeader, 10, 18));

  auto longer = kPublish;
  longer.resize(40, 0xFF);
  // The 22 added bytes change nothing, unlike in the transaction marker, where one extra byte is
  // an error.
  EXPECT_EQ(decode_publish_marker(longer),
            (PublishMarker{.marker_offset = 0x2020, .marker_segment_length = 50}));
}

}  // namespace
}  // namespace tarnwick
