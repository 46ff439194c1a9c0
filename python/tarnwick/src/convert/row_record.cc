#include "convert/row_record.h"

#include <array>
#include <bit>
#include <string_view>

#include "record/payload.h"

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

std::unique_ptr<RowRecordWriter> RowRecordWriter::make(const CollectionDef& def) {
  if (!def.write_plan || !def.write_plan->takes_records() || !def.primary_field) return nullptr;
  const FieldSpec* primary = nullptr;
  for (const FieldSpec& f : def.fields) {
    if (f.path.size() == 1 && f.path.first() == *def.primary_field) primary = &f;
  }
  if (primary == nullptr || !primary->type.is_scalar()) return nullptr;
  std::unique_ptr<RowRecordWriter> w(new RowRecordWriter());
  w->collection_id_ = def.collection_id;
  w->schema_version_ = def.current_version;
  w->primary_type_ = primary->type;
  for (const FieldSpec* f : positional_fields(def.fields, *def.primary_field)) {
    uint32_t node = 0;
    if (!w->add_type(f->type, node)) return nullptr;
    std::optional<Name> name = make_name(f->path.first(), node);
    if (!name) return nullptr;
    w->fields_.push_back(std::move(*name));
  }
  std::optional<Name> key = make_name(*def.primary_field, kKey);
  if (!key) return nullptr;
  w->fields_.push_back(std::move(*key));
  return w;
}

std::optional<RowRecordWriter::Name> RowRecordWriter::make_name(const std::string& text,
                                                                uint32_t node) {
  PyRef key = PyRef::steal(PyUnicode_InternFromString(text.c_str()));
  if (!key) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Name{.text = text, .key = std::move(key), .node = node};
}

bool RowRecordWriter::add_type(const FieldType& type, uint32_t& node) {
  node = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{.tag = type.tag()});
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: {
      uint32_t inner = 0;
      if (!add_type(type.inner(), inner)) return false;
      nodes_[node].inner = inner;
      return true;
    }
    case FieldTypeTag::Object: {
      const std::vector<FieldSpec>& members = type.members();
      const auto first = static_cast<uint32_t>(members_.size());
      nodes_[node].first_member = first;
      nodes_[node].member_count = static_cast<uint32_t>(members.size());
      members_.resize(members_.size() + members.size());
      for (uint32_t i = 0; i < members.size(); ++i) {
        if (members[i].path.size() != 1) return false;
        uint32_t member_node = 0;
        if (!add_type(members[i].type, member_node)) return false;
        std::optional<Name> name = make_name(members[i].path.first(), member_node);
        if (!name) return false;
        members_[first + i] = std::move(*name);
      }
      return true;
    }
    default: return true;  // a scalar or an Enum
  }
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

std::optional<ScalarView> RowRecordWriter::scalar_view(PyObject* value, FieldTypeTag tag) {
  const auto scalar_tag = static_cast<ScalarTag>(tag);  // a scalar type's tag is its scalar's
  switch (tag) {
    case FieldTypeTag::Bool:
      if (!PyBool_Check(value)) return std::nullopt;
      return ScalarView::number(scalar_tag, value == Py_True ? 1 : 0);
    case FieldTypeTag::Int64:
    case FieldTypeTag::Timestamp: {
      if (!PyLong_Check(value)) return std::nullopt;
      const long long n = PyLong_AsLongLong(value);
      if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(scalar_tag, static_cast<uint64_t>(n));
    }
    case FieldTypeTag::Uint64: {
      if (!PyLong_Check(value)) return std::nullopt;
      const unsigned long long n = PyLong_AsUnsignedLongLong(value);
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(scalar_tag, n);
    }
    case FieldTypeTag::Float64: {
      if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value)) return std::nullopt;
      const double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::number(scalar_tag, std::bit_cast<uint64_t>(d));
    }
    case FieldTypeTag::String:
    case FieldTypeTag::Enum: {  // an Enum value is its String
      if (!PyUnicode_Check(value)) return std::nullopt;
      const std::optional<std::string_view> text = utf8_text(value);
      if (!text) return std::nullopt;
      return ScalarView::bytes_of(ScalarTag::String, as_bytes(*text));
    }
    case FieldTypeTag::Bytes:
    case FieldTypeTag::Uuid: {
      if (!PyBytes_CheckExact(value)) return std::nullopt;
      const Py_ssize_t n = PyBytes_Size(value);
      const char* data = PyBytes_AsString(value);
      if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      return ScalarView::bytes_of(scalar_tag,
                                  as_bytes(std::string_view(data, static_cast<size_t>(n))));
    }
    default: return std::nullopt;  // a composite type: not a scalar's
  }
}

