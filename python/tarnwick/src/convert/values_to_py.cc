#include "convert/values_to_py.h"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "convert/conversion_common.h"
#include "record/field_names.h"

namespace tarnwick::py {
namespace {

// The str of each field name id (record/field_names.h), made on first use and kept for the life of
// the process: every dict of every result holds the same key objects.
std::vector<PyObject*>& name_strs() {
  static auto* strs = new std::vector<PyObject*>();
  return *strs;
}

PyRef uuid_to_py(std::span<const uint8_t> id) {
  PyObject* uuid_class = tarnwick::py::uuid_class();
  PyObject* name = bytes_attribute_name();
  PyObject* no_args = empty_tuple();
  if (uuid_class == nullptr || name == nullptr || no_args == nullptr) return {};
  PyRef raw = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()),
                                                     static_cast<Py_ssize_t>(id.size())));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!raw || !kwargs || PyDict_SetItem(kwargs.get(), name, raw.get()) < 0) return {};
  return PyRef::steal(PyObject_Call(uuid_class, no_args, kwargs.get()));
}

// The key str of a name given as text: the shared one when the name has an id.
PyRef key_for_name(std::string_view name) {
  if (std::optional<uint32_t> id = FieldNames::find(name)) return field_name_to_py(*id);
  return new_str(name);
}

PyRef map_to_py_dict(const ValueMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : map) {
    PyRef key = key_for_name(name);
    if (!key) return {};
    PyRef item = value_to_py(value);
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

// A text of at most 16 bytes as its length and two words that together hold every byte (for
// longer texts the words overlap), so that two texts are equal exactly when their packings are.
struct PackedText {
  uint64_t a = 0;
  uint64_t b = 0;
  size_t length = 0;

  static PackedText of(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    auto load = [](const char* at, auto word) {
      std::memcpy(&word, at, sizeof(word));
      return static_cast<uint64_t>(word);
    };
    if (n >= 8) return {load(p, uint64_t{}), load(p + n - 8, uint64_t{}), n};
    if (n >= 4) return {load(p, uint32_t{}) | load(p + n - 4, uint32_t{}) << 32, 0, n};
    if (n > 0) {
      return {uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
                  uint64_t{static_cast<uint8_t>(p[n - 1])} << 16,
              0, n};
    }
    return {};
  }
  friend bool operator==(const PackedText&, const PackedText&) = default;
};

// The strs of the short texts of one result that come again: a table of slots chosen by a hash of
// the text, where a text met twice in a row on its slot is kept, in place of the one kept there
// before. The values a result repeats (a city, a tag) come out of it; a text met once costs a hash
// and two compares more than a plain str, and is never held.
class ShortStrs {
 public:
  static constexpr size_t kMaxLength = 16;

  ShortStrs() = default;
  ShortStrs(const ShortStrs&) = delete;
  ShortStrs& operator=(const ShortStrs&) = delete;
  ~ShortStrs() {
    for (Slot& slot : slots_) Py_XDECREF(slot.str);
  }

  [[nodiscard]] PyRef str(std::string_view text) {
    if (text.size() > kMaxLength) return new_str(text);
    const PackedText packed = PackedText::of(text);
    const uint64_t hash =
        (packed.a ^ (packed.b * 0xC2B2AE3D27D4EB4Full) ^ packed.length) * 0x9E3779B97F4A7C15ull;
    Slot& slot = slots_[hash >> (64 - kSlotBits)];
    if (slot.str != nullptr && slot.text == packed) return PyRef::borrow(slot.str);
    PyRef made = new_str(text);
    if (!made) return {};
    if (slot.seen == packed) {
      Py_XDECREF(slot.str);
      slot.str = PyRef(made).release();
      slot.text = packed;
    } else {
      slot.seen = packed;
    }
    return made;
  }

 private:
  static constexpr unsigned kSlotBits = 8;
  struct Slot {
    PyObject* str = nullptr;  // owned; the str of `text`
    PackedText text;
    PackedText seen;  // the text that missed here last
  };
  std::array<Slot, size_t{1} << kSlotBits> slots_{};
};

// Stored values to Python objects; the strs of text through `strs` when given.
PyRef stored_value_to_py(ValueView value, ShortStrs* strs);

PyRef text_to_py(std::string_view text, ShortStrs* strs) {
  return strs ? strs->str(text) : new_str(text);
}

PyRef stored_scalar_to_py(ScalarView value, ShortStrs* strs) {
  switch (value.tag()) {
    case ScalarTag::Bool: return new_bool(value.as_bool());
    case ScalarTag::Int64: return PyRef::steal(PyLong_FromLongLong(value.as_int64()));
    case ScalarTag::Uint64: return PyRef::steal(PyLong_FromUnsignedLongLong(value.as_uint64()));
    case ScalarTag::Float64: return PyRef::steal(PyFloat_FromDouble(value.as_float64()));
    case ScalarTag::String: return text_to_py(value.as_string(), strs);
    case ScalarTag::Bytes:
      return PyRef::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.as_bytes().data()),
                                    static_cast<Py_ssize_t>(value.as_bytes().size())));
    case ScalarTag::Uuid: return uuid_to_py(value.as_bytes());
    // Timestamps reach Python as their microseconds; the model layer makes datetimes itself.
    case ScalarTag::Timestamp: return PyRef::steal(PyLong_FromLongLong(value.as_int64()));
  }
  return none();  // unreachable: every tag is listed above
}

