// The ORDER BY of queries: the row comparator and the ordering and cutting of a result list.
//
// Order. Rows compare by `encode_sort_key` (record/scalar.h) of the scalar at the order path;
// rows without a scalar there (missing, Null, List or Object) come after every other row. Equal
// rows compare by the primary field's sort key when the collection has one. Desc reverses all of
// it, so descending puts rows without a value first and breaks ties descending too.
//
// Cost. `order_and_limit_rows` computes each row's keys once and sorts the decorated entries, never
// recomputing a key per comparison. With a limit below the row count it selects the first `limit`
// entries (linear on average) and sorts only those, and rows are moved only once they are known
// to be kept. Rows that compare equal keep their input order in every case, so the result is
// always that of a stable full sort followed by the cut.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/row_value.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

enum class OrderDirection : uint8_t { Asc = 0, Desc = 1 };

struct OrderBy {
  FieldPath path;
  OrderDirection direction = OrderDirection::Asc;
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// The sort key (`encode_sort_key`) of the scalar at `path`, or none when there is no scalar there
// (missing, Null, a List or an Object).
[[nodiscard]] std::optional<Bytes> sort_key_at(const Row& row, const FieldPath& path);

// The order of two rows under `path` and `direction`, ties broken by `tie_break` when given.
[[nodiscard]] std::strong_ordering compare_rows_for_order(const Row& a, const Row& b, const FieldPath& path,
                                                          OrderDirection direction,
                                                          const std::optional<FieldPath>& tie_break);

// Orders `rows` in place by `order` (ties by the one-segment path `primary_field` when given) and
// cuts the list to `limit` rows when a limit is given. Without an order only the cut happens.
void order_and_limit_rows(std::vector<Row>& rows, const std::optional<OrderBy>& order,
                          std::optional<uint64_t> limit, const std::optional<std::string>& primary_field);

// The same over borrowed rows, for executors that copy only the rows they return. The pointers
// must stay valid for the call; the vector is reordered and cut.
void order_and_limit_row_refs(std::vector<const Row*>& rows, const std::optional<OrderBy>& order,
                              std::optional<uint64_t> limit, const std::optional<std::string>& primary_field);

}  // namespace tarnwick
