// Reading a row's values by field path, and listing them in the order of a schema's fields.
//
// Row writes use these to build records and stored rows, checkpoints to list a stored row's
// values, backfill and index rebuilds to test and read values at a path, and the query engine and
// the Python layer to read one field of a row. All are pure functions over the values handed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "record/row_value.h"
#include "schema/schema.h"

namespace tarnwick {

// The value at `path` (outermost segment first): the row's top-level value of the first segment,
// then for each further segment the member of an Object value. None when any step is missing or
// not an Object, and for an empty path. Borrowed: valid while the row is unchanged.
[[nodiscard]] const RowValue* find_value_at_path(const Row& row, std::span<const std::string> path);
[[nodiscard]] RowValue* find_value_at_path(Row& row, std::span<const std::string> path);

// A copy of the scalar at `path`; none when the value there is absent, Null, a List or an Object.
[[nodiscard]] std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path);

// For each field in order, the field paired with its value in `row`: a present value unchanged, an
// absent one Null when the field is Optional. The first absent required field fails the whole
// call with RowMissingField, its path joined by ".".
[[nodiscard]] Result<std::vector<std::pair<FieldSpec, RowValue>>> materialize_row(
    const Row& row, const std::vector<FieldSpec>& fields);

}  // namespace tarnwick
