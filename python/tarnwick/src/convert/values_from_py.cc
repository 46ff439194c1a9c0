#include "convert/values_from_py.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert/conversion_common.h"
#include "convert/timestamps.h"
#include "convert/value_path.h"

namespace tarnwick::py {
namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

template <class T = RowValue>
std::optional<T> value_error(std::string_view message) {
  raise_value_error(message);
  return std::nullopt;
}

// The ValueError `message` of the value at `at`.
std::optional<RowValue> value_error_at(const ValuePath& at, std::string_view message) {
  raise_value_error(message);
  name_refused_value(at);
  return std::nullopt;
}

// The conversion of `scalar_from_py`, its failures not yet named.
std::optional<ScalarValue> scalar_value(PyObject* value, const FieldType& type);

// Calls `visit(key, value)` for each entry of the dict, in the dict's order, and stops on the
// first false (an exception is set). The visit may run Python code that changes
// the dict: a changed size, or more entries than there were, ends the walk with RuntimeError, as
// the interpreter's own dict iteration does.
template <class Visit>
bool walk_dict(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (++seen > size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return false;
    }
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    if (!visit(k.get(), v.get())) return false;
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

// `n` default-made values, on the stack when there are few of them (as in most schemas), else on
// the heap. Made afresh by each conversion, never kept: one conversion may run inside another.
template <class T, size_t N>
class SmallArray {
 public:
  explicit SmallArray(size_t n) : heap_(n > N ? n : 0) {}
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;
  T& operator[](size_t i) { return heap_.empty() ? inline_[i] : heap_[i]; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

// The values a dict holds under a fixed list of names, found in one walk over the dict without
// making a Python str per name, and the first key (in the dict's order) that is not a str or names
// nothing in the list. The walk runs no Python code, so the dict cannot change under it; the
// values are held, so conversions that change the dict afterwards cannot free them.
struct KeyMatch {
  explicit KeyMatch(size_t count) : values(count) {}
  SmallArray<PyRef, 16> values;  // by name index; null where the dict lacks the name
  PyRef stray_key;               // null when every key is a str naming an entry of the list
};

template <class NameAt>
void match_keys(PyObject* dict, KeyMatch& match, size_t count, NameAt&& name_at) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::optional<std::string_view> name;
    if (PyUnicode_Check(key)) {
      name = utf8_view(key);
      if (!name) PyErr_Clear();  // re-raised by `raise_stray_key` if this key is the one reported
    }
    bool known = false;
    if (name) {
      for (size_t i = 0; i < count; ++i) {
        if (name_at(i) == *name) {
          match.values[i] = PyRef::borrow(value);
          known = true;
        }
      }
    }
    if (!known && !match.stray_key) match.stray_key = PyRef::borrow(key);
  }
}

// Raises the error of a stray key of the object at `at`: the str conversion's TypeError or
// UnicodeEncodeError, else "unknown field in object: {}".
std::optional<RowValue> raise_stray_key(PyObject* key, const ValuePath& at) {
  if (!PyUnicode_Check(key)) {
    type_mismatch(key, "str");
  } else if (std::optional<std::string_view> name = utf8_view(key)) {
    raise_value_error(fmt::format("unknown field in object: {}", *name));
  }
  name_refused_value(at);
  return std::nullopt;
}

// The 16 bytes of a byte string, or none when it holds another count.
std::optional<UuidBytes> sixteen(const Bytes& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  UuidBytes out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// One item of a byte sequence: an int (or __index__) from 0 to 255.
std::optional<uint8_t> byte_item(PyObject* item) {
  long n = PyLong_AsLong(item);
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  if (n < 0 || n > 255) {
    PyErr_SetString(PyExc_OverflowError, "byte must be in range(0, 256)");
    return std::nullopt;
  }
  return static_cast<uint8_t>(n);
}

// The items of an object with the sequence protocol, each a byte.
std::optional<Bytes> bytes_from_sequence(PyObject* seq) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return std::nullopt;
  Bytes out;
  // The length is the object's own claim: reserve no more than a small buffer on its word.
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n, 4096)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return std::nullopt;
    std::optional<uint8_t> b = byte_item(item.get());
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

// The content of a bytes or bytearray (or a subclass of either), or none for any other object.
std::optional<std::span<const uint8_t>> byte_buffer(PyObject* value) {
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) {
      PyErr_Clear();  // cannot fail for a bytes object
      return std::nullopt;
    }
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data),
                                    static_cast<size_t>(size));
  }
  if (PyByteArray_Check(value)) {
    const char* data = PyByteArray_AsString(value);
    Py_ssize_t size = PyByteArray_Size(value);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data),
                                    static_cast<size_t>(size));
  }
  return std::nullopt;
}

