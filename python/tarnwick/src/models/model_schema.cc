/*
 * Reads a Python model class through the `typing`, `dataclasses`, `enum` and `pydantic` modules
 * and builds the engine's description of it: collection name, key field, field specs and index
 * definitions. The core is a mutual recursion: `model_field_specs` walks the hints of a class,
 * `field_type_from_hint` maps a hint, and `class_or_enum_type` goes back to `model_field_specs`
 * for a nested class, with `depth` growing on the way so that the walk ends. An optional
 * `TypeShape` tree is filled along the same walk, its Python objects held by the caller's
 * `ShapeObjects`. A failure stops the walk with the Python exception set.
 */
#include "models/model_schema.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "models/models.h"
#include "runtime/classes.h"
#include "ops/query.h"

namespace tarnwick::py {
namespace {

// `module.name`, or null with the failure discarded: for the lookups the reader may do without.
PyRef optional_import_attr(const char* module, const char* name) {
  PyRef attr = import_attr(module, name);
  if (!attr) PyErr_Clear();
  return attr;
}

PyRef call_one(PyObject* callable, PyObject* arg) {
  return PyRef::steal(PyObject_CallFunctionObjArgs(callable, arg, nullptr));
}

// A hint split by `typing.get_origin` (null: no origin) and `typing.get_args`.
struct SplitHint {
  PyRef origin;
  std::vector<PyRef> args;
};

// `Annotated[int, c]` gives the origin Annotated and the args int and c; `list[int]` gives list
// and int; plain `int` gives a null origin and no args.
std::optional<SplitHint> origin_and_args(PyObject* hint) {
  PyRef get_origin = import_attr("typing", "get_origin");
  if (!get_origin) return std::nullopt;
  PyRef get_args = import_attr("typing", "get_args");
  if (!get_args) return std::nullopt;
  PyRef origin = call_one(get_origin.get(), hint);
  if (!origin) return std::nullopt;
  PyRef args = call_one(get_args.get(), hint);
  if (!args) return std::nullopt;
  SplitHint split;
  if (origin.get() != Py_None) split.origin = std::move(origin);
  if (PyTuple_Check(args.get())) {
    const Py_ssize_t n = PyTuple_Size(args.get());
    split.args.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      split.args.push_back(PyRef::borrow(PyTuple_GetItem(args.get(), i)));
  }
  return split;
}

bool is_none_type(PyObject* obj) { return obj == reinterpret_cast<PyObject*>(Py_TYPE(Py_None)); }

// Whether `origin` is `module.name`; a failing import or lookup counts as no.
bool origin_is(const PyRef& origin, const char* module, const char* name) {
  if (!origin) return false;
  PyRef target = optional_import_attr(module, name);
  return target && origin.get() == target.get();
}

// `Optional[int]` has the origin `typing.Union`, while `int | None` can have `types.UnionType`,
// which older interpreters lack; `origin_is` counts a missing name as no match.
bool is_union_origin(const PyRef& origin) {
  return origin_is(origin, "typing", "Union") || origin_is(origin, "types", "UnionType");
}

// The display text of the engine's refusal of an empty path segment.
std::string invalid_field_path_text() {
  // Has the engine check a path of one empty segment, so that the ValueErrors raised here carry
  // the engine's own wording. The text goes into messages alone: the callers test for an empty
  // name themselves, so an empty result would merely shorten the message.
  std::vector<FieldSpec> probe{
      FieldSpec{.path = FieldPath(std::vector<std::string>{std::string()})}};
  auto checked = validate_field_paths(probe);
  return checked ? std::string() : checked.error().display();
}

// "UserProfile" -> "user_profiles": ASCII capitals lowered, "_" before each but a first one; then
// "es" after a final s, "s" otherwise.
std::string collection_name_of_class(std::string_view class_name) {
  // A capital is treated on its own, so "HTTPLog" becomes "h_t_t_p_logs"; "Address" ends in s and
  // becomes "addresses". Bytes outside A to Z, UTF-8 sequences included, are copied unchanged.
  std::string out;
  out.reserve(class_name.size() + 8);
  for (size_t i = 0; i < class_name.size(); ++i) {
    const char c = class_name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  out += !out.empty() && out.back() == 's' ? "es" : "s";
  return out;
}

// The shortest digits that read back as the same double, written without an exponent.
std::string float_variant_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation runs past 300 characters at both ends of the range: 309 digits for the largest
  // double and more than 320 places after the point for the smallest, so 400 leaves room for the
  // sign and the point. 1.0 gives "1", and 1e21 gives a 1 with 21 zeros.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", v);
}

// The text of one enum member's value: a str as is, an integer in decimal, a float positionally,
// anything else the member's name.
std::optional<std::string> enum_variant_text(PyObject* member) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(member, "value"));
  if (!value) return std::nullopt;
  if (PyUnicode_Check(value.get())) return utf8(value.get());
  // -1 is both a valid value and the error mark, so the exception state decides between them. A
  // failed reading is cleared before the next is tried, integer first, then float, then the
  // member's name; a leftover exception would make a good -1.0 look like a failure.
  const long long i = PyLong_AsLongLong(value.get());
  if (!(i == -1 && PyErr_Occurred())) return fmt::format("{}", i);
  PyErr_Clear();
  const double d = PyFloat_AsDouble(value.get());
  if (!(d == -1.0 && PyErr_Occurred())) return float_variant_text(d);
  PyErr_Clear();
  PyRef name = PyRef::steal(PyObject_GetAttrString(member, "name"));
  if (!name) return std::nullopt;
  return utf8(name.get());
}

