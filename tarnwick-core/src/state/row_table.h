// Every stored row of every collection, keyed by (collection id, primary-key bytes).
//
// The table is copied at every transaction begin and published as an immutable snapshot after
// every write, so it is a persistent tree: a copy costs O(1) and shares every node; a change
// path-copies O(log n) nodes and never shows in another copy. Rows are held in their stored form
// (record/stored_row.h) by counted pointer, so that copying a tree node copies pointers, not rows,
// and a published snapshot and a query result share the rows of the table. A stored row is never
// changed in place: a replacement is a new row under the same key.
//
// Keys are the collection id in big-endian order followed by the primary-key bytes. They are
// ordered by collection id first, so the rows of one collection are contiguous and a scan of a
// collection touches only its own rows; within a collection by primary key as `RowKeyLess` says:
// a primary key of eight bytes (a 64-bit integer, stored little-endian) by its value, so that rows
// inserted in ascending order of such keys land side by side at the end of the table rather than
// all over it, and other keys bytewise.
//
// Thread safety: as for `PersistentBTree`. One table object is changed only by the thread that
// holds the database for writing; copies may be read from any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/primary_key_order.h"
#include "record/row_value.h"
#include "record/stored_row.h"
#include "util/persistent_btree.h"

namespace tarnwick {

// The order of the table's keys. By collection id (the first four bytes, big-endian), then within
// a collection by primary key in `PrimaryKeyOrder` (record/primary_key_order.h).
struct RowKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    constexpr size_t kHead = 4;
    if (a.size() < kHead || b.size() < kHead) return a < b;
    uint32_t ca, cb;
    std::memcpy(&ca, a.data(), kHead);
    std::memcpy(&cb, b.data(), kHead);
    if (ca != cb) return std::byteswap(ca) < std::byteswap(cb);
    return pk_less(a.substr(kHead), b.substr(kHead));
  }
  // The order of two primary keys of one collection, as the table orders their keys.
  [[nodiscard]] static bool pk_less(std::string_view a, std::string_view b) noexcept {
    return PrimaryKeyOrder::less(a, b);
  }
  [[nodiscard]] static bool pk_less(std::span<const uint8_t> a,
                                    std::span<const uint8_t> b) noexcept {
    return PrimaryKeyOrder::less(a, b);
  }
};

class RowTable {
 public:
  using Tree = PersistentBTree<std::string, RowPtr, RowKeyLess>;
  // A key of the table (`make_key`) with the row to store under it, or a null row to erase it.
  using Change = Tree::value_type;

  // The table that applying `changes` in order to an empty table gives: each row stored under its
  // key, replacing a stored row; a null row erasing the key's row (an absent key is no error).
  // Built bottom up, its leaves in chunks side by side, when the keys are strictly ascending and
  // nothing is erased (a checkpoint lists its rows so); otherwise after a stable sort that keeps
  // each key's last change.
  [[nodiscard]] static RowTable build(std::vector<Change> changes);
  // The table's order of two changes' keys.
  [[nodiscard]] static bool key_order(const Change& a, const Change& b) noexcept {
    return RowKeyLess{}(a.first, b.first);
  }
  // The table of a tree whose keys are keys of this table, built elsewhere (bottom up from its
  // leaves, by a load that makes them side by side).
  [[nodiscard]] static RowTable of_tree(Tree tree) {
    RowTable table;
    table.tree_ = std::move(tree);
    return table;
  }

  [[nodiscard]] static std::string make_key(uint32_t collection_id, std::span<const uint8_t> pk) {
    std::string key = key_head(collection_id, pk.size());
    key.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return key;
  }
  // `make_key` of a primary-key value's key bytes (`scalar_key_bytes`), made in place.
  [[nodiscard]] static std::string make_value_key(uint32_t collection_id, ScalarView pk) {
    std::string key = key_head(collection_id, 8);
    append_scalar_key_bytes(pk, key);
    return key;
  }
  // The collection id that a key of this table begins with (the inverse of `make_key`'s prefix).
  [[nodiscard]] static uint32_t collection_of_key(std::string_view key) {
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id = (id << 8) | static_cast<uint8_t>(key[i]);
    return id;
  }

