/*
 * Checks rows and single values against field types and constraints, and stops at the first
 * failure with an error that carries the path to it. RowValidator::build turns a field list into a
 * name map, a tree of path segments and prepared regex patterns, which row checks then read
 * without changing. A row check first refuses entries that no field names, then looks up each
 * non-primary field and hands its value to the recursive type check, which ends with that value's
 * constraints. The free row functions build a temporary validator over the caller's list, while
 * validate_value enters the recursion directly and takes its patterns from the regex cache.
 */
#include "validation/validation.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "record/payload.h"

namespace tarnwick {

namespace {

using PreparedPattern = RowValidator::PreparedPattern;
// Parallel to a constraint list: the prepared pattern of each Regex constraint. Null when the
// list was not prepared (Object members, direct calls): patterns then go through the cache.
using PreparedList = const std::optional<PreparedPattern>*;

// Stands for a position outside the path tree while check_path_entries walks a row; real nodes are
// indexes into nodes_, counted from 0.
constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// Shortest round-trip digits in positional notation, no exponent, no fraction when integral:
// 1.5, 3, 0.0001, 100000000000000000000 for 1e20; NaN, inf, -inf.
std::string format_double(double d) {
  // NaN and the infinities are spelled here so that messages don't depend on the forms to_chars
  // gives them, such as "nan".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest fixed form is that of the smallest subnormal: "0." and 323 zeros, then 5 digits,
  // or 309 integral digits of the largest double.
  std::array<char, 400> buf;
  // With a format but no precision, to_chars writes the fewest digits that read back as the same
  // double. The buffer holds the longest such result, so the returned error code is not consulted.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

std::string_view scalar_type_message(FieldTypeTag tag) {
  switch (tag) {
    case FieldTypeTag::Bool: return "expected bool";
    case FieldTypeTag::Int64: return "expected int64";
    case FieldTypeTag::Uint64: return "expected uint64";
    case FieldTypeTag::Float64: return "expected float64";
    case FieldTypeTag::String: return "expected string";
    case FieldTypeTag::Bytes: return "expected bytes";
    case FieldTypeTag::Uuid: return "expected uuid";
    case FieldTypeTag::Timestamp: return "expected timestamp";
    default: return "expected scalar";  // not reached: callers pass scalar tags only
  }
}

// The kind and length of a value that length constraints apply to.
struct Measured {
  // Points at a string literal and opens the length messages, as in "list length 3 is above
  // maximum 2".
  std::string_view kind;
  // Elements for a list, bytes for the other two. A string is measured in bytes and not in
  // characters: "é" in UTF-8 has length 2.
  uint64_t length;
};

// Gives nullopt for a value without a length, such as an object or a number. The length
// constraints turn that into an error instead of letting the value pass.
std::optional<Measured> measure(const RowValue& value) {
  if (const auto* list = value.as_list()) return Measured{"list", list->size()};
  if (const auto* s = value.as_scalar()) {
    if (const auto* text = s->get_if<std::string>()) return Measured{"string", text->size()};
    if (const auto* bytes = s->get_if<Bytes>()) return Measured{"bytes", bytes->size()};
  }
  return std::nullopt;
}

// Null both when the value is no scalar and when the scalar holds another type, so callers need
// one test for "wrong type".
template <class T>
const T* scalar_as(const RowValue& value) {
  const auto* s = value.as_scalar();
  return s ? s->get_if<T>() : nullptr;
}

// Where validation stands: the path it started from, then one link per step it took below it (an
// object entry's name or a list element's index), each link living on the stack of the call that
// took the step. Nothing is copied while validation succeeds; an error spells the path out.
struct PathAt {
  std::span<const std::string> start;  // of the first link only
  const PathAt* parent = nullptr;
  std::string_view name;        // the step's entry name, when it has no index
  std::optional<size_t> index;  // the step's list index

  static PathAt at(std::span<const std::string> start) { return PathAt{.start = start}; }
  // The new link points at this one and borrows the name, so both must outlive it. Passing the
  // result straight into a call is fine, since the temporary lives until that call returns.
  [[nodiscard]] PathAt entry(std::string_view entry_name) const {
    return PathAt{.parent = this, .name = entry_name};
  }
  [[nodiscard]] PathAt element(size_t i) const { return PathAt{.parent = this, .index = i}; }

  // Recurses up to the first link, the one without a parent, writes the start path there and
  // appends one segment per link on the way back, which puts them in outermost-first order. Start
  // {"a"}, then entry "b", then element 2 gives {"a", "b", "2"}. What `out` held before is
  // overwritten.
  void spell(ValidationPath& out) const {
    if (parent == nullptr) {
      out.assign(start.begin(), start.end());
      return;
    }
    parent->spell(out);
    out.push_back(index ? std::to_string(*index) : std::string(name));
  }
};

// The place where links become an owned path. Call it on failure only, because it allocates a
// string per segment.
EngineError error_at(const PathAt& at, std::string message) {
  ValidationPath path;
  at.spell(path);
  return EngineError::validation(std::move(path), std::move(message));
}

// Takes the pattern from the prepared slot if there is one, otherwise runs the sanity test and
// asks the process-wide cache. Both routes give the same errors: a sanity failure keeps its own
// empty path, while a compile failure is reported at the path of the value being checked.
Result<void> check_regex(const PathAt& path, const Constraint& c,
                         const std::optional<PreparedPattern>* prepared, std::string_view text) {
  // Holding a share keeps the pattern alive during the match, even if another thread empties the
  // cache meanwhile.
  std::shared_ptr<const re2::RE2> compiled;
  if (prepared != nullptr && prepared->has_value()) {
    const PreparedPattern& p = **prepared;
    if (p.sanity_error) return fail(*p.sanity_error);
    if (!p.compiled) return fail(error_at(path, "invalid regex in schema: " + p.compile_error));
    compiled = p.compiled;
  } else {
    if (auto ok = check_regex_pattern(c.pattern); !ok) return ok;
    auto got = RegexCache::process().get_or_compile(c.pattern);
    if (!got) return fail(error_at(path, "invalid regex in schema: " + got.error()));
    compiled = std::move(*got);
  }
  // The search is unanchored: pattern "b" accepts "abc", and "^b$" does not.
  if (!regex_search(*compiled, text)) return fail(error_at(path, "string does not match regex"));
  return {};
}

// A lower (`is_min`) or upper bound on an integer of type T; `type_error` when the value is none.
template <class T>
Result<void> check_integer_bound(const PathAt& path, bool is_min, T bound, const RowValue& value,
                                 std::string_view type_error) {
  const auto* v = scalar_as<T>(value);
  if (v == nullptr) return fail(error_at(path, std::string(type_error)));
  // Bounds are inclusive: with minimum 5, the value 5 passes and 4 fails.
  if (is_min && *v < bound)
    return fail(error_at(path, fmt::format("value {} is below minimum {}", *v, bound)));
  if (!is_min && *v > bound)
    return fail(error_at(path, fmt::format("value {} is above maximum {}", *v, bound)));
  return {};
}

// Tests one constraint. A value of a type the constraint does not apply to is a failure and not a
// skip, so a constraint also works as a type check when validate_value is called with a mismatched
// type list.
Result<void> check_one(const PathAt& path, const Constraint& c,
                       const std::optional<PreparedPattern>* prepared, const RowValue& value) {
  using K = Constraint::Kind;
  switch (c.kind) {
    case K::MinI64:
    case K::MaxI64:
      return check_integer_bound<int64_t>(path, c.kind == K::MinI64, c.i64_value, value,
                                          c.kind == K::MinI64 ? "MinI64 constraint requires int64"
                                                              : "MaxI64 constraint requires int64");
    case K::MinU64:
    case K::MaxU64:
      return check_integer_bound<uint64_t>(path, c.kind == K::MinU64, c.u64_value, value,
                                           c.kind == K::MinU64
                                               ? "MinU64 constraint requires uint64"
                                               : "MaxU64 constraint requires uint64");
    case K::MinF64:
    case K::MaxF64: {
      const auto* v = scalar_as<double>(value);
      if (v == nullptr) {
        return fail(error_at(path, c.kind == K::MinF64 ? "MinF64 constraint requires float64"
                                                       : "MaxF64 constraint requires float64"));
      }
      // IEEE comparisons: a NaN on either side fails neither bound.
      if (c.kind == K::MinF64 && c.f64_value > *v) {
        // format_double keeps large bounds readable: fmt's own {} would print 1e20 as 1e+20.
        return fail(error_at(path, fmt::format("value {} is below minimum {}", format_double(*v),
                                               format_double(c.f64_value))));
      }
      if (c.kind == K::MaxF64 && *v > c.f64_value) {
        return fail(error_at(path, fmt::format("value {} is above maximum {}", format_double(*v),
                                               format_double(c.f64_value))));
      }
      return {};
    }
    // Length limits share u64_value with the unsigned integer bounds and are inclusive too.
    // Strings are counted in bytes, so "é" satisfies a minimum of 2.
    case K::MinLength:
    case K::MaxLength: {
      const auto m = measure(value);
      if (!m) {
        return fail(error_at(path, c.kind == K::MinLength
                                       ? "MinLength applies to string, bytes, or list"
                                       : "MaxLength applies to string, bytes, or list"));
      }
      if (c.kind == K::MinLength && m->length < c.u64_value) {
        return fail(error_at(path, fmt::format("{} length {} is below minimum {}", m->kind,
                                               m->length, c.u64_value)));
      }
      if (c.kind == K::MaxLength && m->length > c.u64_value) {
        return fail(error_at(path, fmt::format("{} length {} is above maximum {}", m->kind,
                                               m->length, c.u64_value)));
      }
      return {};
    }
    case K::Regex: {
      const auto* text = scalar_as<std::string>(value);
      if (text == nullptr) return fail(error_at(path, "Regex constraint requires string"));
      return check_regex(path, c, prepared, *text);
    }
    case K::Email: {
      const auto* text = scalar_as<std::string>(value);
      if (text == nullptr) return fail(error_at(path, "Email constraint requires string"));
      // A shape test and no more: one '@' and one '.' anywhere in the string, in either order.
      if (text->find('@') == std::string::npos || text->find('.') == std::string::npos) {
        return fail(error_at(path, "string is not a valid email shape"));
      }
      return {};
    }
    case K::Url: {
      const auto* text = scalar_as<std::string>(value);
      if (text == nullptr) return fail(error_at(path, "Url constraint requires string"));
      if (!text->starts_with("http://") && !text->starts_with("https://")) {
        return fail(error_at(path, "string must be an http(s) URL"));
      }
      return {};
    }
    case K::NonEmpty: {
      const auto m = measure(value);
      if (!m) return fail(error_at(path, "NonEmpty applies to string, bytes, or list"));
      if (m->length == 0) return fail(error_at(path, fmt::format("{} must be non-empty", m->kind)));
      return {};
    }
  }
  // Each case above returns, so this is reached only for a kind that has no case, and such a
  // constraint passes. A new kind needs its own case to have an effect.
  return {};
}

// Runs the constraints in list order and returns the first failure, so the order decides which
// message a caller sees. A non-null `prepared` must have at least as many slots as there are
// constraints, because both are read with the same index.
Result<void> check_constraints_impl(const PathAt& path, std::span<const Constraint> constraints,
                                    PreparedList prepared, const RowValue& value) {
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (auto ok =
            check_one(path, constraints[i], prepared != nullptr ? &prepared[i] : nullptr, value);
        !ok) {
      return ok;
    }
  }
  return {};
}

std::string_view member_name(const FieldSpec& member) {
  // A decoded catalog never holds a member without a path segment; an in-memory one would be a
  // member no object entry can name.
  return member.path.empty() ? std::string_view() : std::string_view(member.path.first());
}

// Declared ahead because it and validate_object call each other, once per level of nesting.
Result<void> validate_value_impl(const PathAt& path, const FieldType& type,
                                 std::span<const Constraint> constraints, PreparedList prepared,
                                 const RowValue& value);

// Works in two passes: each declared member is looked up and validated while the entry it found is
// marked, then an unmarked entry is reported as unknown. A missing or invalid member is therefore
// reported before an unknown entry.
Result<void> validate_object(const PathAt& path, const FieldType& type, const RowValue& value) {
  const auto* object = value.as_object();
  if (object == nullptr) return fail(error_at(path, "expected object"));
  const auto& entries = object->entries();
  // Which entries a member named; a word for the usual small object, a vector beyond it.
  uint64_t named_word = 0;
  std::vector<bool> named_more(entries.size() > 64 ? entries.size() : 0, false);
  auto is_named = [&](size_t i) {
    return entries.size() > 64 ? named_more[i] : ((named_word >> i) & 1) != 0;
  };
  auto set_named = [&](size_t i) {
    if (entries.size() > 64) {
      named_more[i] = true;
    } else {
      // The shift stays below 64 because this branch runs only for objects of at most 64 entries.
      named_word |= uint64_t{1} << i;
    }
  };
  size_t named_count = 0;
  for (const FieldSpec& member : type.members()) {
    const std::string_view name = member_name(member);
    // The binary search needs the entries sorted by name in the order of string_view's operator<.
    // Looking for "b" among "a" and "c" stops at "c", and the name comparison below then tells
    // that "b" is missing.
    auto it =
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const ValueMap::Entry& e, std::string_view n) { return e.first < n; });
    if (it == entries.end() || it->first != name) {
      if (member.type.tag() == FieldTypeTag::Optional) continue;  // validated as Null: passes
      return fail(error_at(path.entry(name), "missing object field"));
    }
    const auto index = static_cast<size_t>(it - entries.begin());
    // Two members with the same name reach the same entry. Counting it once keeps named_count
    // equal to the number of distinct entries named, which the comparison after the loop relies
    // on.
    if (!is_named(index)) {
      set_named(index);
      ++named_count;
    }
    // Members have no prepared patterns, so null sends their Regex constraints through the cache.
    if (auto ok = validate_value_impl(path.entry(name), member.type, member.constraints, nullptr,
                                      it->second);
        !ok)
      return ok;
  }
  // Equal counts mean that every entry was named, so the usual valid object skips the scan for the
  // first unknown one.
  if (named_count != entries.size()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (is_named(i)) continue;
      return fail(error_at(path.entry(entries[i].first), "unknown field in object"));
    }
  }
  return {};
}