// The variant texts of an enum class; its members too, in the same order, into `members_out` when
// given.
std::optional<std::vector<std::string>> enum_variant_names(PyObject* enum_cls,
                                                           std::vector<PyRef>* members_out) {
  // `__members__` keeps the definition order and lists aliases as well, so an alias adds its
  // member's text a second time.
  PyRef members = PyRef::steal(PyObject_GetAttrString(enum_cls, "__members__"));
  if (!members) return std::nullopt;
  PyRef values = PyRef::steal(PyObject_CallMethod(members.get(), "values", nullptr));
  if (!values) return std::nullopt;
  PyRef iter = PyRef::steal(PyObject_GetIter(values.get()));
  if (!iter) return std::nullopt;
  std::vector<std::string> names;
  while (PyRef member = PyRef::steal(PyIter_Next(iter.get()))) {
    std::optional<std::string> text = enum_variant_text(member.get());
    if (!text) return std::nullopt;
    names.push_back(std::move(*text));
    if (members_out != nullptr) members_out->push_back(std::move(member));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return names;
}

// ---------------------------------------------------------------------------------------------
// Constraints

std::optional<int64_t> i64_bound(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// `PyLong_AsUnsignedLongLong` takes ints alone, so `PyNumber_Index` first turns an object with
// `__index__` into one. A negative bound raises OverflowError instead of wrapping.
std::optional<uint64_t> u64_bound(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<double> f64_bound(PyObject* value) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// `spec_obj` must be a ConstraintSpec, which `append_constraints` tests before it calls. The kinds
// without a bound are matched first and ignore `value`. The others come from the table, where the
// pointer that is filled picks the conversion: "max_length" fills `u64`, so its value goes through
// `u64_bound`. The "regex" row fills none, and its value is read as text.
std::optional<Constraint> constraint_from_spec(PyObject* spec_obj) {
  const ConstraintSpecObject& spec = instance_cast<ConstraintSpecObject>(spec_obj)->value();
  const std::string& kind = spec.kind;
  PyObject* value = spec.value.get();
  if (kind == "email") return Constraint::email();
  if (kind == "url") return Constraint::url();
  if (kind == "nonempty" || kind == "non_empty") return Constraint::non_empty();

  using I64 = Constraint (*)(int64_t);
  using U64 = Constraint (*)(uint64_t);
  using F64 = Constraint (*)(double);
  struct Bounded {
    std::string_view kind;
    I64 i64 = nullptr;
    U64 u64 = nullptr;
    F64 f64 = nullptr;
  };
  static const Bounded kBounded[] = {
      {.kind = "min_i64", .i64 = &Constraint::min_i64},
      {.kind = "max_i64", .i64 = &Constraint::max_i64},
      {.kind = "min_u64", .u64 = &Constraint::min_u64},
      {.kind = "max_u64", .u64 = &Constraint::max_u64},
      {.kind = "min_f64", .f64 = &Constraint::min_f64},
      {.kind = "max_f64", .f64 = &Constraint::max_f64},
      {.kind = "min_length", .u64 = &Constraint::min_length},
      {.kind = "max_length", .u64 = &Constraint::max_length},
      {.kind = "regex"},
  };
  for (const Bounded& b : kBounded) {
    if (b.kind != kind) continue;
    if (value == nullptr) {
      raise_value_error(fmt::format("{} requires a value", kind));
      return std::nullopt;
    }
    if (b.i64 != nullptr) return i64_bound(value).transform(b.i64);
    if (b.u64 != nullptr) return u64_bound(value).transform(b.u64);
    if (b.f64 != nullptr) return f64_bound(value).transform(b.f64);
    return utf8(value).transform(&Constraint::regex);
  }
  raise_value_error(fmt::format("unknown constraint kind {}", kind));
  return std::nullopt;
}

// The constraints of a field: its hint's top-level Annotated metadata, single specs or lists of
// them; everything else there is skipped.
bool append_constraints(const SplitHint& split, std::vector<Constraint>& out) {
  // A hint whose outermost form is not Annotated succeeds with no constraints:
  // `Optional[Annotated[int, c]]` has a union on top, so c is not collected.
  if (!origin_is(split.origin, "typing", "Annotated")) return true;
  // Argument 0 is the base type, so the metadata starts at 1. `Annotated[int, a, [b, c]]` yields
  // its constraints in the order a, b, c.
  for (size_t i = 1; i < split.args.size(); ++i) {
    PyObject* meta = split.args[i].get();
    if (is_instance(meta, ClassId::ConstraintSpec)) {
      std::optional<Constraint> c = constraint_from_spec(meta);
      if (!c) return false;
      out.push_back(std::move(*c));
    } else if (PyList_Check(meta)) {
      // A copy: the conversions run no code of the list's owner, but the list is not ours.
      PyRef items = PyRef::steal(PySequence_List(meta));
      if (!items) return false;
      for (Py_ssize_t k = 0; k < PyList_Size(items.get()); ++k) {
        PyObject* item = PyList_GetItem(items.get(), k);
        if (!is_instance(item, ClassId::ConstraintSpec)) continue;
        std::optional<Constraint> c = constraint_from_spec(item);
        if (!c) return false;
        out.push_back(std::move(*c));
      }
    }
  }
  return true;
}

// The entries of a hint dict, held: the walk calls Python code.
std::optional<std::vector<std::pair<PyRef, PyRef>>> hint_entries(PyObject* cls) {
  PyRef hints = type_hints(cls);
  if (!hints) return std::nullopt;
  std::vector<std::pair<PyRef, PyRef>> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(hints.get())));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(hints.get(), &pos, &key, &value))
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  return entries;
}

