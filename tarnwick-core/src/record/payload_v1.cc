/*
 * Decodes a tag-1 record by pairing its bare scalars, in order, with the positional fields of the
 * layout. The shared header reader checks the count first, and leftover bytes fail the record at
 * the end.
 */
#include "record/payload_v1.h"

namespace tarnwick {

Result<RecordPayload> decode_record_payload_v1(RecordCursor& c, std::string_view primary_name,
                                               const FieldSpec& primary,
                                               const std::vector<FieldSpec>& layout_fields) {
  std::vector<const FieldSpec*> expected = positional_fields(layout_fields, primary_name);
  auto start = read_record_start(c, primary.type, expected.size());
  if (!start) return fail(std::move(start.error()));
  RecordPayload& out = *start;
  if (out.op != RecordOp::Delete) {
    out.values.reserve(expected.size());
    // The bytes hold no field names: with fields a, b the first scalar becomes a, the second b.
    for (const FieldSpec* f : expected) {
      // The first format knew only bare scalars; decode_scalar refuses any other type.
      auto value = decode_scalar(c, f->type);
      if (!value) return fail(std::move(value.error()));
      out.values.insert(f->path.first(), RowValue(std::move(*value)));
    }
  }
  if (auto ok = check_record_end(c); !ok) return fail(std::move(ok.error()));
  return std::move(out);
}

}  // namespace tarnwick
