#include "catalog/write_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/row_entries.h"
#include "record/payload.h"
#include "record/field_names.h"
#include "record/payload_v2.h"
#include "record/row_materialize.h"

namespace tarnwick {

namespace {

// A rough size of a value under `type` in record bytes: exact for fixed-width scalars, a short
// guess for strings, byte strings and lists. Only used to size a record's buffer up front.
size_t typical_value_bytes(const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::String:
    case FieldTypeTag::Bytes:
    case FieldTypeTag::Enum: return 5 + 16;
    case FieldTypeTag::Uuid: return 17;
    case FieldTypeTag::Optional: return 1 + typical_value_bytes(type.inner());
    case FieldTypeTag::List: return 4 + 2 * typical_value_bytes(type.inner());
    case FieldTypeTag::Object: {
      size_t n = 0;
      for (const FieldSpec& member : type.members()) n += typical_value_bytes(member.type);
      return n;
    }
    default: return 9;  // tag byte and eight bytes, or less
  }
}

// Whether a value of `type` under `constraints` needs more than its record's types to be valid.
bool needs_checks(const FieldType& type, const std::vector<Constraint>& constraints) {
  if (!constraints.empty()) return true;
  switch (type.tag()) {
    case FieldTypeTag::Enum: return true;
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return needs_checks(type.inner(), {});
    case FieldTypeTag::Object:
      return std::ranges::any_of(
          type.members(), [](const FieldSpec& m) { return needs_checks(m.type, m.constraints); });
    default: return false;
  }
}

size_t path_bytes(const FieldPath& path) {
  size_t n = 1;
  for (const std::string& segment : path.segments) n += 2 + segment.size();
  return n;
}

}  // namespace

std::shared_ptr<const RowWritePlan> RowWritePlan::build(
    uint32_t collection_id, uint32_t schema_version, std::shared_ptr<const RowValidator> validator,
    const std::vector<IndexDef>& indexes) {
  auto plan = std::shared_ptr<RowWritePlan>(new RowWritePlan());
  plan->collection_id_ = collection_id;
  plan->schema_version_ = schema_version;
  plan->indexes_ = indexes;
  plan->record_tag_ = validator->nested() ? kRecordTagPaths : kRecordTagPositional;
  const std::vector<FieldSpec>& fields = validator->fields();
  size_t reserve = kRecordFixedHeaderBytes + 9 + 4;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (validator->is_primary(i)) continue;
    plan->value_fields_.push_back(static_cast<uint32_t>(i));
    plan->record_fields_.push_back(&fields[i]);
    reserve += typical_value_bytes(fields[i].type);
    if (validator->nested()) reserve += path_bytes(fields[i].path);
  }
  plan->record_reserve_ = reserve;
  const FieldSpec* primary = validator->primary_spec();
  plan->primary_ = primary;
  if (!validator->nested() && primary != nullptr)
    plan->transcoder_ = RecordTranscoder::prepare(collection_id, schema_version,
                                                  primary->path.first(), primary->type, fields);
  if (plan->transcoder_) {
    plan->names_.emplace_back(primary->path.first(), kPrimarySlot);
    for (uint32_t k = 0; k < plan->value_fields_.size(); ++k)
      plan->names_.emplace_back(fields[plan->value_fields_[k]].path.first(), k);
    std::sort(plan->names_.begin(), plan->names_.end());
    for (const uint32_t i : plan->value_fields_) {
      if (needs_checks(fields[i].type, fields[i].constraints))
        plan->checked_fields_.emplace_back(i, FieldNames::intern(fields[i].path.first()));
    }
    plan->check_primary_ = !primary->constraints.empty();
    for (const IndexDef& def : plan->indexes_) {
      // Given ids now (a field's names have theirs already), so that each path resolves.
      for (const std::string& segment : def.path.segments) FieldNames::intern(segment);
      plan->index_paths_.emplace_back(def.path);
    }
  }
  plan->validator_ = std::move(validator);
  return plan;
}

