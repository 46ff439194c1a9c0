// The in-memory secondary indexes of one database: every unique and non-unique index entry of
// every collection, with the lookups the query engine and the row writes use.
//
// Shape. Each (collection id, index name) pair gets a small number, its slot, from a directory
// ordered by the pair, so that one collection's indexes are found by a seek and never by a scan
// of the others. The entries live in ordered trees keyed by slot first:
//
//   unique          (slot, key bytes)              -> primary-key bytes
//   unique_words    (slot, u64 of an 8-byte key)   -> primary-key bytes
//   non_unique      (slot, key bytes, pk bytes)    -> nothing      keys of any length but 8
//   non_unique_words(slot, u64 of an 8-byte key, pk bytes) -> nothing
//   non_unique_word_keys(slot, big-endian u64 of an 8-byte key) -> nothing
//
// The primary keys of one non-unique key are ordered as the row table orders its rows
// (`PrimaryKeyOrder`, record/primary_key_order.h), not by their bytes: integer primary keys are
// little-endian, so in byte order the rows of one transaction, inserted with ascending ids, would
// fall all over each key's run and copy a shared leaf each. The walks hand a key's primary keys
// out in that order; the lists that promise byte order (`non_unique_get`, `non_unique_range`,
// `entries()`) put each key's primary keys in byte order as they are made.
//
// Keys carry no type tag (record/scalar.h), so a range reads a stored key back as a value of the
// bound's type: as text, or, for the numeric types, as a little-endian 64-bit word of exactly 8
// bytes. Byte order of the keys is the order of text, so text ranges walk the byte-ordered trees;
// a numeric range is at most two word intervals (signed and floating values wrap around the sign
// bit), so numeric ranges walk the word trees. A unique 8-byte key is filed both ways. A
// non-unique 8-byte key, one entry per row and often thousands of rows per key, is filed once, by
// its word; the byte order of those keys comes from the last tree, which holds each distinct key
// once (read as a big-endian word, an 8-byte key orders as its bytes), and a byte-ordered walk
// merges it with the non-unique tree, reading each such key's primary keys from the word tree.
// Either way a range costs O(log n + matches), and a non-unique key with many rows is many small
// entries, never one large set.
//
// Copies. The trees are persistent: copying an IndexState is O(1) and shares every node; a change
// copies only the O(log n) nodes on its path, never visible in another copy. A transaction's staged
// state and a published snapshot are such copies.
//
// Concurrency. No lock of its own. One IndexState is changed only by the thread that holds the
// database for writing; const operations may run concurrently, and distinct copies may be read
// and changed on distinct threads (see util/persistent_btree.h). Views returned by lookups stay
// valid until the state they came from is next changed or destroyed.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "index/key_bytes.h"
#include "index/payload.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/bytes.h"
#include "util/large_block.h"
#include "util/persistent_btree.h"

namespace tarnwick {

class IndexState {
 public:
  IndexState() = default;

  // Applies one change (the only way an IndexState changes):
  //   NonUnique Insert adds (key, pk) (again: no change); NonUnique Delete removes it (absent: no
  //   change). Unique Insert stores key -> pk, succeeds unchanged when the key already maps to pk,
  //   and fails with Schema UniqueIndexViolation when it maps to another pk. Unique Delete removes
  //   the key when it maps to pk, succeeds for an absent key, and fails with Format
  //   InvalidCatalogPayload "unique index delete pk_key mismatch" when it maps to another pk.
  // A failed entry leaves the state unchanged. The entry's bytes are only read.
  [[nodiscard]] Result<void> apply(const IndexEntry& entry);

  // NonUnique Insert entries gathered for one later `apply_batch` instead of being applied one by
  // one: a bulk write's entries then go into the trees in key order, each next one into a leaf
  // just changed, where one at a time they go to leaves all over the trees. A batch belongs to
  // one state: its entries name that state's slots.
  class NonUniqueBatch {
   public:
    [[nodiscard]] bool empty() const { return words_.empty() && keys_.empty(); }
    [[nodiscard]] size_t size() const { return words_.size() + keys_.size(); }
    void clear() {
      words_.clear();
      keys_.clear();
    }

