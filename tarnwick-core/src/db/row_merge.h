// Building rows out of values placed at field paths: nesting a value under path segments, merging
// objects, and projecting a row onto selected fields (the `fields=` of queries).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "record/row_value.h"
#include "schema/schema.h"

namespace tarnwick {

// When both are Objects, each entry of `source` is merged into the target's entry of that name
// (recursively) or inserted; in every other case `source` replaces `target`.
void merge_row_value(RowValue& target, RowValue source);

// `value` wrapped in one Object per segment, innermost last: [b, c] and v give {b: {c: v}}.
// Precondition: at least one segment.
[[nodiscard]] RowValue nest_value(std::span<const std::string> segments, RowValue value);

// A new row holding only the values at the given fields' paths (present ones; empty paths are
// skipped). Later fields replace or merge into what earlier ones placed under the same name.
[[nodiscard]] Row project_row(const Row& row, const std::vector<FieldSpec>& fields);
}  // namespace tarnwick
