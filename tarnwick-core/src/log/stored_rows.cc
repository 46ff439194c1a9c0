#include "log/stored_rows.h"

#include "record/payload.h"
#include "record/row_materialize.h"

namespace tarnwick {
namespace {

// Whether the record codec writes `value` under `type` and reads back the same value. Recursion
// follows the type, whose depth the catalog bounds.
bool round_trips(const RowValue& value, const FieldType& type) {
  if (value.is_null()) return type.tag() == FieldTypeTag::Optional;
  if (type.is_scalar()) {
    const ScalarValue* s = value.as_scalar();
    return s != nullptr && s->tag_byte() == type.tag_byte();
  }
  switch (type.tag()) {
    case FieldTypeTag::Optional: return round_trips(value, type.inner());
    case FieldTypeTag::List: {
      const RowValue::List* items = value.as_list();
      if (items == nullptr) return false;
      for (const RowValue& item : *items)
        if (!round_trips(item, type.inner())) return false;
      return true;
    }
    case FieldTypeTag::Object: {
      const RowValue::Object* entries = value.as_object();
      if (entries == nullptr || entries->size() != type.members().size()) return false;
      for (const FieldSpec& member : type.members()) {
        const RowValue* v = member.path.empty() ? nullptr : entries->find(member.path.first());
        if (v == nullptr || !round_trips(*v, member.type)) return false;
      }
      return true;
    }
    case FieldTypeTag::Enum: {
      const ScalarValue* s = value.as_scalar();
      return s != nullptr && s->tag() == ScalarTag::String;
    }
    default: return false;
  }
}

}  // namespace

const std::vector<FieldSpec>& version_fields(const CollectionDef& def, uint32_t v) {
  const SchemaVersionDef* version = def.version(v);
  return version != nullptr ? version->fields : def.fields;
}

const StoredRowVersions::Layout& StoredRowVersions::layout(uint32_t v) {
  if (auto it = layouts_.find(v); it != layouts_.end()) return it->second;
  const std::vector<FieldSpec>& fields = version_fields(*def_, v);
  const std::string& primary = *def_->primary_field;
  Layout out;
  out.nested = is_nested_schema(fields);
  if (out.nested) {
    for (const FieldSpec& f : fields)
      if (!f.path.is_top_level(primary)) out.value_fields.push_back(f);
  } else {
    for (const FieldSpec* f : positional_fields(fields, primary)) out.value_fields.push_back(*f);
  }
  return layouts_.emplace(v, std::move(out)).first->second;
}

bool StoredRowVersions::fills(const Layout& layout, const Row& row) const {
  const std::string& primary = *def_->primary_field;
  const RowValue* key = row.find(primary);
  if (key == nullptr) return false;
  if (!layout.nested) {
    // Positional names are distinct top-level names other than the key's.
    if (row.size() != layout.value_fields.size() + 1) return false;
    for (const FieldSpec& f : layout.value_fields) {
      const RowValue* v = row.find(f.path.first());
      if (v == nullptr || !round_trips(*v, f.type)) return false;
    }
    return true;
  }
  // Nested: the row a decoded tag-3 record rebuilds, compared whole, so that nothing beside the
  // paths (another member of an object on the way) goes unnoticed.
  Row rebuilt;
  rebuilt.insert(primary, *key);
  for (const FieldSpec& f : layout.value_fields) {
    const RowValue* v = find_value_at_path(row, f.path.segments);
    if (v == nullptr || !round_trips(*v, f.type)) return false;
    if (!set_value_at_path(rebuilt, f.path.segments, *v)) return false;
  }
  return rebuilt == row;
}

std::optional<uint32_t> StoredRowVersions::version_of(const Row& row) {
  // Newest first: the current version is the answer for every row written since it.
  if (fills(layout(def_->current_version), row)) return def_->current_version;
  for (auto it = def_->versions.rbegin(); it != def_->versions.rend(); ++it) {
    if (it->first >= def_->current_version) continue;
    if (fills(layout(it->first), row)) return it->first;
  }
  return std::nullopt;
}

}  // namespace tarnwick