   private:
    friend class IndexState;
    struct Word {
      uint32_t slot = 0;
      uint64_t word = 0;
      KeyBytes pk;
    };
    struct Key {
      uint32_t slot = 0;
      KeyBytes key;
      KeyBytes pk;
    };
    // Room for one more entry in `entries`. Past a few thousand entries it takes a large block
    // (util/large_block.h) at once, mapped but untouched beyond what the entries fill, rather than
    // doubling through the heap: a bulk load's entries fault in once per large page and are
    // copied once per large block rather than at every doubling.
    template <class T>
    static void make_room(LargeVector<T>& entries) {
      constexpr size_t kLargeCount = kLargeBlockBytes / sizeof(T);
      if (entries.size() == entries.capacity() && entries.size() >= kLargeCount / 64)
        entries.reserve(std::max(kLargeCount, 2 * entries.capacity()));
    }
    LargeVector<Word> words_;
    LargeVector<Key> keys_;
  };
  // Puts a NonUnique Insert entry in `batch` rather than in the state; its index gets its slot now,
  // as `apply` would give it. Until the batch is applied the state lacks the entry: the caller
  // applies it before the non-unique trees are read, or the state copied, or changed otherwise
  // than by `apply` of Unique entries, which only the unique trees hold.
  void defer_non_unique_insert(const IndexEntry& entry, NonUniqueBatch& batch);
  // The entries of `batch`, applied and taken out of it: the state is then the one that applying
  // them one by one, in any order, makes.
  void apply_batch(NonUniqueBatch& batch);

  // The state that applying `entries` in order to an empty state gives, with the same first error.
  // Entries listed as `entries()` lists them (all Inserts; each half strictly ascending in its
  // order) are built into the trees bottom up, each tree on a thread of its own; any other list is
  // applied one entry at a time. The entries' bytes are only read.
  [[nodiscard]] static Result<IndexState> from_entries(std::span<const IndexEntryRef> entries);

  // The primary key stored under `key` in a unique index, or none.
  [[nodiscard]] std::optional<std::span<const uint8_t>> unique_get(
      uint32_t collection_id, std::string_view index_name, std::span<const uint8_t> key) const;
  // The primary keys stored under `key` in a non-unique index, ascending by bytes; none when the
  // index or the key is absent (never an empty list).
  [[nodiscard]] std::optional<std::vector<Bytes>> non_unique_get(
      uint32_t collection_id, std::string_view index_name, std::span<const uint8_t> key) const;

  // The primary keys of every entry whose key lies within the bounds, as `key_in_range` judges it
  // (the lower bound, else the upper bound, gives the type keys are read as). Results come in no
  // defined order, except that one non-unique key's primary keys are adjacent and ascending by
  // bytes. An absent index gives an empty list.
  [[nodiscard]] std::vector<Bytes> unique_range(uint32_t collection_id, std::string_view index_name,
                                                const std::optional<ScalarValue>& lower,
                                                bool lower_inclusive,
                                                const std::optional<ScalarValue>& upper,
                                                bool upper_inclusive) const;
  [[nodiscard]] std::vector<Bytes> non_unique_range(
      uint32_t collection_id, std::string_view index_name, const std::optional<ScalarValue>& lower,
      bool lower_inclusive, const std::optional<ScalarValue>& upper, bool upper_inclusive) const;

  // The same walks one primary key at a time, stopping as soon as `visit` returns false: the keys
  // `non_unique_get` gives, and those `unique_range` or `non_unique_range` (by `unique`) gives, in
  // the same order but for one non-unique key's primary keys, which come in `PrimaryKeyOrder`
  // (the walks do not gather a key's primary keys to sort them). Each view is valid during its
  // call.
  using PrimaryKeyVisitor = std::function<bool(std::span<const uint8_t>)>;
  void visit_non_unique(uint32_t collection_id, std::string_view index_name,
                        std::span<const uint8_t> key, const PrimaryKeyVisitor& visit) const;
  void visit_range(uint32_t collection_id, std::string_view index_name, bool unique,
                   const std::optional<ScalarValue>& lower, bool lower_inclusive,
                   const std::optional<ScalarValue>& upper, bool upper_inclusive,
                   const PrimaryKeyVisitor& visit) const;