// A Bytes field value: bytes or bytearray as they are, else any sequence item by item; a str is
// refused although it is a sequence.
std::optional<Bytes> bytes_from_py(PyObject* value) {
  if (std::optional<std::span<const uint8_t>> buffer = byte_buffer(value)) {
    return Bytes(buffer->begin(), buffer->end());
  }
  if (PyUnicode_Check(value)) {
    type_mismatch(value, "bytes");
    return std::nullopt;
  }
  if (!PySequence_Check(value)) {
    type_mismatch(value, "Sequence");
    return std::nullopt;
  }
  return bytes_from_sequence(value);
}

// The 16 items of a sequence, each a byte; none (no exception set) for any other shape.
std::optional<UuidBytes> sixteen_from_sequence(PyObject* seq) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n != 16) {
    PyErr_Clear();
    return std::nullopt;
  }
  UuidBytes out;
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    std::optional<uint8_t> b = item ? byte_item(item.get()) : std::nullopt;
    if (!b) {
      PyErr_Clear();
      return std::nullopt;
    }
    out[static_cast<size_t>(i)] = *b;
  }
  return out;
}

// The `bytes` attribute of a uuid.UUID (or of what uuid.UUID made of a value), taken as a Bytes
// field value and required to hold 16 bytes.
std::optional<ScalarValue> uuid_from_attribute(PyObject* uuid) {
  PyObject* name = bytes_attribute_name();
  if (name == nullptr) return std::nullopt;
  PyRef raw = PyRef::steal(PyObject_GetAttr(uuid, name));
  if (!raw) return std::nullopt;
  std::optional<Bytes> bytes = bytes_from_py(raw.get());
  if (!bytes) return std::nullopt;
  std::optional<UuidBytes> id = sixteen(*bytes);
  if (!id) return value_error<ScalarValue>("uuid must be 16 bytes");
  return ScalarValue::uuid(*id);
}

std::optional<ScalarValue> uuid_from_py(PyObject* value) {
  PyObject* uuid_class = tarnwick::py::uuid_class();
  if (uuid_class == nullptr) return std::nullopt;
  // Raw bytes first: 16 of them from a bytes-like object or a sequence of small ints. A str is a
  // sequence too, but never of ints.
  if (std::optional<std::span<const uint8_t>> buffer = byte_buffer(value)) {
    if (buffer->size() == 16) {
      UuidBytes id;
      std::copy(buffer->begin(), buffer->end(), id.begin());
      return ScalarValue::uuid(id);
    }
    if (PyBytes_Check(value)) return value_error<ScalarValue>("uuid must be 16 bytes");
  } else if (!PyUnicode_Check(value) && PySequence_Check(value)) {
    if (std::optional<UuidBytes> id = sixteen_from_sequence(value)) return ScalarValue::uuid(*id);
  }
  int is_uuid = PyObject_IsInstance(value, uuid_class);
  if (is_uuid < 0) return std::nullopt;
  if (is_uuid == 1) return uuid_from_attribute(value);
  // Whatever uuid.UUID parses (the canonical text forms); its own error passes unchanged.
  PyRef parsed = PyRef::steal(PyObject_CallFunctionObjArgs(uuid_class, value, nullptr));
  if (!parsed) return std::nullopt;
  return uuid_from_attribute(parsed.get());
}

std::optional<RowValue> list_from_py(PyObject* value, const FieldType& list_type,
                                     const ValuePath& at) {
  if (!PyList_Check(value)) return value_error_at(at, "expected list for list type");
  RecursionGuard guard;
  if (!guard.entered()) return std::nullopt;
  const FieldType& element = list_type.inner();
  RowValue::List items;
  items.reserve(static_cast<size_t>(PyList_Size(value)));
  // The size is read again each round: converting an item may run code that shortens the list.
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(value, i));
    if (!item) return std::nullopt;
    std::optional<RowValue> converted =
        value_from_py(item.get(), element, at.item(static_cast<size_t>(i)));
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return RowValue::list(std::move(items));
}

