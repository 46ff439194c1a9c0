// What the fuzz targets share: the check that stops a run, reading the inputs' framing, and the
// repair of checksums that lets mutated bytes reach past the checksum tests into the decoders.
//
// Several targets take a mode byte first. Its bit 0 asks the target to recompute every checksum it
// knows how to find before decoding (superblock slots, segment headers and payloads, transaction
// markers); without it the bytes are decoded as given, so the checksum failures are fuzzed too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <span>
#include <vector>

#include "format/crc32c.h"
#include "format/image_layout.h"
#include "format/markers.h"
#include "format/segment.h"
#include "state/state.h"
#include "stored_rows.h"
#include "util/bytes.h"

namespace tarnwick::fuzz {

// A property of the code under test that failed: reported and aborted, which libFuzzer records as
// a crash with its input.
inline void check(bool ok, const char* what,
                  std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: fuzz check failed: %s\n", at.file_name(),
               static_cast<unsigned>(at.line()), what);
  std::abort();
}

// Reads the framing of a fuzz input: a mode byte and little-endian length-prefixed parts, each
// part cut to what remains.
class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  // A u16 length, then up to that many bytes.
  std::span<const uint8_t> part() {
    const size_t n = static_cast<size_t>(byte()) | static_cast<size_t>(byte()) << 8;
    const size_t take = n < data_.size() ? n : data_.size();
    auto out = data_.first(take);
    data_ = data_.subspan(take);
    return out;
  }
  std::span<const uint8_t> rest() const { return data_; }

 private:
  std::span<const uint8_t> data_;
};

inline constexpr uint8_t kRepairChecksums = 1;

inline void put_u32(std::span<uint8_t> at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(std::span<const uint8_t> at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

// The checksum of one superblock slot (at least 4096 bytes), for either version.
inline void repair_superblock(std::span<uint8_t> slot) {
  if (slot.size() < kSuperblockSize) return;
  if (get_le(slot.subspan(4), 2) == 0) {
    put_u32(slot.subspan(32), crc32c(slot.first(32)));
  } else {
    put_u32(slot.subspan(48), crc32c(slot.first(48)));
  }
}

// The checksum inside a 24-byte transaction marker.
inline void repair_txn_marker(std::span<uint8_t> marker) {
  if (marker.size() == kTxnMarkerSize) put_u32(marker.subspan(18), crc32c(marker.first(18)));
}

// Walks `log` as segments back to back and fixes each one's marker, payload and header checksums;
// stops at the first segment whose payload does not fit.
inline void repair_segments(std::span<uint8_t> log) {
  size_t p = 0;
  while (log.size() - p >= kSegmentHeaderSize) {
    auto header = log.subspan(p, kSegmentHeaderSize);
    const uint64_t length = get_le(header.subspan(12), 8);
    if (length > log.size() - p - kSegmentHeaderSize) {
      put_u32(header.subspan(28), crc32c(header.first(28)));
      return;
    }
    auto payload = log.subspan(p + kSegmentHeaderSize, static_cast<size_t>(length));
    const uint64_t kind = get_le(header.subspan(6), 2);
    if (kind >= static_cast<uint64_t>(SegmentKind::TxnBegin) &&
        kind <= static_cast<uint64_t>(SegmentKind::TxnDiscard))
      repair_txn_marker(payload);
    put_u32(header.subspan(20), crc32c(payload));
    put_u32(header.subspan(28), crc32c(header.first(28)));
    p += kSegmentHeaderSize + static_cast<size_t>(length);
  }
}

// Both superblock slots and the log of a whole image.
inline void repair_image(std::span<uint8_t> image) {
  if (image.size() >= kSuperblockSlotA + kSuperblockSize)
    repair_superblock(image.subspan(kSuperblockSlotA, kSuperblockSize));
  if (image.size() >= kSuperblockSlotB + kSuperblockSize)
    repair_superblock(image.subspan(kSuperblockSlotB, kSuperblockSize));
  if (image.size() > kLogStart) repair_segments(image.subspan(kLogStart));
}

inline bool same_state(const DatabaseState& a, const DatabaseState& b) {
  return a.catalog == b.catalog && a.indexes == b.indexes &&
         enginetest::all_rows(a.rows) == enginetest::all_rows(b.rows);
}

// The same, except that only the current schema of each collection is compared: a checkpoint
// writes every schema version with the current fields, since every row it holds is of the current
// version.
inline bool same_state_after_checkpoint(const DatabaseState& a, const DatabaseState& b) {
  if (a.catalog.size() != b.catalog.size() ||
      a.catalog.next_collection_id() != b.catalog.next_collection_id())
    return false;
  for (const auto& [id, def] : a.catalog.collections()) {
    const CollectionDef* other = b.catalog.find(id);
    if (other == nullptr || other->name != def->name || other->fields != def->fields ||
        other->indexes != def->indexes || other->primary_field != def->primary_field ||
        other->current_version != def->current_version)
      return false;
  }
  return a.indexes == b.indexes && enginetest::all_rows(a.rows) == enginetest::all_rows(b.rows);
}

}  // namespace tarnwick::fuzz