  // The order of one non-unique key's primary keys in a walk: the trees' own (`PrimaryKeyOrder`),
  // or their bytes (a prefix first). The trees keep a key's 8-byte primary keys apart from the
  // others, so the walk by bytes gathers those of each key it passes and sorts them; the others
  // come as the trees hold them.
  enum class TieOrder : uint8_t { Table, Bytes };
  // The entries `visit_range` walks, in the order of their keys read as the bounds' type, ascending
  // or (`descending`) descending, each with its key bytes; the primary keys of one non-unique key
  // come adjacent, ascending in `ties` order in an ascending walk and descending in a descending
  // one.
  // Keys are read as Int64, Uint64, Timestamp or text; for any other type (Float64, whose words do
  // not follow one order) nothing is visited and the result is false, else it is true.
  using KeyedVisitor =
      std::function<bool(std::span<const uint8_t> key, std::span<const uint8_t> pk)>;
  [[nodiscard]] bool visit_range_in_key_order(uint32_t collection_id, std::string_view index_name,
                                              bool unique, const std::optional<ScalarValue>& lower,
                                              bool lower_inclusive,
                                              const std::optional<ScalarValue>& upper,
                                              bool upper_inclusive, bool descending,
                                              const KeyedVisitor& visit,
                                              TieOrder ties = TieOrder::Table) const;

  // Every stored pair as an Insert entry: the unique half, then the non-unique half. Within a half
  // the entries come by (collection id, index name), then by key bytes, then by primary-key bytes.
  // Applying the list to an empty state rebuilds an equal state.
  [[nodiscard]] std::vector<IndexEntry> entries() const;
  // The same pairs in the same order, one at a time, made into no entry: the checkpoint writer's
  // walk. Each view is valid during its call.
  struct EntryView {
    uint32_t collection_id = 0;
    IndexKind kind = IndexKind::Unique;
    std::string_view index_name;
    std::string_view key;
    std::string_view pk;
  };
  using EntryVisitor = std::function<void(const EntryView&)>;
  void for_each_entry(const EntryVisitor& visit) const;
  // The same, but for the order of one non-unique key's primary keys in the indexes of each
  // collection, which `ties(collection_id)` chooses; `TieOrder::Bytes` is the order of
  // `entries()`.
  void for_each_entry(const EntryVisitor& visit,
                      const std::function<TieOrder(uint32_t collection_id)>& ties) const;
  // The same, restricted to one collection's indexes, without looking at any other collection's.
  [[nodiscard]] std::vector<IndexEntry> collection_entries(uint32_t collection_id) const;

  // Number of stored (key, pk) pairs in each half.
  [[nodiscard]] size_t unique_size() const { return unique_.size(); }
  [[nodiscard]] size_t non_unique_size() const {
    return non_unique_.size() + non_unique_words_.size();
  }

  // Same stored pairs; indexes without entries do not count.
  friend bool operator==(const IndexState& a, const IndexState& b);

 private:
  using Slot = uint32_t;

  struct IndexId {
    uint32_t collection_id = 0;
    std::string name;
  };
  struct IndexIdView {
    uint32_t collection_id = 0;
    std::string_view name;
  };
  struct IndexIdLess {
    using is_transparent = void;
    static IndexIdView view(const IndexId& id) { return {id.collection_id, id.name}; }
    static IndexIdView view(const IndexIdView& id) { return id; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      IndexIdView x = view(a), y = view(b);
      if (x.collection_id != y.collection_id) return x.collection_id < y.collection_id;
      return x.name < y.name;
    }
  };