// A list or optional type in `shape` (when given), and the shape of its inner type.
TypeShape* wrapping(TypeShape* shape, TypeShape::Kind kind) {
  // A null shape stays null, so a reading without a shape goes through the same calls and records
  // nothing. The inner shape is a heap object owned by the outer one, so the returned pointer
  // stays valid if the outer shape is moved.
  if (shape == nullptr) return nullptr;
  shape->kind = kind;
  shape->inner = std::make_unique<TypeShape>();
  return shape->inner.get();
}

std::optional<FieldType> class_or_enum_type(PyObject* hint, uint32_t depth, TypeShape* shape,
                                            ShapeObjects* objects) {
  // The dataclass answer comes first and also decides how the shape is marked: `pydantic` is set
  // to true only for a model class that is not a dataclass.
  std::optional<bool> dataclass = class_is_dataclass(hint);
  if (!dataclass) return std::nullopt;
  bool model = *dataclass;
  if (!model) {
    std::optional<bool> pydantic = is_pydantic_model(hint);
    if (!pydantic) return std::nullopt;
    model = *pydantic;
  }
  if (model) {
    ModelShape* model_shape = nullptr;
    if (shape != nullptr) {
      shape->kind = TypeShape::Kind::Model;
      shape->model = std::make_unique<ModelShape>();
      model_shape = shape->model.get();
      model_shape->pydantic = !*dataclass;
      model_shape->cls = objects->keep(PyRef::borrow(hint));
      if (model_shape->cls == nullptr) return std::nullopt;
    }
    // Adds one for the class; `model_field_specs` adds another for its fields. The hint of a field
    // whose type is its own class is thus read at depths 1, 3, 5 and so on, until 33 exceeds
    // `kMaxModelDepth` and the reading fails with a ValueError instead of recursing without end.
    return model_field_specs(hint, depth + 1, model_shape, objects).transform(&FieldType::object);
  }
  if (PyRef enum_type = optional_import_attr("enum", "Enum")) {
    const int is_enum = PyObject_IsSubclass(hint, enum_type.get());
    if (is_enum < 0) return std::nullopt;
    if (is_enum == 1) {
      std::vector<PyRef> members;
      // Members are gathered only when a shape is recorded. `members` and `names` run in the same
      // order, and `fill_enum_shape` gets both before `names` is moved into the field type.
      auto names = enum_variant_names(hint, shape != nullptr ? &members : nullptr);
      if (!names || (shape != nullptr && !fill_enum_shape(*shape, hint, members, *names, *objects)))
        return std::nullopt;
      return FieldType::enumeration(std::move(*names));
    }
  }
  // Reached by a class that is neither a model nor an enum, such as plain `dict` or bare `list`;
  // its repr names it in the error.
  PyRef repr = PyRef::steal(PyObject_Repr(hint));
  if (!repr) return std::nullopt;
  std::optional<std::string> text = utf8(repr.get());
  if (!text) return std::nullopt;
  raise_value_error(fmt::format("unsupported model field type: {}", *text));
  return std::nullopt;
}

}  // namespace

