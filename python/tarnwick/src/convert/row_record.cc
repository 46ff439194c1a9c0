#include "convert/row_record.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <span>
#include <string_view>

#include "record/scalar.h"
#include "record/value_walk.h"

namespace tarnwick::py {

namespace {

// The UTF-8 text of a str, or none with the exception cleared (a str with lone surrogates).
std::optional<std::string_view> utf8_text(PyObject* str) {
  std::optional<std::string_view> text = utf8_view(str);
  if (!text) PyErr_Clear();
  return text;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Reads what the record walk asks of a Python object, taking only the shapes the header names;
// for any other it answers none, with no exception set, and the walk fails: the row is declined.
class RowRecordWriter::Reader {
 public:
  using Value = PyObject*;  // borrowed from the dict being written, which holds it

  struct Items {
    PyObject* list;
    size_t count;
    [[nodiscard]] size_t size() const { return count; }
    [[nodiscard]] Value item(size_t i) const {
      // Not null: the index is below the size of a list that no code changes while it is read.
      PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(i));
      assert(item != nullptr);
      return item;
    }
  };
  struct Members {
    PyObject* const* values;  // the object's slots in the writer's `found_`
    [[nodiscard]] std::optional<Value> member(size_t i) const {
      if (values[i] == nullptr) return std::nullopt;
      return values[i];
    }
  };

  explicit Reader(RowRecordWriter& writer) : writer_(writer) {}

  [[nodiscard]] bool is_null(Value v) const { return v == Py_None; }
  [[nodiscard]] std::optional<ScalarView> scalar(Value v, ScalarTag tag) const;
  [[nodiscard]] std::optional<Items> list(Value v) const {
    if (!PyList_CheckExact(v)) return std::nullopt;
    const Py_ssize_t count = PyList_Size(v);
    if (count < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Items{v, static_cast<size_t>(count)};
  }
  [[nodiscard]] std::optional<Members> object(Value v, const FieldType& type) const;

 private:
  RowRecordWriter& writer_;
};

std::optional<ScalarView> RowRecordWriter::Reader::scalar(Value v, ScalarTag tag) const {
  switch (tag) {
    case ScalarTag::Bool:
      if (!PyBool_Check(v)) return std::nullopt;
      return ScalarView::number(tag, v == Py_True ? 1 : 0);
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: {
      if (!PyLong_Check(v)) return std::nullopt;
      const long long n = PyLong_AsLongLong(v);
      if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(tag, static_cast<uint64_t>(n));
    }
    case ScalarTag::Uint64: {
      if (!PyLong_Check(v)) return std::nullopt;
      const unsigned long long n = PyLong_AsUnsignedLongLong(v);
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(tag, n);
    }
    case ScalarTag::Float64: {
      if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v)) return std::nullopt;
      const double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(tag, std::bit_cast<uint64_t>(d));
    }
    case ScalarTag::String: {  // an Enum's value too
      if (!PyUnicode_Check(v)) return std::nullopt;
      const std::optional<std::string_view> text = utf8_text(v);
      if (!text) return std::nullopt;
      return ScalarView::bytes_of(tag, as_bytes(*text));
    }
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: {
      if (!PyBytes_CheckExact(v)) return std::nullopt;
      const Py_ssize_t n = PyBytes_Size(v);
      const char* data = PyBytes_AsString(v);
      if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::bytes_of(tag, as_bytes(std::string_view(data, static_cast<size_t>(n))));
    }
  }
  return std::nullopt;
}

std::optional<RowRecordWriter::Reader::Members> RowRecordWriter::Reader::object(
    Value v, const FieldType& type) const {
  const ObjectNames& object = writer_.object_names(type);
  if (!PyDict_CheckExact(v) || PyDict_Size(v) != static_cast<Py_ssize_t>(object.count))
    return std::nullopt;
  // The walk is done with an object's members before it meets the next object of the same type
  // (record/value_walk.h), so each Object type's slots serve all of its objects in turn.
  PyObject** values = writer_.found_.data() + object.first;
  std::fill_n(values, object.count, nullptr);
  // Each key names a member, no two the same (a dict holds each str once), so with as many keys
  // as members every member has its value.
  const Name* names = writer_.members_.data() + object.first;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* member = nullptr;
  while (PyDict_Next(v, &pos, &key, &member)) {
    const std::optional<uint32_t> at = match(key, names, object.count);
    if (!at || values[*at] != nullptr) return std::nullopt;
    values[*at] = member;
  }
  return Members{values};
}

std::unique_ptr<RowRecordWriter> RowRecordWriter::make(const CollectionDef& def) {
  if (!def.write_plan || !def.write_plan->takes_records()) return nullptr;
  const FieldSpec* primary = def.write_plan->primary_field();
  if (primary == nullptr || primary->path.size() != 1 || !primary->type.is_scalar()) return nullptr;
  std::unique_ptr<RowRecordWriter> w(new RowRecordWriter());
  w->plan_ = def.write_plan;
  for (const FieldSpec* f : w->plan_->record_fields()) {
    if (f->path.size() != 1 || !w->add_objects(f->type)) return nullptr;
    std::optional<Name> name = make_name(f->path.first());
    if (!name) return nullptr;
    w->fields_.push_back(std::move(*name));
  }
  std::optional<Name> key = make_name(primary->path.first());
  if (!key) return nullptr;
  w->fields_.push_back(std::move(*key));
  std::ranges::sort(w->objects_, {}, &ObjectNames::type);
  w->found_.resize(w->members_.size() + w->fields_.size());
  return w;
}

std::optional<RowRecordWriter::Name> RowRecordWriter::make_name(const std::string& text) {
  PyRef key = PyRef::steal(PyUnicode_InternFromString(text.c_str()));
  if (!key) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Name{.text = text, .key = std::move(key)};
}

bool RowRecordWriter::add_objects(const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return add_objects(type.inner());
    case FieldTypeTag::Object: {
      const std::vector<FieldSpec>& members = type.members();
      const auto first = static_cast<uint32_t>(members_.size());
      objects_.push_back(ObjectNames{
          .type = &type, .first = first, .count = static_cast<uint32_t>(members.size())});
      members_.resize(members_.size() + members.size());
      for (uint32_t i = 0; i < members.size(); ++i) {
        if (members[i].path.size() != 1 || !add_objects(members[i].type)) return false;
        std::optional<Name> name = make_name(members[i].path.first());
        if (!name) return false;
        members_[first + i] = std::move(*name);
      }
      return true;
    }
    default: return true;  // a scalar or an Enum
  }
}

