// The limits that every payload decoder of the engine shares.
//
// A decoder never sizes anything from a length or count it read before checking it against these
// limits, so damaged or hostile input cannot make it allocate or loop without bound. The limits are
// inclusive (exactly the maximum passes) and bind writers too: anything larger could not be read
// back. Each failure is Format / InvalidCatalogPayload with the offending value and the maximum.
#pragma once

#include <cstdint>

#include "error/error.h"

namespace tarnwick {

inline constexpr uint64_t kMaxFieldLength = 16777216;      // a string or byte string: 16 MiB
inline constexpr uint64_t kMaxDecodeEntryCount = 1048576;  // a decoded list or entry count
inline constexpr uint64_t kMaxSegmentPayloadLength =
    67108864;  // a (possibly embedded) payload: 64 MiB

// "field length {} exceeds maximum {}"
[[nodiscard]] Result<void> check_field_length(uint64_t n);
// "decode entry count {} exceeds maximum {}"
[[nodiscard]] Result<void> check_entry_count(uint64_t n);
// "segment payload length {} exceeds maximum {}"
[[nodiscard]] Result<void> check_segment_payload_length(uint64_t n);
// The same against a lower maximum, where a writer holds itself to tighter limits than the
// format's (tests of what lies beyond them).
[[nodiscard]] Result<void> check_entry_count(uint64_t n, uint64_t max);
[[nodiscard]] Result<void> check_segment_payload_length(uint64_t n, uint64_t max);

}  // namespace tarnwick
