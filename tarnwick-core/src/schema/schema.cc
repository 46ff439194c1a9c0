/*
 * Builds, compares and searches the values that describe a collection's schema. Each type factory
 * sets a tag and fills only the storage that goes with it; the path lookup relies on the rest
 * being empty. Path checks sort pointers into the caller's field list, so the list itself is
 * neither copied nor reordered. Nothing here keeps state between calls, and lookups return
 * pointers into their arguments, which must outlive the result.
 */
#include "schema/schema.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

namespace tarnwick {

// ---------------------------------------------------------------------------------------------
// FieldPath

FieldPath FieldPath::from_dotted(std::string_view text) {
  FieldPath path;
  size_t start = 0;
  // The text after the last dot becomes a segment even when it is empty: "" gives one empty
  // segment, and "a." gives "a" and an empty one.
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      path.segments.emplace_back(text.substr(start));
      return path;
    }
    path.segments.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string FieldPath::dotted() const {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += segments[i];
  }
  return out;
}

bool FieldPath::starts_with(const FieldPath& other) const {
  // The size test must come first: std::equal reads as many segments from this path as other has,
  // and would run past the end of a shorter one.
  return other.segments.size() <= segments.size() &&
         std::equal(other.segments.begin(), other.segments.end(), segments.begin());
}

// ---------------------------------------------------------------------------------------------
// Constraint

bool operator==(const Constraint& a, const Constraint& b) {
  return a.kind == b.kind && a.i64_value == b.i64_value && a.u64_value == b.u64_value &&
         std::bit_cast<uint64_t>(a.f64_value) == std::bit_cast<uint64_t>(b.f64_value) &&
         a.pattern == b.pattern;
}

// ---------------------------------------------------------------------------------------------
// FieldType

FieldType FieldType::scalar(FieldTypeTag tag) {
  assert(tag <= FieldTypeTag::Timestamp);
  FieldType t;
  t.tag_ = tag;
  return t;
}

FieldType FieldType::optional(FieldType inner) {
  FieldType t;
  t.tag_ = FieldTypeTag::Optional;
  t.inner_.push_back(std::move(inner));
  return t;
}

FieldType FieldType::list(FieldType element) {
  FieldType t;
  t.tag_ = FieldTypeTag::List;
  t.inner_.push_back(std::move(element));
  return t;
}

FieldType FieldType::object(std::vector<FieldSpec> members) {
  FieldType t;
  t.tag_ = FieldTypeTag::Object;
  t.members_ = std::move(members);
  return t;
}

FieldType FieldType::enumeration(std::vector<std::string> variants) {
  FieldType t;
  t.tag_ = FieldTypeTag::Enum;
  t.variants_ = std::move(variants);
  return t;
}

// Recurses through inner types and member fields, so the whole trees must match; the order of
// members and variants counts.
bool operator==(const FieldType& a, const FieldType& b) {
  return a.tag_ == b.tag_ && a.inner_ == b.inner_ && a.members_ == b.members_ &&
         a.variants_ == b.variants_;
}

// ---------------------------------------------------------------------------------------------
// normalize_collection_name

namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace =
    {
        "\x09",         "\x0A",         "\x0B",         "\x0C",
        "\x0D",         "\x20",
        "\xC2\x85",      // U+0085
        "\xC2\xA0",      // U+00A0
        "\xE1\x9A\x80",  // U+1680
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
        "\xE2\x80\xA8",                                  // U+2028
        "\xE2\x80\xA9",                                  // U+2029
        "\xE2\x80\xAF",                                  // U+202F
        "\xE2\x81\x9F",                                  // U+205F
        "\xE3\x80\x80",                                  // U+3000
};

// No form is a prefix of another, so the table's order does not affect the result. Zero ends the
// trimming loop.
size_t leading_white_space(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Each form begins with an ASCII or lead byte, never a continuation byte, so a suffix match is a
// whole character of the string.
size_t trailing_white_space(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // Most names begin and end with an ASCII character other than white space, which no form above
  // begins or ends with (the longer forms begin with a lead byte and end with a continuation byte).
  const auto plain = [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x80 test
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != 0x20 && (b < 0x09 || b > 0x0D);
  };
  // A name ending in a multi-byte letter such as é goes through the loops too; they find no match
  // and leave it whole. The empty test guards front() and back().
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  while (size_t n = leading_white_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> normalize_collection_name(std::string_view name) {
  name = trim_white_space(name);
  // The length counts bytes after trimming, so 1023 letters between spaces pass, and a name of
  // white space alone is refused as empty.
  if (name.empty() || name.size() > kMaxNameBytes) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// type_at_path

std::optional<PathType> type_at_path(std::span<const FieldSpec> fields, const FieldPath& path) {
  if (path.empty()) return std::nullopt;
  for (const FieldSpec& f : fields) {
    if (f.path == path) return PathType{.type = &f.type, .under_optional = false};
  }
  // The first one-segment field of `among` named `name`.
  auto named = [](std::span<const FieldSpec> among, const std::string& name) -> const FieldSpec* {
    const auto it =
        std::ranges::find_if(among, [&](const FieldSpec& f) { return f.path.is_top_level(name); });
    return it == among.end() ? nullptr : &*it;
  };
  const FieldSpec* field = named(fields, path.first());
  if (field == nullptr) return std::nullopt;
  PathType at{.type = &field->type, .under_optional = false};
  // For a.b with a of type Optional(Object{b: Int64}), at starts at a's type, the inner loop
  // unwraps it and sets under_optional, and at ends at Int64.
  for (size_t i = 1; i < path.size(); ++i) {
    const FieldType* object = at.type;
    // Layers are peeled only when a further segment follows, so those of the final type stay in
    // the result and do not set under_optional. Once set, the flag stays set.
    while (object->tag() == FieldTypeTag::Optional) {
      at.under_optional = true;
      object = &object->inner();
    }
    field = named(object->members(), path.segments[i]);  // no members unless an Object
    if (field == nullptr) return std::nullopt;
    at.type = &field->type;
  }
  return at;
}

// ---------------------------------------------------------------------------------------------
// validate_field_paths, sorted_field_paths

Result<void> validate_field_paths(const std::vector<FieldSpec>& fields) {
  const auto invalid = [] {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  };
  std::vector<const FieldPath*> paths;
  paths.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.path.empty()) return invalid();
    for (const auto& seg : f.path.segments) {
      if (seg.empty()) return invalid();
    }
    paths.push_back(&f.path);
  }
  // In path order every path that begins with p follows p directly or after other paths that also
  // begin with p, so duplicates and proper prefixes always show up between neighbours.
  std::sort(paths.begin(), paths.end(),
            [](const FieldPath* a, const FieldPath* b) { return *a < *b; });
  // Fields ab, a.b and a sort to a, a.b, ab, and the first pair is refused. Equal paths also
  // satisfy starts_with, so one test covers both faults.
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i]->starts_with(*paths[i - 1])) return invalid();
  }
  return {};
}

std::vector<const FieldPath*> sorted_field_paths(const std::vector<FieldSpec>& fields) {
  std::vector<const FieldPath*> paths;
  paths.reserve(fields.size());
  for (const auto& f : fields) paths.push_back(&f.path);
  // The comparison goes through the pointers, since the default would order by address. Sorting
  // brings equal paths together, which std::unique needs because it drops only adjacent repeats.
  std::sort(paths.begin(), paths.end(),
            [](const FieldPath* a, const FieldPath* b) { return *a < *b; });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const FieldPath* a, const FieldPath* b) { return *a == *b; }),
              paths.end());
  return paths;
}

}  // namespace tarnwick
