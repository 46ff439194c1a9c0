/*
 * Pins down the 32-byte file header: its exact bytes, the versions it can be read in, and the
 * order in which faults are reported. Most tests copy the hand-written `kNewImageHeader`, damage
 * the copy and compare the whole decoded header or error. The encoder is held to the same bytes,
 * so a matching mistake in encoder and decoder would still show.
 */
#include "format/file_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "format_testing.h"

namespace tarnwick {
namespace {

using testutil::format_error;
using testutil::hex;
using K = FormatError::Kind;

// A new image's header, byte for byte.
const std::vector<uint8_t> kNewImageHeader =
    hex("4b 44 42 30  0000  0600  20000000  0000000000000000  0000000000000000  00000000");

// Comparing with fixed bytes as well as decoding again matters, because a round trip alone would
// pass with any layout the two functions agree on.
TEST(FileHeader, NewImageEncodesToTheDocumentedBytes) {
  const auto enc = encode_file_header(FileHeader::new_image());
  EXPECT_EQ(testutil::to_vec(enc), kNewImageHeader);
  EXPECT_EQ(decode_file_header(enc), FileHeader::new_image());
}

TEST(FileHeader, DecodesHandBuiltBytesAndCarriesLengthAndReserved) {
  // Minor 3, header length 0x40, reserved 0x0807060504030201, and junk in the ignored bytes.
  const auto bytes = hex("4b444230 0000 0300 40000000 0102030405060708 ffffffffffffffff aabbccdd");
  const auto h = decode_file_header(bytes);
  ASSERT_TRUE(h.has_value());
  // The length 0x40 is carried as read, although only 32 bytes are present: decoding does not
  // require it to be 32. Integers are little-endian, so the bytes 01 to 08 become
  // 0x0807060504030201.
  EXPECT_EQ(
      *h,
      (FileHeader{.reserved = 0x0807060504030201, .header_length = 0x40, .major = 0, .minor = 3}));

  // Re-encoding keeps the carried fields and zeroes the ignored ones.
  auto expected = bytes;
  // Bytes 20 to 31 are the ignored ones, here the eight ff bytes and aabbccdd.
  std::fill(expected.begin() + 20, expected.end(), 0);
  EXPECT_EQ(testutil::to_vec(encode_file_header(*h)), expected);
}

TEST(FileHeader, ReadsMinorsTwoToSixAndRefusesTheRest) {
  struct Case {
    uint16_t major, minor;
    bool ok;
  };
  // The last two rows pair a wrong major with a minor that major 0 accepts, so their refusal can
  // come only from the major.
  const Case cases[] = {{0, 0, false},      {0, 1, false}, {0, 2, true},      {0, 3, true},
                        {0, 4, true},       {0, 5, true},  {0, 6, true},      {0, 7, false},
                        {0, 0xFFFF, false}, {1, 6, false}, {0xFFFF, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.major) + "." + ::testing::PrintToString(c.minor));
    auto bytes = kNewImageHeader;
    testutil::put_u16(bytes, 4, c.major);
    testutil::put_u16(bytes, 6, c.minor);
    const auto h = decode_file_header(bytes);
    if (c.ok) {
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->minor, c.minor);
    } else {
      EXPECT_EQ(format_error(h), FormatError::unsupported_version(c.major, c.minor));
    }
  }
}

TEST(FileHeader, TruncatedAtEveryCutPointReportsTheBytesPresent) {
  // Lengths run from 0 to 31. The short buffers still start with valid bytes, so the length alone
  // causes the error.
  for (size_t n = 0; n < kFileHeaderSize; ++n) {
    EXPECT_EQ(format_error(decode_file_header(std::span(kNewImageHeader).first(n))),
              FormatError::truncated(K::TruncatedHeader, n, 32))
        << "cut at " << n;
  }
}

TEST(FileHeader, IgnoresBytesAfterTheHeader) {
  auto bytes = kNewImageHeader;
  bytes.resize(100, 0xEE);
  EXPECT_EQ(decode_file_header(bytes), FileHeader::new_image());
}

// Each row breaks its own check and every later one; the error must be the row's own, which shows
// that the checks run in this order.
TEST(FileHeader, ChecksRunInOrder) {
  struct Fault {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    FormatError expected;
  };
  const Fault faults[] = {
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(31); },
       FormatError::truncated(K::TruncatedHeader, 31, 32)},
      {"magic", [](std::vector<uint8_t>& b) { b[3] = '1'; },
       FormatError::bad_magic(K::BadMagic, {'K', 'D', 'B', '1'})},
      {"version", [](std::vector<uint8_t>& b) { testutil::put_u16(b, 6, 7); },
       FormatError::unsupported_version(0, 7)},
  };
  const size_t n = std::size(faults);
  for (size_t first = 0; first < n; ++first) {
    SCOPED_TRACE(faults[first].name);
    auto bytes = kNewImageHeader;
    // The index is tested before it is decremented, which lets an unsigned counter stop at
    // `first`, even when that is 0. With `first` at 1, it applies version and then magic, and bad
    // magic must be reported.
    for (size_t i = n; i-- > first;) faults[i].apply(bytes);  // truncation last
    EXPECT_EQ(format_error(decode_file_header(bytes)), faults[first].expected);
  }
}

TEST(FileHeader, FlippedMagicBitsAreBadMagicAndFlipsPastTheVersionAreNotTested) {
  for (size_t bit = 0; bit < kFileHeaderSize * 8; ++bit) {
    SCOPED_TRACE(bit);
    auto bytes = kNewImageHeader;
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto h = decode_file_header(bytes);
    // Bits 0 to 31 are the magic, 32 to 63 the major and minor, and the rest the header length,
    // reserved and ignored bytes.
    if (bit < 32) {
      EXPECT_EQ(format_error(h).kind, K::BadMagic);
    } else if (bit < 64) {
      // Major or minor: never silently read as the original version.
      if (h) {
        // Some flips yield another readable minor: from 6, bit 48 gives 7, which is refused, but
        // bit 49 gives 4 and bit 50 gives 2. Those may decode, as long as the result differs from
        // the original.
        EXPECT_NE(*h, FileHeader::new_image());
      }
    } else {
      // The header has no checksum that would catch these flips, so decoding succeeds with the
      // version unchanged.
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->minor, kCurrentFormatMinor);
    }
  }
}

// The bytes include a zero and others that are not text, so the error has to carry them raw.
TEST(FileHeader, BadMagicReportsTheFourBytesRead) {
  auto bytes = kNewImageHeader;
  bytes[0] = 0x00;
  bytes[1] = 0x01;
  bytes[2] = 0xAB;
  bytes[3] = 0x7F;
  EXPECT_EQ(format_error(decode_file_header(bytes)),
            FormatError::bad_magic(K::BadMagic, {0x00, 0x01, 0xAB, 0x7F}));
}

}  // namespace
}  // namespace tarnwick
