#include "format/superblock.h"

#include <algorithm>

#include "format/crc32c.h"
#include "util/bytes.h"

namespace tarnwick {

namespace {

constexpr size_t kV1ChecksumOffset = 48;  // checksum covers 0..47
constexpr size_t kV0ChecksumOffset = 32;  // checksum covers 0..31
constexpr size_t kFlagsOffset = 28;

std::array<uint8_t, 4> magic_of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 4> m{};
  std::copy_n(bytes.begin(), 4, m.begin());
  return m;
}

uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  return *ByteReader(bytes.subspan(at, 2)).u16();
}
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  return *ByteReader(bytes.subspan(at, 4)).u32();
}
uint64_t u64_at(std::span<const uint8_t> bytes, size_t at) {
  return *ByteReader(bytes.subspan(at, 8)).u64();
}

}  // namespace

std::array<uint8_t, kSuperblockSize> encode_superblock(const Superblock& sb) {
  ByteWriter w;
  w.raw(kSuperblockMagic);
  w.u16(kSuperblockVersion);
  w.u16(0);
  w.u64(sb.generation);
  w.u64(sb.marker_offset);
  w.u32(sb.marker_payload_length);
  w.u8(sb.flags);
  for (int i = 0; i < 7; ++i) w.u8(0);
  w.u64(sb.checkpoint_offset);
  w.u32(sb.checkpoint_payload_length);
  w.u32(crc32c(w.bytes()));

  std::array<uint8_t, kSuperblockSize> out{};
  std::ranges::copy(w.bytes(), out.begin());
  return out;
}

Result<Superblock> decode_superblock(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSuperblockSize)
    return fail(FormatError::truncated(FormatError::Kind::TruncatedSuperblock, bytes.size(),
                                       kSuperblockSize));
  bytes = bytes.first(kSuperblockSize);

  const auto magic = magic_of(bytes);
  if (magic != kSuperblockMagic)
    return fail(FormatError::bad_magic(FormatError::Kind::BadSuperblockMagic, magic));

  // A version from a newer build may move the fields; reading it as ours would publish garbage.
  const uint16_t version = u16_at(bytes, 4);
  if (version > kSuperblockVersion) return fail(FormatError::unsupported_version(0, version));

  // Flags would change the meaning of the slot; no build so far sets any, so refuse what we cannot
  // interpret. This test precedes the checksum: a flagged slot is refused even when intact.
  const uint8_t flags = bytes[kFlagsOffset];
  if (flags != 0) return fail(FormatError::unsupported_version(0, flags));

  const size_t checksum_at = version == 0 ? kV0ChecksumOffset : kV1ChecksumOffset;
  // A mismatch is what a publish torn mid-write leaves; the caller falls back to the other slot.
  if (crc32c(bytes.first(checksum_at)) != u32_at(bytes, checksum_at))
    return fail(FormatError::simple(FormatError::Kind::BadSuperblockChecksum));

  Superblock sb;
  sb.generation = u64_at(bytes, 8);
  sb.marker_offset = u64_at(bytes, 16);
  sb.marker_payload_length = u32_at(bytes, 24);
  sb.flags = flags;
  if (version != 0) {
    sb.checkpoint_offset = u64_at(bytes, 36);
    sb.checkpoint_payload_length = u32_at(bytes, 44);
  }
  return sb;
}

Result<Superblock> pick_superblock(const Result<Superblock>& slot_a,
                                   const Result<Superblock>& slot_b) {
  if (slot_a && slot_b) return slot_b->generation > slot_a->generation ? *slot_b : *slot_a;
  if (slot_a) return *slot_a;
  if (slot_b) return *slot_b;
  // Neither slot names a state. Whatever damaged each one, the open cannot continue; the two
  // individual errors would only describe symptoms.
  return fail(FormatError::simple(FormatError::Kind::BadSuperblockChecksum));
}

}  // namespace tarnwick