PyRef import_attr(const char* module, const char* name) {
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return PyRef::steal(PyObject_GetAttrString(mod.get(), name));
}

std::optional<std::string> model_collection_name(PyObject* cls) {
  // Attribute lookup covers base classes, so a subclass without a declaration of its own takes an
  // inherited name. A failed lookup and a None both lead to the name derived from `__name__`.
  PyRef declared = PyRef::steal(PyObject_GetAttrString(cls, "__tarnwick_collection__"));
  if (!declared) PyErr_Clear();
  if (declared && declared.get() != Py_None) return utf8(declared.get());
  PyRef name = PyRef::steal(PyObject_GetAttrString(cls, "__name__"));
  if (!name) return std::nullopt;
  std::optional<std::string> text = utf8(name.get());
  if (!text) return std::nullopt;
  return collection_name_of_class(*text);
}

std::optional<std::string> primary_key_field(PyObject* cls) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(cls, "__tarnwick_primary_key__"));
  if (!value) {
    PyErr_Clear();
    raise_value_error("model must define __tarnwick_primary_key__ = \"field\"");
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) {
    raise_value_error("__tarnwick_primary_key__ must be a string field name");
    return std::nullopt;
  }
  std::optional<std::string> text = utf8(value.get());
  if (text && trim_white_space(*text).empty()) {
    raise_value_error("__tarnwick_primary_key__ cannot be empty");
    return std::nullopt;
  }
  return text;
}

std::optional<bool> is_pydantic_model(PyObject* obj) {
  PyRef base = optional_import_attr("pydantic", "BaseModel");
  if (!base) return false;
  const int sub = PyObject_IsSubclass(obj, base.get());
  if (sub < 0) return std::nullopt;
  return sub == 1;
}

std::optional<bool> class_is_dataclass(PyObject* obj) {
  PyRef is_dataclass = import_attr("dataclasses", "is_dataclass");
  if (!is_dataclass) return std::nullopt;
  PyRef result = call_one(is_dataclass.get(), obj);
  if (!result) return std::nullopt;
  if (!PyBool_Check(result.get())) {
    type_mismatch(result.get(), "bool");
    return std::nullopt;
  }
  return result.get() == Py_True;
}

PyRef type_hints(PyObject* cls) {
  PyRef get_type_hints = import_attr("typing", "get_type_hints");
  if (!get_type_hints) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, cls));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "include_extras", Py_True) < 0)
    return {};
  PyRef hints = PyRef::steal(PyObject_Call(get_type_hints.get(), args.get(), kwargs.get()));
  // With extras, the Annotated wrappers survive and the constraints can be read from them. The
  // second call strips them, so a class that can be read only that way has fields but no
  // constraints. If it fails too, its exception is the one the caller sees.
  if (!hints) {
    PyErr_Clear();
    hints = call_one(get_type_hints.get(), cls);
    if (!hints) return {};
  }
  if (!PyDict_Check(hints.get())) return type_mismatch(hints.get(), "dict");
  return hints;
}