std::string_view member_name(const FieldSpec& member) {
  return member.path.empty() ? std::string_view() : std::string_view(member.path.first());
}

std::optional<RowValue> object_from_py(PyObject* value, const FieldType& object_type,
                                       const ValuePath& at) {
  if (!PyDict_Check(value)) return value_error_at(at, "expected dict for object type");
  RecursionGuard guard;
  if (!guard.entered()) return std::nullopt;
  const std::vector<FieldSpec>& members = object_type.members();
  KeyMatch match(members.size());
  match_keys(value, match, members.size(), [&](size_t i) { return member_name(members[i]); });
  // Members the value lacks (or holds as None) are reported before keys that name no member.
  RowValue::Object entries;
  entries.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const FieldSpec& member = members[i];
    std::string_view name = member_name(member);
    bool optional = member.type.tag() == FieldTypeTag::Optional;
    PyObject* item = match.values[i].get();
    if (item != nullptr && item != Py_None) {
      std::optional<RowValue> converted = value_from_py(item, member.type, at.member(name));
      if (!converted) return std::nullopt;
      entries.insert(std::string(name), std::move(*converted));
    } else if (optional) {
      entries.insert(std::string(name), RowValue::null());
    } else if (item == nullptr) {
      return value_error_at(at, fmt::format("missing object field {}", name));
    } else {
      return value_error_at(at, fmt::format("unexpected None for required field {}", name));
    }
  }
  if (match.stray_key) return raise_stray_key(match.stray_key.get(), at);
  return RowValue::object(std::move(entries));
}

std::optional<RowValue> enum_from_py(PyObject* value, const ValuePath& at) {
  if (PyUnicode_Check(value)) {
    if (std::optional<std::string_view> text = utf8_view(value))
      return RowValue(ScalarValue::string(std::string(*text)));
    PyErr_Clear();
  }
  return value_error_at(at, "expected string for enum");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python to engine

std::optional<Row> row_from_py_dict(PyObject* dict, std::span<const FieldSpec> fields,
                                    std::optional<std::string_view> primary_field) {
  return RowConverter(fields, primary_field).convert(dict);
}

RowConverter::RowConverter(std::span<const FieldSpec> fields,
                           std::optional<std::string_view> primary_field) {
  auto entry_named = [&](std::string_view name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.name == name; });
  };
  entries_.reserve(fields.size());
  for (const FieldSpec& field : fields) {
    if (field.path.empty()) continue;
    std::string_view first = field.path.first();
    auto entry = entry_named(first);
    if (entry == entries_.end()) {
      entries_.push_back(Entry{.name = first, .primary = primary_field && *primary_field == first});
      entry = entries_.end() - 1;
    }
    if (entry->top == nullptr && field.path.size() == 1) entry->top = &field;
    ++entry->nested_count;
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  uint32_t nested_size = 0;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    entry.hint = i;
    if (entry.top != nullptr) {
      entry.nested_count = 0;
      continue;
    }
    entry.nested_begin = nested_size;
    nested_size += entry.nested_count;
  }
  if (nested_size == 0) return;
  nested_.resize(nested_size);
  std::vector<uint32_t> filled(entries_.size(), 0);
  for (const FieldSpec& field : fields) {
    if (field.path.empty()) continue;
    auto entry = entry_named(field.path.first());
    if (entry->top != nullptr) continue;
    nested_[entry->nested_begin + filled[static_cast<size_t>(entry - entries_.begin())]++] = &field;
  }
}

RowConverter::~RowConverter() {
  for (Entry& entry : entries_) Py_XDECREF(entry.key);
}

