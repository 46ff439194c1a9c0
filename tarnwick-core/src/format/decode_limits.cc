/*
 * Compares a length or count with an inclusive maximum and turns an excess into a FormatError that
 * carries the kind of limit and a message with both numbers. The one-argument checks for entry
 * counts and segment payloads pass the format's maximum to their two-argument overloads, so each
 * message is worded in one place.
 */
#include "format/decode_limits.h"

#include <fmt/format.h>

namespace tarnwick {

namespace {
std::unexpected<EngineError> over_limit(FormatError::Limit limit, std::string message) {
  return fail(FormatError::over_limit(limit, std::move(message)));
}
}  // namespace

Result<void> check_field_length(uint64_t n) {
  if (n <= kMaxFieldLength) return {};
  return over_limit(FormatError::Limit::FieldLength,
                    fmt::format("field length {} exceeds maximum {}", n, kMaxFieldLength));
}

Result<void> check_entry_count(uint64_t n, uint64_t max) {
  // With max 1048576, a count of 1048576 passes and 1048577 fails; 0 passes under every maximum.
  if (n <= max) return {};
  return over_limit(FormatError::Limit::EntryCount,
                    fmt::format("decode entry count {} exceeds maximum {}", n, max));
}

Result<void> check_entry_count(uint64_t n) { return check_entry_count(n, kMaxDecodeEntryCount); }

Result<void> check_segment_payload_length(uint64_t n) {
  return check_segment_payload_length(n, kMaxSegmentPayloadLength);
}

Result<void> check_segment_payload_length(uint64_t n, uint64_t max) {
  if (n <= max) return {};
  return over_limit(FormatError::Limit::PayloadLength,
                    fmt::format("segment payload length {} exceeds maximum {}", n, max));
}

}  // namespace tarnwick
