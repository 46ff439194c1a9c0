/*
 * Keeps named values in a sorted vector and turns typed values into record bytes and back. Lookup,
 * removal and out-of-order insertion share one binary search, which relies on the entries staying
 * strictly ascending by name. Decoding follows the field type recursively, drawing both bytes and
 * the value budget from one cursor, and builds objects through the map's `insert`, so their
 * entries end up in name order whatever order the type lists them in. Encoding hands its walk to
 * `encode_value`.
 */
#include "record/row_value.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "format/decode_limits.h"
#include "record/value_walk.h"

namespace tarnwick {

namespace {

EngineError type_mismatch() {
  return FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch);
}
EngineError unsupported_type() {
  return FormatError::simple(FormatError::Kind::RecordPayloadUnsupportedType);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ValueMap

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through `insert` sorts the list and settles duplicates: b=1, a=2, b=3 ends as a=2, b=3.
  for (const auto& e : entries) insert(e.first, e.second);
}

ValueMap ValueMap::from_sorted(std::vector<Entry> entries) {
  // Looks for a neighbouring pair that does not ascend, so an equal name trips it as well as a
  // smaller one. With NDEBUG the check is gone and the order rests on the caller alone.
  assert(std::ranges::adjacent_find(entries, [](const Entry& a, const Entry& b) {
           return !(a.first < b.first);
         }) == entries.end());
  ValueMap map;
  map.entries_ = std::move(entries);
  return map;
}

// Gives the first entry not less than `name`, which need not be a match: looking for b among a and
// c lands on c. Callers must therefore test for the end and for equality.
std::vector<ValueMap::Entry>::iterator ValueMap::lower_bound(std::string_view name) {
  return std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](const Entry& e, std::string_view n) { return std::string_view(e.first) < n; });
}

const RowValue* ValueMap::find(std::string_view name) const {
  // The cast only borrows the non-const search, which changes nothing in the map.
  return const_cast<ValueMap*>(this)->find(name);
}

RowValue* ValueMap::find(std::string_view name) {
  auto it = lower_bound(name);
  if (it == entries_.end() || it->first != name) return nullptr;
  return &it->second;
}

// Both `insert` overloads end here; forwarding copies the value for one and moves it for the
// other. With a and c held, d is appended, c has its value replaced, and b goes in before c.
template <class Value>
RowValue& ValueMap::put(std::string name, Value&& value) {
  // Rows are mostly built in name order; appending then costs no search.
  if (entries_.empty() || std::string_view(entries_.back().first) < std::string_view(name)) {
    return entries_.emplace_back(std::move(name), std::forward<Value>(value)).second;
  }
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name) {
    it->second = std::forward<Value>(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(name), std::forward<Value>(value))->second;
}

RowValue& ValueMap::insert(std::string name, const RowValue& value) {
  return put(std::move(name), value);
}
RowValue& ValueMap::insert(std::string name, RowValue&& value) {
  return put(std::move(name), std::move(value));
}

bool ValueMap::erase(std::string_view name) {
  auto it = lower_bound(name);
  if (it == entries_.end() || it->first != name) return false;
  entries_.erase(it);
  return true;
}

// Comparing entry by entry is enough because both sides are sorted, so the order of insertion
// cannot matter.
bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

// ---------------------------------------------------------------------------------------------
// RowValue

uint8_t RowValue::tag() const {
  // The cases follow the order of the alternatives in `v_`, as do the `is_` tests; reordering the
  // variant means changing them together.
  switch (v_.index()) {
    case 0: return std::get<ScalarValue>(v_).tag_byte();
    case 1: return kNullTag;
    case 2: return kListTag;
    default: return kObjectTag;
  }
}

bool operator==(const RowValue& a, const RowValue& b) { return a.v_ == b.v_; }

void RowValue::fmt_debug(std::string& out) const {
  if (const ScalarValue* s = as_scalar()) {
    s->fmt_debug(out);
  } else if (is_null()) {
    out += "Null";
  } else if (const List* items = as_list()) {
    out += "List([";
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ", ";
      (*items)[i].fmt_debug(out);
    }
    out += "])";
  } else {
    out += "Object({";
    bool first = true;
    // The other three shapes are ruled out by now, so `as_object` cannot give nullptr.
    for (const auto& [name, value] : *as_object()) {
      if (!first) out += ", ";
      first = false;
      out += quote_name(name);
      out += ": ";
      value.fmt_debug(out);
    }
    out += "})";
  }
}

