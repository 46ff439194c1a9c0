// Python values into the engine's row values, driven by the schema's field types.
//
// The conversion tests shapes only (which Python types a field type accepts, keys the schema does
// not name, nested members a value lacks). Constraints, enum membership, required top-level fields
// and the primary key's presence are left to the engine's validation.
//
// Errors follow the module's convention: an empty optional means a Python exception is set. This
// module's own errors are ValueError with fixed texts ("unknown field {}", "expected list for
// list type", ...); the interpreter's conversions (TypeError, OverflowError, UnicodeEncodeError,
// errors of `uuid.UUID` and of datetime arithmetic or `timestamp()`) keep their types. Every
// refusal of a field's value names the value by its path, as value_path.h writes it:
// "field tags[2]: 'int' object is not an instance of 'str'". Errors about the row itself ("unknown
// field {}", "primary field not in schema") name no value.
//
// Every function needs the interpreter lock. Nothing is kept between calls, except what a
// `RowConverter` keeps for its own and the process-wide cells of conversion_common.h.
//
// A row dict that is changed, through Python code a conversion runs, while it is being walked
// ends the call with RuntimeError "dictionary changed size during iteration" or "dictionary keys
// changed during iteration"; the walk never goes on over a changed dict. Object and nested-object
// dicts are read in one walk before any of their members is converted, so they are converted as
// they were when their conversion began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "convert/value_path.h"
#include "runtime/py_ref.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"

namespace tarnwick::py {

// A Python dict as a row of a collection with these current-schema fields (in schema order) and
// primary field (none when the collection has none). Keys the schema does not name fail with
// "unknown field {}"; schema fields the dict does not mention are absent from the row. Top-level
// fields that the schema describes only through dotted paths ("address.city") are built as Object
// values from nested dicts (see `nested_object_from_py`).
[[nodiscard]] std::optional<Row> row_from_py_dict(PyObject* dict, std::span<const FieldSpec> fields,
                                                  std::optional<std::string_view> primary_field);

// `row_from_py_dict` under one set of fields, prepared once for many rows: the fields are grouped
// by top-level name when the converter is made, and the key str objects that named each of them
// are remembered (exact str only, each held) and known again by identity, so a row whose dict
// reuses those keys is matched without reading or comparing their text. Any other key is matched
// by its text. Results and errors are those of `row_from_py_dict`.
//
// `fields` must outlive the converter. It needs the interpreter lock throughout, its destruction
// too (it releases the strs it holds). A conversion may run Python code that converts again with
// the same converter, on this thread or another one the lock was handed to: what it remembers is
// only ever read or replaced between such calls, and a replaced key only costs a text match.
class RowConverter {
 public:
  RowConverter(std::span<const FieldSpec> fields, std::optional<std::string_view> primary_field);
  ~RowConverter();
  RowConverter(const RowConverter&) = delete;
  RowConverter& operator=(const RowConverter&) = delete;

  [[nodiscard]] std::optional<Row> convert(PyObject* dict);

 private:
  // One top-level name of the schema and how its value is converted.
  struct Entry {
    std::string_view name;
    const FieldSpec* top = nullptr;  // the first field of this one-segment path, if any
    uint32_t nested_begin = 0;       // else its fields, in schema order, in `nested_`
    uint32_t nested_count = 0;
    bool primary = false;
    PyObject* key = nullptr;  // a str that named this entry in an earlier row, held
    // Not about this entry: the entry that the dict key at this entry's index (in dict order)
    // named last time, the first one tried for the next row's key there.
    uint32_t hint = 0;
  };

  // The index of the entry `key` (the dict's `position`-th key) names; none with the exception set.
  [[nodiscard]] std::optional<uint32_t> entry_of(PyObject* key, size_t position);
  [[nodiscard]] std::optional<RowValue> value_of(const Entry& entry, PyObject* value) const;

  std::vector<Entry> entries_;            // in ascending byte order of their names
  std::vector<const FieldSpec*> nested_;  // the fields of the entries without a top-level field
};

// One field value under its type, the value at `at`. None is Null under an Optional type;
// otherwise every Optional layer is looked through. Lists must be `list` (a tuple is refused),
// objects `dict`, enum values `str` (membership is validation's concern).
[[nodiscard]] std::optional<RowValue> value_from_py(PyObject* value, const FieldType& type,
                                                    const ValuePath& at);

// A top-level field described by dotted paths: `fields` are the schema fields sharing the first
// `depth` path segments (depth >= 1), in schema order. The value must be a dict; each next segment
// is a member, converted by the field ending there or, if none does, as a nested object again.
// `at` is the path of the value, its first `depth` segments.
[[nodiscard]] std::optional<RowValue> nested_object_from_py(
    PyObject* value, std::span<const FieldSpec* const> fields, size_t depth, const ValuePath& at);

// A scalar under a scalar field type, the value of the field at `at` (primary keys, filter values,
// parameters: callers unwrap Optional first where they mean to). A composite type fails with
// "internal: scalar_from_py called on composite type".
//   Bool       bool only
//   Int64      int or __index__ (True is 1)          Uint64   int or __index__, 0 to 2**64-1
//   Float64    float, int, __float__ or __index__    String   str (UTF-8)
//   Bytes      bytes/bytearray, or a sequence of ints 0 to 255 (not str)
//   Uuid       16 raw bytes (or a sequence of 16 small ints), uuid.UUID, or what uuid.UUID(value)
//              parses
//   Timestamp  int microseconds since the Unix epoch, or a datetime.datetime whose instant a
//              datetime can hold in UTC (timestamps.h)
[[nodiscard]] std::optional<ScalarValue> scalar_from_py(PyObject* value, const FieldType& type,
                                                        const ValuePath& at);

}  // namespace tarnwick::py
