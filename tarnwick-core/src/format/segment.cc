#include "format/segment.h"

#include <algorithm>
#include <utility>

#include "format/crc32c.h"
#include "util/bytes.h"

namespace tarnwick {

namespace {
constexpr size_t kHeaderChecksumOffset = 28;  // the header checksum covers bytes 0..27
}  // namespace

std::array<uint8_t, kSegmentHeaderSize> encode_segment_header(SegmentKind kind,
                                                              uint64_t payload_length,
                                                              uint32_t payload_checksum) {
  // Written in place: every segment a transaction stages passes here.
  std::array<uint8_t, kSegmentHeaderSize> out{};
  FieldWriter w(out.data());
  w.raw(kSegmentMagic);
  w.le(uint16_t{0});
  w.le(static_cast<uint16_t>(kind));
  w.le(static_cast<uint32_t>(kSegmentHeaderSize));
  w.le(payload_length);
  w.le(payload_checksum);
  w.le(uint32_t{0});  // flags
  w.le(crc32c(std::span<const uint8_t>(out).first(kHeaderChecksumOffset)));
  return out;
}

Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSegmentHeaderSize)
    return fail(FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, bytes.size(),
                                       kSegmentHeaderSize));
  bytes = bytes.first(kSegmentHeaderSize);
  ByteReader r(bytes);

  std::array<uint8_t, 4> magic{};
  std::ranges::copy(*r.take(4), magic.begin());
  // Whole header bytes that are not a segment: damage (or a foreign write), never a torn tail,
  // since the log is appended header first and a header is 32 bytes the reader has in full.
  if (magic != kSegmentMagic)
    return fail(FormatError::bad_magic(FormatError::Kind::BadSegmentMagic, magic));

  // Unknown versions, kinds and flags are refused rather than skipped: skipping a segment whose
  // meaning is unknown could drop part of a committed transaction.
  const uint16_t major = *r.u16();
  if (major != 0) return fail(FormatError::unsupported_version(0, major));
  const uint16_t kind = *r.u16();
  if (kind < kMinSegmentKind || kind > kMaxSegmentKind)
    return fail(FormatError::unsupported_version(0, kind));
  const uint32_t header_length = *r.u32();
  if (header_length != kSegmentHeaderSize)
    return fail(FormatError::unsupported_version(0, static_cast<uint16_t>(header_length & 0xFFFF)));
  const uint64_t payload_length = *r.u64();
  if (auto ok = check_segment_payload_length(payload_length); !ok)
    return fail(std::move(ok.error()));
  const uint32_t payload_checksum = *r.u32();
  const uint8_t flags = *r.u8();
  if (flags != 0) return fail(FormatError::unsupported_version(0, flags));

  const uint32_t stored = *ByteReader(bytes.subspan(kHeaderChecksumOffset)).u32();
  if (crc32c(bytes.first(kHeaderChecksumOffset)) != stored)
    return fail(FormatError::simple(FormatError::Kind::BadSegmentHeaderChecksum));

  return SegmentHeader{.payload_length = payload_length,
                       .payload_checksum = payload_checksum,
                       .kind = static_cast<SegmentKind>(kind)};
}

}  // namespace tarnwick