  [[nodiscard]] const StoredRow* find(uint32_t collection_id, std::span<const uint8_t> pk) const {
    const RowPtr* row = find_stored(collection_id, pk);
    return row ? row->get() : nullptr;
  }
  [[nodiscard]] RowPtr find_shared(uint32_t collection_id, std::span<const uint8_t> pk) const {
    const RowPtr* row = find_stored(collection_id, pk);
    return row ? *row : nullptr;
  }
  // The table's own pointer of the row, valid until the table is next changed or destroyed; null
  // when there is no such row.
  [[nodiscard]] const RowPtr* find_stored(uint32_t collection_id,
                                          std::span<const uint8_t> pk) const {
    return tree_.find(std::string_view(make_key(collection_id, pk)));
  }
  // `find_stored` of several keys of the table (`make_key` form) at once: out[i] for keys[i]. The
  // lookups go in step and overlap their waits on the tree's nodes.
  void find_stored_batch(std::span<const std::string_view> keys,
                         std::span<const RowPtr*> out) const {
    tree_.find_batch(keys.data(), std::min(keys.size(), out.size()), out.data());
  }
  [[nodiscard]] bool contains(uint32_t collection_id, std::span<const uint8_t> pk) const {
    return find(collection_id, pk) != nullptr;
  }

  // Stores `row` (in its stored form) under the key, replacing a stored row. True when the key
  // was new.
  bool insert(uint32_t collection_id, std::span<const uint8_t> pk, const Row& row) {
    return tree_.insert_or_assign(make_key(collection_id, pk), StoredRow::encode(row));
  }
  bool insert_shared(uint32_t collection_id, std::span<const uint8_t> pk, RowPtr row) {
    return tree_.insert_or_assign(make_key(collection_id, pk), std::move(row));
  }
  // Stores `row` under the key when the key is absent; true then. A present key keeps its row, and
  // the table changes nothing for it (no node of a shared tree is copied): one search either way.
  bool insert_shared_if_absent(uint32_t collection_id, std::span<const uint8_t> pk, RowPtr row) {
    return tree_.insert_if_absent(make_key(collection_id, pk), std::move(row));
  }
  // True when a row was removed.
  bool erase(uint32_t collection_id, std::span<const uint8_t> pk) {
    return tree_.erase(std::string_view(make_key(collection_id, pk)));
  }

  // Calls fn(pk_bytes, row) for each row of the collection in table order (`RowKeyLess`), until fn
  // returns false. `pk_bytes` is a view valid during the call.
  template <class Fn>
  void for_each_in_collection(uint32_t collection_id, Fn&& fn) const {
    for_each_shared_in_collection(collection_id, [&](std::span<const uint8_t> pk,
                                                     const RowPtr& row) { return fn(pk, *row); });
  }
  // The same with the row's shared pointer, which stays valid (and its row unchanged) until the
  // table is next changed or destroyed.
  template <class Fn>
  void for_each_shared_in_collection(uint32_t collection_id, Fn&& fn) const {
    const std::string prefix = make_key(collection_id, {});
    const auto end = tree_.end();
    auto it = tree_.lower_bound(std::string_view(prefix));
    // A row's bytes are a separate allocation, so a walk that reads each row would wait on every
    // first touch: `ahead` runs a few entries before `it` and asks for the row it passes early,
    // its first two lines (a field past the first few of a row lies in the second).
    auto ahead = it;
    for (int i = 0; i < kPrefetchDistance && ahead != end; ++i) ++ahead;
    for (; it != end; ++it) {
      if (ahead != end) {
        const auto* row = reinterpret_cast<const char*>(ahead.value().get());
        __builtin_prefetch(row);
        __builtin_prefetch(row + 64);
        ++ahead;
      }
      const std::string& key = it.key();
      if (key.compare(0, 4, prefix) != 0) break;
      const auto* bytes = reinterpret_cast<const uint8_t*>(key.data()) + 4;
      if (!fn(std::span<const uint8_t>(bytes, key.size() - 4), it.value())) break;
    }
  }

  [[nodiscard]] size_t size() const { return tree_.size(); }
  [[nodiscard]] bool empty() const { return tree_.empty(); }
  [[nodiscard]] const Tree& tree() const { return tree_; }

  // Rows ahead of the one read that a walk over a collection starts loading.
  static constexpr int kPrefetchDistance = 8;

 private:
  // A key's first four bytes, the collection id big-endian, with room for `pk_size` more.
  [[nodiscard]] static std::string key_head(uint32_t collection_id, size_t pk_size) {
    std::string key;
    key.reserve(4 + pk_size);
    for (int shift = 24; shift >= 0; shift -= 8)
      key.push_back(static_cast<char>(collection_id >> shift));
    return key;
  }
  Tree tree_;
};

}  // namespace tarnwick
