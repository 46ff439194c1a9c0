// Row values (a scalar, Null, a list or an object), the `Row` of a record, and the record codec of
// a row value.
//
// Record layout of a row value. A row value carries no tag of its own; the field type decides:
//
//   scalar type   the scalar's record bytes (tag byte, payload), see record/scalar.h
//   Optional(T)   u8 presence: 0 = Null; 1 = a value under T follows (so Optional(Optional(T))
//                 carries two presence bytes before a value)
//   List(T)       u32 element count (<= 1048576), then each element under T
//   Object(m...)  each member's value under the member's type, in the type's member order; no
//                 names, no count; entries the type does not name are not written
//   Enum          exactly a String scalar (tag 4, u32 length, UTF-8 bytes)
//
// Maps (`Row` and every Object) are `ValueMap`s: each name once, entries sorted by name in
// ascending bytewise order of the UTF-8 bytes (a prefix first). Every walk sees that order, never
// insertion order. All values own everything they hold; copying copies all of it. There is no
// shared state and no lock: a value may be read by many threads at once, changed by one at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

class RowValue;

// A map from name to row value kept as a vector sorted by name: small, contiguous, and ordered
// the way every walk over a row must be. Lookups are binary searches; inserting in ascending name
// order (the way decoders and conversions build rows) appends at the end.
class ValueMap {
 public:
  using Entry = std::pair<std::string, RowValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  // Later entries with a name already given replace the earlier value.
  ValueMap(std::initializer_list<Entry> entries);
  // The map of `entries`, taken over as they are: they must be in strictly ascending name order.
  [[nodiscard]] static ValueMap from_sorted(std::vector<Entry> entries);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

  // The value under `name`, or nullptr. Pointers stay valid until the map is next changed.
  [[nodiscard]] const RowValue* find(std::string_view name) const;
  [[nodiscard]] RowValue* find(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Puts `value` under `name`, replacing a value already there. Returns the stored value.
  RowValue& insert(std::string name, const RowValue& value);
  RowValue& insert(std::string name, RowValue&& value);
  // Removes `name`; false when it was absent.
  bool erase(std::string_view name);
  void reserve(size_t n);
  void clear();

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view name);
  template <class Value>
  RowValue& put(std::string name, Value&& value);
  std::vector<Entry> entries_;
};

// The values of one row of one collection, by top-level field name. The primary key is one of its
// entries, except in a decoded record payload, whose row holds only the non-key values.
using Row = ValueMap;

struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};

class RowValue {
 public:
  using List = std::vector<RowValue>;
  using Object = ValueMap;

  // Tags of the non-scalar shapes; a scalar row value's tag is the scalar's own (0 to 7).
  static constexpr uint8_t kNullTag = 8;
  static constexpr uint8_t kListTag = 9;
  static constexpr uint8_t kObjectTag = 10;

  RowValue() : v_(NullValue{}) {}                  // Null
  RowValue(const ScalarValue& s) : v_(s) {}        // NOLINT: a scalar is a row value
  RowValue(ScalarValue&& s) : v_(std::move(s)) {}  // NOLINT
  RowValue(NullValue) : v_(NullValue{}) {}         // NOLINT
  explicit RowValue(List items) : v_(std::move(items)) {}
  explicit RowValue(Object entries) : v_(std::move(entries)) {}

  static RowValue null() { return RowValue(); }
  static RowValue list(List items) { return RowValue(std::move(items)); }
  static RowValue object(Object entries) { return RowValue(std::move(entries)); }

  // 0 to 7 for a scalar, 8 Null, 9 List, 10 Object.
  [[nodiscard]] uint8_t tag() const;
  [[nodiscard]] bool is_scalar() const { return v_.index() == 0; }
  [[nodiscard]] bool is_null() const { return v_.index() == 1; }
  [[nodiscard]] bool is_list() const { return v_.index() == 2; }
  [[nodiscard]] bool is_object() const { return v_.index() == 3; }