std::optional<uint32_t> RowConverter::entry_of(PyObject* key, size_t position) {
  // Nothing here runs Python code: no other conversion can change what is read or replaced.
  if (position < entries_.size() && entries_[entries_[position].hint].key == key)
    return entries_[position].hint;
  auto note = [&](uint32_t index) {
    if (position < entries_.size()) entries_[position].hint = index;
    return index;
  };
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return note(i);
  }
  if (!PyUnicode_Check(key)) {
    type_mismatch(key, "str");
    return std::nullopt;
  }
  std::optional<std::string_view> name = utf8_view(key);
  if (!name) return std::nullopt;
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.name == *name; });
  if (entry == entries_.end()) {
    raise_value_error(fmt::format("unknown field {}", *name));
    return std::nullopt;
  }
  // A str subclass may compare and hash as it likes, and may hold other objects: only exact
  // strs are remembered. Releasing the one replaced frees at most a str.
  if (PyUnicode_CheckExact(key)) {
    Py_INCREF(key);
    PyObject* replaced = entry->key;
    entry->key = key;
    Py_XDECREF(replaced);
  }
  return note(static_cast<uint32_t>(entry - entries_.begin()));
}

std::optional<RowValue> RowConverter::value_of(const Entry& entry, PyObject* value) const {
  const ValuePath at(entry.name);
  if (entry.top != nullptr) return value_from_py(value, entry.top->type, at);
  if (entry.primary) return value_error("primary field not in schema");
  return nested_object_from_py(
      value, std::span(nested_).subspan(entry.nested_begin, entry.nested_count), 1, at);
}