bool RowRecordWriter::put_value(RecordWriter& out, PyObject* value, uint32_t node) const {
  const Node& n = nodes_[node];
  switch (n.tag) {
    case FieldTypeTag::Optional:
      out.presence(value != Py_None);
      return value == Py_None || put_value(out, value, n.inner);
    case FieldTypeTag::List: {
      if (!PyList_CheckExact(value)) return false;
      const Py_ssize_t count = PyList_Size(value);
      if (count < 0 || !out.list_count(static_cast<size_t>(count))) return false;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GetItem(value, i);  // borrowed
        if (item == nullptr || !put_value(out, item, n.inner)) return false;
      }
      return true;
    }
    case FieldTypeTag::Object: {
      if (!PyDict_CheckExact(value) ||
          PyDict_Size(value) != static_cast<Py_ssize_t>(n.member_count))
        return false;
      // Each key names a member, no two the same (a dict holds each str once), so with as many
      // keys as members every member has its value.
      constexpr size_t kFew = 16;
      std::array<PyObject*, kFew> few{};
      std::vector<PyObject*> many(n.member_count > kFew ? n.member_count : 0, nullptr);
      PyObject** values = n.member_count > kFew ? many.data() : few.data();
      const Name* names = members_.data() + n.first_member;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* member = nullptr;
      while (PyDict_Next(value, &pos, &key, &member)) {
        const std::optional<uint32_t> at = match(key, names, n.member_count);
        if (!at || values[*at] != nullptr) return false;
        values[*at] = member;
      }
      for (uint32_t i = 0; i < n.member_count; ++i) {
        if (values[i] == nullptr || !put_value(out, values[i], names[i].node)) return false;
      }
      return true;
    }
    default: {
      const std::optional<ScalarView> scalar = scalar_view(value, n.tag);
      return scalar && out.scalar(*scalar);
    }
  }
}

std::optional<Bytes> RowRecordWriter::write(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return std::nullopt;
  const auto count = static_cast<uint32_t>(fields_.size());
  constexpr size_t kFew = 32;
  std::array<PyObject*, kFew> few{};
  std::vector<PyObject*> many(count > kFew ? count : 0, nullptr);
  PyObject** values = count > kFew ? many.data() : few.data();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const std::optional<uint32_t> at = match(key, fields_.data(), count);
    if (!at) return std::nullopt;
    values[*at] = value;
  }
  PyObject* pk = values[count - 1];
  if (pk == nullptr) return std::nullopt;
  const std::optional<ScalarView> pk_view = scalar_view(pk, primary_type_.tag());
  if (!pk_view) return std::nullopt;

  Result<RecordWriter> out =
      RecordWriter::begin(kRecordTagPositional, collection_id_, schema_version_, RecordOp::Insert,
                          *pk_view, primary_type_, count - 1, reserve_);
  if (!out) return std::nullopt;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const uint32_t node = fields_[i].node;
    if (values[i] == nullptr) {
      // An absent field is Null, which only an Optional field may be.
      if (nodes_[node].tag != FieldTypeTag::Optional) return std::nullopt;
      out->presence(false);
      continue;
    }
    if (!put_value(*out, values[i], node)) return std::nullopt;
  }
  if (out->size() > reserve_ && out->size() <= kMaxReserve) reserve_ = out->size();
  return std::move(*out).take();
}

}  // namespace tarnwick::py
