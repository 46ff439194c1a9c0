/*
 * Builds the transaction and publish payloads in a ByteWriter, copies them into fixed arrays, and
 * parses them back. Each decoder tests the length before it reads a field, which is what allows
 * the reader results to be dereferenced without a check. The transaction payload must match its
 * size exactly and carries its own checksum, while the publish decoder reads the first 18 bytes of
 * a longer input.
 */
#include "format/markers.h"

#include <algorithm>

#include <fmt/format.h>

#include "format/crc32c.h"
#include "util/bytes.h"

namespace tarnwick {

namespace {
constexpr size_t kTxnChecksumOffset = 18;  // the marker checksum covers bytes 0..17

FormatError txn_error(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidTxnPayload, std::move(message));
}
}  // namespace

std::array<uint8_t, kTxnMarkerSize> encode_txn_marker(uint64_t txn_id) {
  ByteWriter w;
  w.u16(0);
  w.u64(txn_id);
  w.u64(0);
  // The checksum is computed before it is appended, so it covers just the 2 + 8 + 8 = 18 bytes
  // written so far.
  w.u32(crc32c(w.bytes()));
  w.u16(0);

  std::array<uint8_t, kTxnMarkerSize> out{};
  std::ranges::copy(w.bytes(), out.begin());
  return out;
}

Result<uint64_t> decode_txn_marker(std::span<const uint8_t> bytes) {
  // The segment's payload checksum already matched when this runs, so any fault here was written
  // that way: damage or a foreign writer, not a torn write. It is reported, never skipped.
  if (bytes.size() != kTxnMarkerSize)
    return fail(txn_error(fmt::format("expected {} bytes, got {}", kTxnMarkerSize, bytes.size())));
  ByteReader r(bytes);
  const uint16_t version = *r.u16();
  if (version != 0)
    return fail(txn_error(fmt::format("unsupported txn payload version {}", version)));
  const uint64_t txn_id = *r.u64();
  // A second reader starts at byte 18 because r stands at byte 10 after the version and the id.
  const uint32_t stored = *ByteReader(bytes.subspan(kTxnChecksumOffset)).u32();
  if (crc32c(bytes.first(kTxnChecksumOffset)) != stored)
    return fail(txn_error("txn payload crc mismatch"));
  return txn_id;
}

std::array<uint8_t, kPublishMarkerSize> encode_publish_marker(uint64_t marker_offset,
                                                              uint64_t marker_segment_length) {
  ByteWriter w;
  w.u16(0);
  w.u64(marker_offset);
  w.u64(marker_segment_length);

  std::array<uint8_t, kPublishMarkerSize> out{};
  std::ranges::copy(w.bytes(), out.begin());
  return out;
}

Result<PublishMarker> decode_publish_marker(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPublishMarkerSize)
    return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, bytes.size(),
                                       kPublishMarkerSize));
  ByteReader r(bytes.first(kPublishMarkerSize));
  const uint16_t version = *r.u16();
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  PublishMarker m;
  m.marker_offset = *r.u64();
  // Both values are returned as stored; neither is compared with the segment's real position or
  // with the expected length of 50.
  m.marker_segment_length = *r.u64();
  return m;
}

}  // namespace tarnwick
