#include "query/order.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "db/row_materialize.h"
#include "record/scalar.h"

namespace tarnwick {

namespace {

// The sort key of the scalar at `path`, or none when there is no scalar there.
std::optional<Bytes> sort_key_at(const Row& row, const FieldPath& path) {
  const RowValue* found = find_value_at_path(row, path.segments);
  const ScalarValue* scalar = found ? found->as_scalar() : nullptr;
  if (scalar == nullptr) return std::nullopt;
  return encode_sort_key(*scalar);
}

int compare_bytes(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Absent keys come after present ones.
int compare_keys(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  if (!a || !b) return (a.has_value() == b.has_value()) ? 0 : (a ? -1 : 1);
  return compare_bytes(*a, *b);
}

std::strong_ordering to_ordering(int c) {
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// One row decorated with its keys, computed once, and its input position, which makes the order
// total and every sort below stable.
struct SortEntry {
  std::optional<Bytes> key;
  std::optional<Bytes> tie;
  size_t pos = 0;
};

struct EntryLess {
  bool desc;
  bool operator()(const SortEntry& a, const SortEntry& b) const {
    int c = compare_keys(a.key, b.key);
    if (c == 0) c = compare_keys(a.tie, b.tie);
    if (desc) c = -c;
    if (c != 0) return c < 0;
    return a.pos < b.pos;
  }
};

// The input positions of the rows to keep, in output order. `row_at(i)` gives row i of `n`.
template <class RowAt>
std::vector<size_t> ordered_positions(size_t n, RowAt row_at, const OrderBy& order, std::optional<uint64_t> limit,
                                      const std::optional<std::string>& primary_field) {
  // Ordering by the primary field itself makes its tie-break a repeat of the same comparison.
  std::optional<FieldPath> tie_break;
  if (primary_field && !(order.path.size() == 1 && order.path.first() == *primary_field)) {
    tie_break = FieldPath{*primary_field};
  }
  std::vector<SortEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& row = row_at(i);
    entries[i].key = sort_key_at(row, order.path);
    if (tie_break) entries[i].tie = sort_key_at(row, *tie_break);
    entries[i].pos = i;
  }
  const EntryLess less{order.direction == OrderDirection::Desc};
  size_t keep = n;
  if (limit && *limit < n) {
    keep = static_cast<size_t>(*limit);
    if (keep > 0) std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                                   entries.end(), less);
    entries.resize(keep);
  }
  std::sort(entries.begin(), entries.end(), less);
  std::vector<size_t> positions(keep);
  for (size_t i = 0; i < keep; ++i) positions[i] = entries[i].pos;
  return positions;
}

}  // namespace

std::strong_ordering compare_rows_for_order(const Row& a, const Row& b, const FieldPath& path,
                                            OrderDirection direction, const std::optional<FieldPath>& tie_break) {
  int c = compare_keys(sort_key_at(a, path), sort_key_at(b, path));
  if (c == 0 && tie_break) c = compare_keys(sort_key_at(a, *tie_break), sort_key_at(b, *tie_break));
  if (direction == OrderDirection::Desc) c = -c;
  return to_ordering(c);
}

void order_and_limit_rows(std::vector<Row>& rows, const std::optional<OrderBy>& order, std::optional<uint64_t> limit,
                          const std::optional<std::string>& primary_field) {
  if (!order) {
    if (limit && *limit < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*limit), rows.end());
    return;
  }
  const std::vector<size_t> positions =
      ordered_positions(rows.size(), [&](size_t i) -> const Row& { return rows[i]; }, *order, limit, primary_field);
  std::vector<Row> out;
  out.reserve(positions.size());
  for (size_t pos : positions) out.push_back(std::move(rows[pos]));
  rows = std::move(out);
}

void order_and_limit_row_refs(std::vector<const Row*>& rows, const std::optional<OrderBy>& order,
                              std::optional<uint64_t> limit, const std::optional<std::string>& primary_field) {
  if (!order) {
    if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
    return;
  }
  const std::vector<size_t> positions =
      ordered_positions(rows.size(), [&](size_t i) -> const Row& { return *rows[i]; }, *order, limit, primary_field);
  std::vector<const Row*> out;
  out.reserve(positions.size());
  for (size_t pos : positions) out.push_back(rows[pos]);
  rows = std::move(out);
}

}  // namespace tarnwick
