/*
 * Checks the encoding, decoding and choice of superblock slots against 4096-byte images built by
 * hand. raw_slot writes the fields at their offsets, seal adds the checksum over the bytes before
 * it, and sealed_v1 joins the two steps. The decode tests then alter an image and compare the
 * error, so a change made after seal breaks the checksum unless the test seals again. The pick
 * tests feed two decoded slots, successes or errors, to pick_superblock and recognise the winner
 * by its marker offset.
 */
#include "format/superblock.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "format/crc32c.h"
#include "format_testing.h"
#include "store/vec_store.h"

namespace tarnwick {
namespace {

using testutil::format_error;
using testutil::put_u16;
using testutil::put_u32;
using testutil::put_u64;
using K = FormatError::Kind;

// A slot built field by field, as the layout prescribes; `seal` fills in the checksum.
std::vector<uint8_t> raw_slot(uint16_t version, uint64_t generation, uint64_t marker_offset,
                              uint32_t marker_len, uint64_t checkpoint_offset = 0,
                              uint32_t checkpoint_len = 0) {
  // Bytes not written below stay zero, among them the flags at 28 and the tail, so a test sets
  // only what it wants to differ.
  std::vector<uint8_t> b(4096, 0);
  b[0] = 'K';
  b[1] = 'S';
  b[2] = 'B';
  b[3] = '0';
  put_u16(b, 4, version);
  put_u64(b, 8, generation);
  put_u64(b, 16, marker_offset);
  put_u32(b, 24, marker_len);
  // The checkpoint arguments are dropped for a version other than 1, which leaves bytes 36 to 47
  // zero.
  if (version == 1) {
    put_u64(b, 36, checkpoint_offset);
    put_u32(b, 44, checkpoint_len);
  }
  return b;
}
void seal(std::vector<uint8_t>& b) {
  // The position follows from the version already in the buffer: version 0 is summed over bytes 0
  // to 31, others over 0 to 47. The version must therefore be final before sealing.
  const size_t at = (b[4] | (b[5] << 8)) == 0 ? 32 : 48;
  put_u32(b, at, crc32c(std::span(b).first(at)));
}
std::vector<uint8_t> sealed_v1(uint64_t generation, uint64_t marker_offset = 9000,
                               uint64_t checkpoint_offset = 0) {
  auto b =
      raw_slot(1, generation, marker_offset, 18, checkpoint_offset, checkpoint_offset ? 77 : 0);
  seal(b);
  return b;
}

// The eight generation bytes all differ, so a wrong byte order shows. The checkpoint takes 56
// bytes from 8224 and the marker starts right behind it at 8280.
const Superblock kSample{.generation = 0x0102030405060708,
                         .marker_offset = 8224 + 56,
                         .checkpoint_offset = 8224,
                         .marker_payload_length = 18,
                         .checkpoint_payload_length = 56,
                         .flags = 0};

TEST(Superblock, EncodesToTheDocumentedBytes) {
  auto expected =
      raw_slot(1, kSample.generation, kSample.marker_offset, 18, kSample.checkpoint_offset, 56);
  seal(expected);
  EXPECT_EQ(testutil::to_vec(encode_superblock(kSample)), expected);
  EXPECT_EQ(decode_superblock(expected), kSample);
}

TEST(Superblock, VersionZeroHasItsChecksumAt32AndNoCheckpoint) {
  auto b = raw_slot(0, 12, 8224, 18);
  b[29] = 0x5A;  // covered by the version-0 checksum, otherwise not read
  seal(b);
  for (size_t i = 36; i < 52; ++i)
    b[i] = 0xC3;  // a version-1 checkpoint and checksum would be here
  // The checkpoint fields keep their defaults in the expected value, so reading the 0xC3 filler as
  // a checkpoint would fail here.
  EXPECT_EQ(decode_superblock(b),
            (Superblock{.generation = 12, .marker_offset = 8224, .marker_payload_length = 18}));

  // Byte 30 lies within the 32 summed bytes and is changed after sealing, so one flipped bit must
  // be noticed.
  b[30] ^= 1;
  EXPECT_EQ(format_error(decode_superblock(b)), testutil::kind_only(K::BadSuperblockChecksum));
}

TEST(Superblock, RefusesNewerVersionsAndAnyFlagEvenWithAValidChecksum) {
  auto v2 = sealed_v1(5);
  put_u16(v2, 4, 2);
  // Sealed again over the changed version, which leaves the version as the only ground for
  // refusal.
  put_u32(v2, 48, crc32c(std::span(v2).first(48)));
  EXPECT_EQ(format_error(decode_superblock(v2)), FormatError::unsupported_version(0, 2));

  for (uint16_t version : {0, 1}) {
    auto flagged = raw_slot(version, 5, 0, 0);
    // The flag value comes back as the second number of the error, where an unknown version would
    // also stand.
    flagged[28] = 5;
    seal(flagged);
    EXPECT_EQ(format_error(decode_superblock(flagged)), FormatError::unsupported_version(0, 5))
        << version;
  }
}

TEST(Superblock, TruncatedAtEveryCutPointReportsTheBytesPresent) {
  const auto b = sealed_v1(3);
  // Even a cut such as 4000, which keeps all the checked bytes, is refused, and a cut inside the
  // magic counts as truncation, not as bad magic.
  for (size_t n = 0; n < kSuperblockSize; ++n) {
    const auto e = format_error(decode_superblock(std::span(b).first(n)));
    ASSERT_EQ(e, FormatError::truncated(K::TruncatedSuperblock, n, 4096)) << "cut at " << n;
  }
}

TEST(Superblock, ChecksRunInOrder) {
  struct Fault {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    FormatError expected;
  };
  // Listed in the order in which decoding has to test for them; the loop below depends on that
  // order.
  const Fault faults[] = {
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(4095); },
       FormatError::truncated(K::TruncatedSuperblock, 4095, 4096)},
      {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; },
       FormatError::bad_magic(K::BadSuperblockMagic, {'X', 'S', 'B', '0'})},
      {"version", [](std::vector<uint8_t>& b) { put_u16(b, 4, 9); },
       FormatError::unsupported_version(0, 9)},
      {"flags", [](std::vector<uint8_t>& b) { b[28] = 1; }, FormatError::unsupported_version(0, 1)},
      {"checksum", [](std::vector<uint8_t>& b) { b[48] ^= 0xFF; },
       testutil::kind_only(K::BadSuperblockChecksum)},
  };
  const size_t n = std::size(faults);
  for (size_t first = 0; first < n; ++first) {
    SCOPED_TRACE(faults[first].name);
    auto b = sealed_v1(3);
    // Applies the faults from the last down to `first`. With first = 2 the checksum, flags and
    // version are all wrong, and the version must be the one reported.
    for (size_t i = n; i-- > first;) faults[i].apply(b);
    EXPECT_EQ(format_error(decode_superblock(b)), faults[first].expected);
  }
}

