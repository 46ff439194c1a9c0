// The 32-byte record at offset 0 of every database image: magic and format version.
//
//   offset  width  field           written               required on read
//   ------  -----  --------------  --------------------  ----------------------
//        0      4  magic           "KDB0"                must equal "KDB0"
//        4    u16  major version   0                     must be 0
//        6    u16  format minor    6 for a new image     must be 2 to 6
//        8    u32  header length   32                    nothing; carried
//       12    u64  reserved        0                     nothing; carried
//       20    u64  zero            0                     ignored
//       28    u32  zero            0                     ignored
//
// The header has no checksum: it is written once at creation and rewritten in place only to raise
// the format minor, a single 2-byte change inside one sector. Re-encoding a decoded header keeps
// the header length and the reserved field and writes zeros at 20..32.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error/error.h"
#include "format/image_layout.h"

namespace tarnwick {

inline constexpr std::array<uint8_t, 4> kFileMagic{'K', 'D', 'B', '0'};
inline constexpr uint16_t kFormatMajor = 0;
inline constexpr uint16_t kOldestReadableFormatMinor = 2;
inline constexpr uint16_t kCurrentFormatMinor = 6;  // written into every new image

struct FileHeader {
  uint64_t reserved = 0;
  uint32_t header_length = static_cast<uint32_t>(kFileHeaderSize);
  uint16_t major = kFormatMajor;
  uint16_t minor = kCurrentFormatMinor;

  // The header of a new image.
  static FileHeader new_image() { return FileHeader{}; }

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

[[nodiscard]] std::array<uint8_t, kFileHeaderSize> encode_file_header(const FileHeader& header);

// Checks, in this order: at least 32 bytes (TruncatedHeader {got, 32}); the magic (BadMagic);
// major 0 and minor 2..6 (UnsupportedVersion {major, minor}). Bytes 8..31 are not tested, and
// bytes beyond 32 are not looked at.
[[nodiscard]] Result<FileHeader> decode_file_header(std::span<const uint8_t> bytes);

}  // namespace tarnwick
