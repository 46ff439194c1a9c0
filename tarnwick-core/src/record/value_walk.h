// The writer of a value's record bytes (the layout in record/row_value.h) over values of any form:
// the walk follows the field type and asks a reader what the value holds, so the layout is written
// here once for every writer of values, and a reader says only how its values are read.
// `encode_row_value` walks a `RowValue` with `RowValueReader`; the Python binding walks its objects
// with a reader of its own. (A checkpoint copies a stored row's values into its record without a
// value in between, record/record_transcoder.h; its tests hold those bytes to this walk's.)
//
// A reader is a small object whose `Value` is a handle to one value (a pointer, copied freely):
//
//   is_null(v)         whether v is Null (nothing else is asked of a Null)
//   scalar(v, tag)     v as a scalar of `tag`, or none when it is no such scalar; the view must
//                      stay valid until it is written
//   list(v)            v's items, or none when v is no list: `size()`, and `item(i)` for i below it
//   object(v, type)    v's members under the Object type `type`, or none when v is no object:
//                      `member(i)`, the value of the type's i-th member, or none when v has none
//                      (`type` is the one the walk was given, or a type inside it); the walk
//                      is done with them before it asks for another object of the same type
//                      (no type holds itself), so a reader may keep them in one place per type
//
// A reader that cannot take a value (a Python object of another shape) answers none, and the walk
// fails as it does for a row value of the wrong shape; nothing the walk writes is read back on
// failure, so a reader need not check what the walk checks (counts, lengths, presence).
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <vector>

#include "error/error.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

template <class R>
concept ValueReader =
    requires(const R& reader, typename R::Value v, ScalarTag tag, const FieldType& type, size_t i) {
      { reader.is_null(v) } -> std::same_as<bool>;
      { reader.scalar(v, tag) } -> std::same_as<std::optional<ScalarView>>;
      { reader.list(v)->size() } -> std::convertible_to<size_t>;
      { reader.list(v)->item(i) } -> std::same_as<typename R::Value>;
      { reader.object(v, type)->member(i) } -> std::same_as<std::optional<typename R::Value>>;
    };

// The two parts of the layout that are not scalars: an Optional's presence byte, and a List's
// element count, which fails with the entry-count error above 1048576 before anything is written
// (a longer list would make a record that no later open could read back).
void encode_presence(ByteWriter& out, bool present);
[[nodiscard]] Result<void> encode_list_count(ByteWriter& out, size_t count);

namespace value_walk_detail {
// RecordPayloadTypeMismatch, TruncatedRecordPayload, RecordPayloadUnsupportedType.
[[nodiscard]] EngineError type_mismatch();
[[nodiscard]] EngineError truncated();
[[nodiscard]] EngineError unsupported_type();
}  // namespace value_walk_detail

// Appends `value` under `type`, read through `reader`; the walk stops at the first failure it
// meets in the value's order. Failures: Null under a non-Optional type, or a value the reader
// cannot read as the type's shape or scalar (an Enum's as a String): RecordPayloadTypeMismatch; a
// list longer than 1048576 elements: the entry-count error; an Object member without a name:
// RecordPayloadUnsupportedType; an object without a value for one of the type's members:
// TruncatedRecordPayload; a string longer than 16777216 bytes: the field-length error. On failure
// the buffer's contents are meaningless and the caller discards it. Recursion follows the type, so
// its depth is bounded by the type's nesting, not by the value.
template <ValueReader R>
[[nodiscard]] Result<void> encode_value(ByteWriter& out, const R& reader, typename R::Value value,
                                        const FieldType& type) {
  using namespace value_walk_detail;
  const FieldType* t = &type;
  if (reader.is_null(value)) {
    if (t->tag() != FieldTypeTag::Optional) return fail(type_mismatch());
    encode_presence(out, false);
    return {};
  }
  while (t->tag() == FieldTypeTag::Optional) {
    encode_presence(out, true);
    t = &t->inner();
  }
  switch (t->tag()) {
    case FieldTypeTag::List: {
      const auto items = reader.list(value);
      if (!items) return fail(type_mismatch());
      const size_t count = items->size();
      if (auto ok = encode_list_count(out, count); !ok) return ok;
      for (size_t i = 0; i < count; ++i) {
        if (auto ok = encode_value(out, reader, items->item(i), t->inner()); !ok) return ok;
      }
      return {};
    }
    case FieldTypeTag::Object: {
      const auto members = reader.object(value, *t);
      if (!members) return fail(type_mismatch());
      const std::vector<FieldSpec>& specs = t->members();
      for (size_t i = 0; i < specs.size(); ++i) {
        // A member without a name cannot be stored under one; decoded catalogs never hold one.
        if (specs[i].path.empty()) return fail(unsupported_type());
        const std::optional<typename R::Value> member = members->member(i);
        if (!member) return fail(truncated());
        if (auto ok = encode_value(out, reader, *member, specs[i].type); !ok) return ok;
      }
      return {};
    }
    default: {
      // A scalar type's values are its scalars; an Enum's are the String of a variant's name.
      const std::optional<ScalarTag> tag =
          t->tag() == FieldTypeTag::Enum ? ScalarTag::String : scalar_tag_of(t->tag());
      if (!tag) return fail(type_mismatch());  // unreachable: Optional is handled above
      const std::optional<ScalarView> scalar = reader.scalar(value, *tag);
      if (!scalar) return fail(type_mismatch());
      return encode_scalar(out, *scalar);
    }
  }
}

}  // namespace tarnwick