std::string RowValue::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record codec

Result<void> encode_row_value(ByteWriter& out, const RowValue& value, const FieldType& type) {
  return encode_value(out, RowValueReader{}, &value, type);
}

Result<RowValue> decode_row_value(RecordCursor& c, const FieldType& type) {
  // Each value this makes is paid for before it is made (an Optional only passes on to its inner
  // type's value, or makes a Null).
  if (type.tag() != FieldTypeTag::Optional) {
    if (auto ok = c.take_value(); !ok) return fail(std::move(ok.error()));
  }
  if (type.is_scalar()) {
    auto s = decode_scalar(c, type);
    if (!s) return fail(std::move(s.error()));
    return RowValue(std::move(*s));
  }
  switch (type.tag()) {
    case FieldTypeTag::Optional: {
      auto present = record_read_u8(c);
      if (!present) return fail(std::move(present.error()));
      if (*present == 0) {
        // The Optional skipped the charge at the top, so its Null is paid for here. Under
        // Optional(Optional(T)) the bytes 1, 0 make one Null and are charged once.
        if (auto ok = c.take_value(); !ok) return fail(std::move(ok.error()));
        return RowValue::null();
      }
      if (*present != 1) return fail(type_mismatch());
      return decode_row_value(c, type.inner());
    }
    case FieldTypeTag::List: {
      auto count = record_read_u32(c);
      if (!count) return fail(std::move(count.error()));
      // An excessive count is refused before memory is set aside for it. An accepted count can
      // still exceed the input: 1000000 with 20 bytes left reserves 20 slots.
      if (auto ok = check_entry_count(*count); !ok) return fail(std::move(ok.error()));
      RowValue::List items;
      // Every element of most types takes at least one byte; an element type that takes none
      // (an empty Object) still grows the list only as elements are made.
      items.reserve(std::min<uint64_t>(*count, c.remaining()));
      for (uint32_t i = 0; i < *count; ++i) {
        auto item = decode_row_value(c, type.inner());
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(*item));
      }
      return RowValue::list(std::move(items));
    }
    case FieldTypeTag::Object: {
      RowValue::Object entries;
      entries.reserve(type.members().size());
      for (const FieldSpec& member : type.members()) {
        // The entry's name is the path's first segment, so a path without one cannot be stored.
        if (member.path.empty()) return fail(unsupported_type());
        auto v = decode_row_value(c, member.type);
        if (!v) return fail(std::move(v.error()));
        // Values must be read in the type's order, since the record holds no names, while `insert`
        // sorts them. For members b, a the value of b is read first and a is then placed before
        // it.
        entries.insert(member.path.first(), std::move(*v));
      }
      return RowValue::object(std::move(entries));
    }
    case FieldTypeTag::Enum: {
      auto s = decode_enum_string(c);
      if (!s) return fail(std::move(s.error()));
      // An Enum value is held as a plain String scalar, so in memory its tag is that of a String.
      return RowValue(ScalarValue::string(std::move(*s)));
    }
    default: return fail(unsupported_type());  // unreachable: scalar tags handled above
  }
}

// ---------------------------------------------------------------------------------------------
// Conversions and schema helpers

Result<ScalarValue> row_value_to_scalar(RowValue value) {
  if (ScalarValue* s = value.as_scalar()) return std::move(*s);
  return fail(type_mismatch());
}

namespace {

// A container counts itself as well as its contents: a List of two scalars is 3, an empty List or
// a Null is 1.
uint64_t count_values(const RowValue& value) {
  uint64_t n = 1;
  if (const RowValue::List* items = value.as_list()) {
    for (const RowValue& item : *items) n += count_values(item);
  } else if (const RowValue::Object* entries = value.as_object()) {
    for (const auto& [name, member] : *entries) n += count_values(member);
  }
  return n;
}

}  // namespace

uint64_t count_row_values(const Row& row) {
  uint64_t n = 0;
  // The row itself is not counted: one scalar field and one List of two scalars give 1 + 3 = 4.
  for (const auto& [name, value] : row) n += count_values(value);
  return n;
}

std::vector<const FieldSpec*> positional_fields(const std::vector<FieldSpec>& fields,
                                                std::string_view primary_field) {
  std::vector<const FieldSpec*> out;
  for (const FieldSpec& f : fields) {
    // The size test comes first, so `first` is not called on an empty path.
    if (f.path.size() == 1 && f.path.first() != primary_field) out.push_back(&f);
  }
  return out;
}

}  // namespace tarnwick