// Checks the type first and the constraints last. Cases leave the switch with break to reach the
// constraint check at the end; a return before it is either a failure or the null of an Optional.
Result<void> validate_value_impl(const PathAt& path, const FieldType& type,
                                 std::span<const Constraint> constraints, PreparedList prepared,
                                 const RowValue& value) {
  switch (type.tag()) {
    case FieldTypeTag::Optional:
      if (value.is_null()) return {};  // constraints do not apply to an absent value
      // The inner type is checked without constraints, because those of the field run once at the
      // end on the same value. For an optional int64 with minimum 5, null passes and 4 fails
      // there.
      if (auto ok = validate_value_impl(path, type.inner(), {}, nullptr, value); !ok) return ok;
      break;
    case FieldTypeTag::List: {
      const auto* list = value.as_list();
      if (list == nullptr) return fail(error_at(path, "expected list"));
      for (size_t i = 0; i < list->size(); ++i) {
        // Elements get the element type but no constraints: a field's constraints describe the
        // list as a whole, so MinLength counts its elements.
        if (auto ok = validate_value_impl(path.element(i), type.inner(), {}, nullptr, (*list)[i]);
            !ok)
          return ok;
      }
      break;
    }
    case FieldTypeTag::Object:
      if (auto ok = validate_object(path, type, value); !ok) return ok;
      break;
    case FieldTypeTag::Enum: {
      const auto* text = scalar_as<std::string>(value);
      if (text == nullptr) return fail(error_at(path, "expected string (enum)"));
      const auto& variants = type.variants();
      // Variants are compared byte for byte, with no case folding. The list of allowed names is
      // put together only after the search has failed.
      if (std::find(variants.begin(), variants.end(), *text) == variants.end()) {
        std::string list = "[";
        for (size_t i = 0; i < variants.size(); ++i) {
          if (i != 0) list += ", ";
          list += quote_name(variants[i]);
        }
        list += "]";
        return fail(error_at(path, "enum value must be one of " + list));
      }
      break;
    }
    default: {  // the eight scalar types
      const auto* s = value.as_scalar();
      // Compares the tag bytes directly, which needs scalars and field types to number their tags
      // alike. Nothing is converted: an int64 value does not satisfy a uint64 field.
      if (s == nullptr || s->tag_byte() != type.tag_byte()) {
        return fail(error_at(path, std::string(scalar_type_message(type.tag()))));
      }
      break;
    }
  }
  return check_constraints_impl(path, constraints, prepared, value);
}

