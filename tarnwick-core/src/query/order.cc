#include "query/order.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "record/row_materialize.h"
#include "record/scalar.h"

namespace tarnwick {

namespace {

// The sort key of the scalar at `path` into `out`; false, and `out` left empty, when there is no
// scalar there.
bool sort_key_into(const Row& row, const FieldPath& path, Bytes& out) {
  out.clear();
  const RowValue* found = find_value_at_path(row, path.segments);
  const ScalarValue* scalar = found ? found->as_scalar() : nullptr;
  if (scalar == nullptr) return false;
  append_sort_key(*scalar, out);
  return true;
}

bool sort_key_into(const StoredRow& row, const ResolvedPath& path, Bytes& out) {
  out.clear();
  const std::optional<ValueView> found = row.find(path);
  if (!found || !found->is_scalar()) return false;
  append_sort_key(found->scalar(), out);
  return true;
}

int compare_bytes(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Absent keys (null) come after present ones.
int compare_keys(const Bytes* a, const Bytes* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr) == (b == nullptr) ? 0 : (a != nullptr ? -1 : 1);
  return compare_bytes(*a, *b);
}

const Bytes* key_or_null(const std::optional<Bytes>& key) { return key ? &*key : nullptr; }

std::strong_ordering to_ordering(int c) {
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::optional<Bytes> sort_key_at(const Row& row, const FieldPath& path) {
  Bytes key;
  if (!sort_key_into(row, path, key)) return std::nullopt;
  return key;
}

std::optional<Bytes> sort_key_at(const StoredRow& row, const ResolvedPath& path) {
  Bytes key;
  if (!sort_key_into(row, path, key)) return std::nullopt;
  return key;
}

std::strong_ordering compare_rows_for_order(const Row& a, const Row& b, const FieldPath& path,
                                            OrderDirection direction, const std::optional<FieldPath>& tie_break) {
  int c = compare_keys(key_or_null(sort_key_at(a, path)), key_or_null(sort_key_at(b, path)));
  if (c == 0 && tie_break) {
    c = compare_keys(key_or_null(sort_key_at(a, *tie_break)), key_or_null(sort_key_at(b, *tie_break)));
  }
  if (direction == OrderDirection::Desc) c = -c;
  return to_ordering(c);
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
  int c = compare_keys(a.has_key ? &a.key : nullptr, b.has_key ? &b.key : nullptr);
  if (c == 0 && tie_break_) {
    for (const Entry* e : {&a, &b}) {
      if (!e->tie_known) {
        e->has_tie = sort_key_into(**e->row, *tie_break_, e->tie);
        e->tie_known = true;
      }
    }
    c = compare_keys(a.has_tie ? &a.tie : nullptr, b.has_tie ? &b.tie : nullptr);
  }
  if (desc_) c = -c;
  if (c != 0) return c < 0;
  return a.pos < b.pos;
}

void OrderedRows::offer(const RowPtr& row) {
  const uint64_t pos = offered_++;
  if (limit_ && *limit_ == 0) return;
  Entry& e = spare_;
  e.has_key = sort_key_into(*row, path_, e.key);
  e.row = &row;
  e.pos = pos;
  e.tie_known = false;
  const auto by_less = [this](const Entry& a, const Entry& b) { return less(a, b); };
  if (!limit_ || kept_.size() < *limit_) {
    kept_.push_back(std::move(e));
    e = Entry{};
    if (limit_) std::push_heap(kept_.begin(), kept_.end(), by_less);
    return;
  }
  // Full: the row replaces the worst kept one when it comes before it. A later row never beats an
  // equal earlier one, so ties go to the row offered first.
  if (!less(e, kept_.front())) return;
  std::pop_heap(kept_.begin(), kept_.end(), by_less);
  std::swap(kept_.back(), e);
  std::push_heap(kept_.begin(), kept_.end(), by_less);
}

std::vector<const RowPtr*> OrderedRows::take() {
  std::sort(kept_.begin(), kept_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
  std::vector<const RowPtr*> out;
  out.reserve(kept_.size());
  for (const Entry& e : kept_) out.push_back(e.row);
  kept_.clear();
  return out;
}

void order_and_limit_rows(std::vector<Row>& rows, const std::optional<OrderBy>& order, std::optional<uint64_t> limit,
                          const std::optional<std::string>& primary_field) {
  if (!order) {
    if (limit && *limit < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*limit), rows.end());
    return;
  }
  std::vector<RowPtr> stored;
  stored.reserve(rows.size());
  for (const Row& row : rows) stored.push_back(StoredRow::encode(row));
  OrderedRows ordered(*order, limit, primary_field);
  for (const RowPtr& row : stored) ordered.offer(row);
  std::vector<Row> out;
  for (const RowPtr* kept : ordered.take()) out.push_back(std::move(rows[static_cast<size_t>(kept - stored.data())]));
  rows = std::move(out);
}

}  // namespace tarnwick
