/*
 * Turns schema JSON text into field and index definitions, and writes such definitions back as
 * text. Parsing has two stages: an event handler builds the whole JSON tree without recursion,
 * then recursive readers walk the tree, check its shapes and build the schema values. Faults
 * travel as the error side of `std::expected`, and each caller passes the first one straight up.
 * Indexes need the fields parsed beforehand, because every index path is checked against that
 * list. Writing runs the other way: small functions build a JSON tree, and one last step dumps it
 * and turns the library's exception into the same error value.
 */
#include "convert/schema_json.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "error/error.h"
#include "util/unicode.h"

namespace tarnwick::py {

namespace {

using Json = nlohmann::json;

// Gives the error side alone, so the same call serves in functions returning any
// `SchemaJsonResult<T>`. The exception kind keeps its default, ValueError.
std::unexpected<SchemaJsonError> refuse(std::string message) {
  return std::unexpected(SchemaJsonError{.message = std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// Reading the text

// The reader's syntax error, whose "last read: '...'" quotes the bytes of the token it stopped in:
// when it stopped inside a character (a text that begins with "é"), the rest of that character is
// taken from the text after `position` (the bytes read), so that the quote holds whole characters.
// Whatever is still not UTF-8 afterwards shows as U+FFFD: the message is always valid text.
std::string quoting_whole_characters(std::string_view message, std::string_view last_read,
                                     std::string_view text, size_t position) {
  // Works on a copy, because the untouched `last_read` is needed below to find the quote inside
  // the message.
  std::string quoted(last_read);
  // The lead byte of the token's last character, and the bytes that character needs.
  size_t lead_at = quoted.size();
  // Steps back over continuation bytes (10xxxxxx) until `lead_at - 1` is the index of a byte that
  // is not one. A UTF-8 character has at most three of them, so the bound keeps malformed input
  // from being scanned far.
  while (lead_at > 0 && quoted.size() - lead_at < 4 &&
         (static_cast<uint8_t>(quoted[lead_at - 1]) & 0xC0) == 0x80)
    --lead_at;
  // Zero here means an empty token or one of continuation bytes only: there is no lead byte to
  // complete.
  if (lead_at > 0) {
    const auto lead = static_cast<uint8_t>(quoted[lead_at - 1]);
    // The lead byte tells the character's length. ASCII or a stray continuation byte gives 1, so
    // the loop below then adds nothing.
    const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t have = quoted.size() - (lead_at - 1);
    // For a text that begins with "é" (C3 A9), the token is C3 and `position` is 1: `needed` is 2,
    // `have` is 1, and A9 is appended from `text[1]`. The loop stops at the first byte that is no
    // continuation, so it never takes part of the next character.
    for (size_t at = position;
         have < needed && at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
         ++at, ++have)
      quoted.push_back(text[at]);
  }
  std::string out(message);
  const std::string original = "last read: '" + std::string(last_read) + "'";
  // Searches from the end, since the same words could also occur earlier in the message. If the
  // phrase is not there, the message stays as the reader wrote it.
  if (const size_t at = out.rfind(original); at != std::string::npos)
    out.replace(at, original.size(), "last read: '" + quoted + "'");
  return valid_utf8_text(out);
}

// Builds the document from the reader's events without recursion, refusing it as soon as it opens
// a container deeper than kMaxSchemaJsonDepth. The reader reports syntax errors here rather than
// throwing them, with its own text naming line and column.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps only a view: the text must outlive the builder, as `parse_error` reads from it.
  explicit DocumentBuilder(std::string_view text) : text_(text) {}
  Json& root() { return root_; }
  std::string& error() { return error_; }

  // Each scalar event stores its value through `put` and returns true, which tells the reader to
  // go on; returning false would end the parse.
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  // The reader hands over its string by mutable reference, so the text can be moved into the tree
  // instead of copied.
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  // JSON text has no binary values; the override is there because the interface declares the event
  // pure virtual.
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  // The element count is ignored: for JSON text the reader does not know it in advance.
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Assigning through operator[] lets a repeated key's last value stand.
  bool key(string_t& k) override {
    // Creates the member at once, as null, and remembers its address for the value that follows. A
    // key event comes only inside an object, so `open_` is not empty. When a key repeats, its
    // later value replaces the earlier one whole: {"a": {"x": 1}, "a": {"y": 2}} keeps only "y".
    pending_member_ = &(*open_.back())[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    // Copies the text out now, since `ex` is only borrowed for this call, and returns false to end
    // the parse.
    error_ = quoting_whole_characters(ex.what(), last_read, text_, position);
    return false;
  }

 private:
  // Places a value where the document expects the next one and returns where it now lives. The
  // pointers on `open_` stay valid: a container only grows while it is the innermost open one.
  Json* place(Json value) {
    // Nothing is open, so this is the document's outermost value.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      // Growing the array may move its earlier elements. Those are closed already, so no pointer
      // on `open_` refers to them.
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *pending_member_ = std::move(value);
    return pending_member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    // Checked before the container is placed, with `open_.size()` counting those already open: at
    // a limit of 128, the 128th nested container passes and the 129th is refused.
    if (open_.size() >= kMaxSchemaJsonDepth) {
      error_ = fmt::format("JSON nesting exceeds maximum depth {}", kMaxSchemaJsonDepth);
      return false;
    }
    // The container is placed empty in its parent first, and the pointer to its final place is
    // pushed, so later values are written directly into the tree.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  Json root_;
  // The containers still open, outermost first; its size is the current nesting depth.
  std::vector<Json*> open_;
  // Where the next value of the innermost object goes. Set by `key` and meaningful only until that
  // value is placed.
  Json* pending_member_ = nullptr;
  // Filled before either handler that can return false does so, which lets `read_document` use it
  // for any failed parse.
  std::string error_;
};

// Parses the whole text into a tree, or gives the message of the syntax error or depth refusal
// that stopped the builder.
SchemaJsonResult<Json> read_document(std::string_view text) {
  DocumentBuilder builder(text);
  // Strict: anything but white space after the value is a syntax error.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                       true)) {
    return refuse(std::move(builder.error()));
  }
  return std::move(builder.root());
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

const Json* member(const Json& object, std::string_view key) {
  // The result points into the tree and is valid only while the document lives. A key present with
  // a null value gives a pointer to that null, not a null pointer.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The engine's rule for a path (a segment at least, none empty) decides, with its own text.
std::optional<SchemaJsonError> invalid_path(const FieldPath& path) {
  // The rule takes a list of fields, so the path is wrapped alone in a list of one. Clashes
  // between two fields therefore cannot show up here.
  std::vector<FieldSpec> probe{FieldSpec{.path = path}};
  if (auto ok = validate_field_paths(probe); !ok)
    return SchemaJsonError{.message = ok.error().display()};
  return std::nullopt;
}

// Reads an array of strings into path segments; the messages differ between fields and indexes.
struct PathMessages {
  std::string_view missing;
  std::string_view not_array;
  std::string_view not_string;
};

// The shape is checked first, then the engine's rule. An empty array passes the loop and is left
// to `invalid_path`.
SchemaJsonResult<FieldPath> read_path(const Json& object, const PathMessages& m) {
  const Json* value = member(object, "path");
  if (!value) return refuse(std::string(m.missing));
  if (!value->is_array()) return refuse(std::string(m.not_array));
  FieldPath path;
  path.segments.reserve(value->size());
  for (const Json& segment : *value) {
    if (!segment.is_string()) return refuse(std::string(m.not_string));
    path.segments.push_back(segment.get<std::string>());
  }
  if (auto bad = invalid_path(path)) return std::unexpected(std::move(*bad));
  return path;
}

// ---------------------------------------------------------------------------------------------
// fields_json

std::optional<int64_t> as_i64(const Json& v) {
  // The reader stores integers without a minus sign as unsigned, so even 5 comes this way. A value
  // above 9223372036854775807 gives none rather than wrapping to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // `is_number_integer` is also true for unsigned values, so this test must come after the
  // unsigned one. A float such as 5.0 is neither and gives none.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Non-negative integers; "-0" is read as a signed zero, which is still non-negative.
std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Flags count only when true: {"email": false} is treated like a missing key, and alone it ends in
// the "unknown constraint shape" refusal.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// The first key of the table present with a value of its kind decides; a key of the wrong kind
// counts as absent.
SchemaJsonResult<Constraint> parse_constraint(const Json& item) {
  if (!item.is_object()) return refuse("each constraint must be a JSON object");
  using Make = std::optional<Constraint> (*)(const Json&);
  // The table's order decides, not the order in the text. {"max_i64": 9, "min_i64": 1} gives only
  // the min_i64 constraint, while {"min_i64": "x", "max_i64": 9} skips the string and gives
  // max_i64.
  static constexpr std::array<std::pair<std::string_view, Make>, 12> kForms{{
      {"min_i64", [](const Json& v) { return as_i64(v).transform(Constraint::min_i64); }},
      {"max_i64", [](const Json& v) { return as_i64(v).transform(Constraint::max_i64); }},
      {"min_u64", [](const Json& v) { return as_u64(v).transform(Constraint::min_u64); }},
      {"max_u64", [](const Json& v) { return as_u64(v).transform(Constraint::max_u64); }},
      {"min_f64",
       [](const Json& v) {
         // Accepts integers as well as floats, so {"min_f64": 3} gives a bound of 3.0.
         return v.is_number() ? std::optional(Constraint::min_f64(v.get<double>())) : std::nullopt;
       }},
      {"max_f64",
       [](const Json& v) {
         return v.is_number() ? std::optional(Constraint::max_f64(v.get<double>())) : std::nullopt;
       }},
      {"min_length", [](const Json& v) { return as_u64(v).transform(Constraint::min_length); }},
      {"max_length", [](const Json& v) { return as_u64(v).transform(Constraint::max_length); }},
      {"regex",
       [](const Json& v) {
         return v.is_string() ? std::optional(Constraint::regex(v.get<std::string>()))
                              : std::nullopt;
       }},
      {"email",
       [](const Json& v) {
         return is_true(v) ? std::optional(Constraint::email()) : std::nullopt;
       }},
      {"url",
       [](const Json& v) { return is_true(v) ? std::optional(Constraint::url()) : std::nullopt; }},
      {"nonempty",
       [](const Json& v) {
         return is_true(v) ? std::optional(Constraint::non_empty()) : std::nullopt;
       }},
  }};
  for (const auto& [key, make] : kForms) {
    const Json* value = member(item, key);
    if (!value) continue;
    // None means the value had the wrong kind or range, such as -1 for min_u64; the search then
    // goes on with the next table entry.
    if (auto c = make(*value)) return std::move(*c);
  }
  return refuse("unknown constraint shape");
}

// Declared ahead because the two functions call each other: an Object type holds fields, and each
// field holds a type.
SchemaJsonResult<FieldSpec> parse_field(const Json& element, uint32_t depth);

// `depth` is the type's nesting below its field's own type (0 for the field's own type). It is
// checked before anything inside is read, which bounds the recursion through the type.
SchemaJsonResult<FieldType> parse_type(const Json& value, uint32_t depth) {
  // A type exactly at the limit still passes. In {"optional": {"list": "int64"}} the Optional is
  // at depth 0, the List at 1 and the int64 at 2.
  if (depth > kMaxTypeNestingDepth) {
    return refuse(fmt::format("field type nesting exceeds maximum depth {}", kMaxTypeNestingDepth));
  }
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    // Names match exactly, including case: "Int64" is refused.
    if (auto t = primitive_type(name)) return std::move(*t);
    return refuse("unknown primitive type " + name);
  }
  if (!value.is_object()) return refuse(R"("type" must be a string or object)");

  // The keys are tried in a fixed order: optional, list, object, enum. For the first two, presence
  // alone decides, so a value holding both "optional" and "list" is read as Optional and its
  // "list" is ignored.
  if (const Json* inner = member(value, "optional")) {
    auto t = parse_type(*inner, depth + 1);
    if (!t) return t;
    return FieldType::optional(std::move(*t));
  }
  if (const Json* inner = member(value, "list")) {
    auto t = parse_type(*inner, depth + 1);
    if (!t) return t;
    return FieldType::list(std::move(*t));
  }
  // Unlike the two forms above, a value that is not an array does not commit to this form:
  // {"object": 5, "enum": ["a"]} goes on and is read as an Enum.
  if (const Json* members = member(value, "object"); members && members->is_array()) {
    std::vector<FieldSpec> specs;
    specs.reserve(members->size());
    for (const Json& m : *members) {
      // `parse_field` hands this depth on unchanged to the member's type, so one Object level adds
      // one to the depth, not two.
      auto spec = parse_field(m, depth + 1);
      if (!spec) return std::unexpected(std::move(spec.error()));
      specs.push_back(std::move(*spec));
    }
    return FieldType::object(std::move(specs));
  }
  if (const Json* variants = member(value, "enum"); variants && variants->is_array()) {
    std::vector<std::string> names;
    names.reserve(variants->size());
    for (const Json& v : *variants) {
      // Only the JSON kind of each variant is checked in this loop; an empty list or repeated
      // names pass it.
      if (!v.is_string()) return refuse("enum variant must be a string");
      names.push_back(v.get<std::string>());
    }
    return FieldType::enumeration(std::move(names));
  }
  return refuse(R"(unsupported "type" shape)");
}

// `depth` is the nesting of the field's own type: 0 for a top-level field, one more per enclosing
// Object type.
SchemaJsonResult<FieldSpec> parse_field(const Json& element, uint32_t depth) {
  // The order of the checks decides which fault is reported: path first, then type, then
  // constraints.
  if (!element.is_object()) return refuse("each field must be a JSON object");
  static constexpr PathMessages kMessages{
      .missing = R"(missing "path")",
      .not_array = R"("path" must be an array of strings)",
      .not_string = "path segment must be a string",
  };
  auto path = read_path(element, kMessages);
  if (!path) return std::unexpected(std::move(path.error()));

  const Json* type_value = member(element, "type");
  if (!type_value) return refuse(R"(missing "type")");
  auto type = parse_type(*type_value, depth);
  if (!type) return std::unexpected(std::move(type.error()));

  std::vector<Constraint> constraints;
  // A missing key means no constraints, the same as an empty array. An explicit null is not an
  // array and is refused.
  if (const Json* list = member(element, "constraints")) {
    if (!list->is_array()) return refuse(R"("constraints" must be an array)");
    constraints.reserve(list->size());
    for (const Json& item : *list) {
      auto c = parse_constraint(item);
      if (!c) return std::unexpected(std::move(c.error()));
      constraints.push_back(std::move(*c));
    }
  }
  return FieldSpec{
      .path = std::move(*path), .type = std::move(*type), .constraints = std::move(constraints)};
}

}  // namespace

// The same name table as `primitive_name` read the other way; a new scalar type needs an entry in
// both, or it could be written but not read back.
std::optional<FieldType> primitive_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, FieldTypeTag>, 8> kNames{{
      {"bool", FieldTypeTag::Bool},
      {"int64", FieldTypeTag::Int64},
      {"uint64", FieldTypeTag::Uint64},
      {"float64", FieldTypeTag::Float64},
      {"string", FieldTypeTag::String},
      {"bytes", FieldTypeTag::Bytes},
      {"uuid", FieldTypeTag::Uuid},
      {"timestamp", FieldTypeTag::Timestamp},
  }};
  for (const auto& [n, tag] : kNames) {
    if (n == name) return FieldType::scalar(tag);
  }
  return std::nullopt;
}

// An empty array is accepted and gives an empty list. Each element starts at depth 0, as the depth
// counts from the field's own type.
SchemaJsonResult<std::vector<FieldSpec>> parse_fields_json(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_array()) return refuse("fields_json must be a JSON array");
  std::vector<FieldSpec> fields;
  fields.reserve(doc->size());
  for (const Json& element : *doc) {
    auto field = parse_field(element, 0);
    if (!field) return std::unexpected(std::move(field.error()));
    fields.push_back(std::move(*field));
  }
  return fields;
}

SchemaJsonResult<std::vector<IndexDef>> parse_indexes_json(std::string_view text,
                                                           const std::vector<FieldSpec>& fields) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_array()) return refuse("indexes_json must be a JSON array");

  static constexpr PathMessages kMessages{
      .missing = R"(index missing "path")",
      .not_array = R"(index "path" must be an array of strings)",
      .not_string = "index path segment must be a string",
  };
  std::vector<IndexDef> indexes;
  indexes.reserve(doc->size());
  // Holds names after trimming, so "by_email" and " by_email " count as duplicates.
  std::unordered_set<std::string> seen;
  for (const Json& element : *doc) {
    if (!element.is_object()) return refuse("each index must be a JSON object");

    const Json* name_value = member(element, "name");
    if (!name_value || !name_value->is_string()) {
      return refuse(R"(index missing "name" or name is not a string)");
    }
    std::string name(trim_white_space(name_value->get_ref<const std::string&>()));
    if (name.empty()) return refuse(R"(index "name" must be non-empty)");
    // `insert` stores a copy, so `name` stays usable in the messages below and can be moved into
    // the definition at the end.
    if (!seen.insert(name).second) return refuse("duplicate index name " + name);

    auto path = read_path(element, kMessages);
    if (!path) return std::unexpected(std::move(path.error()));
    // The engine's rule for what an index may name, which its registration applies again.
    if (auto fault = index_target_fault(fields, name, *path)) return refuse(std::move(*fault));

    const Json* kind_value = member(element, "kind");
    if (!kind_value || !kind_value->is_string()) {
      return refuse(R"(index missing "kind" or kind is not a string)");
    }
    const auto& kind = kind_value->get_ref<const std::string&>();
    // Left unset here: the branches below either assign it or return, so it has a value when the
    // definition is built.
    IndexKind index_kind;
    if (kind == "unique") {
      index_kind = IndexKind::Unique;
    } else if (kind == "index" || kind == "non_unique") {
      // Both spellings give the same kind, so the definition does not remember which one was used;
      // `index_defs_json` writes "index" for either.
      index_kind = IndexKind::NonUnique;
    } else {
      return refuse(fmt::format(
          R"(index {}: kind must be "unique", "index", or "non_unique" (got {}))", name, kind));
    }
    indexes.push_back(
        IndexDef{.name = std::move(name), .path = std::move(*path), .kind = index_kind});
  }
  return indexes;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// nlohmann's objects keep their keys in a std::map, so every object is written with its keys in
// ascending byte order without further work.
Json field_type_json(const FieldType& type);

Json constraint_json(const Constraint& c) {
  // JSON has no notation for infinity or NaN, so such a bound is turned into null explicitly.
  auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json out = Json::object();
  // `kind` tells which value field holds the bound; the length limits share `u64_value` with the
  // unsigned bounds. Each case writes the one key that `parse_constraint` looks for.
  switch (c.kind) {
    case Constraint::Kind::MinI64: out["min_i64"] = c.i64_value; break;
    case Constraint::Kind::MaxI64: out["max_i64"] = c.i64_value; break;
    case Constraint::Kind::MinU64: out["min_u64"] = c.u64_value; break;
    case Constraint::Kind::MaxU64: out["max_u64"] = c.u64_value; break;
    case Constraint::Kind::MinF64: out["min_f64"] = finite_or_null(c.f64_value); break;
    case Constraint::Kind::MaxF64: out["max_f64"] = finite_or_null(c.f64_value); break;
    case Constraint::Kind::MinLength: out["min_length"] = c.u64_value; break;
    case Constraint::Kind::MaxLength: out["max_length"] = c.u64_value; break;
    case Constraint::Kind::Regex: out["regex"] = c.pattern; break;
    case Constraint::Kind::Email: out["email"] = true; break;
    case Constraint::Kind::Url: out["url"] = true; break;
    case Constraint::Kind::NonEmpty: out["nonempty"] = true; break;
  }
  return out;
}

Json field_spec_json(const FieldSpec& field) {
  Json out = Json::object();
  // Leaving the key out loses nothing, since `parse_field` reads a missing "constraints" as an
  // empty list.
  if (!field.constraints.empty()) {
    Json constraints = Json::array();
    for (const Constraint& c : field.constraints) constraints.push_back(constraint_json(c));
    out["constraints"] = std::move(constraints);
  }
  out["path"] = field.path.segments;
  out["type"] = field_type_json(field.type);
  return out;
}

std::string_view primitive_name(FieldTypeTag tag) {
  switch (tag) {
    case FieldTypeTag::Bool: return "bool";
    case FieldTypeTag::Int64: return "int64";
    case FieldTypeTag::Uint64: return "uint64";
    case FieldTypeTag::Float64: return "float64";
    case FieldTypeTag::String: return "string";
    case FieldTypeTag::Bytes: return "bytes";
    case FieldTypeTag::Uuid: return "uuid";
    case FieldTypeTag::Timestamp: return "timestamp";
    // The nested types have no name of their own; `field_type_json` handles Optional, List, Object
    // and Enum before it asks for one.
    default: return "";
  }
}

// Recurses through the type: an Optional of a List of Int64 becomes {"optional": {"list":
// "int64"}}. A scalar drops the prepared object and returns a plain string instead.
Json field_type_json(const FieldType& type) {
  Json out = Json::object();
  switch (type.tag()) {
    case FieldTypeTag::Optional: out["optional"] = field_type_json(type.inner()); return out;
    case FieldTypeTag::List: out["list"] = field_type_json(type.inner()); return out;
    case FieldTypeTag::Object: {
      Json members = Json::array();
      // Members are written by `field_spec_json`, like top-level fields, so their own paths and
      // constraints are kept at every level.
      for (const FieldSpec& m : type.members()) members.push_back(field_spec_json(m));
      out["object"] = std::move(members);
      return out;
    }
    case FieldTypeTag::Enum: out["enum"] = type.variants(); return out;
    default: return Json(std::string(primitive_name(type.tag())));
  }
}

Json index_defs_json(const std::vector<IndexDef>& indexes) {
  Json out = Json::array();
  for (const IndexDef& index : indexes) {
    Json item = Json::object();
    item["kind"] = index.kind == IndexKind::Unique ? "unique" : "index";
    item["name"] = index.name;
    item["path"] = index.path.segments;
    out.push_back(std::move(item));
  }
  return out;
}

// `dump` throws on a string that is not valid UTF-8, and the catch turns that into an ordinary
// refusal. Called without an indent, it writes the text on one line with no spaces between tokens.
SchemaJsonResult<std::string> serialise(const Json& doc) {
  try {
    return doc.dump();
  } catch (const Json::exception& e) {
    return refuse(e.what());
  }
}

}  // namespace

// Builds the whole tree before any text is made, so a failure returns only the error and no
// partial output. An empty list gives "[]".
SchemaJsonResult<std::string> build_fields_json(const std::vector<FieldSpec>& fields) {
  Json out = Json::array();
  for (const FieldSpec& field : fields) out.push_back(field_spec_json(field));
  return serialise(out);
}

SchemaJsonResult<std::string> build_indexes_json(const std::vector<IndexDef>& indexes) {
  return serialise(index_defs_json(indexes));
}

}  // namespace tarnwick::py
