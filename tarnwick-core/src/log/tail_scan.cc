/*
 * Turns log-scan findings into fixed texts, offsets and errors; nothing here reads the store. A
 * scan first gets its published end here, then maps any defect below that end to an error that
 * fails the open.
 */
#include "log/tail_scan.h"

namespace tarnwick {

std::string_view tail_reason_text(TailReason r) {
  switch (r) {
    case TailReason::UncommittedTransaction: return "uncommitted_transaction";
    case TailReason::TxnIdMismatch: return "txn_id_mismatch";
    case TailReason::OrphanTxnCommit: return "orphan_txn_commit";
    case TailReason::TornTail: return "torn_tail";
    case TailReason::TornTailPreV6: return "torn_tail_pre_v6";
  }
  return "torn_tail";
}

uint64_t published_log_end(const Superblock& current, uint64_t start) {
  if (current.marker_offset == 0) return start;
  const uint64_t segment = kSegmentHeaderSize + current.marker_payload_length;
  // Testing before adding keeps a huge marker offset from wrapping to a small end; the saturated
  // end makes `present_published_end` refuse any shorter store.
  const uint64_t end = current.marker_offset > std::numeric_limits<uint64_t>::max() - segment
                           ? std::numeric_limits<uint64_t>::max()
                           : current.marker_offset + segment;
  // With a 32-byte header, a marker at 100 with 24 payload bytes ends at 156; a `start` of 200
  // wins over it.
  return std::max(end, start);
}

Result<uint64_t> present_published_end(const Superblock& current, uint64_t start, uint64_t length) {
  const uint64_t end = published_log_end(current, start);
  // A store ending exactly at the published end passes.
  if (length < end)
    return fail(FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, length, end));
  return end;
}

namespace tail_detail {

EngineError defect_error(Step step, uint64_t remaining) {
  switch (step.defect) {
    case Defect::ShortHeader:
      return FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, remaining,
                                    kSegmentHeaderSize);
    case Defect::BadHeader:
      if (step.header_error) return std::move(*step.header_error);
      break;
    case Defect::PayloadPastEnd:
      return FormatError::simple(FormatError::Kind::SegmentPayloadPastEof);
    case Defect::PayloadChecksum:
      return FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum);
    case Defect::None: break;
  }
  // Reached for `None`, or for `BadHeader` carrying no decoder error, so an error is returned in
  // either case.
  return FormatError::simple(FormatError::Kind::BadSegmentHeaderChecksum);
}

}  // namespace tail_detail

}  // namespace tarnwick
