/*
 * Converts the values of a model class to and from row dicts, led by the type each field declares.
 * `finish_model_shape` completes a shape first, down through nested models, and works out which
 * types need work when read. Writing runs through `shape_row_values` and `row_value`, which call
 * each other for nested models and build new dicts and lists. Reading runs through
 * `ShapeReader::instance`, which converts the row's dict in place and hands it to a validator or
 * the class. The reader keeps its validator and the keys it has met from row to row.
 */
#include "models/model_shape.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "convert/conversion_common.h"
#include "convert/timestamps.h"
#include "models/model_schema.h"

namespace tarnwick::py {
namespace {

bool converts(double (*convert)(PyObject*), PyObject* value) {
  const double v = convert(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool converts_to_i64(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// What is stored for a value under a type that is not an enum: an enum member's value when the
// row conversion can take it (str, number, bool), else its name; any other value unchanged.
PyRef enum_to_value(PyObject* value, PyObject* enum_base) {
  if (enum_base == nullptr) return PyRef::borrow(value);
  const int member = PyObject_IsInstance(value, enum_base);
  if (member < 0) return {};
  if (member == 0) return PyRef::borrow(value);
  PyRef inner = PyRef::steal(PyObject_GetAttrString(value, "value"));
  if (!inner) return {};
  PyObject* v = inner.get();
  // A failed try leaves no exception behind, so the next one can run. An integer value of 2**63
  // does not fit an i64 but passes as a double and is kept; a tuple passes none of the tests, so
  // the member is stored by its name.
  if (PyUnicode_Check(v) || converts_to_i64(v) || converts(&PyFloat_AsDouble, v) || PyBool_Check(v))
    return inner;
  return PyRef::steal(PyObject_GetAttrString(value, "name"));
}

// Sets `key` to `value` unless the dict holds the key already.
bool set_first(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_GetItemWithError(dict, key) != nullptr) return true;
  return !PyErr_Occurred() && PyDict_SetItem(dict, key, value) == 0;
}

// ---------------------------------------------------------------------------------------------
// Reading the shape

bool finish_type(TypeShape& type, ShapeObjects& objects) {
  // Works from the leaves up, so that the reader can skip a whole field by one flag: a list of
  // optional datetimes takes both flags from the datetime, a list of str has neither.
  switch (type.kind) {
    case TypeShape::Kind::Plain: return true;
    case TypeShape::Kind::Timestamp:
    case TypeShape::Kind::Enum: type.read_work_validated = type.read_work_built = true; return true;
    case TypeShape::Kind::Optional:
    case TypeShape::Kind::List:
      if (!finish_type(*type.inner, objects)) return false;
      type.read_work_validated = type.inner->read_work_validated;
      type.read_work_built = type.inner->read_work_built;
      return true;
    case TypeShape::Kind::Model: {
      ModelShape& model = *type.model;
      if (!finish_model_shape(model, objects)) return false;
      type.read_work_built = true;  // the instance is made here
      // Under a validating parent the nested dict stays a dict, so there is work only if some
      // field below needs it: a model with just str fields leaves `read_work_validated` false.
      for (const FieldShape& field : model.fields)
        type.read_work_validated |= field.type.read_work_validated;
      return true;
    }
  }
  return true;
}

// Whether a class's bound `model_validate` is pydantic's BaseModel.model_validate itself; no when
// that cannot be told.
bool inherits_validate(PyObject* validate) {
  // Looking up a classmethod makes a new bound object each time, so the functions behind them are
  // compared: a subclass that inherits the method shares BaseModel's function, one that overrides
  // it does not.
  PyRef base = import_attr("pydantic", "BaseModel");
  PyRef base_validate =
      base ? PyRef::steal(PyObject_GetAttrString(base.get(), "model_validate")) : PyRef();
  PyRef base_function = base_validate
                            ? PyRef::steal(PyObject_GetAttrString(base_validate.get(), "__func__"))
                            : PyRef();
  PyRef function =
      base_function ? PyRef::steal(PyObject_GetAttrString(validate, "__func__")) : PyRef();
  if (!function) {
    PyErr_Clear();
    return false;
  }
  return function.get() == base_function.get();
}

// The class's methods and `enum.Enum`, each kept.
bool keep_methods(ModelShape& shape, ShapeObjects& objects) {
  if (shape.pydantic) {
    shape.validate =
        objects.keep(PyRef::steal(PyObject_GetAttrString(shape.cls, "model_validate")));
    // Looked up only when `validate` was kept, so that the exception of the first failure stands
    // and one null test covers both.
    shape.construct =
        shape.validate
            ? objects.keep(PyRef::steal(PyObject_GetAttrString(shape.cls, "model_construct")))
            : nullptr;
    if (shape.construct == nullptr) return false;
    shape.plain_validate = inherits_validate(shape.validate);
  }
  if (PyRef enum_base = import_attr("enum", "Enum")) {
    shape.enum_base = objects.keep(enum_base);
    if (shape.enum_base == nullptr) return false;
  } else {
    PyErr_Clear();  // no enum module: no value is a member
  }
  return true;
}

}  // namespace

std::vector<std::pair<PyRef, PyRef>> dict_entries(PyObject* dict) {
  std::vector<std::pair<PyRef, PyRef>> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(dict)));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value))
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  return entries;
}

