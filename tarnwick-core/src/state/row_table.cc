#include "state/row_table.h"

#include <algorithm>

namespace tarnwick {

RowTable RowTable::build(std::vector<Change> changes) {
  RowTable table;
  const bool erases = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return !c.second; });
  if (!erases) {
    if (auto tree = Tree::from_sorted(std::move(changes))) {
      table.tree_ = std::move(*tree);
      return table;
    }
  }
  // Keys out of order, repeated or erased: of each key's changes only the last one counts, since
  // a stored row replaces the whole row before it and an erase leaves nothing of it.
  const auto by_key = [](const Change& a, const Change& b) { return RowKeyLess{}(a.first, b.first); };
  std::stable_sort(changes.begin(), changes.end(), by_key);
  std::vector<Change> kept;
  kept.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].first == changes[i].first) continue;
    if (changes[i].second) kept.push_back(std::move(changes[i]));
  }
  // Strictly ascending now, so the build cannot refuse it.
  table.tree_ = std::move(Tree::from_sorted(std::move(kept)).value());
  return table;
}

}  // namespace tarnwick
