#include "log/commit.h"

#include "format/crc32c.h"
#include "format/decode_limits.h"

namespace tarnwick {

Result<uint64_t> framed_transaction_size(std::span<const StagedSegment> segments) {
  // Two markers, then each segment. Every term is at most 64 MiB + 32, so the sum cannot overflow
  // for any list that fits in memory.
  uint64_t total = 2 * (kSegmentHeaderSize + kTxnMarkerSize);
  for (const auto& s : segments) {
    // A segment the header decoder refuses would read as damage, not as a torn tail, and fail
    // every later open in either recovery mode: never write one.
    if (auto r = check_segment_payload_length(s.payload.size()); !r) return fail(std::move(r.error()));
    total += kSegmentHeaderSize + s.payload.size();
  }
  return total;
}

void frame_segment(Bytes& out, SegmentKind kind, std::span<const uint8_t> payload) {
  const auto header = encode_segment_header(kind, payload.size(), crc32c(payload));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes frame_transaction(uint64_t txn_id, std::span<const StagedSegment> segments, uint64_t framed_size) {
  // The TxnBegin and the TxnCommit of one transaction carry identical payloads.
  const auto marker = encode_txn_marker(txn_id);
  Bytes out;
  out.reserve(static_cast<size_t>(framed_size + kPublishMarkerSegmentLength));
  frame_segment(out, SegmentKind::TxnBegin, marker);
  for (const auto& s : segments) frame_segment(out, s.kind, s.payload);
  frame_segment(out, SegmentKind::TxnCommit, marker);
  return out;
}

Superblock next_superblock(const Superblock& current, uint64_t marker_offset, std::optional<CheckpointRef> checkpoint) {
  Superblock next = current;
  if (next.generation != std::numeric_limits<uint64_t>::max()) ++next.generation;
  next.marker_offset = marker_offset;
  next.marker_payload_length = static_cast<uint32_t>(kPublishMarkerSize);
  if (checkpoint) {
    next.checkpoint_offset = checkpoint->offset;
    next.checkpoint_payload_length = checkpoint->payload_length;
  }
  return next;
}

Result<CurrentSuperblock> current_superblock_of(std::span<const uint8_t> slot_a, std::span<const uint8_t> slot_b) {
  const auto a = decode_superblock(slot_a);
  const auto b = decode_superblock(slot_b);
  auto picked = pick_superblock(a, b);
  if (!picked) return fail(std::move(picked.error()));
  // The same choice as the pick: the higher generation, slot A on a tie, else the one that decoded.
  const bool b_is_current = b.has_value() && (!a.has_value() || b->generation > a->generation);
  return CurrentSuperblock{*picked, b_is_current ? SuperblockSlot::B : SuperblockSlot::A};
}

}  // namespace tarnwick
