#include "db/row_write.h"

#include "db/row_write_impl.h"

namespace tarnwick {

using row_write_detail::encode_record;
using row_write_detail::find_primary_field;
using row_write_detail::place_at_path;

void mark_record_as_update(Bytes& record_payload) {
  // The op byte follows tag, collection id and schema version (record/payload.h).
  if (record_payload.size() > kRecordFixedHeaderBytes - 1)
    record_payload[kRecordFixedHeaderBytes - 1] = static_cast<uint8_t>(RecordOp::Update);
}

Result<PreparedRowWrite> prepare_row_write(const Catalog& catalog, uint32_t collection_id, Row row) {
  auto primary = find_primary_field(catalog, collection_id);
  if (!primary) return fail(std::move(primary.error()));
  const CollectionDef& collection = *primary->collection;
  const RowValidator& validator = *collection.validator;
  const std::string& pk_name = *primary->name;
  const FieldSpec& pk_spec = *primary->spec;

  if (!pk_spec.type.is_scalar())
    return fail(EngineError::validation({}, "primary key field must use a primitive type (not optional/list/object/enum)"));
  const RowValue* pk_entry = row.find(pk_name);
  if (pk_entry == nullptr) return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
  if (auto r = validator.validate_primary_value(*pk_entry); !r) return fail(std::move(r.error()));
  // A value valid under a scalar type is that scalar.
  ScalarValue pk_value = *pk_entry->as_scalar();
  if (auto r = check_primary_key_float(pk_value); !r) return fail(std::move(r.error()));
  if (auto r = validator.validate_row(row); !r) return fail(std::move(r.error()));
  row.erase(pk_name);

  std::vector<FieldSpec> value_fields;
  value_fields.reserve(collection.fields.size());
  for (const FieldSpec& f : collection.fields) {
    if (!f.path.is_top_level(pk_name)) value_fields.push_back(f);
  }
  auto pairs = materialize_row(row, value_fields);
  if (!pairs) return fail(std::move(pairs.error()));

  auto payload = encode_record(validator.nested(), collection_id, collection.current_version, RecordOp::Insert,
                               pk_value, pk_spec.type, *pairs);
  if (!payload) return fail(std::move(payload.error()));

  Row stored;
  stored.reserve(pairs->size() + 1);
  stored.insert(pk_name, RowValue(pk_value));
  for (auto& [field, value] : *pairs) place_at_path(stored, field.path.segments, std::move(value));
  // What a decoder would refuse to read back is never written.
  if (const uint64_t budget = record_value_budget(payload->size()); count_row_values(stored) > budget)
    return fail(record_value_count_error(budget));

  auto entries = index_entries_for_row(collection_id, pk_value, collection.indexes, stored, IndexOp::Insert);
  Bytes pk_key = scalar_key_bytes(pk_value);
  return PreparedRowWrite{.record_payload = std::move(*payload),
                          .pk_key = std::move(pk_key),
                          .row = std::move(stored),
                          .index_entries = std::move(entries),
                          .pk_value = std::move(pk_value)};
}

}  // namespace tarnwick
