#include "query/order.h"

#include <algorithm>

#include "record/scalar.h"

namespace tarnwick {

namespace {

// The scalar at `path`, as a view into the row; none when there is no scalar there.
std::optional<ScalarView> order_value(const StoredRow& row, const ResolvedPath& path) {
  const std::optional<ValueView> found = row.find(path);
  return found ? found->as_scalar() : std::nullopt;
}

}  // namespace

int compare_order_values(const std::optional<ScalarView>& a, const std::optional<ScalarView>& b) {
  if (!a || !b) return a.has_value() == b.has_value() ? 0 : (a ? -1 : 1);
  return compare_sort_keys(*a, *b);
}

std::optional<Bytes> sort_key_at(const StoredRow& row, const ResolvedPath& path) {
  const std::optional<ScalarView> value = order_value(row, path);
  if (!value) return std::nullopt;
  Bytes key;
  append_sort_key(*value, key);
  return key;
}

OrderedRows::OrderedRows(const OrderBy& order, std::optional<uint64_t> limit,
                         const std::optional<std::string>& primary_field)
    : path_(order.path), desc_(order.direction == OrderDirection::Desc), limit_(limit) {
  // Ordering by the primary field itself makes its tie-break a repeat of the same comparison.
  if (primary_field && !order.path.is_top_level(*primary_field)) {
    tie_break_ = ResolvedPath(FieldPath{*primary_field});
  }
}

bool OrderedRows::less(const Entry& a, const Entry& b) const {
  int c = compare_order_values(a.value, b.value);
  if (c == 0 && tie_break_) {
    for (const Entry* e : {&a, &b}) {
      if (!e->tie_known) {
        e->tie = order_value(**e->row, *tie_break_);
        e->tie_known = true;
      }
    }
    c = compare_order_values(a.tie, b.tie);
  }
  if (desc_) c = -c;
  if (c != 0) return c < 0;
  return a.pos < b.pos;
}

OrderedRows::Entry OrderedRows::entry_for(const RowPtr& row) {
  return Entry{.value = order_value(*row, path_), .row = &row, .pos = offered_++};
}

bool OrderedRows::would_keep(const Entry& e) const {
  if (!limit_) return true;
  if (*limit_ == 0) return false;
  if (kept_.size() < *limit_) return true;
  // Full: only a row that comes before the worst kept one. A later row never beats an equal
  // earlier one, so ties go to the row offered first.
  return less(e, kept_.front());
}

void OrderedRows::keep(const Entry& e) {
  const auto by_less = [this](const Entry& a, const Entry& b) { return less(a, b); };
  if (!limit_ || kept_.size() < *limit_) {
    kept_.push_back(e);
    if (limit_) std::push_heap(kept_.begin(), kept_.end(), by_less);
    return;
  }
  std::pop_heap(kept_.begin(), kept_.end(), by_less);
  kept_.back() = e;
  std::push_heap(kept_.begin(), kept_.end(), by_less);
}

std::vector<const RowPtr*> OrderedRows::take() {
  std::sort(kept_.begin(), kept_.end(),
            [this](const Entry& a, const Entry& b) { return less(a, b); });
  std::vector<const RowPtr*> out;
  out.reserve(kept_.size());
  for (const Entry& e : kept_) out.push_back(e.row);
  kept_.clear();
  return out;
}

}  // namespace tarnwick
