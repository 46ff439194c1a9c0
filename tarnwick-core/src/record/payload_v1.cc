#include "record/payload_v1.h"

namespace tarnwick {

Result<RecordPayload> decode_record_payload_v1(RecordCursor& c, std::string_view primary_name,
                                               const FieldSpec& primary,
                                               const std::vector<FieldSpec>& layout_fields) {
  auto header = read_record_header(c, primary.type);
  if (!header) return std::unexpected(std::move(header.error()));
  std::vector<const FieldSpec*> expected = positional_fields(layout_fields, primary_name);
  if (auto ok = check_record_value_count(header->op, header->value_count, expected.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  RecordPayload out{.collection_id = header->collection_id,
                    .schema_version = header->schema_version,
                    .op = header->op,
                    .key = std::move(header->key),
                    .values = {}};
  if (header->op != RecordOp::Delete) {
    out.values.reserve(expected.size());
    for (const FieldSpec* f : expected) {
      // The first format knew only bare scalars; decode_scalar refuses any other type.
      auto value = decode_scalar(c, f->type);
      if (!value) return std::unexpected(std::move(value.error()));
      out.values.insert(f->path.first(), RowValue(std::move(*value)));
    }
  }
  if (auto ok = check_record_end(c); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace tarnwick
