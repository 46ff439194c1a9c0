// The explain text of a query plan, as `Query.explain()` shows it:
//
//   Plan:
//     IndexLookup index="by_city" kind=NonUnique
//     ResidualFilter Gte { path: FieldPath(["age"]), value: Int64(30) }
//     Limit 10
//     OrderBy FieldPath(["age"]) Desc
//
// One line per plan element, each after the first indented by two blanks and every line ended by a
// line feed. By plan:
//   IndexLookup index=N kind=K; [ResidualFilter F]; [Limit L]; [OrderBy P D]
//   IndexRangeLookup index=N kind=K; [KeyRange lo >|>= V]; [KeyRange hi <|<= V]; [ResidualFilter
//   F];
//     [Limit L]; [OrderBy P D]
//   CollectionScan; [Filter F]; [Limit L]; [OrderBy P D]
// Names and strings are quoted as error texts quote names (`quote_name`), values take their
// diagnostic form (`ScalarValue::fmt_debug`), filters and paths the form of query/filter.h. The
// looked-up key of an IndexLookup is not shown.
#pragma once

#include <string>

#include "query/planner.h"

namespace tarnwick {

[[nodiscard]] std::string render_plan(const QueryPlan& plan);

}  // namespace tarnwick
