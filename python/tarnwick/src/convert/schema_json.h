// Schema JSON: the two texts in which Python callers describe a collection's schema.
//
//   fields_json   [{"path": ["a", "b"], "type": <type>, "constraints": [<constraint>, ...]}, ...]
//     <type>        "bool" | "int64" | "uint64" | "float64" | "string" | "bytes" | "uuid" |
//                   "timestamp" | {"optional": <type>} | {"list": <type>} |
//                   {"object": [<field>, ...]} | {"enum": ["a", ...]}
//     <constraint>  {"min_i64": n} | {"max_i64": n} | {"min_u64": n} | {"max_u64": n} |
//                   {"min_f64": x} | {"max_f64": x} | {"min_length": n} | {"max_length": n} |
//                   {"regex": "..."} | {"email": true} | {"url": true} | {"nonempty": true}
//   indexes_json  [{"name": "by_email", "path": ["email"], "kind": "unique" | "index" |
//                   "non_unique"}, ...]
//
// The parsers check the shape of the JSON and that index paths name scalar fields of the same
// schema (by the engine's `index_target_fault`, which registration applies again); everything
// else about a schema (duplicate paths, the primary field, names and counts) is the engine's to
// check at registration. Unknown keys are ignored; a repeated key counts by its last occurrence.
//
// Two limits keep hostile text from exhausting the stack or memory of anything that walks the
// result: the JSON itself may nest at most kMaxSchemaJsonDepth arrays and objects, and a field
// type may nest at most kMaxTypeNestingDepth levels below the field's own type (the engine's own
// limit, so every schema the engine accepts passes both). Both are checked before any step down,
// so parsing recurses no deeper than the type limit allows.
//
// The writers make the same two texts from the engine's definitions: compact (no blank anywhere),
// object keys in ascending byte order, non-ASCII characters as UTF-8, "index" (never
// "non_unique") for a non-unique index, and a float bound that is not finite as null.
//
// Plain C++ with no Python dependency: pure functions of their arguments, callable on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace tarnwick::py {

// A level-32 type inside objects at every level sits 3 * 32 + 3 levels deep in fields_json (array,
// field object and type object per level), and its own enum or member list one deeper; this leaves
// room beyond that for ignored keys.
inline constexpr size_t kMaxSchemaJsonDepth = 128;

// Why a schema text was refused. The caller raises `exception` with `message` as its only
// argument. Every refusal of schema JSON is a ValueError.
struct SchemaJsonError {
  enum class Exception : uint8_t { ValueError };

  Exception exception = Exception::ValueError;
  std::string message;

  friend bool operator==(const SchemaJsonError&, const SchemaJsonError&) = default;
};

template <class T>
using SchemaJsonResult = std::expected<T, SchemaJsonError>;

// The fields of `text`, in schema order. The first fault decides the message; nothing partial is
// returned.
[[nodiscard]] SchemaJsonResult<std::vector<FieldSpec>> parse_fields_json(std::string_view text);

// The scalar type a primitive type name of fields_json stands for ("int64", "string", ...);
// empty for any other name.
[[nodiscard]] std::optional<FieldType> primitive_type(std::string_view name);

// The index definitions of `text`, in array order, resolved against `fields` (the result of
// parse_fields_json on the same call's fields_json). Names are trimmed of Unicode white space.
[[nodiscard]] SchemaJsonResult<std::vector<IndexDef>> parse_indexes_json(
    std::string_view text, const std::vector<FieldSpec>& fields);

// fields_json for `fields`, in list order; "constraints" only for a field that has some. Fails
// only when the JSON writer refuses a text (a name that is not valid UTF-8), with its message.
[[nodiscard]] SchemaJsonResult<std::string> build_fields_json(const std::vector<FieldSpec>& fields);
// indexes_json for `indexes`, in list order.
[[nodiscard]] SchemaJsonResult<std::string> build_indexes_json(
    const std::vector<IndexDef>& indexes);

}  // namespace tarnwick::py