Result<PreparedRowWrite> RowWritePlan::prepare(Row row, std::vector<IndexEntry> entries) const {
  const RowValidator& validator = *validator_;
  const std::vector<FieldSpec>& fields = validator.fields();
  const FieldSpec& pk_spec = *validator.primary_spec();
  const std::string& pk_name = pk_spec.path.first();
  const bool nested = validator.nested();

  // The value of each value field, in record order; null where the row has none. A flat row's are
  // found in one walk of its entries beside the fields' names (both in name order), which also
  // tells whether it holds an entry no field names, and meets the primary key's; a nested row's
  // by their paths. The walk fails nothing: the checks below keep their order.
  // On the stack for the usual few fields (every reach of a thread's own object in a shared
  // library is a call).
  constexpr size_t kFewFields = 32;
  std::array<const RowValue*, kFewFields> few_values{};
  std::vector<const RowValue*> many_values(value_fields_.size() > kFewFields ? value_fields_.size()
                                                                             : 0);
  const std::span<const RowValue*> values = many_values.empty()
                                                ? std::span(few_values).first(value_fields_.size())
                                                : std::span(many_values);
  // The primary key's entry, when the walk met it.
  const RowValue* pk_entry = nullptr;
  // Whether the row's entries need the validator's check: a flat row's only when the walk met an
  // entry no field names; a row of a layout without the transcoder always.
  bool check_entries = false;
  if (transcoder_) {
    // Every name of a row that passes is a field's, so the walk finds each one ahead of the last
    // by equality alone (a text compare only where the lengths agree); a name it finds nowhere
    // ahead is no field's.
    size_t at = 0;
    for (const auto& [name, value] : row) {
      while (at < names_.size() && names_[at].first != name) ++at;
      if (at == names_.size()) {
        check_entries = true;
        break;
      }
      if (names_[at].second == kPrimarySlot) {
        pk_entry = &value;
      } else {
        values[names_[at].second] = &value;
      }
      ++at;
    }
  } else {
    for (size_t k = 0; k < value_fields_.size(); ++k)
      values[k] = find_value_at_path(row, fields[value_fields_[k]].path.segments);
    check_entries = true;
  }

  if (!pk_spec.type.is_scalar())
    return fail(EngineError::validation(
        {}, "primary key field must use a primitive type (not optional/list/object/enum)"));
  if (pk_entry == nullptr) pk_entry = row.find(pk_name);
  if (pk_entry == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
  if (auto r = validator.validate_primary_value(*pk_entry); !r) return fail(std::move(r.error()));
  // A value valid under a scalar type is that scalar.
  ScalarValue pk_value = *pk_entry->as_scalar();
  if (auto r = check_primary_key_float(pk_value); !r) return fail(std::move(r.error()));

  if (check_entries) {
    if (auto r = validator.check_row_entries(row); !r) return fail(std::move(r.error()));
  }

  // Every value field is validated before the record is written, since a validation error comes
  // before an error of the encoding.
  size_t absent = 0;
  for (size_t k = 0; k < value_fields_.size(); ++k) {
    if (auto r = validator.validate_field_value(value_fields_[k], values[k]); !r)
      return fail(std::move(r.error()));
    if (values[k] == nullptr) ++absent;
  }
  auto record = write_record(RowValueReader{}, pk_entry, std::span<const RowValue* const>(values),
                             record_reserve_);
  if (!record) return fail(std::move(record.error()));
  Bytes payload = std::move(*record);

  // The index entries are read from the row as given: an absent field, Null in the stored row,
  // contributes none either way, and a nested row's empty objects name no field.
  Bytes pk_key = scalar_key_bytes(pk_value);
  index_entries_into(entries, collection_id_, pk_key, indexes_, row, IndexOp::Insert);

  // The stored row: the primary key and every value field at its path, an absent (Optional) one as
  // Null. A flat row that passed validation holds nothing else: its stored row is made from the
  // values the record was written from, as a reader of the record would make it, and it has one
  // value more than it holds per absent field.
  const uint64_t budget = record_value_budget(payload.size());
  RowPtr stored;
  if (transcoder_) {
    if (count_row_values(row) + absent > budget) return fail(record_value_count_error(budget));
    if (std::optional<RowPtr> made = transcoder_->encode(pk_value, values)) {
      stored = std::move(*made);
    } else {
      // A value a reader would not take back as it is (a string that is no UTF-8, from a caller
      // that made the row itself): the record decides, and one it refuses fails with the reader's
      // own error.
      auto transcoded = transcoder_->transcode(payload);
      if (!transcoded) {
        auto read = decode_record_payload(payload, pk_name, pk_spec, fields);
        return fail(read ? FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch)
                         : std::move(read.error()));
      }
      stored = std::move(transcoded->second);
    }
  } else {
    Row completed;
    if (!nested) {
      completed = std::move(row);
      if (absent != 0) {
        completed.reserve(completed.size() + absent);
        for (const uint32_t i : value_fields_) {
          const std::string& name = fields[i].path.first();
          if (!completed.contains(name)) completed.insert(name, RowValue::null());
        }
      }
    } else {
      // A nested row may hold empty objects no field names, so it is made afresh from its values.
      completed.insert(pk_name, RowValue(pk_value));
      for (const uint32_t i : value_fields_) {
        const std::vector<std::string>& segments = fields[i].path.segments;
        RowValue* value = find_value_at_path(row, segments);
        // Cannot fail: no field's path is a prefix of another's, so no value stands in the way.
        if (auto r = set_value_at_path(completed, segments,
                                       value != nullptr ? std::move(*value) : RowValue::null());
            !r)
          return fail(std::move(r.error()));
      }
    }
    // What a decoder would refuse to read back is never written.
    if (count_row_values(completed) > budget) return fail(record_value_count_error(budget));
    stored = StoredRow::encode(completed);
  }
  return PreparedRowWrite{.record_payload = std::move(payload),
                          .pk_key = std::move(pk_key),
                          .row = std::move(stored),
                          .index_entries = std::move(entries),
                          .pk_value = std::move(pk_value)};
}

