/*
 * Pages sit in a hash map and their numbers in a recency list; each map entry stores the iterator
 * of its list node, so that node is moved or unlinked without a search. Hits and inserts move a
 * page to the back, and eviction takes from the front. Each removal goes through `erase`, which
 * keeps both containers in step.
 */
#include "store/page_cache.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

PageCache::PageCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}

PageBytes PageCache::get(uint64_t page_number) {
  auto it = pages_.find(page_number);
  if (it == pages_.end()) return nullptr;
  // Splicing relinks the node without invalidating iterators, so the stored place stays correct.
  order_.splice(order_.end(), order_, it->second.place);
  return it->second.bytes;
}

void PageCache::insert(uint64_t page_number, PageBytes bytes) {
  if (auto it = pages_.find(page_number); it != pages_.end()) {
    it->second.bytes = std::move(bytes);
    order_.splice(order_.end(), order_, it->second.place);
    return;
  }
  while (pages_.size() >= capacity_ && !order_.empty()) erase(pages_.find(order_.front()));
  order_.push_back(page_number);
  pages_.emplace(page_number, Entry{std::move(bytes), std::prev(order_.end())});
}

void PageCache::remove_range(uint64_t first, uint64_t last) {
  if (first > last) return;
  // A large write spans more page numbers than the cache can hold: walk the cache instead.
  if (last - first >= pages_.size()) {
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto next = std::next(it);
      if (it->first >= first && it->first <= last) erase(it);
      it = next;
    }
    return;
  }
  // The exit test sits in the body because `p <= last` would hold forever when last is UINT64_MAX.
  for (uint64_t p = first;; ++p) {
    if (auto it = pages_.find(p); it != pages_.end()) erase(it);
    if (p == last) break;
  }
}

void PageCache::retain_below(uint64_t new_length, uint64_t page_size) {
  for (auto it = pages_.begin(); it != pages_.end();) {
    auto next = std::next(it);
    const uint64_t p = it->first;
    const bool start_overflows = page_size != 0 && p > UINT64_MAX / page_size;
    const uint64_t start = start_overflows ? 0 : p * page_size;
    const uint64_t end = start > UINT64_MAX - page_size ? UINT64_MAX : start + page_size;
    // With 16384-byte pages and new_length 20000, page 0 ends at 16384 and stays; page 1 ends at
    // 32768 and goes.
    if (start_overflows || end > new_length) erase(it);
    it = next;
  }
}

void PageCache::erase(std::unordered_map<uint64_t, Entry>::iterator it) {
  // The list node goes first, because its place is read from the map entry destroyed next.
  order_.erase(it->second.place);
  pages_.erase(it);
}

}  // namespace tarnwick
