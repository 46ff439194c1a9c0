#include "db/row_merge.h"

#include "record/row_materialize.h"

namespace tarnwick {

void merge_row_value(RowValue& target, RowValue source) {
  RowValue::Object* into = target.as_object();
  RowValue::Object* from = source.as_object();
  if (into == nullptr || from == nullptr) {
    target = std::move(source);
    return;
  }
  for (const auto& [name, value] : *from) {
    if (RowValue* existing = into->find(name)) {
      merge_row_value(*existing, value);
    } else {
      into->insert(name, value);
    }
  }
}

RowValue nest_value(std::span<const std::string> segments, RowValue value) {
  for (size_t i = segments.size(); i-- > 0;) {
    RowValue::Object object;
    object.insert(segments[i], std::move(value));
    value = RowValue::object(std::move(object));
  }
  return value;
}

namespace {

void place(Row& out, const Row& row, const FieldPath& path) {
  if (path.empty()) return;
  const RowValue* v = find_value_at_path(row, path.segments);
  if (v == nullptr) return;
  if (path.size() == 1) {
    out.insert(path.first(), *v);
    return;
  }
  RowValue nested = nest_value(std::span<const std::string>(path.segments).subspan(1), *v);
  if (RowValue* existing = out.find(path.first())) {
    merge_row_value(*existing, std::move(nested));
  } else {
    out.insert(path.first(), std::move(nested));
  }
}

}  // namespace

Row project_row(const Row& row, const std::vector<FieldSpec>& fields) {
  Row out;
  for (const FieldSpec& field : fields) place(out, row, field.path);
  return out;
}

}  // namespace tarnwick
