// An ordered map whose copies share structure: the container under the row table and the index
// state, which are copied at every transaction begin and published as a snapshot after every write.
//
// Shape. A B+tree: entries (key, value) live only in leaves, in ascending key order; an inner node
// with c children holds c-1 separator keys, and separator i bounds its neighbours so that every key
// under child i is < separator i <= every key under child i+1 (a separator is the first key of its
// right subtree when it was made; an erase may later remove that key, which keeps the bound true).
// All leaves are at the same depth. There are no sibling links between leaves, because a link would
// tie a leaf to its neighbour and defeat sharing; iterators keep the path from the root instead.
//
// Invariants (checked by `check_invariants`):
//   1. Leaf entries are strictly ascending and lie inside the bounds their ancestors' separators
//   set.
//   2. A leaf holds 1..kLeafSlots entries, an inner node 2..kInnerSlots children; the empty tree
//      has no root at all, so no leaf is ever empty.
//   3. An inner node other than the root and off the rightmost path (the path from the root
//      through every last child) is at least half full: kInnerMin children. Inner nodes on the
//      rightmost path may be sparser, because a split that appends at the end of the tree leaves
//      the old node full and starts the new one nearly empty: keys loaded in ascending order (rows
//      read back in key order, increasing primary keys) then pack nodes full instead of half
//      full. The half-full part bounds the height at about log(size) / log(kInnerMin) + 2. Leaves
//      split the same way at the end of the tree, and a full leaf also splits right after its last
//      insert when the next one follows it: keys appended to many runs at once (ascending primary
//      keys under each of a few hundred index keys) then fill leaves rather than leave every one
//      half full behind them, and the keys after a run stay behind in a leaf of their own. Such a
//      split may leave a leaf with a single entry; it takes a full leaf and two inserts to make
//      one, and the height does not depend on how full the leaves are. So a leaf may hold fewer
//      than kLeafMin entries anywhere in the tree: an erase that leaves one short merges it with a
//      sibling when both fit in one leaf, else borrows one entry from a sibling above kLeafMin.
//   4. Every node carries an atomic count of the references to it: one per parent node, one per
//      tree object whose root it is. A node whose count is above one may be reachable from more
//      than one tree and is not changed while that lasts.
//
// Ownership and copying. A tree object owns one reference to its root. Copying a tree takes another
// reference to the root: O(1), and the copy and the original share every node. A change descends
// from the root and, at each node on its path, either changes the node in place, when the count is
// one (the node is reachable only through this tree, because every node above it on the path was
// also uniquely owned or was just copied for this tree), or copies it first (path copying), so a
// change costs O(log n) node copies at most and never shows in any other copy. A freshly built
// tree is uniquely owned throughout, so bulk loads change nodes in place and copy nothing. Entries
// known in ascending order are better handed to a `Builder`, which makes the nodes bottom up.
//
// Thread safety. One tree object is not thread-safe: a change to it needs exclusive access, like
// any standard container; const operations (lookups, iteration, copying from it) may run
// concurrently with each other. Distinct tree objects may be used and changed from distinct
// threads concurrently even when they share nodes, which is the point: a writer keeps changing its
// own tree while readers on other threads walk copies taken earlier. The reference counts are the
// only state that two trees share and change; the acquire load that finds a count of one pairs
// with the release decrement of the last other owner, so a node is changed in place only after
// every other thread's use of it has ended.
//
// Iterators point into nodes. An iterator stays valid while the tree it came from is not changed
// (or while any copy that still shares the nodes is alive and the tree is not changed); a change to
// the tree invalidates all of its iterators. A snapshot that nobody changes can be iterated for as
// long as it lives.
//
// Errors. The tree throws nothing of its own. Allocation failure surfaces as std::bad_alloc (and a
// key or value copy may throw whatever its type throws); error/error.h says what follows. If it
// happens during a change, the tree being changed is left in an unspecified state (it may lose or
// leak entries) and may only be destroyed; every other copy is untouched, since shared nodes are
// never written.
//
// Requirements on K and V: copy constructible (copies happen when a shared node is copied), and
// nothrow move constructible and assignable (entries move when nodes split, merge and shift).
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/large_block.h"

namespace tarnwick {

namespace persistent_btree_detail {

template <class Compare, class = void>
inline constexpr bool kIsTransparent = false;
template <class Compare>
inline constexpr bool kIsTransparent<Compare, std::void_t<typename Compare::is_transparent>> = true;

// Node sizes aim at about 640 bytes of slots (16 for std::string keys with small values). The
// snapshot-per-write pattern copies every key of every node on the written path, and a key that
// owns heap memory costs an allocation to copy and a free when the old snapshot goes: at 1M string
// keys a copy-then-insert took about 6 us with 16 slots, 10 us with 25 and 17 us with 32, while
// lookups and in-place inserts hardly changed between 16 and 64 (misses on the keys' own heap
// blocks dominate those). See persistent_btree_bench.cc.
constexpr std::size_t default_slots(std::size_t slot_bytes, std::size_t lo, std::size_t hi) {
  std::size_t n = 640 / (slot_bytes ? slot_bytes : 1);
  return n < lo ? lo : (n > hi ? hi : n);
}

// The deepest tree that could ever exist: one with 2^48 entries (more than an address space holds)
// whose inner nodes all have only `inner_min` children.
constexpr std::size_t max_height(std::size_t inner_min) {
  std::size_t height = 2;
  for (unsigned long long reach = 1; reach < (1ULL << 48); reach *= inner_min) ++height;
  return height;
}

// Shifting within raw storage whose first n slots hold live objects.
template <class T>
void insert_at(T* a, std::size_t n, std::size_t pos, T&& v) noexcept {
  if (pos == n) {
    std::construct_at(a + n, std::move(v));
    return;
  }
  std::construct_at(a + n, std::move(a[n - 1]));
  std::move_backward(a + pos, a + n - 1, a + n);
  a[pos] = std::move(v);
}

template <class T>
void erase_at(T* a, std::size_t n, std::size_t pos) noexcept {
  std::move(a + pos + 1, a + n, a + pos);
  std::destroy_at(a + n - 1);
}

// Asks for every cache line of `bytes` bytes at `p`. A binary search over a node reads a line
// chosen by the line before it: in a node that is not cached those waits follow one another, where
// lines asked for at once arrive together.
inline void prefetch_bytes(const void* p, std::size_t bytes) noexcept {
  const auto* at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
}

// Moves n live objects to uninitialised storage and ends the sources.
template <class T>
void relocate(T* from, std::size_t n, T* to) noexcept {
  std::uninitialized_move_n(from, n, to);
  std::destroy_n(from, n);
}

}  // namespace persistent_btree_detail

// LeafSlots and InnerSlots override the node sizes (entries per leaf, children per inner node);
// 0 picks a size from the entry and key sizes. Tests use tiny nodes to make deep trees.
template <class K, class V, class Compare = std::less<>, std::size_t LeafSlots = 0,
          std::size_t InnerSlots = 0>
class PersistentBTree {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using key_compare = Compare;

