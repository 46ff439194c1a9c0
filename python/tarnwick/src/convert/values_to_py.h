// The engine's row values into Python objects, driven by each value's own tag: rows become dicts
// with keys in ascending byte order, Uuid becomes `uuid.UUID`, Bytes `bytes`, Timestamp an int of
// microseconds.
//
// Every function needs the interpreter lock; a null `PyRef` means a Python exception is set. The
// str of each field name is made once per process, on first use, and kept; the `uuid` class is
// that of conversion_common.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/py_ref.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"

namespace tarnwick::py {

// A new reference to the str of a field name id (record/field_names.h), from a process-wide table
// that makes each name's str once, on first use, and keeps it: the dicts of every row share their
// key objects, hashed once. Null with an exception set when the str cannot be made.
[[nodiscard]] PyRef field_name_to_py(uint32_t name_id);

// A new dict of the row's entries, keys in the row's (ascending byte) order, key strs shared as
// `field_name_to_py` makes them. A stored row is read in place, its values made straight into
// Python objects.
[[nodiscard]] PyRef row_to_py_dict(const Row& row);
[[nodiscard]] PyRef row_to_py_dict(const StoredRow& row);

// A new Python object for one row value (table in the header comment).
[[nodiscard]] PyRef value_to_py(const RowValue& value);
[[nodiscard]] PyRef value_to_py(ValueView value);
[[nodiscard]] PyRef scalar_to_py(const ScalarValue& value);
[[nodiscard]] PyRef scalar_to_py(ScalarView value);

// The dicts of the rows of one result, made one after another, each equal to what `row_to_py_dict`
// makes of its row, and cheaper for what the rows share. A dict whose names, in order, are those
// of the template starts as a copy of it, its table of keys made at the final size in one step;
// the template is made, privately, once two rows in a row have one set of names. In a result of
// at least `kSharedStrsFrom` rows, short texts met again (a city, a tag) share one str.
class RowDicts {
 public:
  static constexpr size_t kSharedStrsFrom = 32;

  // `rows`: how many the result holds.
  explicit RowDicts(size_t rows);
  ~RowDicts();
  RowDicts(const RowDicts&) = delete;
  RowDicts& operator=(const RowDicts&) = delete;

  [[nodiscard]] PyRef dict(const StoredRow& row);
  // One value, as `value_to_py` makes it, sharing strs as `dict` does.
  [[nodiscard]] PyRef value(ValueView value);

 private:
  class Strs;
  // The row's dict as a copy of the template; none when the row's names are not the template's,
  // a null reference with an exception set when a conversion failed.
  [[nodiscard]] std::optional<PyRef> from_template(const StoredRow& row);

  std::unique_ptr<Strs> strs_;
  PyRef template_;  // a dict of `template_names_`, each holding None
  std::vector<uint32_t> template_names_;
  std::vector<PyObject*> template_keys_;  // their strs, which `field_name_to_py` keeps for good
  std::vector<uint32_t> last_names_;      // the names of the row made last without the template
  std::vector<uint32_t> names_;           // the row being made, reused from row to row
};

}  // namespace tarnwick::py