bool set_item(PyObject* dict, PyObject* key, const PyRef& value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// The list takes its own reference, so the returned pointer stays valid while the list holds the
// object. A list that the constructor could not make is noticed here, at the first use.
PyObject* ShapeObjects::keep(const PyRef& object) {
  if (!object || !list_ || PyList_Append(list_.get(), object.get()) < 0) return nullptr;
  return object.get();
}

// `failed` is written only when no index is found, so the caller has to start it at false.
std::optional<size_t> ModelShape::field_of(PyObject* key, bool& failed) const {
  PyObject* index = PyDict_GetItemWithError(field_index, key);
  if (index == nullptr) {
    failed = PyErr_Occurred() != nullptr;
    return std::nullopt;
  }
  return PyLong_AsSize_t(index);
}

bool finish_model_shape(ModelShape& shape, ShapeObjects& objects) {
  if (!keep_methods(shape, objects)) return false;
  shape.field_index = objects.keep(PyRef::steal(PyDict_New()));
  if (shape.field_index == nullptr) return false;
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    FieldShape& field = shape.fields[i];
    // With the fields `id` and `title` the dict becomes {id: 0, title: 1}. The numbers are
    // positions in `fields`, so reordering that vector afterwards would send lookups to the wrong
    // type.
    PyRef index = PyRef::steal(PyLong_FromSize_t(i));
    if (!set_item(shape.field_index, field.name, index)) return false;
    if (!finish_type(field.type, objects)) return false;
  }
  return true;
}