  static constexpr std::size_t kLeafSlots =
      LeafSlots ? LeafSlots : persistent_btree_detail::default_slots(sizeof(value_type), 8, 64);
  static constexpr std::size_t kInnerSlots =
      InnerSlots ? InnerSlots
                 : persistent_btree_detail::default_slots(sizeof(K) + sizeof(void*), 8, 64);
  static constexpr std::size_t kLeafMin = kLeafSlots / 2;
  static constexpr std::size_t kInnerMin = kInnerSlots / 2;
  static constexpr std::size_t kMaxHeight = persistent_btree_detail::max_height(kInnerMin);

  static_assert(kLeafSlots >= 2 && kLeafSlots <= 0xFFFF, "a leaf needs 2..65535 slots");
  // Four children at least, so that a half-full inner node still has two and merges stay binary.
  static_assert(kInnerSlots >= 4 && kInnerSlots < 0xFFFF, "an inner node needs 4..65534 slots");
  static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_assignable_v<K>);
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>);
  static_assert(std::is_copy_constructible_v<K> && std::is_copy_constructible_v<V>);

 private:
  struct Node {
    explicit Node(bool leaf) noexcept : is_leaf(leaf) {}
    std::atomic<std::size_t> refs{1};
    // Entries of a leaf; children of an inner node (which has count - 1 separator keys).
    std::uint16_t count = 0;
    const bool is_leaf;
    // Of a leaf: one more than the place of its last insert, or 0 for none (and past 254), so
    // that a leaf can tell an insert that follows it (see invariant 3).
    std::uint8_t last_insert = 0;
    // Of a leaf made in a block of leaves (`LeafBlock`): its distance in bytes from the block's
    // head; 0 for a node allocated on its own.
    std::uint32_t block_offset = 0;
  };

  struct Leaf : Node {
    Leaf() noexcept : Node(true) {}
    ~Leaf() { std::destroy_n(slots(), this->count); }
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;
    value_type* slots() noexcept { return reinterpret_cast<value_type*>(storage); }
    const value_type* slots() const noexcept {
      return reinterpret_cast<const value_type*>(storage);
    }
    alignas(value_type) std::byte storage[sizeof(value_type) * kLeafSlots];
  };

  // One slot more than a full node needs, so that an insert can go in first and the split follow.
  struct Inner : Node {
    Inner() noexcept : Node(false) {}
    ~Inner() { std::destroy_n(keys(), nkeys()); }
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    std::size_t nkeys() const noexcept { return this->count ? this->count - 1u : 0u; }
    K* keys() noexcept { return reinterpret_cast<K*>(storage); }
    const K* keys() const noexcept { return reinterpret_cast<const K*>(storage); }
    alignas(K) std::byte storage[sizeof(K) * kInnerSlots];
    Node* child[kInnerSlots + 1];
  };

  static Leaf* as_leaf(Node* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) noexcept { return static_cast<const Inner*>(n); }

  template <class Q>
  static constexpr bool kHetero = persistent_btree_detail::kIsTransparent<Compare>;

 public:
  // Iterator over entries in ascending key order, which can also step back (operator--). It holds
  // the path from the root, so it is a few hundred bytes: pass it around sparingly.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentBTree::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() noexcept = default;

    reference operator*() const noexcept { return leaf_->slots()[pos_]; }
    pointer operator->() const noexcept { return leaf_->slots() + pos_; }
    const K& key() const noexcept { return leaf_->slots()[pos_].first; }
    const V& value() const noexcept { return leaf_->slots()[pos_].second; }

    const_iterator& operator++() noexcept {
      if (++pos_ < leaf_->count) return *this;
      next_leaf();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    // Steps back one entry; from the first entry the iterator becomes end(). Not valid on end().
    const_iterator& operator--() noexcept {
      if (pos_ > 0) {
        --pos_;
        return *this;
      }
      prev_leaf();
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
    }

   private:
    friend class PersistentBTree;

    void push(const Inner* in, std::size_t i) noexcept {
      assert(depth_ < kMaxHeight);
      path_[depth_] = in;
      idx_[depth_] = static_cast<std::uint16_t>(i);
      ++depth_;
    }
    void descend_first(const Node* n) noexcept {
      while (!n->is_leaf) {
        push(as_inner(n), 0);
        n = as_inner(n)->child[0];
      }
      leaf_ = as_leaf(n);
      pos_ = 0;
    }
    void descend_last(const Node* n) noexcept {
      while (!n->is_leaf) {
        const std::size_t last = as_inner(n)->count - 1u;
        push(as_inner(n), last);
        n = as_inner(n)->child[last];
      }
      leaf_ = as_leaf(n);
      pos_ = leaf_->count - 1u;
    }
    // A walk that has just stepped onto a leaf asks for the leaf after it in the walk's direction
    // (a sibling under the same parent), whole: leaves are scattered over the heap, so without
    // this every leaf of a long walk would be waited for line by line when the walk reaches it.
    void prefetch_sibling(int step) const noexcept {
      const Inner* p = path_[depth_ - 1];
      const std::size_t i = idx_[depth_ - 1] + static_cast<std::size_t>(step);
      if (i >= p->count) return;  // also the step below 0, which wraps
      const char* bytes = reinterpret_cast<const char*>(p->child[i]);
      constexpr std::size_t kLines = std::min<std::size_t>((sizeof(Leaf) + 63) / 64, 16);
      for (std::size_t line = 0; line < kLines; ++line) __builtin_prefetch(bytes + 64 * line);
    }
    // Moves to the last entry of the previous leaf, or to the end.
    void prev_leaf() noexcept {
      while (depth_ > 0) {
        const Inner* p = path_[depth_ - 1];
        if (idx_[depth_ - 1] > 0) {
          --idx_[depth_ - 1];
          descend_last(p->child[idx_[depth_ - 1]]);
          prefetch_sibling(-1);
          return;
        }
        --depth_;
      }
      leaf_ = nullptr;
      pos_ = 0;
    }
    // Moves to the first entry of the next leaf, or to the end.
    void next_leaf() noexcept {
      while (depth_ > 0) {
        const Inner* p = path_[depth_ - 1];
        if (idx_[depth_ - 1] + 1u < p->count) {
          ++idx_[depth_ - 1];
          descend_first(p->child[idx_[depth_ - 1]]);
          prefetch_sibling(+1);
          return;
        }
        --depth_;
      }
      leaf_ = nullptr;
      pos_ = 0;
    }

    const Inner* path_[kMaxHeight] = {};
    std::uint16_t idx_[kMaxHeight] = {};
    std::size_t depth_ = 0;
    const Leaf* leaf_ = nullptr;
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;

  PersistentBTree() noexcept(std::is_nothrow_default_constructible_v<Compare>) = default;
  explicit PersistentBTree(const Compare& comp) : comp_(comp) {}

  PersistentBTree(const PersistentBTree& other) noexcept
      : root_(other.root_), size_(other.size_), height_(other.height_), comp_(other.comp_) {
    if (root_) root_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PersistentBTree(PersistentBTree&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        height_(std::exchange(other.height_, 0)),
        comp_(other.comp_) {}
  PersistentBTree& operator=(const PersistentBTree& other) noexcept {
    PersistentBTree copy(other);
    swap(copy);
    return *this;
  }
  PersistentBTree& operator=(PersistentBTree&& other) noexcept {
    PersistentBTree moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~PersistentBTree() {
    if (root_) release(root_);
  }

  void swap(PersistentBTree& other) noexcept {
    using std::swap;
    swap(root_, other.root_);
    swap(size_, other.size_);
    swap(height_, other.height_);
    swap(comp_, other.comp_);
  }
  friend void swap(PersistentBTree& a, PersistentBTree& b) noexcept { a.swap(b); }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // Levels from the root to the leaves; 0 for the empty tree.
  [[nodiscard]] std::size_t height() const noexcept { return height_; }

  void clear() noexcept {
    if (root_) release(root_);
    root_ = nullptr;
    size_ = 0;
    height_ = 0;
  }

  // Lookups. The template forms take any key type the comparator can compare with K, when the
  // comparator is transparent (std::less<> is), e.g. a std::string_view for std::string keys.
  [[nodiscard]] const V* find(const K& key) const { return find_impl(key); }
  template <class Q>
    requires kHetero<Q>
  [[nodiscard]] const V* find(const Q& key) const {
    return find_impl(key);
  }
  [[nodiscard]] bool contains(const K& key) const { return find_impl(key) != nullptr; }
  // `out[i] = find(keys[i])` for each of the `n` keys. The descents go in step, a level at a time
  // and a search step at a time, and each step asks for the line it reads next before the other
  // keys take theirs: the cache misses of different keys overlap instead of following each other.
  template <class Q>
    requires kHetero<Q> || std::is_same_v<Q, K>
  void find_batch(const Q* keys, std::size_t n, const V** out) const {
    constexpr std::size_t kStep = 16;
    for (std::size_t base = 0; base < n; base += kStep) {
      const std::size_t m = std::min(kStep, n - base);
      find_step(keys + base, m, out + base);
    }
  }
  template <class Q>
    requires kHetero<Q>
  [[nodiscard]] bool contains(const Q& key) const {
    return find_impl(key) != nullptr;
  }

  // First entry with key >= `key` / > `key`; [lower_bound(lo), lower_bound(hi)) is the range
  // lo <= key < hi, walked in O(log n + entries).
  [[nodiscard]] const_iterator lower_bound(const K& key) const { return bound_impl<false>(key); }
  template <class Q>
    requires kHetero<Q>
  [[nodiscard]] const_iterator lower_bound(const Q& key) const {
    return bound_impl<false>(key);
  }
  [[nodiscard]] const_iterator upper_bound(const K& key) const { return bound_impl<true>(key); }
  template <class Q>
    requires kHetero<Q>
  [[nodiscard]] const_iterator upper_bound(const Q& key) const {
    return bound_impl<true>(key);
  }

  // Last entry with key < `key`, or end() when there is none: where a descending walk of the
  // keys below `key` starts, going down with operator--.
  [[nodiscard]] const_iterator last_below(const K& key) const { return below_impl(key); }
  template <class Q>
    requires kHetero<Q>
  [[nodiscard]] const_iterator last_below(const Q& key) const {
    return below_impl(key);
  }

  // The last entry, or end() for the empty tree.
  [[nodiscard]] const_iterator last() const noexcept {
    const_iterator it;
    if (root_) it.descend_last(root_);
    return it;
  }

  [[nodiscard]] const_iterator begin() const noexcept {
    const_iterator it;
    if (root_) it.descend_first(root_);
    return it;
  }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(); }

  // Stores `value` under `key`, replacing a stored value. True when the key was new.
  bool insert_or_assign(K key, V value) {
    return insert_impl(std::move(key), std::move(value), Present::Assign);
  }

  // Stores `value` under `key` when the key is absent; true then. A present key keeps its value,
  // and a tree that shares nodes with another copies none for it: the search that finds the key's
  // place changes nothing, so no lookup before the insert is needed.
  bool insert_if_absent(K key, V value) {
    return insert_impl(std::move(key), std::move(value), Present::Keep);
  }

  // Whether `entries` is in strictly ascending key order: the input `from_sorted` takes.
  [[nodiscard]] static bool is_strictly_ascending(const std::vector<value_type>& entries,
                                                  const Compare& comp = Compare()) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (!comp(entries[i - 1].first, entries[i].first)) return false;
    return true;
  }

  // Leaves made many at a time, for a bulk load: one large block (util/large_block.h) holding a
  // head and then the leaves, so that the load faults its memory in once per large page and makes
  // one allocation for thousands of leaves. Each leaf is still freed on its own, by whichever tree
  // drops its last reference, on any thread: it finds its block by its `block_offset`, and the
  // block's count of leaves still alive (plus one while a chain may place more in it) returns the
  // block when it reaches zero. A block outlives its leaves until the last of them is freed.
  struct LeafBlock {
    std::atomic<std::size_t> live{1};  // leaves alive in the block, plus the chain's own hold
    std::size_t bytes = 0;             // the whole block, as allocated
    std::size_t capacity = 0;          // leaves it has room for
    std::size_t used = 0;              // leaves placed; changed by the chain that holds it only

    // At most this many leaves a block, so that a block that a few long-lived leaves keep is not
    // more than a few megabytes.
    static constexpr std::size_t kMaxLeaves = (std::size_t{8} << 20) / sizeof(Leaf);

    // The head, rounded up so that the leaves after it are aligned.
    static constexpr std::size_t head_bytes() {
      return (sizeof(LeafBlock) + alignof(Leaf) - 1) / alignof(Leaf) * alignof(Leaf);
    }
    static_assert(alignof(Leaf) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "a block from the heap must align its leaves");

    static LeafBlock* make(std::size_t leaves) {
      const std::size_t bytes = head_bytes() + leaves * sizeof(Leaf);
      auto* block = ::new (allocate_large_block(bytes)) LeafBlock;
      block->bytes = bytes;
      block->capacity = leaves;
      return block;
    }
    static LeafBlock* of(Leaf* leaf) noexcept {
      return reinterpret_cast<LeafBlock*>(reinterpret_cast<std::byte*>(leaf) - leaf->block_offset);
    }
    // A new, empty leaf in the next free place. Precondition: used < capacity.
    Leaf* place() noexcept {
      std::byte* at = reinterpret_cast<std::byte*>(this) + head_bytes() + used++ * sizeof(Leaf);
      Leaf* leaf = ::new (at) Leaf;
      leaf->block_offset = static_cast<std::uint32_t>(at - reinterpret_cast<std::byte*>(this));
      live.fetch_add(1, std::memory_order_relaxed);
      return leaf;
    }
    // Drops one leaf's (or the chain's) hold; the last one frees the block.
    void drop() noexcept {
      if (live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      const std::size_t n = bytes;
      this->~LeafBlock();
      free_large_block(this, n);
    }
  };

  // Leaves made ahead of a `Builder`, on any thread, from entries in strictly ascending key order,
  // so that the leaves of one large tree are made side by side: chains over consecutive ranges of
  // one sorted list, each but the last a whole number of full leaves, handed to one Builder in
  // order (`Builder::append_chain`), which makes the inner nodes. A chain holds leaves only and
  // shares nothing with another chain or tree; one chain is used by one thread at a time.
  class LeafChain {
   public:
    LeafChain() = default;
    LeafChain(LeafChain&& other) noexcept
        : leaves_(std::move(other.leaves_)),
          size_(std::exchange(other.size_, 0)),
          expected_(std::exchange(other.expected_, 0)),
          block_(std::exchange(other.block_, nullptr)) {}
    LeafChain& operator=(LeafChain&&) = delete;
    LeafChain(const LeafChain&) = delete;
    LeafChain& operator=(const LeafChain&) = delete;
    ~LeafChain() {
      for (auto& [leaf, first] : leaves_)
        if (leaf) release(leaf);
      if (block_) block_->drop();
    }

    // Expects `entries` more entries: their leaves are made in blocks of many (`LeafBlock`)
    // rather than one by one. More entries than expected get leaves of their own.
    void expect(std::size_t entries) {
      expected_ += (entries + kLeafSlots - 1) / kLeafSlots;
      leaves_.reserve(leaves_.size() + expected_);
    }

    // Appends an entry; false, taking nothing, when its key is not above the last one appended.
    bool append(K&& key, V&& value, const Compare& comp = Compare()) {
      if (const K* last = last_key(); last != nullptr && !comp(*last, key)) return false;
      append_ascending(std::move(key), std::move(value));
      return true;
    }

    // Appends an entry whose key the caller knows to be above the last one appended.
    void append_ascending(K&& key, V&& value) {
      if (leaves_.empty() || leaves_.back().first->count == kLeafSlots) {
        std::unique_ptr<Node, void (*)(Node*)> leaf(new_leaf(), [](Node* n) { release(n); });
        K first = key;
        leaves_.emplace_back(as_leaf(leaf.get()), std::move(first));
        leaf.release();
      }
      Leaf* leaf = leaves_.back().first;
      assert(leaf->count == 0 || Compare()(leaf->slots()[leaf->count - 1].first, key));
      std::construct_at(leaf->slots() + leaf->count, std::move(key), std::move(value));
      ++leaf->count;
      ++size_;
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // The smallest and the largest key appended; null for an empty chain.
    [[nodiscard]] const K* first_key() const noexcept {
      return leaves_.empty() ? nullptr : &leaves_.front().second;
    }
    [[nodiscard]] const K* last_key() const noexcept {
      if (leaves_.empty()) return nullptr;
      const Leaf* leaf = leaves_.back().first;
      return &leaf->slots()[leaf->count - 1].first;
    }

   private:
    friend class PersistentBTree;
    Leaf* new_leaf() {
      if (block_ == nullptr || block_->used == block_->capacity) {
        if (expected_ == 0) return new Leaf;
        if (block_) block_->drop();
        block_ = nullptr;
        block_ = LeafBlock::make(std::min(expected_, LeafBlock::kMaxLeaves));
      }
      --expected_;
      return block_->place();
    }

    std::vector<std::pair<Leaf*, K>> leaves_;  // each with its first key
    std::size_t size_ = 0;
    std::size_t expected_ = 0;    // leaves expected and not yet made
    LeafBlock* block_ = nullptr;  // the block leaves are placed in; the chain holds it
  };

  // Builds a tree bottom up, in O(n), from entries appended in strictly ascending key order:
  // leaves are filled in order and each inner node is made as soon as its children are, so
  // nothing is searched, split or copied, and every key but the first of each leaf is moved.
  // Every node is full except the last of each level (on the rightmost path, where invariant 3
  // allows it, and at least two children in an inner node), which is also the shape an
  // ascending load leaves.
  class Builder {
   public:
    explicit Builder(const Compare& comp = Compare()) : comp_(comp) {}
    ~Builder() {
      if (leaf_) release(leaf_);
      for (auto& level : levels_)
        for (auto& [node, key] : level) release(node);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Appends an entry; false, taking nothing, when its key is not above the last one appended.
    bool append(K&& key, V&& value) {
      if (leaf_ && !comp_(leaf_->slots()[leaf_->count - 1].first, key)) return false;
      append_ascending(std::move(key), std::move(value));
      return true;
    }

    // Appends an entry whose key the caller knows to be above the last one appended: input
    // checked once for its order is not compared again.
    void append_ascending(K&& key, V&& value) {
      assert(!leaf_ || comp_(leaf_->slots()[leaf_->count - 1].first, key));
      if (!leaf_ || leaf_->count == kLeafSlots) {
        auto next = std::make_unique<Leaf>();
        K first = key;
        if (leaf_) push(0, std::exchange(leaf_, nullptr), std::move(*leaf_first_));
        leaf_first_.emplace(std::move(first));
        leaf_ = next.release();
      }
      std::construct_at(leaf_->slots() + leaf_->count, std::move(key), std::move(value));
      ++leaf_->count;
      ++size_;
    }

    // Takes the leaves of `chain`, whose keys are above every key appended before. What was
    // appended before fills whole leaves (none, or a multiple of kLeafSlots entries), so that
    // every leaf but the last stays full.
    void append_chain(LeafChain&& chain) {
      for (auto& [leaf, first] : chain.leaves_) {
        assert(!leaf_ || leaf_->count == kLeafSlots);
        if (leaf_) push(0, std::exchange(leaf_, nullptr), std::move(*leaf_first_));
        leaf_ = std::exchange(leaf, nullptr);
        leaf_first_.emplace(std::move(first));
      }
      size_ += std::exchange(chain.size_, 0);
      chain.leaves_.clear();
    }

    // The tree of every entry appended; the builder is left empty.
    [[nodiscard]] PersistentBTree finish() && {
      PersistentBTree tree(comp_);
      if (!leaf_) return tree;
      push(0, std::exchange(leaf_, nullptr), std::move(*leaf_first_));
      for (std::size_t level = 0;; ++level) {
        auto& nodes = levels_[level];
        const bool above = level + 1 < levels_.size() && !levels_[level + 1].empty();
        if (!above && nodes.size() == 1) {
          tree.root_ = nodes.front().first;
          tree.height_ = level + 1;
          break;
        }
        if (nodes.size() == 1) {
          // An inner node needs two children: take one back from the full node before it.
          Inner* before = as_inner(levels_[level + 1].back().first);
          K* last_key = before->keys() + before->nkeys() - 1;
          nodes.insert(nodes.begin(), {before->child[before->count - 1], std::move(*last_key)});
          std::destroy_at(last_key);
          --before->count;
        }
        close(level);
      }
      levels_.clear();
      tree.size_ = std::exchange(size_, 0);
      assert(tree.height_ <= kMaxHeight);
      return tree;
    }

   private:
    // Adds a finished node to `level`, first closing the level's pending nodes into an inner
    // node when they would overfill one.
    void push(std::size_t level, Node* node, K&& first) {
      std::unique_ptr<Node, void (*)(Node*)> owned(node, [](Node* n) { release(n); });
      if (levels_.size() <= level) levels_.emplace_back().reserve(kInnerSlots);
      if (levels_[level].size() == kInnerSlots) close(level);
      levels_[level].emplace_back(owned.release(), std::move(first));
    }

    // Makes one inner node of `level`'s pending nodes and pushes it to the level above.
    void close(std::size_t level) {
      auto in = std::make_unique<Inner>();
      auto& nodes = levels_[level];
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) std::construct_at(in->keys() + i - 1, std::move(nodes[i].second));
        in->child[i] = nodes[i].first;
      }
      in->count = static_cast<std::uint16_t>(nodes.size());
      K first = std::move(nodes.front().second);
      nodes.clear();
      push(level + 1, in.release(), std::move(first));
    }

    Leaf* leaf_ = nullptr;  // the leaf being filled
    std::optional<K> leaf_first_;
    // Finished nodes not yet under a parent, with the smallest key under each, by level from the
    // leaves up; at most kInnerSlots each.
    std::vector<std::vector<std::pair<Node*, K>>> levels_;
    std::size_t size_ = 0;
    [[no_unique_address]] Compare comp_;
  };

  // The tree of `entries` (see Builder). None, with `entries` untouched, when the keys are not
  // strictly ascending.
  [[nodiscard]] static std::optional<PersistentBTree> from_sorted(std::vector<value_type>&& entries,
                                                                  const Compare& comp = Compare()) {
    if (!is_strictly_ascending(entries, comp)) return std::nullopt;
    Builder builder(comp);
    for (value_type& e : entries) builder.append_ascending(std::move(e.first), std::move(e.second));
    entries.clear();
    return std::move(builder).finish();
  }

  // Removes the entry under `key`. True when there was one. A missing key copies nothing.
  bool erase(const K& key) { return erase_impl(key); }
  template <class Q>
    requires kHetero<Q>
  bool erase(const Q& key) {
    return erase_impl(key);
  }

  // Equal when both hold the same keys with equal values; trees sharing a root compare in O(1).
  friend bool operator==(const PersistentBTree& a, const PersistentBTree& b)
    requires std::equality_comparable<K> && std::equality_comparable<V>
  {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    return std::equal(a.begin(), a.end(), b.begin());
  }

  // Node counts of this tree, for memory accounting. Nodes shared with other copies count here
  // too. Walks every node: O(n / kLeafSlots).
  struct NodeStats {
    std::size_t leaves = 0;
    std::size_t inners = 0;
    std::size_t bytes = 0;  // node storage only, without what keys and values own elsewhere
  };
  [[nodiscard]] NodeStats node_stats() const noexcept {
    NodeStats stats;
    if (root_) count_nodes(root_, stats);
    stats.bytes = stats.leaves * sizeof(Leaf) + stats.inners * sizeof(Inner);
    return stats;
  }
  static constexpr std::size_t kLeafBytes = sizeof(Leaf);
  static constexpr std::size_t kInnerBytes = sizeof(Inner);

  // Checks the invariants in the header comment; returns nullptr when they hold, otherwise what is
  // broken. For tests and debugging: walks the whole tree.
  [[nodiscard]] const char* check_invariants() const {
    if (!root_) return size_ == 0 && height_ == 0 ? nullptr : "empty root with nonzero size";
    std::size_t entries = 0;
    if (const char* bad = check_node(root_, nullptr, nullptr, 1, true, true, entries)) return bad;
    return entries == size_ ? nullptr : "size differs from the number of entries";
  }

 private:
  struct Split {
    Node* right = nullptr;
    std::optional<K> separator;
  };

  template <class A, class B>
  bool less(const A& a, const B& b) const {
    return comp_(a, b);
  }

  // Index of the first leaf entry whose key is not below (Upper: is above) `key`.
  template <bool Upper, class Q>
  std::size_t leaf_search(const Leaf* leaf, const Q& key) const {
    const value_type* s = leaf->slots();
    std::size_t lo = 0, hi = leaf->count;
    persistent_btree_detail::prefetch_bytes(s, hi * sizeof(value_type));
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      bool go_right = Upper ? !less(key, s[mid].first) : less(s[mid].first, key);
      if (go_right) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // The child whose range holds `key`: the number of separators <= key.
  template <class Q>
  std::size_t child_index(const Inner* in, const Q& key) const {
    const K* k = in->keys();
    std::size_t lo = 0, hi = in->nkeys();
    persistent_btree_detail::prefetch_bytes(k, hi * sizeof(K));
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (!less(key, k[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // `find_batch` of at most 16 keys.
  template <class Q>
  void find_step(const Q* keys, std::size_t m, const V** out) const {
    if (!root_) {
      std::fill_n(out, m, nullptr);
      return;
    }
    const Node* node[16];
    std::size_t lo[16];
    std::size_t hi[16];
    std::fill_n(node, m, root_);
    // The line of the entry or separator a search of node `i` reads next.
    auto ask_next = [&](std::size_t i, bool leaf) {
      const std::size_t mid = lo[i] + (hi[i] - lo[i]) / 2;
      if (leaf) {
        __builtin_prefetch(as_leaf(node[i])->slots() + mid);
      } else {
        __builtin_prefetch(as_inner(node[i])->keys() + mid);
      }
    };
    // Every leaf is `height_` levels down.
    for (std::size_t level = 1;; ++level) {
      const bool leaf = level == height_;
      for (std::size_t i = 0; i < m; ++i) {
        lo[i] = 0;
        hi[i] = leaf ? node[i]->count : as_inner(node[i])->nkeys();
        if (lo[i] < hi[i]) ask_next(i, leaf);
      }
      for (bool searching = true; searching;) {
        searching = false;
        for (std::size_t i = 0; i < m; ++i) {
          if (lo[i] >= hi[i]) continue;
          // As `leaf_search<false>` and `child_index` step.
          const std::size_t mid = lo[i] + (hi[i] - lo[i]) / 2;
          const bool right = leaf ? less(as_leaf(node[i])->slots()[mid].first, keys[i])
                                  : !less(keys[i], as_inner(node[i])->keys()[mid]);
          lo[i] = right ? mid + 1 : lo[i];
          hi[i] = right ? hi[i] : mid;
          if (lo[i] < hi[i]) {
            ask_next(i, leaf);
            searching = true;
          }
        }
      }
      if (leaf) break;
      for (std::size_t i = 0; i < m; ++i) {
        node[i] = as_inner(node[i])->child[lo[i]];
        __builtin_prefetch(node[i]);
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      const Leaf* leaf = as_leaf(node[i]);
      const std::size_t at = lo[i];
      out[i] = at < leaf->count && !less(keys[i], leaf->slots()[at].first)
                   ? &leaf->slots()[at].second
                   : nullptr;
    }
  }

  template <class Q>
  const V* find_impl(const Q& key) const {
    return root_ ? find_from(root_, key) : nullptr;
  }

  template <class Q>
  const V* find_from(const Node* n, const Q& key) const {
    while (!n->is_leaf) n = as_inner(n)->child[child_index(as_inner(n), key)];
    const Leaf* leaf = as_leaf(n);
    std::size_t i = leaf_search<false>(leaf, key);
    if (i < leaf->count && !less(key, leaf->slots()[i].first)) return &leaf->slots()[i].second;
    return nullptr;
  }

  // The iterator at the leaf whose range holds `key`, at its first entry not below (Upper: above)
  // `key`, which may be one past the leaf's last entry; the end() iterator for the empty tree.
  template <bool Upper, class Q>
  const_iterator descend_to(const Q& key) const {
    const_iterator it;
    const Node* n = root_;
    if (!n) return it;
    while (!n->is_leaf) {
      std::size_t i = child_index(as_inner(n), key);
      it.push(as_inner(n), i);
      n = as_inner(n)->child[i];
    }
    it.leaf_ = as_leaf(n);
    it.pos_ = leaf_search<Upper>(it.leaf_, key);
    return it;
  }

  template <bool Upper, class Q>
  const_iterator bound_impl(const Q& key) const {
    const_iterator it = descend_to<Upper>(key);
    // Everything in this leaf is on the wrong side of `key`; the next leaf starts at or above the
    // separator that sent us here, which is above `key`.
    if (it.leaf_ != nullptr && it.pos_ == it.leaf_->count) it.next_leaf();
    return it;
  }

  // Every key under the child that `child_index` picks is below the next separator, which is above
  // `key`, and every key before that child is below its own separator, which is <= `key`: so the
  // entry sought is in the leaf reached, or else the last one of the leaf before it.
  template <class Q>
  const_iterator below_impl(const Q& key) const {
    const_iterator it = descend_to<false>(key);
    if (it.leaf_ != nullptr) --it;
    return it;
  }

  // --- reference counting and copying ---

  static void release(Node* n) noexcept {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->is_leaf) {
      Leaf* leaf = as_leaf(n);
      ask_for_values(leaf);
      if (leaf->block_offset == 0) {
        delete leaf;
        return;
      }
      LeafBlock* block = LeafBlock::of(leaf);
      leaf->~Leaf();
      block->drop();
      return;
    }
    Inner* in = as_inner(n);
    ask_for_children(in);
    for (std::size_t i = 0; i < in->count; ++i) release(in->child[i]);
    delete in;
  }

  // Asks for the count of every child of `in`, to be changed: a locked change of a count waits for
  // its line before the next one starts, so counts not cached would be fetched one after another.
  static void ask_for_children(const Inner* in) noexcept {
    for (std::size_t i = 0; i < in->count; ++i) __builtin_prefetch(in->child[i], 1);
  }

  // The same for the values of a leaf that is to be copied or destroyed, when their type can be
  // asked (`prefetch_for_change`, found by argument-dependent lookup): values that count
  // references elsewhere in memory, such as rows, would otherwise be fetched one after another.
  static void ask_for_values(const Leaf* leaf) noexcept {
    if constexpr (requires(const V& v) { prefetch_for_change(v); }) {
      for (std::size_t i = 0; i < leaf->count; ++i) prefetch_for_change(leaf->slots()[i].second);
    }
  }

  static Node* clone(const Node* n) {
    if (n->is_leaf) {
      const Leaf* from = as_leaf(n);
      ask_for_values(from);
      auto to = std::make_unique<Leaf>();
      to->last_insert = from->last_insert;
      for (std::size_t i = 0; i < from->count; ++i) {
        std::construct_at(to->slots() + i, from->slots()[i]);
        ++to->count;
      }
      return to.release();
    }
    const Inner* from = as_inner(n);
    ask_for_children(from);
    auto to = std::make_unique<Inner>();
    // Keys first, while count says "no children", so a throwing copy leaves nothing to release.
    std::size_t nkeys = from->nkeys();
    std::size_t copied = 0;
    try {
      for (; copied < nkeys; ++copied) std::construct_at(to->keys() + copied, from->keys()[copied]);
    } catch (...) {
      std::destroy_n(to->keys(), copied);
      throw;
    }
    for (std::size_t i = 0; i < from->count; ++i) {
      to->child[i] = from->child[i];
      to->child[i]->refs.fetch_add(1, std::memory_order_relaxed);
    }
    to->count = from->count;
    return to.release();
  }

  // Returns the node in `slot`, made safe to change: itself when this tree holds the only
  // reference, else a private copy that replaces it in `slot`. `slot` must itself be in a node this
  // tree may change (or be root_): that is what makes a count of one mean "only this tree".
  static Node* make_mutable(Node*& slot) {
    Node* n = slot;
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* copy = clone(n);
    release(n);
    slot = copy;
    return copy;
  }

  // --- insert ---

  // What an insert does with a key that is present: replace its value, or keep it.
  enum class Present : std::uint8_t { Assign, Keep };

  // One search, from the root down, finds the key's place and changes nothing, so that a present
  // key the insert keeps copies no node of a shared tree. Then the path is made this tree's own
  // top down along the same places (a copy holds its entries and children where the original
  // did), the entry goes in, and splits go back up the path.
  bool insert_impl(K key, V value, Present present) {
    if (!root_) {
      Leaf* leaf = new Leaf;
      std::construct_at(leaf->slots(), std::move(key), std::move(value));
      leaf->count = 1;
      root_ = leaf;
      size_ = 1;
      height_ = 1;
      return true;
    }
    std::uint16_t idx[kMaxHeight];
    std::size_t depth = 0;
    const Node* n = root_;
    while (!n->is_leaf) {
      const std::size_t i = child_index(as_inner(n), key);
      idx[depth++] = static_cast<std::uint16_t>(i);
      n = as_inner(n)->child[i];
    }
    const std::size_t pos = leaf_search<false>(as_leaf(n), key);
    const bool found = pos < n->count && !less(key, as_leaf(n)->slots()[pos].first);
    if (found && present == Present::Keep) return false;

    Inner* path[kMaxHeight];
    // Whether the node at each depth is on the rightmost path, where an append splits unevenly
    // (invariant 3).
    bool rightmost[kMaxHeight + 1];
    rightmost[0] = true;
    Node** slot = &root_;
    for (std::size_t d = 0; d < depth; ++d) {
      Inner* in = as_inner(make_mutable(*slot));
      path[d] = in;
      rightmost[d + 1] = rightmost[d] && idx[d] + 1u == in->count;
      slot = &in->child[idx[d]];
    }
    Leaf* leaf = as_leaf(make_mutable(*slot));
    if (found) {
      leaf->slots()[pos].second = std::move(value);
      return false;
    }
    Split split;
    insert_leaf(leaf, pos, key, value, rightmost[depth], split);
    for (std::size_t d = depth; d-- > 0 && split.right != nullptr;) {
      Split below = std::move(split);
      split = Split{};
      insert_child(path[d], idx[d], below, rightmost[d], split);
    }
    if (split.right) {
      // The root split: the tree grows one level at the top, so all leaves stay at one depth.
      Inner* top = new Inner;
      top->child[0] = root_;
      top->child[1] = split.right;
      std::construct_at(top->keys(), std::move(*split.separator));
      top->count = 2;
      root_ = top;
      ++height_;
      assert(height_ <= kMaxHeight);
    }
    ++size_;
    return true;
  }

  // Puts the right half of child i's split after it in `in`; when that overfills `in`, splits it
  // in turn into `split`. `rightmost`: `in` is on the rightmost path.
  static void insert_child(Inner* in, std::size_t i, Split& below, bool rightmost, Split& split) {
    using persistent_btree_detail::insert_at;
    insert_at(in->keys(), in->nkeys(), i, std::move(*below.separator));
    for (std::size_t j = in->count; j > i + 1; --j) in->child[j] = in->child[j - 1];
    in->child[i + 1] = below.right;
    ++in->count;
    if (in->count <= kInnerSlots) return;

    // Over full by one: keep `left` children, move the rest to a new right sibling, and pass the
    // separator between them up.
    bool append = rightmost && i + 2 == in->count;
    std::size_t left = append ? kInnerSlots - 1 : (kInnerSlots + 1) / 2;
    std::size_t moved = in->count - left;
    auto right = std::make_unique<Inner>();
    persistent_btree_detail::relocate(in->keys() + left, moved - 1, right->keys());
    std::copy_n(in->child + left, moved, right->child);
    split.separator.emplace(std::move(in->keys()[left - 1]));
    std::destroy_at(in->keys() + left - 1);
    in->count = static_cast<std::uint16_t>(left);
    right->count = static_cast<std::uint16_t>(moved);
    split.right = right.release();
  }

  // A leaf's `last_insert` for an insert at `i`.
  static std::uint8_t insert_mark(std::size_t i) noexcept {
    return i < 0xFF ? static_cast<std::uint8_t>(i + 1) : 0;
  }

  // Inserts the entry at `i`, the place of its absent key.
  static void insert_leaf(Leaf* leaf, std::size_t i, K& key, V& value, bool rightmost,
                          Split& split) {
    using persistent_btree_detail::insert_at;
    using persistent_btree_detail::relocate;
    value_type* a = leaf->slots();
    // Whether the key goes right after the one inserted last, as in a run of ascending keys.
    const bool follows = leaf->last_insert != 0 && i == leaf->last_insert;
    if (leaf->count < kLeafSlots) {
      insert_at(a, leaf->count, i, value_type(std::move(key), std::move(value)));
      ++leaf->count;
      leaf->last_insert = insert_mark(i);
      return;
    }
    // Full: of the kLeafSlots + 1 entries, the first `left` stay. A key that follows the last one
    // inserted (or is appended at the end of the tree) ends this leaf's share of its run there:
    // the keys after it go to the new leaf, and the run fills this leaf up before it goes on in a
    // leaf of its own (invariant 3). Any other insert splits evenly.
    std::size_t left = (kLeafSlots + 1) / 2;
    if (i == kLeafSlots && (rightmost || follows)) {
      left = kLeafSlots;
    } else if (follows) {
      left = i + 1;
    }
    auto right = std::make_unique<Leaf>();
    leaf->last_insert = i < left ? insert_mark(i) : 0;
    right->last_insert = i < left ? 0 : insert_mark(i - left);
    value_type* b = right->slots();
    if (i < left) {
      std::size_t keep = left - 1;
      relocate(a + keep, kLeafSlots - keep, b);
      right->count = static_cast<std::uint16_t>(kLeafSlots - keep);
      leaf->count = static_cast<std::uint16_t>(keep);
      insert_at(a, keep, i, value_type(std::move(key), std::move(value)));
      ++leaf->count;
    } else {
      relocate(a + left, kLeafSlots - left, b);
      right->count = static_cast<std::uint16_t>(kLeafSlots - left);
      leaf->count = static_cast<std::uint16_t>(left);
      insert_at(b, right->count, i - left, value_type(std::move(key), std::move(value)));
      ++right->count;
    }
    split.separator.emplace(b[0].first);
    split.right = right.release();
  }

  // --- erase ---

  template <class Q>
  bool erase_impl(const Q& key) {
    // Look first, so that erasing a missing key from a shared tree copies no path.
    if (!find_impl(key)) return false;
    erase_rec(root_, key);
    --size_;
    if (root_->is_leaf) {
      if (root_->count == 0) {
        release(root_);
        root_ = nullptr;
        height_ = 0;
      }
    } else if (root_->count == 1) {
      // The root is ours to change (erase_rec made it so): hand its only child up.
      Inner* old = as_inner(root_);
      root_ = old->child[0];
      old->count = 0;
      delete old;
      --height_;
    }
    return true;
  }

  // The key is known to be present.
  template <class Q>
  void erase_rec(Node*& slot, const Q& key) {
    Node* n = make_mutable(slot);
    if (n->is_leaf) {
      Leaf* leaf = as_leaf(n);
      std::size_t i = leaf_search<false>(leaf, key);
      assert(i < leaf->count);
      persistent_btree_detail::erase_at(leaf->slots(), leaf->count, i);
      --leaf->count;
      leaf->last_insert = 0;  // the entries moved: the mark no longer names the last insert
      return;
    }
    Inner* in = as_inner(n);
    std::size_t i = child_index(in, key);
    erase_rec(in->child[i], key);
    const Node* c = in->child[i];
    if (c->count < (c->is_leaf ? kLeafMin : kInnerMin)) rebalance(in, i);
  }

  // Child i of `p` is short: merge it with a sibling when both fit in one node, else move one
  // entry (child) over from the sibling. Either way a sibling that is shared gets copied first.
  void rebalance(Inner* p, std::size_t i) {
    using persistent_btree_detail::erase_at;
    using persistent_btree_detail::insert_at;
    using persistent_btree_detail::relocate;
    std::size_t li = i + 1 < p->count ? i : i - 1;
    std::size_t ri = li + 1;
    bool left_short = li == i;
    Node* ln = make_mutable(p->child[li]);
    Node* rn = make_mutable(p->child[ri]);

    if (ln->is_leaf) {
      Leaf* l = as_leaf(ln);
      Leaf* r = as_leaf(rn);
      l->last_insert = r->last_insert = 0;  // entries move between them
      if (l->count + r->count <= kLeafSlots) {
        relocate(r->slots(), r->count, l->slots() + l->count);
        l->count = static_cast<std::uint16_t>(l->count + r->count);
        r->count = 0;
        remove_child(p, li, ri);
        return;
      }
      if (left_short) {
        std::construct_at(l->slots() + l->count, std::move(r->slots()[0]));
        ++l->count;
        erase_at(r->slots(), r->count, 0);
        --r->count;
      } else {
        insert_at(r->slots(), r->count, 0, std::move(l->slots()[l->count - 1]));
        ++r->count;
        std::destroy_at(l->slots() + l->count - 1);
        --l->count;
      }
      p->keys()[li] = r->slots()[0].first;
      return;
    }

    Inner* l = as_inner(ln);
    Inner* r = as_inner(rn);
    if (l->count + r->count <= kInnerSlots) {
      // The separator between them comes down between the two key lists.
      std::construct_at(l->keys() + l->nkeys(), std::move(p->keys()[li]));
      relocate(r->keys(), r->nkeys(), l->keys() + l->count);
      std::copy_n(r->child, r->count, l->child + l->count);
      l->count = static_cast<std::uint16_t>(l->count + r->count);
      r->count = 0;
      remove_child(p, li, ri);
      return;
    }
    if (left_short) {
      std::construct_at(l->keys() + l->nkeys(), std::move(p->keys()[li]));
      l->child[l->count] = r->child[0];
      ++l->count;
      p->keys()[li] = std::move(r->keys()[0]);
      erase_at(r->keys(), r->nkeys(), 0);
      std::copy(r->child + 1, r->child + r->count, r->child);
      --r->count;
    } else {
      insert_at(r->keys(), r->nkeys(), 0, std::move(p->keys()[li]));
      std::copy_backward(r->child, r->child + r->count, r->child + r->count + 1);
      r->child[0] = l->child[l->count - 1];
      ++r->count;
      p->keys()[li] = std::move(l->keys()[l->nkeys() - 1]);
      std::destroy_at(l->keys() + l->nkeys() - 1);
      --l->count;
    }
  }

  // After a merge into child li: drops the emptied child ri and the separator between them.
  static void remove_child(Inner* p, std::size_t li, std::size_t ri) noexcept {
    Node* gone = p->child[ri];
    persistent_btree_detail::erase_at(p->keys(), p->nkeys(), li);
    std::copy(p->child + ri + 1, p->child + p->count, p->child + ri);
    --p->count;
    // Emptied, so releasing it releases no entries or children.
    release(gone);
  }

  // --- diagnostics ---

  static void count_nodes(const Node* n, NodeStats& stats) noexcept {
    if (n->is_leaf) {
      ++stats.leaves;
      return;
    }
    ++stats.inners;
    for (std::size_t i = 0; i < n->count; ++i) count_nodes(as_inner(n)->child[i], stats);
  }

  // `lo` <= every key < `hi` (null: unbounded).
  const char* check_node(const Node* n, const K* lo, const K* hi, std::size_t depth, bool root,
                         bool rightmost, std::size_t& entries) const {
    if (n->refs.load(std::memory_order_relaxed) == 0) return "node with no references";
    if (n->is_leaf) {
      if (depth != height_) return "leaves at different depths";
      if (n->count == 0 || n->count > kLeafSlots) return "leaf entry count out of range";
      const value_type* s = as_leaf(n)->slots();
      for (std::size_t i = 0; i < n->count; ++i) {
        if (i > 0 && !less(s[i - 1].first, s[i].first)) return "leaf keys not ascending";
        if (lo && less(s[i].first, *lo)) return "leaf key below its separator";
        if (hi && !less(s[i].first, *hi)) return "leaf key not below the next separator";
      }
      entries += n->count;
      return nullptr;
    }
    const Inner* in = as_inner(n);
    if (in->count < 2 || in->count > kInnerSlots) return "inner child count out of range";
    if (!root && !rightmost && in->count < kInnerMin) return "inner node less than half full";
    const K* k = in->keys();
    for (std::size_t i = 0; i < in->nkeys(); ++i) {
      if (i > 0 && !less(k[i - 1], k[i])) return "separators not ascending";
      if (lo && less(k[i], *lo)) return "separator below its bound";
      if (hi && !less(k[i], *hi)) return "separator not below the next bound";
    }
    for (std::size_t i = 0; i < in->count; ++i) {
      const K* clo = i == 0 ? lo : &k[i - 1];
      const K* chi = i + 1 == in->count ? hi : &k[i];
      if (const char* bad = check_node(in->child[i], clo, chi, depth + 1, false,
                                       rightmost && i + 1 == in->count, entries)) {
        return bad;
      }
    }
    return nullptr;
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  std::size_t height_ = 0;
  [[no_unique_address]] Compare comp_{};
};

}  // namespace tarnwick
