// Log segments: the 32-byte header before every payload of the log (and of a spill file), the
// segment kinds, and the reader of one header. Segments are framed by the commit path (commit.h).
//
//   offset  width  field             written                 required on read
//   ------  -----  ----------------  ----------------------  ----------------------------
//        0      4  magic             "KSG0"                  must equal "KSG0"
//        4    u16  major version     0                       must be 0
//        6    u16  kind              a SegmentKind           must be 1 to 9
//        8    u32  header length     32                      must be 32
//       12    u64  payload length    bytes that follow       at most 67108864 (64 MiB)
//       20    u32  payload checksum  CRC-32C of the payload  kept for the payload's reader
//       24     u8  flags             0                       must be 0
//       25      3  zero              0                       only covered by the checksum
//       28    u32  header checksum   CRC-32C of bytes 0..27  must match
//
// A segment occupies 32 + payload length bytes; the next header follows at once, with no padding.
// The header decoder never sees the payload: the payload checksum is verified by whoever reads the
// payload (BadSegmentPayloadChecksum), and a payload running past the end of the store is that
// reader's SegmentPayloadPastEof.
//
// Write order within a segment: header, then payload, with no sync between them. A crash may leave
// a whole header whose payload is missing or partly written; readers recognise that as a torn tail
// by the payload length and the payload checksum, never as valid data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "error/error.h"
#include "format/decode_limits.h"
#include "store/store.h"

namespace tarnwick {

inline constexpr uint64_t kSegmentHeaderSize = 32;
inline constexpr std::array<uint8_t, 4> kSegmentMagic{'K', 'S', 'G', '0'};

enum class SegmentKind : uint16_t {
  CatalogChange = 1,  // one catalog entry; inside a transaction
  Record = 2,         // one record payload; inside a transaction
  Publish = 3,        // a PublishMarker; written by every publish
  Checkpoint = 4,     // a checkpoint payload; outside any transaction
  Index = 5,          // an index payload; inside a transaction
  TxnBegin = 6,       // a TxnMarker
  TxnCommit = 7,      // a TxnMarker with the same id as its TxnBegin
  TxnDiscard = 8,     // a TxnMarker; read by the tail scan and replay, never written here
  Spill = 9,          // one sorted run of the external sort; only in spill files
};

inline constexpr uint16_t kMinSegmentKind = 1;
inline constexpr uint16_t kMaxSegmentKind = 9;

struct SegmentHeader {
  uint64_t payload_length = 0;
  uint32_t payload_checksum = 0;
  SegmentKind kind = SegmentKind::Record;

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

[[nodiscard]] std::array<uint8_t, kSegmentHeaderSize> encode_segment_header(
    SegmentKind kind, uint64_t payload_length, uint32_t payload_checksum);

// Checks, in this order: at least 32 bytes (TruncatedSegmentHeader {got, 32}); the magic
// (BadSegmentMagic); major 0 (UnsupportedVersion {0, major}); kind 1..9 (UnsupportedVersion
// {0, kind}); header length 32 (UnsupportedVersion {0, low 16 bits}); payload length at most
// 64 MiB (InvalidCatalogPayload "segment payload length {} exceeds maximum {}"); flags 0
// (UnsupportedVersion {0, flags}); the header checksum (BadSegmentHeaderChecksum).
[[nodiscard]] Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes);

// Reads the 32 header bytes at `offset` and decodes them. A range past the end of the store is the
// store's own read error; callers that must tell a short tail from damage test the remaining
// length first.
template <Store S>
[[nodiscard]] Result<SegmentHeader> read_segment_header(S& store, uint64_t offset) {
  std::array<uint8_t, kSegmentHeaderSize> raw{};
  if (auto r = store.read_at(offset, raw); !r) return fail(std::move(r.error()));
  return decode_segment_header(raw);
}

}  // namespace tarnwick
