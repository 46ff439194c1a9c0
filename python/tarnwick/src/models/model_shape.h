// What the values of a model class convert to and from, read from the class once, when it is bound
// to a collection, and used for every instance after that: the class's fields with their declared
// types, down through nested model classes, lists, optionals and enums.
//
// Into a row, a value is taken by its declared type at every depth: a nested model instance (or
// the dict a dump made of it) becomes a dict of its fields, an enum member the text its schema
// lists for it (the value when it is a str, an integer's or float's digits, else the member's
// name), and a value under any other type passes through `enum_to_value`. Datetimes, UUIDs and the
// rest are left to the row conversion of the database. Out of a row, at every depth, integer
// microseconds under a datetime become timezone-aware datetimes in UTC, enum texts the members they
// name, and nested dicts instances of their model classes (where pydantic does not build them
// itself while it validates the instance around them); keys a class does not declare are dropped.
//
// A shape holds no Python reference of its own: every object it points to (classes, enum tables,
// field names, bound methods) is kept alive by one Python list, which each holder of the shape
// holds, visits and clears as its own reference (`ModelPlan`). Only a holder of that list may use
// the shape, and only under the interpreter lock; the shape itself never changes once read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/value_path.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

struct ModelShape;

// The entries of a dict, each held: walking them runs Python code.
[[nodiscard]] std::vector<std::pair<PyRef, PyRef>> dict_entries(PyObject* dict);
// `dict[key] = value`; false with the exception set, also when `value` is null.
[[nodiscard]] bool set_item(PyObject* dict, PyObject* key, const PyRef& value);

// One declared type.
struct TypeShape {
  enum class Kind : uint8_t { Plain, Timestamp, Optional, List, Model, Enum };
  Kind kind = Kind::Plain;
  std::unique_ptr<TypeShape> inner;     // Optional, List
  std::unique_ptr<ModelShape> model;    // Model
  PyObject* enum_class = nullptr;       // Enum: the class,
  PyObject* members_by_text = nullptr;  // a dict of each variant's text to its member,
  PyObject* texts_by_member = nullptr;  // and of each member to its text
  // Whether a value read out of a row needs any work below this type: when pydantic validates
  // the model around it (nested models stay dicts) and when the instances are built here.
  bool read_work_validated = false;
  bool read_work_built = false;
};

struct FieldShape {
  PyObject* name = nullptr;  // the field's name as the class's hints give it
  TypeShape type;
};

struct ModelShape {
  PyObject* cls = nullptr;
  bool pydantic = false;
  PyObject* validate = nullptr;   // pydantic: cls.model_validate
  PyObject* construct = nullptr;  // pydantic: cls.model_construct
  // pydantic: whether `model_validate` is BaseModel's own, which only hands the value to the
  // class's validator (`__pydantic_validator__.validate_python`) with every option at its default.
  bool plain_validate = false;
  PyObject* enum_base = nullptr;    // enum.Enum; null when it cannot be imported
  std::vector<FieldShape> fields;   // in the order of the class's hints
  PyObject* field_index = nullptr;  // a dict of each field name to its index in `fields`
  // The bound class only, for saying where a stored value that cannot be read is: the collection's
  // name and the primary-key field's name (a str).
  std::string collection;
  PyObject* primary_key = nullptr;

  // The index of the field named `key` (a str); none with no exception for a name the class does
  // not declare, none with the exception set on failure.
  [[nodiscard]] std::optional<size_t> field_of(PyObject* key, bool& failed) const;
};

// The objects a shape points to, gathered while it is read.
class ShapeObjects {
 public:
  ShapeObjects() : list_(PyRef::steal(PyList_New(0))) {}
  // Keeps `object` with the others; its pointer, or null with the exception set (also when
  // `object` is null).
  PyObject* keep(const PyRef& object);
  [[nodiscard]] const PyRef& list() const { return list_; }

 private:
  PyRef list_;
};

// A shape and the list that keeps its objects alive, held together by every object that uses it.
struct ModelPlan {
  std::shared_ptr<const ModelShape> shape;
  PyRef objects;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(objects.get());
    return 0;
  }
  void clear() {
    shape.reset();
    objects.reset();
  }
};

// Fills in what a class shape needs besides its fields (its methods, `enum.Enum`, the field index)
// and every type's work flags, once `model_field_specs` has read the fields into `shape`.
[[nodiscard]] bool finish_model_shape(ModelShape& shape, ShapeObjects& objects);

// An enum type: the tables of its members and variant texts (in the schema's order, aliases
// included, the first member of a text winning).
[[nodiscard]] bool fill_enum_shape(TypeShape& type, PyObject* enum_class,
                                   const std::vector<PyRef>& members,
                                   const std::vector<std::string>& texts, ShapeObjects& objects);

// A new dict of the values of `dumped` (the dump of an instance, or a row dict to write back), each
// declared field's value converted into a row value by its type, every other value through
// `enum_to_value`.
[[nodiscard]] PyRef shape_row_values(const ModelShape& shape, PyObject* dumped);

// Reads the rows of one result into instances of a shape's class. The rows are the fresh dicts the
// database made for this call, which nothing else holds: they are converted in place. `partial`:
// the rows may lack fields (a selection applied), and pydantic instances are built without
// validation. Rows of one result mostly share their key objects, which the reader remembers.
class ShapeReader {
 public:
  ShapeReader(const ModelShape& shape, bool partial);
  ShapeReader(const ShapeReader&) = delete;
  ShapeReader& operator=(const ShapeReader&) = delete;

  [[nodiscard]] PyRef instance(PyObject* row);

 private:
  enum class Mode : uint8_t { Validated, Built, Constructed };
  // `above`: the path of the object whose fields these are; null for the row itself.
  [[nodiscard]] bool convert_fields(const ModelShape& shape, PyObject* dict, Mode mode,
                                    const ValuePath* above);
  [[nodiscard]] PyRef convert_value(PyObject* value, const TypeShape& type, const ValuePath& at,
                                    Mode mode);
  // Puts "collection {}, key {}, field {}: " in front of the error of a stored value that has no
  // Python value of its declared type, the key being the repr of the row's primary key (left out
  // when the row lacks it).
  void name_unreadable_value(const ValuePath& at) const;
  [[nodiscard]] PyRef build(const ModelShape& shape, PyObject* dict, Mode mode);

  // What validates a row of the bound class: its validator's `validate_python` where
  // `model_validate` would only call that, else `model_validate`; found at the first row.
  [[nodiscard]] PyObject* top_validator();

  const ModelShape& shape_;
  bool partial_;
  PyObject* row_ = nullptr;  // the row being read
  PyRef validator_;
  std::vector<std::pair<PyRef, size_t>>
      seen_;  // the top-level keys met, by position, and their fields
};

}  // namespace tarnwick::py
