// The two fixed-size marker payloads of the log: the transaction marker (payload of TxnBegin,
// TxnCommit and TxnDiscard segments) and the publish marker (payload of Publish segments).
//
// TxnMarker, 24 bytes:
//
//   offset  width  field           value
//   ------  -----  --------------  ---------------------------------------------
//        0    u16  version         0
//        2    u64  transaction id  the transaction it opens, closes or discards
//       10      8  zero            covered by the checksum, otherwise not read
//       18    u32  checksum        CRC-32C of bytes 0..17
//       22      2  zero            not read
//
// The marker holds nothing but the id, so the TxnBegin and the TxnCommit of one transaction carry
// identical bytes; its own checksum guards the id independently of the segment that frames it.
//
// PublishMarker, 18 bytes:
//
//   offset  width  field                  value
//   ------  -----  ---------------------  ------------------------------------------
//        0    u16  version                0
//        2    u64  marker offset          offset of this marker's own segment header
//       10    u64  marker segment length  50 (32-byte header + 18-byte payload)
//
// The publish marker has no checksum of its own; its segment header's payload checksum covers it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error/error.h"
#include "format/segment.h"

namespace tarnwick {

inline constexpr uint64_t kTxnMarkerSize = 24;
inline constexpr uint64_t kPublishMarkerSize = 18;
inline constexpr uint64_t kPublishMarkerSegmentLength =
    kSegmentHeaderSize + kPublishMarkerSize;  // 50

struct TxnMarker {
  uint64_t txn_id = 0;
  friend bool operator==(const TxnMarker&, const TxnMarker&) = default;
};

struct PublishMarker {
  uint64_t marker_offset = 0;
  uint64_t marker_segment_length = kPublishMarkerSegmentLength;
  friend bool operator==(const PublishMarker&, const PublishMarker&) = default;
};

[[nodiscard]] std::array<uint8_t, kTxnMarkerSize> encode_txn_marker(uint64_t txn_id);

// All failures are InvalidTxnPayload, checked in this order: exactly 24 bytes ("expected {} bytes,
// got {}"), version 0 ("unsupported txn payload version {}"), the checksum ("txn payload crc
// mismatch"). Returns the transaction id.
[[nodiscard]] Result<uint64_t> decode_txn_marker(std::span<const uint8_t> bytes);

[[nodiscard]] std::array<uint8_t, kPublishMarkerSize> encode_publish_marker(
    uint64_t marker_offset, uint64_t marker_segment_length);

// Checks, in this order: at least 18 bytes (TruncatedHeader {got, 18}); version 0
// (UnsupportedVersion {0, version}). Bytes beyond 18 are ignored.
[[nodiscard]] Result<PublishMarker> decode_publish_marker(std::span<const uint8_t> bytes);

}  // namespace tarnwick