bool fill_enum_shape(TypeShape& type, PyObject* enum_class, const std::vector<PyRef>& members,
                     const std::vector<std::string>& texts, ShapeObjects& objects) {
  type.kind = TypeShape::Kind::Enum;
  type.enum_class = objects.keep(PyRef::borrow(enum_class));
  type.members_by_text = type.enum_class ? objects.keep(PyRef::steal(PyDict_New())) : nullptr;
  type.texts_by_member = type.members_by_text ? objects.keep(PyRef::steal(PyDict_New())) : nullptr;
  if (type.texts_by_member == nullptr) return false;
  for (size_t i = 0; i < members.size() && i < texts.size(); ++i) {
    PyRef text = new_str(texts[i]);
    if (!text) return false;
    // If the members A and B share the text x, reading x gives A, while both are written as x.
    if (!set_first(type.members_by_text, text.get(), members[i].get())) return false;
    if (!set_first(type.texts_by_member, members[i].get(), text.get())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Into a row

namespace {

PyRef row_value(PyObject* value, const TypeShape& type, PyObject* enum_base);

// The fields of a model instance, read by name, as a dict of row values.
PyRef instance_row_values(const ModelShape& shape, PyObject* instance) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  for (const FieldShape& field : shape.fields) {
    PyRef value = PyRef::steal(PyObject_GetAttr(instance, field.name));
    if (!value ||
        !set_item(out.get(), field.name, row_value(value.get(), field.type, shape.enum_base)))
      return {};
  }
  return out;
}

PyRef list_row_values(PyObject* list, const TypeShape& item_type, PyObject* enum_base) {
  PyRef items = PyRef::steal(PySequence_List(list));  // a copy: the conversions run Python code
  if (!items) return {};
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    // The item is borrowed from the copy, which keeps it alive until it is replaced.
    // `PyList_SetItem` takes over the new reference even when it fails, hence the release.
    PyRef converted = row_value(PyList_GetItem(items.get(), i), item_type, enum_base);
    if (!converted || PyList_SetItem(items.get(), i, converted.release()) < 0) return {};
  }
  return items;
}

PyRef row_value(PyObject* value, const TypeShape& type, PyObject* enum_base) {
  // A value that does not fit its declared type is no error here: it goes on unchanged or through
  // `enum_to_value`. For a list of enums, [member, 5] becomes [text of the member, 5].
  switch (type.kind) {
    case TypeShape::Kind::Plain: return enum_to_value(value, enum_base);
    case TypeShape::Kind::Timestamp: return PyRef::borrow(value);
    case TypeShape::Kind::Optional:
      return value == Py_None ? PyRef::borrow(value) : row_value(value, *type.inner, enum_base);
    case TypeShape::Kind::List:
      return PyList_Check(value) ? list_row_values(value, *type.inner, enum_base)
                                 : PyRef::borrow(value);
    case TypeShape::Kind::Model: {
      if (PyDict_Check(value)) return shape_row_values(*type.model, value);
      const int instance = PyObject_IsInstance(value, type.model->cls);
      if (instance < 0) return {};
      return instance == 1 ? instance_row_values(*type.model, value) : PyRef::borrow(value);
    }
    case TypeShape::Kind::Enum: {
      // The class is tested before the lookup because an IntEnum member of value 1 equals a plain
      // 1, which would otherwise be stored as that member's text.
      const int member = PyObject_IsInstance(value, type.enum_class);
      if (member < 0) return {};
      if (member == 1) {
        if (PyObject* text = PyDict_GetItemWithError(type.texts_by_member, value))
          return PyRef::borrow(text);
        if (PyErr_Occurred()) return {};
      }
      return enum_to_value(value, enum_base);
    }
  }
  return PyRef::borrow(value);
}

}  // namespace

PyRef shape_row_values(const ModelShape& shape, PyObject* dumped) {
  PyRef row = PyRef::steal(PyDict_New());
  if (!row) return {};
  for (const auto& [key, value] : dict_entries(dumped)) {
    bool failed = false;
    std::optional<size_t> index =
        PyUnicode_Check(key.get()) ? shape.field_of(key.get(), failed) : std::nullopt;
    if (failed) return {};
    // Undeclared keys are kept when writing, with just their enum members converted. A key that is
    // not a str skips `field_of`, which expects one.
    PyRef converted = index ? row_value(value.get(), shape.fields[*index].type, shape.enum_base)
                            : enum_to_value(value.get(), shape.enum_base);
    if (!set_item(row.get(), key.get(), converted)) return {};
  }
  return row;
}

// ---------------------------------------------------------------------------------------------
// Out of a row

ShapeReader::ShapeReader(const ModelShape& shape, bool partial)
    : shape_(shape), partial_(partial) {}

PyRef ShapeReader::instance(PyObject* row) {
  // A dict of our own to convert in place: the row itself when it is a plain dict, else a copy.
  PyRef dict = PyDict_CheckExact(row) ? PyRef::borrow(row) : PyRef::steal(PyDict_Copy(row));
  if (!dict) return {};
  // `partial` wins over the kind of class: pydantic models in such a row are constructed without
  // validation at every depth. Otherwise a pydantic row is validated as one tree, and a dataclass
  // row is built from the inside out.
  const Mode mode = partial_ ? Mode::Constructed : shape_.pydantic ? Mode::Validated : Mode::Built;
  // Set only while the fields are converted, so that `name_unreadable_value` can find the key;
  // reset on failure too, since `dict` may hold the last reference to a copy.
  row_ = dict.get();
  const bool converted = convert_fields(shape_, dict.get(), mode, nullptr);
  row_ = nullptr;
  if (!converted) return {};
  if (mode == Mode::Validated) {
    PyObject* validator = top_validator();
    if (validator == nullptr) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(validator, dict.get(), nullptr));
  }
  return build(shape_, dict.get(), mode);
}