std::optional<std::vector<FieldSpec>> model_field_specs(PyObject* cls, uint32_t depth,
                                                        ModelShape* shape, ShapeObjects* objects) {
  auto entries = hint_entries(cls);
  if (!entries) return std::nullopt;
  std::vector<FieldSpec> fields;
  fields.reserve(entries->size());
  if (shape != nullptr) shape->fields.reserve(entries->size());
  for (const auto& [key, hint] : *entries) {
    std::optional<std::string> name = utf8(key.get());
    if (!name) return std::nullopt;
    // Split here for the Annotated metadata alone; `field_type_from_hint` gets the whole hint and
    // splits it again to reach the base type.
    std::optional<SplitHint> split = origin_and_args(hint.get());
    if (!split) return std::nullopt;
    std::vector<Constraint> constraints;
    if (!append_constraints(*split, constraints)) return std::nullopt;
    TypeShape* field_shape = nullptr;
    if (shape != nullptr) {
      // The entry is appended before the type is read because that reading writes into it.
      // `field_shape` points into the vector, which was reserved for all entries and so does not
      // move while they are added. A later failure leaves the shape partly filled.
      shape->fields.push_back(FieldShape{.name = objects->keep(key)});
      if (shape->fields.back().name == nullptr) return std::nullopt;
      field_shape = &shape->fields.back().type;
    }
    std::optional<FieldType> type =
        field_type_from_hint(hint.get(), depth + 1, field_shape, objects);
    if (!type) return std::nullopt;
    // Tested after the type, so a field with both an empty name and an unsupported hint reports
    // the hint.
    if (name->empty()) {
      raise_value_error(fmt::format("invalid field name {}: {}", *name, invalid_field_path_text()));
      return std::nullopt;
    }
    fields.push_back(FieldSpec{.path = FieldPath(std::vector<std::string>{std::move(*name)}),
                               .type = std::move(*type),
                               .constraints = std::move(constraints)});
  }
  return fields;
}

std::optional<FieldType> field_type_from_hint(PyObject* hint, uint32_t depth, TypeShape* shape,
                                              ShapeObjects* objects) {
  // The limit itself is allowed: a hint at depth 32 is read, one at 33 is refused. For a field
  // `Annotated[list[int], c]` of the outermost class, Annotated is at depth 1, the list at 2 and
  // int at 3.
  if (depth > kMaxModelDepth) {
    raise_value_error("model type nesting too deep");
    return std::nullopt;
  }
  static const std::pair<PyTypeObject*, FieldTypeTag> kBuiltins[] = {
      {&PyUnicode_Type, FieldTypeTag::String}, {&PyLong_Type, FieldTypeTag::Int64},
      {&PyFloat_Type, FieldTypeTag::Float64},  {&PyBool_Type, FieldTypeTag::Bool},
      {&PyBytes_Type, FieldTypeTag::Bytes},
  };
  for (const auto& [type, tag] : kBuiltins) {
    // Identity keeps subclasses apart: bool is not taken for int, and an IntEnum class goes on to
    // the enum test.
    if (hint == reinterpret_cast<PyObject*>(type)) return FieldType::scalar(tag);
  }
  if (PyRef uuid = optional_import_attr("uuid", "UUID"); uuid && hint == uuid.get())
    return FieldType::uuid();
  if (PyRef dt = optional_import_attr("datetime", "datetime"); dt && hint == dt.get()) {
    // Timestamps are the one scalar marked in the shape; the other scalar types leave it as it was
    // made.
    if (shape != nullptr) shape->kind = TypeShape::Kind::Timestamp;
    return FieldType::timestamp();
  }

  std::optional<SplitHint> split = origin_and_args(hint);
  if (!split) return std::nullopt;
  const uint32_t inner = depth + 1;
  if (origin_is(split->origin, "typing", "Annotated")) {
    if (split->args.empty()) {
      raise_value_error("Annotated must have a base type");
      return std::nullopt;
    }
    // `shape` is passed on unwrapped, since Annotated adds a level of depth but no level to the
    // value.
    return field_type_from_hint(split->args[0].get(), inner, shape, objects);
  }
  // Matches both `List[int]` and `list[int]`, whose origin is the list type. Bare `typing.List`
  // has that origin but no argument and gets the error below; bare `list` has no origin and goes
  // on to `class_or_enum_type`.
  if (split->origin.get() == reinterpret_cast<PyObject*>(&PyList_Type)) {
    if (split->args.size() != 1) {
      raise_value_error("List must have one type argument");
      return std::nullopt;
    }
    return field_type_from_hint(split->args[0].get(), inner, wrapping(shape, TypeShape::Kind::List),
                                objects)
        .transform(&FieldType::list);
  }
  if (is_union_origin(split->origin)) {
    PyObject* member = nullptr;
    size_t members = 0;
    // `Optional[int]` leaves int as the single member, while `Union[int, str, None]` leaves two
    // and goes on to the class tests. `member` is a borrowed pointer, kept alive by `split` during
    // the recursive call.
    for (const PyRef& arg : split->args) {
      if (is_none_type(arg.get())) continue;
      member = arg.get();
      ++members;
    }
    // `typing` reduces a union of one type to that type, so a count of one means None was among
    // the arguments.
    if (members == 1) {
      return field_type_from_hint(member, inner, wrapping(shape, TypeShape::Kind::Optional),
                                  objects)
          .transform(&FieldType::optional);
    }
  }
  return class_or_enum_type(hint, depth, shape, objects);
}

