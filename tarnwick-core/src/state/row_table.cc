#include "state/row_table.h"

#include <algorithm>

#include "util/parallel.h"

namespace tarnwick {

namespace {

// The table of changes in strictly ascending key order, none of them an erase: its leaves made in
// chunks side by side.
RowTable::Tree tree_of_ascending(std::vector<RowTable::Change>& changes) {
  auto tree = build_tree_in_chunks<RowTable::Tree>(
      changes.size(), [&](size_t begin, size_t end, auto& chain) {
        for (size_t i = begin; i < end; ++i)
          chain.append_ascending(std::move(changes[i].first), std::move(changes[i].second));
        return true;
      });
  changes.clear();
  return std::move(*tree);
}

// Whether the changes are in strictly ascending key order and none is an erase: checked in
// chunks side by side, each change against the next.
bool ascending_without_erases(const std::vector<RowTable::Change>& changes) {
  constexpr size_t kChangesPerChunk = 65536;  // below this many a thread costs more than it saves
  const size_t chunks = std::clamp<size_t>(changes.size() / kChangesPerChunk, 1, worker_threads());
  std::vector<char> good(chunks, 1);
  for_each_chunk(changes.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!changes[i].second ||
          (i + 1 < changes.size() && !RowTable::key_order(changes[i], changes[i + 1]))) {
        good[chunk] = 0;
        return;
      }
    }
  });
  return std::find(good.begin(), good.end(), 0) == good.end();
}

}  // namespace

RowTable RowTable::build(std::vector<Change> changes) {
  RowTable table;
  if (ascending_without_erases(changes)) {
    table.tree_ = tree_of_ascending(changes);
    return table;
  }
  // Keys out of order, repeated or erased: of each key's changes only the last one counts, since
  // a stored row replaces the whole row before it and an erase leaves nothing of it.
  std::stable_sort(changes.begin(), changes.end(), key_order);
  std::vector<Change> kept;
  kept.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].first == changes[i].first) continue;
    if (changes[i].second) kept.push_back(std::move(changes[i]));
  }
  // Strictly ascending now.
  table.tree_ = tree_of_ascending(kept);
  return table;
}

}  // namespace tarnwick