PyObject* ShapeReader::top_validator() {
  if (validator_) return validator_.get();
  if (shape_.plain_validate) {
    // Read for each result, not kept with the shape: pydantic replaces a class's validator when
    // the class is rebuilt.
    PyRef validator = PyRef::steal(PyObject_GetAttrString(shape_.cls, "__pydantic_validator__"));
    validator_ = validator
                     ? PyRef::steal(PyObject_GetAttrString(validator.get(), "validate_python"))
                     : PyRef();
    if (validator_) return validator_.get();
    PyErr_Clear();  // validated through model_validate, which reports what is wrong
  }
  validator_ = PyRef::borrow(shape_.validate);
  return validator_.get();
}

bool ShapeReader::convert_fields(const ModelShape& shape, PyObject* dict, Mode mode,
                                 const ValuePath* above) {
  const bool top = above == nullptr;
  std::vector<PyRef> undeclared;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  size_t position = 0;
  // Nothing below changes the dict's keys, and no code that runs can reach the dict: replacing the
  // value of a key the walk is on keeps the walk valid.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::optional<size_t> index;
    // The slot holds a reference to its key, so an equal address means the same object, and the
    // dict lookup can be skipped: in a second row with the same key objects `id` and `title`,
    // positions 0 and 1 both match. Nested dicts belong to other shapes and do not use the slots.
    if (top && position < seen_.size() && seen_[position].first.get() == key) {
      index = seen_[position].second;
    } else {
      if (!PyUnicode_Check(key)) {
        type_mismatch(key, "str");
        return false;
      }
      bool failed = false;
      index = shape.field_of(key, failed);
      if (failed) return false;
      if (top && PyUnicode_CheckExact(key)) {
        if (position >= seen_.size()) seen_.resize(position + 1);
        // `fields.size()` marks an undeclared key: with 3 fields, the indexes 0 to 2 are declared
        // and 3 is not.
        seen_[position] = {PyRef::borrow(key), index.value_or(shape.fields.size())};
      }
    }
    ++position;
    if (!index || *index >= shape.fields.size()) {
      // Removed after the walk, as a deletion during it would change the dict's keys under
      // `PyDict_Next`.
      undeclared.push_back(PyRef::borrow(key));
      continue;
    }
    const FieldShape& field = shape.fields[*index];
    if (!(mode == Mode::Validated ? field.type.read_work_validated : field.type.read_work_built))
      continue;
    PyRef held = PyRef::borrow(value);
    const ValuePath at = top ? ValuePath(key) : above->member(key);
    PyRef converted = convert_value(held.get(), field.type, at, mode);
    if (!converted) return false;
    if (converted.get() != held.get() && PyDict_SetItem(dict, key, converted.get()) < 0)
      return false;
  }
  for (const PyRef& name : undeclared) {
    if (PyDict_DelItem(dict, name.get()) < 0) return false;
  }
  return true;
}

