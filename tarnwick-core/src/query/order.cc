#include "query/order.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "record/row_materialize.h"
#include "record/scalar.h"

namespace tarnwick {

namespace {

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

// One row decorated with its order key, computed once, and its input position, which makes the
// order total and every sort below stable. The tie-break key is needed only when two order keys
// are equal, so it is computed on first use and kept.
struct SortEntry {
  std::optional<Bytes> key;
  const Row* row = nullptr;
  size_t pos = 0;
  mutable std::optional<Bytes> tie;
  mutable bool tie_known = false;
};

struct EntryLess {
  const std::optional<FieldPath>* tie_break;
  bool desc;

  const std::optional<Bytes>& tie_of(const SortEntry& e) const {
    if (!e.tie_known) {
      e.tie = sort_key_at(*e.row, **tie_break);
      e.tie_known = true;
    }
    return e.tie;
  }
  bool operator()(const SortEntry& a, const SortEntry& b) const {
    int c = compare_keys(a.key, b.key);
    if (c == 0 && tie_break->has_value()) c = compare_keys(tie_of(a), tie_of(b));
    if (desc) c = -c;
    if (c != 0) return c < 0;
    return a.pos < b.pos;
  }
};

// Small limits keep only the best `limit` entries seen so far in a heap while the rows stream
// past, so memory stays proportional to the limit.
constexpr uint64_t kStreamingLimit = 1024;

// The input positions of the rows to keep, in output order. `row_at(i)` gives row i of `n`.
template <class RowAt>
std::vector<size_t> ordered_positions(size_t n, RowAt row_at, const OrderBy& order, std::optional<uint64_t> limit,
                                      const std::optional<std::string>& primary_field) {
  // Ordering by the primary field itself makes its tie-break a repeat of the same comparison.
  std::optional<FieldPath> tie_break;
  if (primary_field && !(order.path.size() == 1 && order.path.first() == *primary_field)) {
    tie_break = FieldPath{*primary_field};
  }
  const EntryLess less{&tie_break, order.direction == OrderDirection::Desc};
  auto entry_at = [&](size_t i) {
    const Row& row = row_at(i);
    return SortEntry{.key = sort_key_at(row, order.path), .row = &row, .pos = i};
  };

  std::vector<SortEntry> entries;
  if (limit && *limit < n && *limit <= kStreamingLimit) {
    const size_t keep = static_cast<size_t>(*limit);
    if (keep == 0) return {};
    entries.reserve(keep);
    for (size_t i = 0; i < n; ++i) {
      SortEntry e = entry_at(i);
      if (entries.size() < keep) {
        entries.push_back(std::move(e));
        std::push_heap(entries.begin(), entries.end(), less);
      } else if (less(e, entries.front())) {
        std::pop_heap(entries.begin(), entries.end(), less);
        entries.back() = std::move(e);
        std::push_heap(entries.begin(), entries.end(), less);
      }
    }
  } else {
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i) entries.push_back(entry_at(i));
    if (limit && *limit < n) {
      const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(*limit);
      std::nth_element(entries.begin(), cut, entries.end(), less);
      entries.erase(cut, entries.end());
    }
  }
  std::sort(entries.begin(), entries.end(), less);
  std::vector<size_t> positions(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) positions[i] = entries[i].pos;
  return positions;
}

}  // namespace

std::optional<Bytes> sort_key_at(const Row& row, const FieldPath& path) {
  const RowValue* found = find_value_at_path(row, path.segments);
  const ScalarValue* scalar = found ? found->as_scalar() : nullptr;
  if (scalar == nullptr) return std::nullopt;
  return encode_sort_key(*scalar);
}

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