  struct SlotKey {
    Slot slot = 0;
    KeyBytes key;
    friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
  };
  // One key's primary keys in the non-unique trees come in `pk_order` (index/key_bytes.h).
  struct SlotKeyPk {
    Slot slot = 0;
    KeyBytes key;
    KeyBytes pk;
    friend std::strong_ordering operator<=>(const SlotKeyPk& a, const SlotKeyPk& b) noexcept {
      if (a.slot != b.slot) return a.slot <=> b.slot;
      if (const auto c = a.key <=> b.key; c != 0) return c;
      return pk_order(a.pk, b.pk);
    }
    friend bool operator==(const SlotKeyPk&, const SlotKeyPk&) = default;
  };
  struct SlotWord {
    Slot slot = 0;
    uint64_t word = 0;
    friend auto operator<=>(const SlotWord&, const SlotWord&) = default;
  };
  struct SlotWordPk {
    Slot slot = 0;
    uint64_t word = 0;
    KeyBytes pk;
    friend std::strong_ordering operator<=>(const SlotWordPk& a, const SlotWordPk& b) noexcept {
      if (a.slot != b.slot) return a.slot <=> b.slot;
      if (a.word != b.word) return a.word <=> b.word;
      return pk_order(a.pk, b.pk);
    }
    friend bool operator==(const SlotWordPk&, const SlotWordPk&) = default;
  };
  struct Nothing {
    friend bool operator==(Nothing, Nothing) { return true; }
  };

  [[nodiscard]] std::optional<Slot> find_slot(uint32_t collection_id, std::string_view name) const;
  Slot slot_for_insert(uint32_t collection_id, std::string_view name);

  // `emit` returns false to stop the walk.
  template <class Emit>
  void walk_range(Slot slot, bool unique, const std::optional<ScalarValue>& lower,
                  bool lower_inclusive, const std::optional<ScalarValue>& upper,
                  bool upper_inclusive, Emit&& emit) const;
  template <class Tree, class Entry>
  static bool walk_words_in_order(const Tree& tree, Slot slot, uint64_t lo, uint64_t hi,
                                  bool descending, Entry&& entry, const KeyedVisitor& visit);
  // What a byte-ordered walk of non-unique entries does at each key it reaches.
  enum class KeyStep : uint8_t { Stop, Skip, Visit };
  // Walks the non-unique entries of `slot` in byte order of their keys: ascending from the first
  // key at or above `bound`, or (`descending`) descending from the last key below `bound` (none:
  // from the slot's last key). `on_key(key)` says what to do at each key; a visited key's primary
  // keys go to `on_pk(key, pk)`, in `pk_order` (reversed in a descending walk) until it returns
  // false, which ends the walk.
  template <class OnKey, class OnPk>
  void walk_non_unique_bytes(Slot slot, const std::optional<std::string_view>& bound,
                             bool descending, OnKey&& on_key, OnPk&& on_pk,
                             TieOrder ties = TieOrder::Table) const;
  // Calls on_pk(pk) for the primary keys of one non-unique 8-byte key in `pk_order` (reversed),
  // until it returns false; false then.
  template <class OnPk>
  bool walk_word_pks(Slot slot, uint64_t word, bool descending, OnPk&& on_pk,
                     TieOrder ties = TieOrder::Table) const;
  // Calls on_pk(pk) for the primary keys of one non-unique key in byte order (descending: reversed)
  // until it returns false; false then. `at(pk)` is the tree's key for the key with `pk`, `of_key`
  // tells a tree key of the key's from others, and `past` is a tree key above all of the key's,
  // none when there is none. The tree holds them in `pk_order`: the empty key, the 8-byte ones by
  // value, then the rest by bytes; so the 8-byte ones are gathered and sorted, and merged with the
  // rest as the tree gives them.
  template <class Tree, class At, class OfKey, class OnPk>
  static bool walk_pks_by_bytes(const Tree& tree, At&& at, OfKey&& of_key,
                                const std::optional<typename Tree::key_type>& past, bool descending,
                                OnPk&& on_pk);
  // The walk of `visit_range_in_key_order` over the non-unique 8-byte keys of `slot` from `lo` to
  // `hi`, each key's primary keys in byte order; false when `visit` stopped it.
  bool walk_words_by_bytes(Slot slot, uint64_t lo, uint64_t hi, bool descending,
                           const KeyedVisitor& visit) const;
  // The pairs of one index in one half, in the order of `entries()`.
  void visit_entries(const IndexId& id, Slot slot, bool unique, const EntryVisitor& visit,
                     TieOrder ties) const;
  // `from_entries` of a list in `entries()` order; none for any other list. Its steps are those of
  // `ListedBuild` (index/state_build.cc).
  static std::optional<IndexState> build_listed(std::span<const IndexEntryRef> entries);
  struct ListedBuild;

