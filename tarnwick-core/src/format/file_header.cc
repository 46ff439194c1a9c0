#include "format/file_header.h"

#include <algorithm>

#include "util/bytes.h"

namespace tarnwick {

std::array<uint8_t, kFileHeaderSize> encode_file_header(const FileHeader& header) {
  ByteWriter w;
  w.raw(kFileMagic);
  w.u16(header.major);
  w.u16(header.minor);
  w.u32(header.header_length);
  w.u64(header.reserved);
  w.u64(0);
  w.u32(0);
  std::array<uint8_t, kFileHeaderSize> out{};
  std::ranges::copy(w.bytes(), out.begin());
  return out;
}

Result<FileHeader> decode_file_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize)
    return fail(
        FormatError::truncated(FormatError::Kind::TruncatedHeader, bytes.size(), kFileHeaderSize));
  ByteReader r(bytes.first(kFileHeaderSize));
  std::array<uint8_t, 4> magic{};
  std::ranges::copy(*r.take(4), magic.begin());
  if (magic != kFileMagic) return fail(FormatError::bad_magic(FormatError::Kind::BadMagic, magic));

  FileHeader h;
  h.major = *r.u16();
  h.minor = *r.u16();
  // A newer major is a layout this build cannot know; a newer minor may mean records this build
  // would misread. Both are refused, never skipped.
  if (h.major != kFormatMajor || h.minor < kOldestReadableFormatMinor ||
      h.minor > kCurrentFormatMinor)
    return fail(FormatError::unsupported_version(h.major, h.minor));
  h.header_length = *r.u32();
  h.reserved = *r.u64();
  return h;
}

}  // namespace tarnwick
