// The superblock: one of the two 4096-byte slots (at 32 and 4128) that name the committed log.
//
// Version 1, the only version written:
//
//   offset  width  field                      meaning
//   ------  -----  -------------------------  ------------------------------------------------
//        0      4  magic                      "KSB0"
//        4    u16  version                    1
//        6    u16  zero                       covered by the checksum, otherwise not read
//        8    u64  generation                 +1 per publish; the higher valid slot is current
//       16    u64  marker offset              header offset of the publish-marker segment, or 0
//       24    u32  marker payload length      18 when a marker is named, else 0
//       28     u8  flags                      always 0; non-zero is refused
//       29      7  zero                       covered by the checksum, otherwise not read
//       36    u64  checkpoint offset          header offset of the current checkpoint, or 0
//       44    u32  checkpoint payload length  payload length of that segment, or 0
//       48    u32  checksum                   CRC-32C of bytes 0..47
//       52   4044  zero                       not covered by the checksum, not read
//
// Version 0 (read, never written): bytes 0..28 as above, 29..31 covered by its checksum, the
// checksum is the u32 at 32 over bytes 0..31, nothing from 36 on is read, and it has no checkpoint
// fields (they decode as 0).
//
// Why two slots: a publish overwrites only the slot that is not current, so a crash in the middle
// of that 4096-byte write leaves a slot whose checksum fails next to the intact previous one, and
// `pick_superblock` falls back to the intact slot, whatever generation the damaged bytes claim:
// every byte below the intact slot's published end was synced before it was written.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error/error.h"
#include "format/image_layout.h"

namespace tarnwick {

inline constexpr std::array<uint8_t, 4> kSuperblockMagic{'K', 'S', 'B', '0'};
inline constexpr uint16_t kSuperblockVersion = 1;

struct Superblock {
  uint64_t generation = 0;
  uint64_t marker_offset = 0;
  uint64_t checkpoint_offset = 0;
  uint32_t marker_payload_length = 0;
  uint32_t checkpoint_payload_length = 0;
  uint8_t flags = 0;

  friend bool operator==(const Superblock&, const Superblock&) = default;
};

// Always version 1 with its checksum filled in; bytes 52..4095 are zero.
[[nodiscard]] std::array<uint8_t, kSuperblockSize> encode_superblock(const Superblock& sb);

// Checks, in this order: at least 4096 bytes (TruncatedSuperblock {got, 4096}); the magic
// (BadSuperblockMagic); version 0 or 1 (UnsupportedVersion {0, version}); flags 0
// (UnsupportedVersion {0, flags}); the checksum of the version (BadSuperblockChecksum).
[[nodiscard]] Result<Superblock> decode_superblock(std::span<const uint8_t> bytes);

// The current superblock from both slots' decode results: both decoded, the higher generation
// (slot A on a tie); one decoded, that one; neither, BadSuperblockChecksum, whatever the decode
// errors were.
[[nodiscard]] Result<Superblock> pick_superblock(const Result<Superblock>& slot_a,
                                                 const Result<Superblock>& slot_b);

}  // namespace tarnwick