// A dict of the entries an item cursor walks.
PyRef entries_to_py_dict(ItemCursor entries, ShortStrs* strs) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  while (entries.next()) {
    PyRef key = field_name_to_py(entries.name_id());
    if (!key) return {};
    PyRef item = stored_value_to_py(entries.value(), strs);
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

PyRef stored_value_to_py(ValueView value, ShortStrs* strs) {
  if (value.is_scalar()) return stored_scalar_to_py(value.scalar(), strs);
  if (value.is_null()) return none();
  RecursionGuard guard;
  if (!guard.entered()) return {};
  if (value.is_list()) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.count())));
    if (!list) return {};
    Py_ssize_t i = 0;
    for (ItemCursor c = value.items(); c.next(); ++i) {
      PyRef item = stored_value_to_py(c.value(), strs);
      // PyList_SetItem takes the reference over, also when it fails.
      if (!item || PyList_SetItem(list.get(), i, item.release()) < 0) return {};
    }
    return list;
  }
  return entries_to_py_dict(value.items(), strs);
}

}  // namespace

PyRef field_name_to_py(uint32_t name_id) {
  std::vector<PyObject*>& strs = name_strs();
  if (name_id >= strs.size()) strs.resize(name_id + 1, nullptr);
  if (strs[name_id] == nullptr) {
    PyRef str = new_str(FieldNames::name(name_id));
    if (!str) return {};
    strs[name_id] = str.release();
  }
  return PyRef::borrow(strs[name_id]);
}

PyRef scalar_to_py(const ScalarValue& value) { return scalar_to_py(ScalarView::of(value)); }
PyRef scalar_to_py(ScalarView value) { return stored_scalar_to_py(value, nullptr); }

PyRef value_to_py(const RowValue& value) {
  if (const ScalarValue* scalar = value.as_scalar()) return scalar_to_py(*scalar);
  if (value.is_null()) return none();
  RecursionGuard guard;
  if (!guard.entered()) return {};
  if (const RowValue::List* items = value.as_list()) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items->size())));
    if (!list) return {};
    for (size_t i = 0; i < items->size(); ++i) {
      PyRef item = value_to_py((*items)[i]);
      if (!item) return {};
      // PyList_SetItem takes the reference over, also when it fails.
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return {};
    }
    return list;
  }
  return map_to_py_dict(*value.as_object());
}

PyRef value_to_py(ValueView value) { return stored_value_to_py(value, nullptr); }

PyRef row_to_py_dict(const Row& row) { return map_to_py_dict(row); }
PyRef row_to_py_dict(const StoredRow& row) { return entries_to_py_dict(row.entries(), nullptr); }

class RowDicts::Strs : public ShortStrs {};

RowDicts::RowDicts(size_t rows) {
  if (rows >= kSharedStrsFrom) strs_ = std::make_unique<Strs>();
}

RowDicts::~RowDicts() = default;

PyRef RowDicts::value(ValueView value) { return stored_value_to_py(value, strs_.get()); }

std::optional<PyRef> RowDicts::from_template(const StoredRow& row) {
  PyRef dict = PyRef::steal(PyDict_Copy(template_.get()));
  if (!dict) return PyRef();
  const size_t n = template_names_.size();
  size_t i = 0;
  for (ItemCursor c = row.entries(); c.next(); ++i) {
    if (i == n || c.name_id() != template_names_[i]) return std::nullopt;
    PyRef item = stored_value_to_py(c.value(), strs_.get());
    if (!item || PyDict_SetItem(dict.get(), template_keys_[i], item.get()) < 0) return PyRef();
  }
  if (i != n) return std::nullopt;
  return dict;
}

PyRef RowDicts::dict(const StoredRow& row) {
  if (template_) {
    if (std::optional<PyRef> made = from_template(row)) return std::move(*made);
    // Another shape: the template gives way, and the row is made as the first one was.
    template_.reset();
    last_names_ = std::move(template_names_);
  }
  names_.clear();
  for (ItemCursor c = row.entries(); c.next();) names_.push_back(c.name_id());
  const bool again = names_ == last_names_;
  last_names_.swap(names_);
  // A shape met in two rows in a row gets its template: a dict of its names, each holding None,
  // never seen outside this object, so nothing can change it between the copies made of it.
  if (again) {
    PyRef shape = PyRef::steal(PyDict_New());
    if (!shape) return {};
    template_keys_.clear();
    for (uint32_t id : last_names_) {
      PyRef key = field_name_to_py(id);
      if (!key || PyDict_SetItem(shape.get(), key.get(), Py_None) < 0) return {};
      template_keys_.push_back(key.get());
    }
    template_ = std::move(shape);
    template_names_ = last_names_;
    if (std::optional<PyRef> made = from_template(row)) return std::move(*made);
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (ItemCursor c = row.entries(); c.next();) {
    PyRef key = field_name_to_py(c.name_id());
    PyRef item = key ? stored_value_to_py(c.value(), strs_.get()) : PyRef();
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

}  // namespace tarnwick::py
