// The page cache of one `Pager`: whole pages of its file, evicted least recently used first.
//
// A cached page is a snapshot of page-size bytes of the file as they were read, with zeros beyond
// the end of the file when it is the last, short page. Pages are immutable once read and are held
// by shared pointer, so a hit hands out a reference instead of copying 16 KiB under the lock; the
// reader copies only the bytes it asked for, after the lock is released. A page removed or replaced
// while a reader still holds it stays valid for that reader.
//
// "Use" is a hit in `get` or an `insert`; a page removed by a write or a truncation loses its
// place.
//
// Not thread-safe: the `Pager` guards its cache with its own mutex, never held during file I/O.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tarnwick {

using PageBytes = std::shared_ptr<const uint8_t[]>;

class PageCache {
 public:
  // Holds at most max(capacity, 1) pages.
  explicit PageCache(uint64_t capacity);

  // The cached page, or null; a hit makes the page the most recently used.
  [[nodiscard]] PageBytes get(uint64_t page_number);
  // Stores the page as the most recently used, replacing a cached copy of it, or else first
  // evicting least recently used pages until there is room.
  void insert(uint64_t page_number, PageBytes bytes);
  // Drops every cached page numbered first..last inclusive.
  void remove_range(uint64_t first, uint64_t last);
  // Drops every page that does not lie wholly below `new_length`, the page holding it included.
  void retain_below(uint64_t new_length, uint64_t page_size);

  [[nodiscard]] uint64_t capacity() const { return capacity_; }
  [[nodiscard]] size_t size() const { return pages_.size(); }
  [[nodiscard]] bool contains(uint64_t page_number) const { return pages_.contains(page_number); }
  // Page numbers from least to most recently used.
  [[nodiscard]] std::vector<uint64_t> use_order() const { return {order_.begin(), order_.end()}; }

 private:
  struct Entry {
    PageBytes bytes;
    std::list<uint64_t>::iterator place;  // in order_
  };
  void erase(std::unordered_map<uint64_t, Entry>::iterator it);

  // Invariant: order_ holds each key of pages_ exactly once and nothing else, least recently used
  // at the front. The list gives constant-time moves to the back where a queue would need a pass.
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, Entry> pages_;
  uint64_t capacity_;
};

}  // namespace tarnwick
