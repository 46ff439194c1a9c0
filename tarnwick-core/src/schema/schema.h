// The vocabulary in which a collection's schema is described: field paths, field types, field
// specifications with their constraints, and index definitions; plus the three small schema checks
// (collection-name normalisation, field-path validation, the ordered set of a schema's paths).
//
// Every type here is a plain owned value: copying copies all of it, nothing is shared, and values
// can be handed between threads freely (read by many at once, changed by one; nothing locks). The
// byte form of these types inside catalog payloads lives in catalog/codec.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace tarnwick {

// Names of collections, primary fields and indexes hold 1 to this many UTF-8 bytes.
inline constexpr size_t kMaxNameBytes = 1023;
// A field's type nests at most this many levels below the field's own type, which is at depth 0:
// registration refuses a deeper one, and so does the catalog's decoder.
inline constexpr uint32_t kMaxTypeNestingDepth = 32;

// ---------------------------------------------------------------------------------------------
// FieldPath

// A field named by its segments, outermost first. A valid path has at least one segment and no
// empty segment; construction does not check that (decoders and `validate_field_paths` do).
//
// Paths order lexicographically by segments, each segment by its unsigned bytes, a shorter segment
// or path that is a prefix of a longer one first: a < a.b < ab < b.
struct FieldPath {
  std::vector<std::string> segments;

  FieldPath() = default;
  explicit FieldPath(std::vector<std::string> segs) : segments(std::move(segs)) {}
  FieldPath(std::initializer_list<std::string> segs) : segments(segs) {}

  // Splits user text "a.b" at every dot (no validation: "a..b" gives an empty segment).
  [[nodiscard]] static FieldPath from_dotted(std::string_view text);

  [[nodiscard]] size_t size() const { return segments.size(); }
  [[nodiscard]] bool empty() const { return segments.empty(); }
  // Precondition: not empty.
  [[nodiscard]] const std::string& first() const { return segments.front(); }
  // The segments joined by "." ("a.b"), as texts show a path.
  [[nodiscard]] std::string dotted() const;
  // True when this path is `other` or begins with all of its segments.
  [[nodiscard]] bool starts_with(const FieldPath& other) const;
  // True when this path names the top-level field `name`: one segment, equal to it.
  [[nodiscard]] bool is_top_level(std::string_view name) const {
    return segments.size() == 1 && segments.front() == name;
  }

  friend bool operator==(const FieldPath&, const FieldPath&) = default;
  friend std::strong_ordering operator<=>(const FieldPath& a, const FieldPath& b) {
    return a.segments <=> b.segments;
  }
};

// ---------------------------------------------------------------------------------------------
// Constraint

// A rule on a field's values (their meaning is applied by validation). The catalog tag of a
// constraint is its kind's position plus one (MinI64 = 1 ... NonEmpty = 12).
struct Constraint {
  enum class Kind : uint8_t {
    MinI64,     // i64_value
    MaxI64,     // i64_value
    MinU64,     // u64_value
    MaxU64,     // u64_value
    MinF64,     // f64_value
    MaxF64,     // f64_value
    MinLength,  // u64_value
    MaxLength,  // u64_value
    Regex,      // pattern
    Email,
    Url,
    NonEmpty,
  };

  Kind kind = Kind::NonEmpty;
  int64_t i64_value = 0;
  uint64_t u64_value = 0;
  double f64_value = 0.0;
  std::string pattern;

  static Constraint min_i64(int64_t v) { return Constraint{.kind = Kind::MinI64, .i64_value = v}; }
  static Constraint max_i64(int64_t v) { return Constraint{.kind = Kind::MaxI64, .i64_value = v}; }
  static Constraint min_u64(uint64_t v) { return Constraint{.kind = Kind::MinU64, .u64_value = v}; }
  static Constraint max_u64(uint64_t v) { return Constraint{.kind = Kind::MaxU64, .u64_value = v}; }
  static Constraint min_f64(double v) { return Constraint{.kind = Kind::MinF64, .f64_value = v}; }
  static Constraint max_f64(double v) { return Constraint{.kind = Kind::MaxF64, .f64_value = v}; }
  static Constraint min_length(uint64_t n) {
    return Constraint{.kind = Kind::MinLength, .u64_value = n};
  }
  static Constraint max_length(uint64_t n) {
    return Constraint{.kind = Kind::MaxLength, .u64_value = n};
  }
  static Constraint regex(std::string p) {
    return Constraint{.kind = Kind::Regex, .pattern = std::move(p)};
  }
  static Constraint email() { return Constraint{.kind = Kind::Email}; }
  static Constraint url() { return Constraint{.kind = Kind::Url}; }
  static Constraint non_empty() { return Constraint{.kind = Kind::NonEmpty}; }

  [[nodiscard]] uint8_t catalog_tag() const { return static_cast<uint8_t>(kind) + 1; }

  // Same kind and same value; floats compare by bit pattern, so a NaN bound equals itself and
  // -0.0 differs from 0.0 (this is identity of the stored constraint, not numeric equality).
  friend bool operator==(const Constraint& a, const Constraint& b);
};

// ---------------------------------------------------------------------------------------------
// FieldType

struct FieldSpec;

