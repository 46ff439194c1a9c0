/*
 * Reads go through the const `find_value_at_path`, which takes the first segment from the row and
 * each later one from the Object reached so far; the other functions differ in what they make of a
 * null result.
 */
#include "record/row_materialize.h"

#include <utility>

namespace tarnwick {

const RowValue* find_value_at_path(const Row& row, std::span<const std::string> path) {
  if (path.empty()) return nullptr;
  const RowValue* current = row.find(path.front());
  for (size_t i = 1; current != nullptr && i < path.size(); ++i) {
    const RowValue::Object* object = current->as_object();
    // A scalar, Null or List before the last segment ends the walk: with a scalar under `a`, the
    // path a.b gives nullptr.
    current = object ? object->find(path[i]) : nullptr;
  }
  return current;
}

RowValue* find_value_at_path(Row& row, std::span<const std::string> path) {
  // The cast is sound because `row` came in non-const.
  return const_cast<RowValue*>(find_value_at_path(std::as_const(row), path));
}

std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path) {
  const RowValue* v = find_value_at_path(row, path.segments);
  if (v == nullptr || v->as_scalar() == nullptr) return std::nullopt;
  return *v->as_scalar();
}

Result<std::vector<std::pair<FieldSpec, RowValue>>> materialize_row(
    const Row& row, const std::vector<FieldSpec>& fields) {
  std::vector<std::pair<FieldSpec, RowValue>> out;
  out.reserve(fields.size());
  for (const FieldSpec& field : fields) {
    const RowValue* v = find_value_at_path(row, field.path.segments);
    // Only absence counts as missing: a Null stored under a required field is passed on as it is.
    if (v != nullptr) {
      out.emplace_back(field, *v);
    } else if (field.type.tag() == FieldTypeTag::Optional) {
      out.emplace_back(field, RowValue::null());
    } else {
      return fail(SchemaError::named(SchemaError::Kind::RowMissingField, field.path.dotted()));
    }
  }
  return out;
}

}  // namespace tarnwick
