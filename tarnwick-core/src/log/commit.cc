#include "log/commit.h"

#include "format/crc32c.h"
#include "format/decode_limits.h"

namespace tarnwick {

void frame_segment(Bytes& out, SegmentKind kind, std::span<const uint8_t> payload) {
  const auto header = encode_segment_header(kind, payload.size(), crc32c(payload));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

StagedLog::StagedLog(uint64_t txn_id) : txn_id_(txn_id) {
  const auto marker = encode_txn_marker(txn_id);
  frame_segment(block_for(kSegmentHeaderSize + marker.size()), SegmentKind::TxnBegin, marker);
  size_ = kSegmentHeaderSize + marker.size();
}

Bytes& StagedLog::block_for(size_t framed_length) {
  if (blocks_.empty() ||
      (!blocks_.back().empty() && blocks_.back().size() + framed_length > kBlockBytes)) {
    Bytes& block = blocks_.emplace_back();
    // The first block grows as it is filled, so that a small transaction holds no more than it
    // needs; a later one is made at its full size, with room for the end of the transaction.
    if (blocks_.size() > 1)
      block.reserve(std::max(kBlockBytes, framed_length) + kSegmentHeaderSize + kTxnMarkerSize +
                    kPublishMarkerSegmentLength);
  }
  return blocks_.back();
}

void StagedLog::append(SegmentKind kind, std::span<const uint8_t> payload) {
  frame_segment(block_for(kSegmentHeaderSize + payload.size()), kind, payload);
  count_segment(payload.size());
}

void StagedLog::count_segment(uint64_t payload_size) {
  // A segment the header decoder refuses would read as damage, not as a torn tail, and fail every
  // later open in either recovery mode: noted here, refused by the commit, never written.
  if (!oversized_ && !check_segment_payload_length(payload_size))
    oversized_.emplace(segments_, payload_size);
  size_ += kSegmentHeaderSize + payload_size;
  ++segments_;
}

void StagedLog::cut_back(Mark m) {
  // Marks fall between segments, and a segment lies in one block: whole blocks go first.
  while (blocks_.size() > 1 && size_ - blocks_.back().size() >= m.bytes) {
    size_ -= blocks_.back().size();
    blocks_.pop_back();
  }
  blocks_.back().resize(blocks_.back().size() - (size_ - m.bytes));
  size_ = m.bytes;
  segments_ = m.segments;
  if (oversized_ && oversized_->first >= m.segments) oversized_.reset();
}

Result<void> StagedLog::check() const {
  if (oversized_) return check_segment_payload_length(oversized_->second);
  return {};
}

std::vector<Bytes> StagedLog::finish() && {
  // The TxnBegin and the TxnCommit of one transaction carry identical payloads.
  frame_segment(blocks_.back(), SegmentKind::TxnCommit, encode_txn_marker(txn_id_));
  size_ = 0;
  segments_ = 0;
  oversized_.reset();
  return std::move(blocks_);
}

StagedLog staged_log_of(uint64_t txn_id, std::span<const StagedSegment> segments) {
  StagedLog log(txn_id);
  for (const StagedSegment& s : segments) log.append(s.kind, s.payload);
  return log;
}

Superblock next_superblock(const Superblock& current, uint64_t marker_offset,
                           std::optional<CheckpointRef> checkpoint) {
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

Result<CurrentSuperblock> current_superblock_of(std::span<const uint8_t> slot_a,
                                                std::span<const uint8_t> slot_b) {
  const auto a = decode_superblock(slot_a);
  const auto b = decode_superblock(slot_b);
  auto picked = pick_superblock(a, b);
  if (!picked) return fail(std::move(picked.error()));
  // The same choice as the pick: the higher generation, slot A on a tie, else the one that decoded.
  const bool b_is_current = b.has_value() && (!a.has_value() || b->generation > a->generation);
  return CurrentSuperblock{*picked, b_is_current ? SuperblockSlot::B : SuperblockSlot::A};
}

}  // namespace tarnwick