// The value at `path` inside `row`, through nested objects; nullptr when any step is missing or
// a step before the last is not an object.
const RowValue* value_at(const Row& row, const FieldPath& path) {
  if (path.empty()) return nullptr;
  // The first segment names an entry of the row itself; the later ones step through nested
  // objects, and a null at any step ends the loop.
  const RowValue* v = row.find(path.segments[0]);
  for (size_t i = 1; v != nullptr && i < path.segments.size(); ++i) {
    const auto* object = v->as_object();
    v = object != nullptr ? object->find(path.segments[i]) : nullptr;
  }
  return v;
}

// Joins segments with dots, {"a", "b"} giving "a.b". A dot inside a name is not escaped, so the
// result is for messages and not for parsing back.
std::string joined(const ValidationPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out.push_back('.');
    out += path[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EngineError validation_error(const ValidationPath& path, std::string_view message) {
  return EngineError::validation(path, std::string(message));
}

// Nothing is prepared on this route, so each Regex constraint goes through the sanity test and the
// cache on every call.
Result<void> validate_value(const ValidationPath& path, const FieldType& type,
                            std::span<const Constraint> constraints, const RowValue& value) {
  return validate_value_impl(PathAt::at(path), type, constraints, nullptr, value);
}

// Looks at float64 keys only; a key of another type passes. The type and constraints of the key
// are the business of validate_primary_value.
Result<void> check_primary_key_float(const ScalarValue& key) {
  if (const auto* d = key.get_if<double>(); d != nullptr && !std::isfinite(*d)) {
    return fail(
        EngineError::validation({}, "primary key float must be finite (not NaN or infinity)"));
  }
  return {};
}

namespace {
// A non-owning handle on a caller's field list, valid for the duration of the call it is used in.
std::shared_ptr<const std::vector<FieldSpec>> borrowed(const std::vector<FieldSpec>& fields) {
  // The aliasing constructor with an empty owner gives a pointer to the list that neither counts
  // references nor deletes it. A validator built on it must not outlive `fields`.
  return std::shared_ptr<const std::vector<FieldSpec>>(std::shared_ptr<void>(), &fields);
}
}  // namespace

// Uses the flat form whatever the shape of the schema. The validator is a temporary that lives
// until the return value is computed, and each call rebuilds its maps and patterns, so callers
// with many rows do better to build one and keep it.
Result<void> validate_row_flat(const std::vector<FieldSpec>& fields, std::string_view primary_field,
                               const Row& row) {
  return RowValidator::build(borrowed(fields), std::string(primary_field))->validate_row_flat(row);
}

// The counterpart for the path form, with the same temporary validator and the same cost per call.
Result<void> validate_row_paths(const std::vector<FieldSpec>& fields,
                                std::string_view primary_field, const Row& row) {
  return RowValidator::build(borrowed(fields), std::string(primary_field))->validate_row_paths(row);
}

// Appends the path of each non-object value below `value`, depth first, using an explicit stack
// instead of recursion. `path` serves as the working prefix and is back to its original content on
// return. With an empty prefix, {a: {b: 1, c: 2}, d: 3} adds a.b, a.c and d. An empty object adds
// nothing, and a value that is no object adds `path` itself.
void collect_leaf_paths(std::vector<FieldPath>& out, ValidationPath& path, const RowValue& value) {
  struct Frame {
    const ValueMap* object;
    size_t next;
  };
  // The root object has no segment of its own. When its frame ends the path is back at this
  // length, and the test below keeps the caller's last segment from being popped.
  const size_t base = path.size();
  std::vector<Frame> stack;
  const auto* root = value.as_object();
  if (root == nullptr) {
    out.emplace_back(path);
    return;
  }
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.object->size()) {
      stack.pop_back();
      if (path.size() > base) path.pop_back();  // the segment that led into this object
      continue;
    }
    // The index advances before a child frame is pushed, since push_back may move the stack and
    // leave `top` dangling. The name and child refer into the object and not into the frame.
    const auto& [name, child] = top.object->entries()[top.next++];
    path.push_back(name);
    if (const auto* sub = child.as_object()) {
      stack.push_back({sub, 0});  // its segment is removed when its frame is done
    } else {
      out.emplace_back(path);
      path.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RowValidator

std::shared_ptr<const RowValidator> RowValidator::build(
    std::shared_ptr<const std::vector<FieldSpec>> fields,
    std::optional<std::string> primary_field) {
  // Filled in here and handed out as const. A pattern that is refused does not fail the build: its
  // error is stored and comes up when a value is checked against it.
  auto v = std::shared_ptr<RowValidator>(new RowValidator());
  v->fields_ = std::move(fields);
  v->primary_field_ = std::move(primary_field);
  const auto& fs = *v->fields_;
  v->nested_ = is_nested_schema(fs);
  // Node 0 is where each path starts. Fields a.b and a.c give node 1 for "a", 2 for "b" and 3 for
  // "c"; nodes 2 and 3 carry a field index, while node 1 stays a mere prefix.
  v->nodes_.emplace_back();  // the root
  v->patterns_.resize(fs.size());

  for (size_t i = 0; i < fs.size(); ++i) {
    const FieldSpec& f = fs[i];
    const bool primary = v->primary_field_ && f.path.is_top_level(*v->primary_field_);
    // With several matching fields the first one supplies the index.
    if (primary && v->primary_index_ < 0) v->primary_index_ = static_cast<int64_t>(i);
    // The primary field is included, so its entry is a known name in the flat form. For a repeated
    // name the first index stays.
    if (f.path.size() == 1) v->by_name_.try_emplace(f.path.first(), static_cast<uint32_t>(i));
    // The primary field stays out of the tree, because check_path_entries skips its entry by name
    // before looking at the tree.
    if (!primary && !f.path.empty()) {
      uint32_t node = 0;
      for (const std::string& seg : f.path.segments) {
        // The current size is the index the next node will get. It is stored only if the segment
        // is new, and the emplace_back below then creates exactly that node.
        auto [it, inserted] =
            v->nodes_[node].children.try_emplace(seg, static_cast<uint32_t>(v->nodes_.size()));
        const uint32_t next = it->second;
        if (inserted) v->nodes_.emplace_back();  // may move nodes_: `it` is not used after this
        node = next;
      }
      if (v->nodes_[node].field < 0) v->nodes_[node].field = static_cast<int64_t>(i);
    }

    auto& prepared = v->patterns_[i];
    prepared.resize(f.constraints.size());
    for (size_t k = 0; k < f.constraints.size(); ++k) {
      const Constraint& c = f.constraints[k];
      // The slot of any other constraint stays empty, which keeps positions equal to those in the
      // constraint list.
      if (c.kind != Constraint::Kind::Regex) continue;
      PreparedPattern p;
      // One of three outcomes is recorded: a sanity error, a compiled pattern or the compiler's
      // error text. check_regex tests them in that order.
      if (auto ok = check_regex_pattern(c.pattern); !ok) {
        p.sanity_error = ok.error();
      } else if (auto got = RegexCache::process().get_or_compile(c.pattern)) {
        p.compiled = std::move(*got);
      } else {
        p.compile_error = std::move(got.error());
      }
      prepared[k] = std::move(p);
    }
  }
  return v;
}

// Null when no field matches the primary name. The pointer refers into the field list and is good
// for as long as that list lives.
const FieldSpec* RowValidator::primary_spec() const {
  return primary_index_ < 0 ? nullptr : &(*fields_)[static_cast<size_t>(primary_index_)];
}

// Compares the name instead of primary_index_, so a second field with the primary name counts as
// primary too and is skipped by validate_fields.
bool RowValidator::is_primary(size_t field_index) const {
  const FieldSpec& f = (*fields_)[field_index];
  return primary_field_ && f.path.is_top_level(*primary_field_);
}

// Decides missing, then null, then the value itself. `nested_form` changes only how a missing
// required field is reported: as a schema error with the dotted path, or as a validation error at
// the path.
Result<void> RowValidator::validate_field(size_t i, const RowValue* value, bool nested_form) const {
  const FieldSpec& f = (*fields_)[i];
  const PathAt path = PathAt::at(f.path.segments);
  const bool optional = f.type.tag() == FieldTypeTag::Optional;
  if (value == nullptr) {
    if (optional) return {};  // validated as Null: passes
    if (nested_form)
      return fail(SchemaError::named(SchemaError::Kind::RowMissingField, f.path.dotted()));
    return fail(error_at(path, "missing field"));
  }
  // A required field gets its own message for null here. An Optional null goes on to the type
  // check, which accepts it at once.
  if (value->is_null() && !optional)
    return fail(error_at(path, "unexpected null for required field"));
  return validate_value_impl(path, f.type, f.constraints, patterns_[i].data(), *value);
}

// The form was settled at build time from the schema, so all rows of one validator are judged
// alike.
Result<void> RowValidator::validate_row(const Row& row) const {
  return nested_ ? validate_row_paths(row) : validate_row_flat(row);
}

// Names come before values: a row with both an unknown entry and an invalid field reports the
// unknown entry.
Result<void> RowValidator::validate_row_flat(const Row& row) const {
  if (auto ok = check_flat_entries(row); !ok) return ok;
  return validate_fields(row, false);
}

Result<void> RowValidator::validate_row_paths(const Row& row) const {
  if (auto ok = check_path_entries(row); !ok) return ok;
  return validate_fields(row, true);
}

Result<void> RowValidator::check_row_entries(const Row& row) const {
  return nested_ ? check_path_entries(row) : check_flat_entries(row);
}

// Checks one field in the form the schema calls for; null means the row has no such value. The
// primary field is not skipped here, unlike in validate_fields.
Result<void> RowValidator::validate_field_value(size_t field_index, const RowValue* value) const {
  return validate_field(field_index, value, nested_);
}

// Goes in schema order, so the first invalid field in the list decides the error. The primary key
// is left to validate_primary_value.
Result<void> RowValidator::validate_fields(const Row& row, bool nested_form) const {
  for (size_t i = 0; i < fields_->size(); ++i) {
    if (is_primary(i)) continue;
    if (auto ok = validate_field(i, value_at(row, (*fields_)[i].path), nested_form); !ok) return ok;
  }
  return {};
}

// Looks at the names of the row's own entries only; what an object value contains is checked later
// with its field's type.
Result<void> RowValidator::check_flat_entries(const Row& row) const {
  for (const auto& [name, value] : row) {
    if (by_name_.find(std::string_view(name)) == by_name_.end()) {
      return fail(validation_error(ValidationPath{name}, "unknown field"));
    }
  }
  return {};
}

Result<void> RowValidator::check_path_entries(const Row& row) const {
  // Every leaf path of the row (primary entry aside) must be a field path. The walk follows the
  // path tree alongside the value, so each leaf is judged without building its path list.
  struct Frame {
    const ValueMap* object;
    size_t next;
    uint32_t node;
  };
  // Once a name has left the tree, everything below it stays at kNoNode, so the walk needs no
  // separate flag for being lost.
  auto child = [this](uint32_t node, std::string_view name) -> uint32_t {
    if (node == kNoNode) return kNoNode;
    const auto& children = nodes_[node].children;
    auto it = children.find(name);
    return it == children.end() ? kNoNode : it->second;
  };
  // A node without a field index is only a prefix of longer paths, so a plain value found there is
  // unknown.
  auto is_field = [this](uint32_t node) { return node != kNoNode && nodes_[node].field >= 0; };
  auto unknown = [](const ValidationPath& p) {
    return fail(SchemaError::named(SchemaError::Kind::RowUnknownField, joined(p)));
  };

  ValidationPath path;
  std::vector<Frame> stack;
  for (const auto& [name, value] : row) {
    if (primary_field_ && name == *primary_field_) continue;
    path.assign(1, name);
    const uint32_t node = child(0, name);
    // An object is walked even when its own name is unknown, so that the error names the leaf: {x:
    // {y: 1}} is reported as x.y and not as x.
    if (const auto* object = value.as_object()) {
      stack.push_back({object, 0, node});
    } else if (!is_field(node)) {
      return unknown(path);
    }
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.object->size()) {
        stack.pop_back();
        // Every frame here was pushed together with a segment, so the pop needs no test.
        path.pop_back();  // the segment that led into this object
        continue;
      }
      const auto& [entry_name, entry] = top.object->entries()[top.next++];
      const uint32_t entry_node = child(top.node, entry_name);
      path.push_back(entry_name);
      if (const auto* sub = entry.as_object()) {
        stack.push_back({sub, 0, entry_node});  // `top` is not used after this
      } else {
        if (!is_field(entry_node)) return unknown(path);
        path.pop_back();
      }
    }
  }
  return {};
}

// Requires that build found a primary field: primary_index_ is used unchecked, and a negative one
// would become a huge index. Missing keys and finite floats are not dealt with here, only the type
// and constraints.
Result<void> RowValidator::validate_primary_value(const RowValue& key) const {
  const auto i = static_cast<size_t>(primary_index_);
  const FieldSpec& f = (*fields_)[i];
  // A primary field has a top-level path, so its first segment is the whole path.
  const PathAt path = PathAt::at(std::span<const std::string>(f.path.segments).first(1));
  return validate_value_impl(path, f.type, f.constraints, patterns_[i].data(), key);
}

}  // namespace tarnwick