  // The content of that shape, or nullptr.
  [[nodiscard]] const ScalarValue* as_scalar() const { return std::get_if<ScalarValue>(&v_); }
  [[nodiscard]] ScalarValue* as_scalar() { return std::get_if<ScalarValue>(&v_); }
  [[nodiscard]] const List* as_list() const { return std::get_if<List>(&v_); }
  [[nodiscard]] List* as_list() { return std::get_if<List>(&v_); }
  [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&v_); }
  [[nodiscard]] Object* as_object() { return std::get_if<Object>(&v_); }

  // A diagnostic rendering for logs and test failures (Null, List([...]), Object({"a": ...})),
  // scalars in their `fmt_debug` form. Not part of any stored or user-visible format.
  void fmt_debug(std::string& out) const;
  [[nodiscard]] std::string debug_text() const;

  // Structural identity; scalars as `ScalarValue::operator==`.
  friend bool operator==(const RowValue& a, const RowValue& b);

 private:
  std::variant<ScalarValue, NullValue, List, Object> v_;
};

// Defined here, where RowValue is complete.
inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline void ValueMap::reserve(size_t n) { entries_.reserve(n); }
inline void ValueMap::clear() { entries_.clear(); }

// ---------------------------------------------------------------------------------------------
// Record codec

// Appends `value` under `type` (layout above): `encode_value` (record/value_walk.h) with
// `RowValueReader`. Failures: Null under a non-Optional type, a shape or scalar type unlike the
// type's, a non-String under Enum: RecordPayloadTypeMismatch; an Object without an entry for one of
// the type's members: TruncatedRecordPayload; a string longer than 16777216 bytes: the field-length
// error; a list longer than 1048576 elements: the entry-count error (such a record could never be
// read back). On failure the buffer's contents are meaningless and the caller discards it.
[[nodiscard]] Result<void> encode_row_value(ByteWriter& out, const RowValue& value,
                                            const FieldType& type);

// The reader of row values for the walk of record/value_walk.h. A value is a pointer to a row
// value; a null pointer is an absent value, which a record holds as Null. An object's member is
// its entry under the first segment of the member's path. The values must outlive the walk.
struct RowValueReader {
  using Value = const RowValue*;

  struct Items {
    const RowValue::List* list;
    [[nodiscard]] size_t size() const { return list->size(); }
    [[nodiscard]] Value item(size_t i) const { return &(*list)[i]; }
  };
  struct Members {
    const RowValue::Object* object;
    const std::vector<FieldSpec>* members;
    [[nodiscard]] std::optional<Value> member(size_t i) const {
      const RowValue* v = object->find((*members)[i].path.first());
      if (v == nullptr) return std::nullopt;
      return v;
    }
  };

  [[nodiscard]] bool is_null(Value v) const { return v == nullptr || v->is_null(); }
  [[nodiscard]] std::optional<ScalarView> scalar(Value v, ScalarTag tag) const {
    const ScalarValue* s = v->as_scalar();
    if (s == nullptr || s->tag() != tag) return std::nullopt;
    return ScalarView::of(*s);
  }
  [[nodiscard]] std::optional<Items> list(Value v) const {
    const RowValue::List* items = v->as_list();
    if (items == nullptr) return std::nullopt;
    return Items{items};
  }
  [[nodiscard]] std::optional<Members> object(Value v, const FieldType& type) const {
    const RowValue::Object* entries = v->as_object();
    if (entries == nullptr) return std::nullopt;
    return Members{entries, &type.members()};
  }
};

// Reads a value under `type`, the mirror of `encode_row_value`. A list count above 1048576 fails
// with the entry-count error; a presence byte other than 0 and 1 with RecordPayloadTypeMismatch.
// Recursion follows the type, so its depth is bounded by the type's nesting, not by the input.
[[nodiscard]] Result<RowValue> decode_row_value(RecordCursor& c, const FieldType& type);

// ---------------------------------------------------------------------------------------------
// Conversions and schema helpers

// The scalar of a Scalar row value, taken over; Null, List and Object fail with
// RecordPayloadTypeMismatch.
[[nodiscard]] Result<ScalarValue> row_value_to_scalar(RowValue value);

// Every value of the row, nested ones included: at least what a record of it makes its decoder
// produce (checked by writers against `record_value_budget`).
[[nodiscard]] uint64_t count_row_values(const Row& row);

// The fields whose path has exactly one segment other than `primary_field`, in schema order: the
// value fields of a positional record payload. The pointers point into `fields`.
[[nodiscard]] std::vector<const FieldSpec*> positional_fields(const std::vector<FieldSpec>& fields,
                                                              std::string_view primary_field);

}  // namespace tarnwick
