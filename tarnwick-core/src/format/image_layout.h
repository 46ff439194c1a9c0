// Where things are in a database image (a file, or the bytes of an in-memory store).
//
//   offset  length      content
//   ------  ----------  ------------------------------------------------------------------
//        0          32  FileHeader "KDB0"                              (file_header.h)
//       32        4096  superblock slot A "KSB0"                        (superblock.h)
//     4128        4096  superblock slot B "KSB0"
//     8224  to the end  the log: segments back to back, each a 32-byte
//                       SegmentHeader "KSG0" followed by its payload    (segment.h)
//
// All integers in the image are little-endian; magics are their four ASCII characters in reading
// order; every checksum is the standard CRC-32C (crc32c.h).
//
// Invariants:
//  1. Nothing is ever written into the log below kLogStart, so a torn log write can never damage
//     the header or a superblock.
//  2. Only one superblock slot is overwritten per publish, and never the current one while it is
//     valid: a write torn in the middle of a slot leaves the other slot naming a committed state.
//  3. A new image is exactly kLogStart bytes long before its first segment.
#pragma once

#include <cstdint>

namespace tarnwick {

inline constexpr uint64_t kFileHeaderSize = 32;
inline constexpr uint64_t kSuperblockSize = 4096;
inline constexpr uint64_t kSuperblockSlotA = kFileHeaderSize;                     // 32
inline constexpr uint64_t kSuperblockSlotB = kSuperblockSlotA + kSuperblockSize;  // 4128
inline constexpr uint64_t kLogStart = kSuperblockSlotB + kSuperblockSize;         // 8224

static_assert(kLogStart == 8224);

}  // namespace tarnwick
