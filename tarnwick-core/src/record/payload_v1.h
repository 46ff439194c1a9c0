// The first record format (tag 1), read only: laid out like tag 2, but every positional value is a
// bare scalar in record bytes, so it can hold no Optional, List, Object or Enum value. Records are
// never written in this format again; see record/payload.h for the shared layout.
#pragma once

#include <string_view>
#include <vector>

#include "error/error.h"
#include "record/payload.h"
#include "record/scalar.h"
#include "schema/schema.h"

namespace tarnwick {

// Reads the rest of a tag-1 record from a cursor placed just after the tag, to the end of the
// payload. The context is that of `decode_record_payload`. A positional field of a non-scalar
// type fails with RecordPayloadUnsupportedType.
[[nodiscard]] Result<RecordPayload> decode_record_payload_v1(
    RecordCursor& c, std::string_view primary_name, const FieldSpec& primary,
    const std::vector<FieldSpec>& layout_fields);

}  // namespace tarnwick