std::optional<Row> RowConverter::convert(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    type_mismatch(dict, "dict");
    return std::nullopt;
  }
  // The row's entries are made up front, one per entry of the converter in its (name) order, and
  // each value converted lands in its entry's place; the entries the dict did not give are taken
  // out at the end. A name given twice (by str subclasses of equal text) keeps its last value.
  std::vector<Row::Entry> row;
  row.reserve(entries_.size());
  for (const Entry& entry : entries_) row.emplace_back(std::string(entry.name), RowValue());
  SmallArray<uint8_t, 16> given(entries_.size());
  size_t given_count = 0;
  size_t position = 0;
  bool ok = walk_dict(dict, [&](PyObject* key, PyObject* value) {
    std::optional<uint32_t> index = entry_of(key, position++);
    if (!index) return false;
    std::optional<RowValue> converted = value_of(entries_[*index], value);
    if (!converted) return false;
    row[*index].second = std::move(*converted);
    if (given[*index] == 0) {
      given[*index] = 1;
      ++given_count;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  if (given_count != row.size()) {
    size_t kept = 0;
    for (size_t index = 0; index < row.size(); ++index) {
      if (given[index] == 0) continue;
      if (kept != index) row[kept] = std::move(row[index]);
      ++kept;
    }
    row.erase(row.begin() + static_cast<std::ptrdiff_t>(kept), row.end());
  }
  return Row::from_sorted(std::move(row));
}

std::optional<RowValue> value_from_py(PyObject* value, const FieldType& type, const ValuePath& at) {
  if (value == Py_None && type.tag() == FieldTypeTag::Optional) return RowValue::null();
  const FieldType* t = &type;
  while (t->tag() == FieldTypeTag::Optional) t = &t->inner();
  switch (t->tag()) {
    case FieldTypeTag::List: return list_from_py(value, *t, at);
    case FieldTypeTag::Object: return object_from_py(value, *t, at);
    case FieldTypeTag::Enum: return enum_from_py(value, at);
    default: {
      std::optional<ScalarValue> scalar = scalar_from_py(value, *t, at);
      if (!scalar) return std::nullopt;
      return std::optional<RowValue>(std::in_place, std::move(*scalar));
    }
  }
}

std::optional<RowValue> nested_object_from_py(PyObject* value,
                                              std::span<const FieldSpec* const> fields,
                                              size_t depth, const ValuePath& at) {
  if (!PyDict_Check(value)) return value_error_at(at, "expected dict for nested object");
  RecursionGuard guard;
  if (!guard.entered()) return std::nullopt;

  // The fields that go deeper, grouped by their next segment in ascending byte order, each group
  // in the given order.
  std::vector<const FieldSpec*> deeper;
  for (const FieldSpec* f : fields) {
    if (f->path.size() > depth) deeper.push_back(f);
  }
  auto segment = [depth](const FieldSpec* f) { return std::string_view(f->path.segments[depth]); };
  std::stable_sort(deeper.begin(), deeper.end(),
                   [&](const FieldSpec* a, const FieldSpec* b) { return segment(a) < segment(b); });
  std::vector<std::span<const FieldSpec* const>> groups;
  for (size_t begin = 0; begin < deeper.size();) {
    size_t end = begin + 1;
    while (end < deeper.size() && segment(deeper[end]) == segment(deeper[begin])) ++end;
    groups.emplace_back(deeper.data() + begin, end - begin);
    begin = end;
  }

  KeyMatch match(groups.size());
  match_keys(value, match, groups.size(), [&](size_t i) { return segment(groups[i].front()); });
  RowValue::Object entries;
  entries.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    std::span<const FieldSpec* const> group = groups[i];
    std::string_view name = segment(group.front());
    auto ends_here = std::find_if(group.begin(), group.end(),
                                  [&](const FieldSpec* f) { return f->path.size() == depth + 1; });
    const FieldSpec* leaf = ends_here == group.end() ? nullptr : *ends_here;
    if (PyObject* item = match.values[i].get()) {
      const ValuePath item_at = at.member(name);
      std::optional<RowValue> converted =
          leaf != nullptr ? value_from_py(item, leaf->type, item_at)
                          : nested_object_from_py(item, group, depth + 1, item_at);
      if (!converted) return std::nullopt;
      entries.insert(std::string(name), std::move(*converted));
      continue;
    }
    bool leaf_optional = leaf != nullptr && leaf->type.tag() == FieldTypeTag::Optional;
    bool any_required = std::any_of(group.begin(), group.end(), [](const FieldSpec* f) {
      return f->type.tag() != FieldTypeTag::Optional;
    });
    if (!leaf_optional && any_required)
      return value_error_at(at, fmt::format("missing field {}", name));
    entries.insert(std::string(name), RowValue::null());
  }
  if (match.stray_key) return raise_stray_key(match.stray_key.get(), at);
  return RowValue::object(std::move(entries));
}

std::optional<ScalarValue> scalar_from_py(PyObject* value, const FieldType& type,
                                          const ValuePath& at) {
  std::optional<ScalarValue> scalar = scalar_value(value, type);
  if (!scalar) name_refused_value(at);
  return scalar;
}

namespace {

std::optional<ScalarValue> scalar_value(PyObject* value, const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::Bool:
      if (!PyBool_Check(value)) {
        type_mismatch(value, "bool");
        return std::nullopt;
      }
      return ScalarValue::boolean(value == Py_True);
    case FieldTypeTag::Int64: {
      // The interpreter's conversion: ints, bools and __index__; OverflowError outside the range.
      long long n = PyLong_AsLongLong(value);
      if (n == -1 && PyErr_Occurred()) return std::nullopt;
      return ScalarValue::int64(n);
    }
    case FieldTypeTag::Uint64: {
      PyRef index =
          PyLong_Check(value) ? PyRef::borrow(value) : PyRef::steal(PyNumber_Index(value));
      if (!index) return std::nullopt;
      unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
      return ScalarValue::uint64(n);
    }
    case FieldTypeTag::Float64: {
      double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
      return ScalarValue::float64(d);
    }
    case FieldTypeTag::String: {
      if (!PyUnicode_Check(value)) {
        type_mismatch(value, "str");
        return std::nullopt;
      }
      std::optional<std::string_view> text = utf8_view(value);
      if (!text) return std::nullopt;
      return ScalarValue::string(std::string(*text));
    }
    case FieldTypeTag::Bytes: {
      std::optional<Bytes> bytes = bytes_from_py(value);
      if (!bytes) return std::nullopt;
      return ScalarValue::bytes(std::move(*bytes));
    }
    case FieldTypeTag::Uuid: return uuid_from_py(value);
    case FieldTypeTag::Timestamp: return timestamp_from_py(value);
    case FieldTypeTag::Optional:
    case FieldTypeTag::List:
    case FieldTypeTag::Object:
    case FieldTypeTag::Enum: break;
  }
  return value_error<ScalarValue>("internal: scalar_from_py called on composite type");
}

}  // namespace

}  // namespace tarnwick::py