std::optional<std::vector<IndexDef>> model_index_defs(PyObject* cls) {
  PyRef declared = PyRef::steal(PyObject_GetAttrString(cls, "__tarnwick_indexes__"));
  if (!declared) PyErr_Clear();
  if (!declared || declared.get() == Py_None) return std::vector<IndexDef>();
  if (!PyList_Check(declared.get())) {
    raise_value_error("__tarnwick_indexes__ must be a list of tarnwick.models.index/unique specs");
    return std::nullopt;
  }
  std::vector<IndexDef> indexes;
  for (Py_ssize_t i = 0; i < PyList_Size(declared.get()); ++i) {
    PyObject* item = PyList_GetItem(declared.get(), i);
    if (item == nullptr || !is_instance(item, ClassId::IndexSpec)) {
      raise_value_error(
          "__tarnwick_indexes__ must contain IndexSpec values from tarnwick.models.index/unique");
      return std::nullopt;
    }
    const IndexSpecObject& spec = instance_cast<IndexSpecObject>(item)->value();
    if (spec.field.empty()) {
      raise_value_error(
          fmt::format("invalid index field {}: {}", spec.field, invalid_field_path_text()));
      return std::nullopt;
    }
    // An index on "email" without a name of its own is called "email_idx". The field becomes a
    // single path segment, so a dot in it does not split it.
    indexes.push_back(IndexDef{.name = spec.name ? *spec.name : spec.field + "_idx",
                               .path = FieldPath(std::vector<std::string>{spec.field}),
                               .kind = spec.unique ? IndexKind::Unique : IndexKind::NonUnique});
  }
  return indexes;
}

bool install_field_refs(PyObject* cls) {
  auto entries = hint_entries(cls);
  if (!entries) return false;
  for (const auto& [key, hint] : *entries) {
    std::optional<std::string> name = utf8(key.get());
    if (!name) return false;
    // A name the class can already look up is left alone: a dataclass field with a default, such
    // as `age: int = 0`, keeps 0 as its class attribute, and a ref set on a base class is
    // inherited.
    if (PyRef existing = PyRef::steal(PyObject_GetAttr(cls, key.get()))) continue;
    PyErr_Clear();
    PyRef ref = new_field_ref({std::move(*name)});
    if (!ref || PyObject_SetAttr(cls, key.get(), ref.get()) < 0) return false;
  }
  return true;
}

PyRef path_argument(PyObject* obj) {
  if (!is_instance(obj, ClassId::FieldRef)) return PyRef::borrow(obj);
  const FieldRefObject& ref = instance_cast<FieldRefObject>(obj)->value();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  // A ref with the segments "profile" and "age" gives the list ["profile", "age"]; the list is
  // built for this call, so changing it does not touch the ref.
  for (const std::string& segment : ref.path) {
    PyRef item = new_str(segment);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

}  // namespace tarnwick::py