enum class FieldTypeTag : uint8_t {
  Bool = 0,
  Int64 = 1,
  Uint64 = 2,
  Float64 = 3,
  String = 4,
  Bytes = 5,
  Uuid = 6,
  Timestamp = 7,
  Optional = 8,
  List = 9,
  Object = 10,
  Enum = 11,
};

// A field's type. The tag is also its byte in catalog payloads, and tags 0 to 7 equal the tags of
// the scalar values of the same type. Optional and List own exactly one inner type; Object owns its
// member fields (a member's path names it inside the object); Enum owns its variant names.
class FieldType {
 public:
  FieldType() = default;  // Bool

  static FieldType scalar(FieldTypeTag tag);  // precondition: tag <= Timestamp
  static FieldType boolean();
  static FieldType int64();
  static FieldType uint64();
  static FieldType float64();
  static FieldType string();
  static FieldType bytes();
  static FieldType uuid();
  static FieldType timestamp();
  static FieldType optional(FieldType inner);
  static FieldType list(FieldType element);
  static FieldType object(std::vector<FieldSpec> members);
  static FieldType enumeration(std::vector<std::string> variants);

  [[nodiscard]] FieldTypeTag tag() const { return tag_; }
  [[nodiscard]] uint8_t tag_byte() const { return static_cast<uint8_t>(tag_); }
  [[nodiscard]] bool is_scalar() const { return tag_ <= FieldTypeTag::Timestamp; }

  // Optional: the inner type; List: the element type. Precondition: tag is Optional or List.
  [[nodiscard]] const FieldType& inner() const { return inner_.front(); }
  // Object: the member fields, in order (empty for every other tag).
  [[nodiscard]] const std::vector<FieldSpec>& members() const { return members_; }
  // Enum: the variant names, in order (empty for every other tag).
  [[nodiscard]] const std::vector<std::string>& variants() const { return variants_; }

  friend bool operator==(const FieldType& a, const FieldType& b);

 private:
  FieldTypeTag tag_ = FieldTypeTag::Bool;
  std::vector<FieldType> inner_;       // one element for Optional and List, else none
  std::vector<FieldSpec> members_;     // Object
  std::vector<std::string> variants_;  // Enum
};

// ---------------------------------------------------------------------------------------------
// FieldSpec

// One field of a schema. A schema is a list of these in schema order, which record payloads and
// migration planning depend on.
struct FieldSpec {
  FieldPath path;
  FieldType type;
  std::vector<Constraint> constraints;

  friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

// Defined here, where FieldSpec is complete: a FieldType returned by value needs its destructor.
inline FieldType FieldType::boolean() { return scalar(FieldTypeTag::Bool); }
inline FieldType FieldType::int64() { return scalar(FieldTypeTag::Int64); }
inline FieldType FieldType::uint64() { return scalar(FieldTypeTag::Uint64); }
inline FieldType FieldType::float64() { return scalar(FieldTypeTag::Float64); }
inline FieldType FieldType::string() { return scalar(FieldTypeTag::String); }
inline FieldType FieldType::bytes() { return scalar(FieldTypeTag::Bytes); }
inline FieldType FieldType::uuid() { return scalar(FieldTypeTag::Uuid); }
inline FieldType FieldType::timestamp() { return scalar(FieldTypeTag::Timestamp); }

// ---------------------------------------------------------------------------------------------
// IndexDef

enum class IndexKind : uint8_t { Unique, NonUnique };

struct IndexDef {
  std::string name;  // 1 to 1023 bytes
  FieldPath path;    // the indexed field
  IndexKind kind = IndexKind::NonUnique;

  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

// ---------------------------------------------------------------------------------------------
// Types at paths

// What a schema says of the values at a path (`type_at_path`).
struct PathType {
  const FieldType* type;  // the type there, with its own Optional layers; borrowed from the schema
  bool under_optional;    // an enclosing object on the way is Optional: a row may lack the value
};

// The type of the values at `path` among `fields`: the field whose path is `path`; else the
// top-level (one-segment) field named by the first segment, then, for each further segment, the
// first one-segment member of that name of the Object type reached, Optional layers looked
// through. None when a segment names nothing, or for the empty path; a path that only begins
// with a dotted field's path names nothing.
[[nodiscard]] std::optional<PathType> type_at_path(std::span<const FieldSpec> fields,
                                                   const FieldPath& path);

// ---------------------------------------------------------------------------------------------
// Schema checks

// `s` without the characters of the Unicode White_Space property at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view s);

// Trims Unicode White_Space from both ends (inner white space stays) and returns the result when it
// holds 1 to 1023 bytes; otherwise Schema / InvalidCollectionName.
[[nodiscard]] Result<std::string> normalize_collection_name(std::string_view name);

// Checks the top-level field paths of one schema (members of Object types are not looked at): every
// path has a segment and no empty segment, no path repeats, and no path is a proper prefix of
// another (a with a.b is refused; a.b with a.c, and a with ab, pass). Any fault is Schema /
// InvalidFieldPath.
[[nodiscard]] Result<void> validate_field_paths(const std::vector<FieldSpec>& fields);

// The distinct paths of `fields` in path order. The pointers point into `fields` and live as long
// as it does, unchanged.
[[nodiscard]] std::vector<const FieldPath*> sorted_field_paths(
    const std::vector<FieldSpec>& fields);

}  // namespace tarnwick
