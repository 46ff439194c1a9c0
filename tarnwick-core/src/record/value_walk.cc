/*
 * Writes the presence byte and the bounded list count for the encode_value template, and builds
 * the format errors with which that walk fails.
 */
#include "record/value_walk.h"

#include "format/decode_limits.h"

namespace tarnwick {

void encode_presence(ByteWriter& out, bool present) { out.u8(present ? 1 : 0); }

Result<void> encode_list_count(ByteWriter& out, size_t count) {
  // The decoders' entry limit binds the writer too.
  if (auto ok = check_entry_count(count); !ok) return ok;
  // The check above caps the count at 1048576, so narrowing it to 32 bits loses nothing.
  out.u32(static_cast<uint32_t>(count));
  return {};
}

namespace value_walk_detail {

EngineError type_mismatch() {
  return FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch);
}
EngineError truncated() { return FormatError::simple(FormatError::Kind::TruncatedRecordPayload); }
EngineError unsupported_type() {
  return FormatError::simple(FormatError::Kind::RecordPayloadUnsupportedType);
}

}  // namespace value_walk_detail

}  // namespace tarnwick