std::optional<std::pair<ScalarValue, RowPtr>> RowWritePlan::record_row(
    std::span<const uint8_t> payload, StoredRowSlab* slab) const {
  if (!transcoder_ || record_op(payload) != RecordOp::Insert) return std::nullopt;
  // The transcoder takes only a record of this collection, version and layout that passes every
  // check of the reader, the value budget included; what is left are the checks of values.
  auto transcoded = transcoder_->transcode(payload, slab);
  if (!transcoded) return std::nullopt;
  const auto& [pk_value, stored] = *transcoded;
  const RowValidator& validator = *validator_;
  if (!check_primary_key_float(pk_value)) return std::nullopt;
  if (check_primary_ && !validator.validate_primary_value(RowValue(pk_value))) return std::nullopt;
  for (const auto& [i, name_id] : checked_fields_) {
    // Every value field is in the stored row, an absent one as Null, which validates as absent.
    const std::optional<ValueView> view = stored->find(name_id);
    if (!view) return std::nullopt;
    const RowValue value = view->decode();
    if (!validator.validate_field_value(i, &value)) return std::nullopt;
  }
  return transcoded;
}

std::optional<PreparedRowWrite> RowWritePlan::prepare_record(Bytes payload,
                                                             std::vector<IndexEntry> entries,
                                                             StoredRowSlab* slab) const {
  auto made = record_row(payload, slab);
  if (!made) return std::nullopt;
  auto& [pk_value, stored] = *made;
  Bytes pk_key = scalar_key_bytes(pk_value);
  index_entries_into(entries, collection_id_, pk_key, indexes_, index_paths_, *stored,
                     IndexOp::Insert);
  return PreparedRowWrite{.record_payload = std::move(payload),
                          .pk_key = std::move(pk_key),
                          .row = std::move(stored),
                          .index_entries = std::move(entries),
                          .pk_value = std::move(pk_value)};
}

}  // namespace tarnwick
