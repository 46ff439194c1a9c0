// Reading a model class (a dataclass or a pydantic model) into what the engine needs for a
// collection: its name, its primary-key field, its fields with their types and constraints, and
// its indexes; and the small hint tests and argument conversions the model classes share.
//
// A model class says:
//   __tarnwick_collection__   str (the collection name, unchanged), or None / absent: the class
//                             name in snake case, pluralised ("UserProfile" -> "user_profiles")
//   __tarnwick_primary_key__  str, the primary-key field (required where the key is read)
//   __tarnwick_indexes__      list of IndexSpec (models.index / models.unique), or None / absent
// Its fields are the entries of `typing.get_type_hints(cls, include_extras=True)`, in that order;
// every entry is a field, so a hint the mapping does not know fails the class.
//
// Type mapping, first match wins (identity tests): str, int, float, bool, bytes, uuid.UUID,
// datetime.datetime; Annotated[T, ...] is T (its top-level ConstraintSpec metadata, single or in
// lists, become the field's constraints); list[T] is List; Optional[T] / Union[T, None] / T | None
// is Optional; a dataclass or pydantic model is Object; an Enum subclass is Enum of its values as
// text. Every level of Annotated, list or optional union adds one to the reading depth, a nested
// class two (one for the class, one for its fields); a hint read deeper than kMaxModelDepth is
// refused.
//
// pydantic is optional: when it cannot be imported no class counts as a pydantic model.
//
// Everything here runs with the interpreter lock held, only through Python-level calls of the
// standard modules, and imports them by name on every call (the interpreter caches modules). It
// keeps nothing between calls but the shape of a class (model_shape.h) that the caller asks the
// reading of its fields to record. The module's convention holds: an empty optional, a null `PyRef`
// or `false` means a Python exception is set; exceptions of failing Python calls pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/model_shape.h"
#include "runtime/py_ref.h"
#include "schema/schema.h"

namespace tarnwick::py {

inline constexpr uint32_t kMaxModelDepth = 32;

// `module.name`, imported now; null with the import's or lookup's exception.
[[nodiscard]] PyRef import_attr(const char* module, const char* name);

[[nodiscard]] std::optional<std::string> model_collection_name(PyObject* cls);
// ValueError `model must define __tarnwick_primary_key__ = "field"`, "... must be a string field
// name" or "... cannot be empty" (only Unicode white space); the value itself, untrimmed.
[[nodiscard]] std::optional<std::string> primary_key_field(PyObject* cls);
[[nodiscard]] std::optional<bool> is_pydantic_model(PyObject* obj);
[[nodiscard]] std::optional<bool> class_is_dataclass(PyObject* obj);
// The class's type-hint dict (with extras; without them when that call fails).
[[nodiscard]] PyRef type_hints(PyObject* cls);

// The fields of a model class read at `depth` (0 for the class a model function was given). With
// `shape` and `objects` (both or neither), the reading also records the fields' names and the shape
// of each type into `shape`, its objects kept by `objects` (model_shape.h); `finish_model_shape`
// completes it.
[[nodiscard]] std::optional<std::vector<FieldSpec>> model_field_specs(
    PyObject* cls, uint32_t depth, ModelShape* shape = nullptr, ShapeObjects* objects = nullptr);
[[nodiscard]] std::optional<FieldType> field_type_from_hint(PyObject* hint, uint32_t depth,
                                                            TypeShape* shape = nullptr,
                                                            ShapeObjects* objects = nullptr);
[[nodiscard]] std::optional<std::vector<IndexDef>> model_index_defs(PyObject* cls);
// Sets a FieldRef class attribute for every hinted field whose name the class cannot look up.
[[nodiscard]] bool install_field_refs(PyObject* cls);

// A FieldRef becomes a new list of its segments; anything else comes back unchanged.
[[nodiscard]] PyRef path_argument(PyObject* obj);

}  // namespace tarnwick::py