  PersistentBTree<IndexId, Slot, IndexIdLess> directory_;
  PersistentBTree<SlotKey, std::string, std::less<>> unique_;
  // Non-unique entries are wide (two in-place keys) and many per key: twice the default node
  // sizes halve the node allocations and levels a load goes through, and a key's primary keys
  // are read from half as many leaves.
  PersistentBTree<SlotKeyPk, Nothing, std::less<>, 16, 32> non_unique_;
  PersistentBTree<SlotWord, std::string, std::less<>> unique_words_;
  PersistentBTree<SlotWordPk, Nothing, std::less<>, 16, 32> non_unique_words_;
  PersistentBTree<SlotWord, Nothing, std::less<>> non_unique_word_keys_;
  Slot next_slot_ = 0;  // slots are never reused within one state's line of copies
};

// The operations under the names the rest of the engine uses; see the members above.
[[nodiscard]] inline Result<void> apply_index_entry(IndexState& state, IndexEntry entry) {
  return state.apply(std::move(entry));
}
[[nodiscard]] inline std::optional<std::span<const uint8_t>> unique_index_get(
    const IndexState& state, uint32_t collection_id, std::string_view index_name,
    std::span<const uint8_t> key) {
  return state.unique_get(collection_id, index_name, key);
}
[[nodiscard]] inline std::optional<std::vector<Bytes>> non_unique_index_get(
    const IndexState& state, uint32_t collection_id, std::string_view index_name,
    std::span<const uint8_t> key) {
  return state.non_unique_get(collection_id, index_name, key);
}
[[nodiscard]] inline std::vector<Bytes> unique_index_range(
    const IndexState& state, uint32_t collection_id, std::string_view index_name,
    const std::optional<ScalarValue>& lower, bool lower_inclusive,
    const std::optional<ScalarValue>& upper, bool upper_inclusive) {
  return state.unique_range(collection_id, index_name, lower, lower_inclusive, upper,
                            upper_inclusive);
}
[[nodiscard]] inline std::vector<Bytes> non_unique_index_range(
    const IndexState& state, uint32_t collection_id, std::string_view index_name,
    const std::optional<ScalarValue>& lower, bool lower_inclusive,
    const std::optional<ScalarValue>& upper, bool upper_inclusive) {
  return state.non_unique_range(collection_id, index_name, lower, lower_inclusive, upper,
                                upper_inclusive);
}
[[nodiscard]] inline std::vector<IndexEntry> index_state_entries(const IndexState& state) {
  return state.entries();
}
[[nodiscard]] inline std::vector<IndexEntry> index_state_collection_entries(
    const IndexState& state, uint32_t collection_id) {
  return state.collection_entries(collection_id);
}

// Whether a stored key lies between bounds. The key is read back as a value by the type of
// `hint` (callers pass the lower bound when there is one, else the upper bound): for Int64,
// Uint64, Float64 and Timestamp a key of exactly 8 bytes is the little-endian value (Float64: its
// IEEE bits) and any other length is out of range; for every other type (and no hint) the key is
// UTF-8 text, out of range when it is not valid UTF-8. Then each given bound must be passed by
// `compare_scalars`: above (or equal to an inclusive) lower bound, below (or equal to an
// inclusive) upper bound; incomparable values (another variant, NaN) are out of range.
[[nodiscard]] bool key_in_range(std::span<const uint8_t> key,
                                const std::optional<ScalarValue>& hint,
                                const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                const std::optional<ScalarValue>& upper, bool upper_inclusive);

}  // namespace tarnwick