const RowRecordWriter::ObjectNames& RowRecordWriter::object_names(const FieldType& type) const {
  const auto it = std::ranges::lower_bound(objects_, &type, {}, &ObjectNames::type);
  assert(it != objects_.end() && it->type == &type);  // the walk follows the plan's types
  return *it;
}

std::optional<uint32_t> RowRecordWriter::match(PyObject* key, const Name* names, uint32_t count) {
  if (!PyUnicode_CheckExact(key)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i].key.get() == key) return i;
  }
  const std::optional<std::string_view> text = utf8_text(key);
  if (!text) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i].text == *text) return i;
  }
  return std::nullopt;
}

std::optional<Bytes> RowRecordWriter::write(PyObject* dict) {
  static_assert(ValueReader<Reader>);
  if (!PyDict_CheckExact(dict)) return std::nullopt;
  const auto count = static_cast<uint32_t>(fields_.size());
  // An absent field is None, which a record holds as Null as it holds an absent value; an absent
  // primary key is None too, which no key type reads as its scalar.
  PyObject** values = found_.data() + members_.size();
  std::fill_n(values, count, Py_None);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const std::optional<uint32_t> at = match(key, fields_.data(), count);
    if (!at) return std::nullopt;
    values[*at] = value;
  }
  Result<Bytes> record = plan_->write_record(
      Reader(*this), values[count - 1], std::span<PyObject* const>(values, count - 1), reserve_);
  if (!record) return std::nullopt;
  if (record->size() > reserve_ && record->size() <= kMaxReserve) reserve_ = record->size();
  return std::move(*record);
}

}  // namespace tarnwick::py
