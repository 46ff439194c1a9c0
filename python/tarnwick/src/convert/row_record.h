// The record of an insert written straight from a Python dict, without building a `Row`: the
// common insert of a flat collection takes one walk over the dict and its values, and the engine
// reads the stored row and the index keys back from the record (`CoreDatabase::insert_record`).
//
// The writer takes only what it is sure of, and declines everything else without an exception:
//   - the row is a dict whose keys are exact strs, each a field's name, the primary field's among
//     them; every field it lacks is Optional (written as Null);
//   - every value is of a shape that `value_from_py` converts without running Python code and
//     without a choice to make: bool for Bool; an int (bool included) for Int64, Uint64 and
//     Timestamp; an exact float or int for Float64; a str for String and Enum; exact bytes for
//     Bytes; 16 exact bytes for Uuid; None or the inner shape under Optional; an exact list for a
//     List; an exact dict with exactly the members' names, as exact strs, for an Object;
//   - nothing is beyond what a record holds (a string of more than 16 MiB, a list of more than
//     1048576 elements) and every conversion of the interpreter succeeds (an int out of range, a
//     str that is no UTF-8 decline, their exceptions cleared).
// A declined row goes the ordinary way (`RowConverter`, then `prepare_row_write`), which takes it
// or raises exactly what it raises for it; so does a record the engine does not take (a value
// that breaks a constraint, an Enum value no variant names). The record of a row that both ways
// take is byte for byte the one the ordinary way writes: the writer only reads the Python objects,
// and the write plan's `write_record`, through which the ordinary way writes too, walks them by
// their fields' types and writes every byte of the record.
//
// A writer belongs to one collection definition, whose write plan it keeps alive. It needs the
// interpreter lock throughout, its destruction too. No Python code runs while it writes, so the
// dict cannot change under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/write_plan.h"
#include "runtime/py_ref.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick::py {

class RowRecordWriter {
 public:
  // The writer of `def`'s inserts; null when its write plan takes no records (a nested layout)
  // or when a name str cannot be made (the exception is cleared: the ordinary way serves then).
  [[nodiscard]] static std::unique_ptr<RowRecordWriter> make(const CollectionDef& def);

  // The record of inserting `dict`, or none, with no exception set, when the writer declines it.
  [[nodiscard]] std::optional<Bytes> write(PyObject* dict);

 private:
  // The reader of Python objects for the write plan's walk (record/value_walk.h).
  class Reader;

  // A name that a dict key must match: a top-level field or an object member.
  struct Name {
    std::string text;
    PyRef key;  // the interned str of `text`, which most keys of most dicts are
  };
  // The names of the members of one Object type of the layout, in `members_` in the type's order.
  // The type is the plan's, which the writer keeps alive.
  struct ObjectNames {
    const FieldType* type = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
  };

  RowRecordWriter() = default;
  // The name `text` with its interned str, or none with the exception cleared.
  [[nodiscard]] static std::optional<Name> make_name(const std::string& text);
  // Adds the names of every Object type within `type`; false when a name cannot be made.
  [[nodiscard]] bool add_objects(const FieldType& type);
  // The index in `names` (`count` of them from `first`) that `key` matches, or none.
  [[nodiscard]] static std::optional<uint32_t> match(PyObject* key, const Name* names,
                                                     uint32_t count);
  // The names of the Object type `type`, which `add_objects` met.
  [[nodiscard]] const ObjectNames& object_names(const FieldType& type) const;

  std::shared_ptr<const RowWritePlan> plan_;
  // The top-level names, in record order: the value fields, then the primary field last.
  std::vector<Name> fields_;
  std::vector<Name> members_;
  std::vector<ObjectNames> objects_;  // by the address of their type
  // The values a write finds: one slot per name of `members_`, then one per name of `fields_`.
  std::vector<PyObject*> found_;
  static constexpr size_t kMaxReserve = 4096;
  size_t reserve_ = 64;  // a first guess of a record's size: the largest seen up to kMaxReserve
};

}  // namespace tarnwick::py