PyRef ShapeReader::convert_value(PyObject* value, const TypeShape& type, const ValuePath& at,
                                 Mode mode) {
  // `break` leads to the last line, which returns the value as it is; a null result means failure.
  // Callers compare the returned pointer with the old one to see whether there is anything to
  // store.
  switch (type.kind) {
    case TypeShape::Kind::Plain: break;
    case TypeShape::Kind::Timestamp: {
      if (!PyLong_Check(value)) break;  // None, or a datetime already
      const long long micros = PyLong_AsLongLong(value);
      // -1 is a legal count of microseconds; only together with an exception does it mean an
      // integer beyond 64 bits, which is left unconverted.
      if (micros == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        break;
      }
      PyRef datetime = micros_to_datetime(static_cast<int64_t>(micros));
      if (!datetime) name_unreadable_value(at);
      return datetime;
    }
    case TypeShape::Kind::Optional:
      if (value == Py_None) break;
      return convert_value(value, *type.inner, at, mode);
    case TypeShape::Kind::List: {
      if (!PyList_Check(value)) break;
      for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
        PyRef item = PyRef::borrow(PyList_GetItem(value, i));
        PyRef converted =
            convert_value(item.get(), *type.inner, at.item(static_cast<size_t>(i)), mode);
        if (!converted) return {};
        if (converted.get() != item.get() && PyList_SetItem(value, i, converted.release()) < 0)
          return {};
      }
      break;
    }
    case TypeShape::Kind::Model: {
      if (!PyDict_Check(value)) break;
      const ModelShape& model = *type.model;
      // Under a dataclass built here, a pydantic model validates its own values below it.
      const Mode inner = mode == Mode::Built && model.pydantic ? Mode::Validated : mode;
      RecursionGuard guard;
      if (!guard.entered() || !convert_fields(model, value, inner, &at)) return {};
      // Tests the mode around this model, not its own: for a pydantic model in a dataclass row,
      // `mode` is Built and `inner` is Validated, so the models below it stay dicts until `build`
      // validates them together here.
      if (mode == Mode::Validated) break;  // the dict is what pydantic builds the instance from
      return build(model, value, mode);
    }
    case TypeShape::Kind::Enum: {
      if (!PyUnicode_Check(value)) break;
      if (PyObject* member = PyDict_GetItemWithError(type.members_by_text, value))
        return PyRef::borrow(member);
      if (PyErr_Occurred()) return {};
      break;
    }
  }
  return PyRef::borrow(value);
}

void ShapeReader::name_unreadable_value(const ValuePath& at) const {
  // The key's repr runs Python code, and the path's text reads str objects: neither may find the
  // error set. A failing lookup or repr only leaves the key out.
  PyRef error = fetch_exception();
  std::string where = fmt::format("collection {}, ", shape_.collection);
  PyRef key = row_ != nullptr && shape_.primary_key != nullptr
                  ? PyRef::borrow(PyDict_GetItemWithError(row_, shape_.primary_key))
                  : PyRef();
  PyRef shown = key ? PyRef::steal(PyObject_Repr(key.get())) : PyRef();
  std::optional<std::string_view> text = shown ? utf8_view(shown.get()) : std::nullopt;
  if (text) where += fmt::format("key {}, ", *text);
  PyErr_Clear();
  where += fmt::format("field {}: ", at.text());
  // The original error has to be back in place before the prefix can be put on it; the clear above
  // drops what a failed lookup or repr left.
  raise(error);
  prefix_error(where);
}

PyRef ShapeReader::build(const ModelShape& shape, PyObject* dict, Mode mode) {
  // Validation takes the dict as one argument. The call below passes it as keyword arguments,
  // which need the str keys that `convert_fields` has checked for. A dataclass is called that way
  // even in Constructed mode, so its `__init__` has to cope with the fields a partial row lacks.
  if (shape.pydantic && mode != Mode::Constructed)
    return PyRef::steal(PyObject_CallFunctionObjArgs(shape.validate, dict, nullptr));
  PyObject* no_args = empty_tuple();
  if (no_args == nullptr) return {};
  return PyRef::steal(PyObject_Call(shape.pydantic ? shape.construct : shape.cls, no_args, dict));
}

}  // namespace tarnwick::py
