// The ORDER BY of queries: the order of two values and the ordering and cutting of a result list.
//
// Order. Rows compare by `encode_sort_key` (record/scalar.h) of the scalar at the order path;
// rows without a scalar there (missing, Null, List or Object) come after every other row. Equal
// rows compare by the primary field's sort key when the collection has one. Desc reverses all of
// it, so descending puts rows without a value first and breaks ties descending too.
//
// Cost. `OrderedRows` takes the stored rows one at a time as an access path produces them and
// reads each row's order value once, in place (the path's names are resolved once), as a view into
// the row: nothing is encoded and nothing allocated per row. With a limit it keeps only the best
// `limit` rows (a bounded heap), so one pass and memory proportional to the limit suffice, and a
// row that does not beat the worst kept one costs one comparison (and no filter: `offer_if` asks
// the condition only of rows that would be kept); without a limit it keeps every
// row and sorts once at the end. Rows that compare equal keep the order in which they were
// offered, so the result is always that of a stable full sort followed by the cut.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/row_value.h"
#include "record/stored_row.h"
#include "schema/schema.h"
#include "state/row_table.h"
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
[[nodiscard]] std::optional<Bytes> sort_key_at(const StoredRow& row, const ResolvedPath& path);

// The ascending order of two order values (<0, 0, >0): by sort key, a missing value after every
// present one.
[[nodiscard]] int compare_order_values(const std::optional<ScalarView>& a,
                                       const std::optional<ScalarView>& b);

// The rows of one result under `order`, offered one at a time (see Cost above). The pointers
// offered are borrowed and must outlive `take`.
class OrderedRows {
 public:
  OrderedRows(const OrderBy& order, std::optional<uint64_t> limit,
              const std::optional<std::string>& primary_field);

  void offer(const RowPtr& row) {
    offer_if(row, [] { return true; });
  }
  // Offers `row` when `passes()` holds, and asks only when the row would be kept: one that does
  // not beat the worst kept row of a full limit is dropped without it.
  template <class Passes>
  void offer_if(const RowPtr& row, Passes&& passes) {
    const Entry e = entry_for(row);
    if (would_keep(e) && passes()) keep(e);
  }
  // The kept rows in result order, as the pointers offered. The object keeps nothing afterwards.
  [[nodiscard]] std::vector<const RowPtr*> take();

 private:
  // One offered row with its order value and its offer position, which makes the order total. The
  // tie-break value is needed only when two order values are equal, so it is read on first use.
  // The views point into the offered rows.
  struct Entry {
    std::optional<ScalarView> value;
    const RowPtr* row = nullptr;
    uint64_t pos = 0;
    mutable std::optional<ScalarView> tie;
    mutable bool tie_known = false;
  };
  [[nodiscard]] bool less(const Entry& a, const Entry& b) const;
  // The entry of the next row offered.
  [[nodiscard]] Entry entry_for(const RowPtr& row);
  [[nodiscard]] bool would_keep(const Entry& e) const;
  void keep(const Entry& e);

  ResolvedPath path_;
  std::optional<ResolvedPath> tie_break_;
  bool desc_ = false;
  std::optional<uint64_t> limit_;
  std::vector<Entry> kept_;  // a max-heap under `less` while a limit is full, else in offer order
  uint64_t offered_ = 0;
};

}  // namespace tarnwick