TEST(Superblock, EveryFlippedBitOfTheCheckedBytesIsRefusedAndTheRestIsIgnored) {
  const auto good = sealed_v1(kSample.generation, kSample.marker_offset, kSample.checkpoint_offset);
  const auto decoded = decode_superblock(good);
  ASSERT_TRUE(decoded.has_value());
  // 52 bytes are the 48 summed ones plus the 4 of the checksum. Only the category is compared,
  // since the kind depends on the bit: a hit in the magic reports the magic, and the low bit of
  // byte 4 turns version 1 into 0.
  for (size_t bit = 0; bit < 52 * 8; ++bit) {
    auto b = good;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto r = decode_superblock(b);
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    ASSERT_EQ(r.error().category(), EngineError::Category::Format) << "bit " << bit;
  }
  auto tail_inverted = good;
  for (size_t i = 52; i < kSuperblockSize; ++i) tail_inverted[i] ^= 0xFF;
  EXPECT_EQ(decode_superblock(tail_inverted), decoded);
}

// What a slot holds when the open reads it.
struct Slot {
  enum class State { Valid, Damaged, Garbage } state;
  uint64_t generation;  // the generation a valid or damaged slot carries
};
Slot valid(uint64_t g) { return {Slot::State::Valid, g}; }
Slot damaged(uint64_t claims) {
  return {Slot::State::Damaged, claims};
}  // readable header, bad checksum
Slot garbage() { return {Slot::State::Garbage, 0}; }

std::vector<uint8_t> bytes_of(Slot s, uint64_t marker_offset) {
  switch (s.state) {
    case Slot::State::Valid: return sealed_v1(s.generation, marker_offset);
    case Slot::State::Damaged: {
      auto b = sealed_v1(s.generation, marker_offset);
      // Byte 20 belongs to the marker offset at 16 to 23, so the claimed generation stays readable
      // and only the checksum gives the damage away.
      b[20] ^= 0x10;  // a torn or rotted body under an intact magic and version
      return b;
    }
    case Slot::State::Garbage: break;
  }
  return std::vector<uint8_t>(4096, 0);
}

TEST(PickSuperblock, ChoosesByTheStateOfBothSlots) {
  constexpr uint64_t kA = 100, kB = 200;  // marker offsets telling the slots apart
  enum Pick { A, B, Refused };
  struct Case {
    const char* name;
    Slot a, b;
    Pick pick;
  };
  const Case cases[] = {
      {"equal generations: A", valid(7), valid(7), A},
      {"B newer", valid(5), valid(6), B},
      {"A newer", valid(6), valid(5), A},
      {"A newer by far", valid(UINT64_MAX), valid(0), A},
      {"B damaged claiming newer", valid(3), damaged(4), A},
      {"B damaged claiming older", valid(3), damaged(2), A},
      {"B damaged claiming the same", valid(3), damaged(3), A},
      {"B unreadable", valid(3), garbage(), A},
      {"A damaged claiming newer", damaged(9), valid(4), B},
      {"A damaged claiming older", damaged(1), valid(4), B},
      {"A unreadable", garbage(), valid(4), B},
      {"both damaged", damaged(1), damaged(2), Refused},
      {"both unreadable", garbage(), garbage(), Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = bytes_of(c.a, kA), b = bytes_of(c.b, kB);
    const auto r = pick_superblock(decode_superblock(a), decode_superblock(b));
    // Two all-zero slots fail on their magic when decoded, yet the pick reports a checksum error
    // for them as well.
    if (c.pick == Refused) {
      EXPECT_EQ(format_error(r), testutil::kind_only(K::BadSuperblockChecksum));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->marker_offset, c.pick == A ? kA : kB);
    }
  }
}

TEST(PickSuperblock, ASlotRefusedForItsFlagsIsPassedOverWhateverItsGeneration) {
  const auto a = sealed_v1(3, 100);
  auto b = raw_slot(1, 4, 200, 18);
  b[28] = 1;
  seal(b);
  // Confirms that the newer slot is refused for its flags and not for a broken checksum, which
  // would make the pick below prove less.
  ASSERT_EQ(format_error(decode_superblock(b)), FormatError::unsupported_version(0, 1));
  const auto r = pick_superblock(decode_superblock(a), decode_superblock(b));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->marker_offset, 100u);
}

}  // namespace
}  // namespace tarnwick
