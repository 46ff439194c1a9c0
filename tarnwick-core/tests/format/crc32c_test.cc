/*
 * Checks the CRC-32C functions first against fixed expected values, then against each other. The
 * one-shot `crc32c` serves as the reference: `crc32c_extend` has to reach it by carrying a
 * checksum on over more bytes, and `crc32c_combine` by joining two finished checksums without
 * seeing the data.
 */
#include "format/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32c, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
}

// The all-ones start value and the all-ones final inversion cancel when no byte comes between
// them. Zero is therefore also the right seed for `crc32c_extend`.
TEST(Crc32c, OfNothingIsZero) { EXPECT_EQ(crc32c({}), 0u); }

// Published CRC-32C test vectors for 32-byte buffers.
TEST(Crc32c, MatchesKnownVectors) {
  std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF), ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), uint8_t{0});
  for (size_t i = 0; i < 32; ++i) descending[i] = static_cast<uint8_t>(31 - i);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(crc32c(descending), 0x113FDB5Cu);
}

TEST(Crc32c, ComputedInPiecesEqualsTheWholeAtEverySplit) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint32_t whole = crc32c(data);
  const std::span<const uint8_t> all(data);
  // Both ends are included, so the first piece is empty at 0 and the second at 300.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    EXPECT_EQ(crc32c_extend(crc32c(all.first(cut)), all.subspan(cut)), whole) << "cut at " << cut;
  }
  EXPECT_EQ(crc32c_extend(whole, {}), whole);
  EXPECT_EQ(crc32c_extend(0, all), whole);
}

// Joined from the checksums of its two pieces alone, at every split, and for pieces of a
// megabyte and more (the lengths the checkpoint writer joins).
TEST(Crc32c, JoinedFromTwoPiecesEqualsTheWholeAtEverySplit) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::span<const uint8_t> all(data);
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    // The third argument is the length of the second piece, not the first: at cut 100 it is 200.
    EXPECT_EQ(crc32c_combine(crc32c(all.first(cut)), crc32c(all.subspan(cut)), data.size() - cut),
              crc32c(all))
        << "cut at " << cut;
  }
  std::vector<uint8_t> big((size_t{3} << 20) + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const std::span<const uint8_t> whole(big);
  // The second pieces are 3145744, 2097169 and 1 bytes long.
  for (size_t cut : {size_t{1}, size_t{1} << 20, big.size() - 1}) {
    EXPECT_EQ(
        crc32c_combine(crc32c(whole.first(cut)), crc32c(whole.subspan(cut)), big.size() - cut),
        crc32c(whole))
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tarnwick
