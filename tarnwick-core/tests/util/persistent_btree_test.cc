#include "util/persistent_btree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

// Tiny nodes make deep trees out of a few thousand entries, so splits, merges and borrows happen
// at every level; the default sizes check the configuration the engine uses.
using TinyTree = PersistentBTree<int, int, std::less<>, 2, 4>;
using SmallTree = PersistentBTree<int, int, std::less<>, 5, 7>;
using DefaultIntTree = PersistentBTree<int, int>;
using StringTree = PersistentBTree<std::string, std::string, std::less<>, 4, 5>;
using DefaultStringTree = PersistentBTree<std::string, std::string>;

template <class Tree>
struct KeyMaker;
template <class Tree>
  requires std::same_as<typename Tree::key_type, int>
struct KeyMaker<Tree> {
  static int key(int i) { return i; }
  static int value(int i) { return i * 7 + 1; }
};
template <class Tree>
  requires std::same_as<typename Tree::key_type, std::string>
struct KeyMaker<Tree> {
  // Long shared prefixes, so keys live on the heap (a leak or double free shows under the
  // sanitizer) and comparisons have to look past the prefix.
  static std::string key(int i) { return "collection/0001/row/" + std::to_string(i); }
  static std::string value(int i) { return "value of row number " + std::to_string(i); }
};

template <class Tree>
using Model = std::map<typename Tree::key_type, typename Tree::mapped_type>;

template <class Tree>
void expect_matches(const Tree& tree, const Model<Tree>& model) {
  ASSERT_EQ(tree.check_invariants(), nullptr);
  ASSERT_EQ(tree.size(), model.size());
  ASSERT_EQ(tree.empty(), model.empty());
  auto it = tree.begin();
  for (const auto& [k, v] : model) {
    ASSERT_NE(it, tree.end());
    ASSERT_EQ(it->first, k);
    ASSERT_EQ(it->second, v);
    ++it;
  }
  ASSERT_EQ(it, tree.end());
}

template <class Tree>
class PersistentBTreeModelTest : public ::testing::Test {};
using TreeTypes =
    ::testing::Types<TinyTree, SmallTree, DefaultIntTree, StringTree, DefaultStringTree>;
TYPED_TEST_SUITE(PersistentBTreeModelTest, TreeTypes);

TYPED_TEST(PersistentBTreeModelTest, RandomOperationsMatchAnOrderedMap) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  std::mt19937 rng(12345);
  Tree tree;
  Model<Tree> model;
  // The key space is small enough that overwrites and erases of present keys are frequent.
  constexpr int kKeySpace = 3000;
  for (int step = 0; step < 30000; ++step) {
    int r = static_cast<int>(rng() % kKeySpace);
    auto key = Keys::key(r);
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2:
      case 3: {
        auto value = Keys::value(static_cast<int>(rng() % 1000));
        bool inserted = tree.insert_or_assign(key, value);
        ASSERT_EQ(inserted, !model.contains(key));
        model[key] = value;
        break;
      }
      case 8: {
        auto value = Keys::value(static_cast<int>(rng() % 1000));
        bool inserted = tree.insert_if_absent(key, value);
        ASSERT_EQ(inserted, model.try_emplace(key, value).second);
        break;
      }
      case 4:
      case 5: {
        ASSERT_EQ(tree.erase(key), model.erase(key) == 1);
        break;
      }
      case 6: {
        auto found = tree.find(key);
        auto expected = model.find(key);
        if (expected == model.end()) {
          ASSERT_EQ(found, nullptr);
          ASSERT_FALSE(tree.contains(key));
        } else {
          ASSERT_NE(found, nullptr);
          ASSERT_EQ(*found, expected->second);
        }
        break;
      }
      case 7: {
        auto lo = tree.lower_bound(key);
        auto mlo = model.lower_bound(key);
        if (mlo == model.end()) {
          ASSERT_EQ(lo, tree.end());
        } else {
          ASSERT_NE(lo, tree.end());
          ASSERT_EQ(lo->first, mlo->first);
        }
        auto hi = tree.upper_bound(key);
        auto mhi = model.upper_bound(key);
        if (mhi == model.end()) {
          ASSERT_EQ(hi, tree.end());
        } else {
          ASSERT_NE(hi, tree.end());
          ASSERT_EQ(hi.key(), mhi->first);
          ASSERT_EQ(hi.value(), mhi->second);
        }
        break;
      }
    }
    if (step % 2500 == 0) expect_matches(tree, model);
  }
  expect_matches(tree, model);
  // Erase everything, in random order, down to the empty tree.
  std::vector<typename Tree::key_type> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(tree.erase(keys[i]));
    model.erase(keys[i]);
    if (i % 500 == 0) expect_matches(tree, model);
  }
  expect_matches(tree, model);
  EXPECT_EQ(tree.height(), 0u);
}

TYPED_TEST(PersistentBTreeModelTest, RangesBetweenBoundsWalkExactlyTheKeysInside) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  std::mt19937 rng(777);
  Tree tree;
  Model<Tree> model;
  for (int i = 0; i < 2000; ++i) {
    int r = static_cast<int>(rng() % 5000);
    tree.insert_or_assign(Keys::key(r), Keys::value(r));
    model[Keys::key(r)] = Keys::value(r);
  }
  for (int q = 0; q < 300; ++q) {
    auto a = Keys::key(static_cast<int>(rng() % 5200) - 100);
    auto b = Keys::key(static_cast<int>(rng() % 5200) - 100);
    if (b < a) std::swap(a, b);
    std::vector<typename Tree::key_type> got, want;
    for (auto it = tree.lower_bound(a), stop = tree.lower_bound(b); it != stop; ++it) {
      got.push_back(it->first);
    }
    for (auto it = model.lower_bound(a); it != model.lower_bound(b); ++it)
      want.push_back(it->first);
    ASSERT_EQ(got, want);
    got.clear();
    want.clear();
    for (auto it = tree.upper_bound(a), stop = tree.upper_bound(b); it != stop; ++it) {
      got.push_back(it->first);
    }
    for (auto it = model.upper_bound(a); it != model.upper_bound(b); ++it)
      want.push_back(it->first);
    ASSERT_EQ(got, want);
    // Backwards from below `b` down to `a`.
    got.clear();
    want.clear();
    for (auto it = tree.last_below(b); it != tree.end() && !(it->first < a); --it)
      got.push_back(it->first);
    for (auto it = model.lower_bound(b); it != model.begin();) {
      if ((--it)->first < a) break;
      want.push_back(it->first);
    }
    ASSERT_EQ(got, want);
  }
  // The whole tree backwards, from its last key to before its first.
  std::vector<typename Tree::key_type> got, want;
  for (auto it = tree.last(); it != tree.end(); --it) got.push_back(it->first);
  for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
  EXPECT_EQ(got, want);
  EXPECT_EQ(tree.last_below(Keys::key(-200)), tree.end());
}

// Batches of every size up to past one step, of present and absent keys in any order, repeats
// included, over trees of one leaf up to many levels, and over the empty tree.
TYPED_TEST(PersistentBTreeModelTest, BatchLookupsFindWhatSingleLookupsFind) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  std::mt19937 rng(4242);
  Tree tree;
  for (int size : {0, 1, 3, 40, 2500}) {
    while (tree.size() < static_cast<size_t>(size)) {
      const int r = static_cast<int>(rng() % 5000);
      tree.insert_or_assign(Keys::key(r), Keys::value(r));
    }
    for (size_t n = 0; n <= 40; ++n) {
      std::vector<typename Tree::key_type> keys;
      for (size_t i = 0; i < n; ++i)
        keys.push_back(Keys::key(static_cast<int>(rng() % 5200) - 100));
      std::vector<const typename Tree::mapped_type*> got(n, nullptr);
      tree.find_batch(keys.data(), n, got.data());
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], tree.find(keys[i])) << size << " " << n << " " << i;
    }
  }
}

TYPED_TEST(PersistentBTreeModelTest, SnapshotsNeverSeeLaterChanges) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  std::mt19937 rng(99);
  struct Snapshot {
    Tree tree;
    Model<Tree> model;
  };
  std::vector<Snapshot> snapshots;
  Tree tree;
  Model<Tree> model;
  auto mutate = [&](Tree& t, Model<Tree>& m) {
    int r = static_cast<int>(rng() % 1500);
    if (rng() % 3 == 0) {
      t.erase(Keys::key(r));
      m.erase(Keys::key(r));
    } else {
      auto v = Keys::value(static_cast<int>(rng() % 1000));
      t.insert_or_assign(Keys::key(r), v);
      m[Keys::key(r)] = v;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    mutate(tree, model);
    if (rng() % 400 == 0) snapshots.push_back({tree, model});
    // Changing a copy must leave the original and every other copy alone as well.
    if (!snapshots.empty() && rng() % 50 == 0) {
      Snapshot& s = snapshots[rng() % snapshots.size()];
      if (rng() % 2 == 0) {
        mutate(s.tree, s.model);
      } else {
        Snapshot fork = s;
        for (int i = 0; i < 20; ++i) mutate(fork.tree, fork.model);
        expect_matches(fork.tree, fork.model);
      }
    }
  }
  ASSERT_GT(snapshots.size(), 10u);
  expect_matches(tree, model);
  for (const Snapshot& s : snapshots) expect_matches(s.tree, s.model);
  // Dropping the original first leaves the snapshots the only owners of their nodes; they must
  // still be intact, and changing them now happens in place.
  tree.clear();
  for (Snapshot& s : snapshots) {
    for (int i = 0; i < 50; ++i) mutate(s.tree, s.model);
    expect_matches(s.tree, s.model);
  }
}

TYPED_TEST(PersistentBTreeModelTest, AscendingAndDescendingLoadsStayValid) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    Tree tree;
    Model<Tree> model;
    // Ordered by the tree's own order, which for string keys is not numeric order.
    std::vector<typename Tree::key_type> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back(Keys::key(i));
    std::sort(keys.begin(), keys.end());
    if (!ascending) std::reverse(keys.begin(), keys.end());
    for (const auto& k : keys) {
      tree.insert_or_assign(k, Keys::value(1));
      model[k] = Keys::value(1);
    }
    expect_matches(tree, model);
    // Erasing from either end drains the sparse rightmost path and the full left edge.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& k = i % 2 == 0 ? keys[i / 2] : keys[keys.size() - 1 - i / 2];
      ASSERT_TRUE(tree.erase(k));
      model.erase(k);
      if (i % 700 == 0) expect_matches(tree, model);
    }
    expect_matches(tree, model);
  }
}

TYPED_TEST(PersistentBTreeModelTest, ABulkBuildEqualsTheTreeOfInsertsAndStaysAnOrdinaryTree) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  const std::size_t leaf = Tree::kLeafSlots, inner = Tree::kInnerSlots;
  // Around every node boundary of the first two levels, then a deep tree.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, leaf - 1, leaf, leaf + 1, leaf * inner - 1, leaf * inner,
        leaf * inner + 1, leaf * (inner + 1), leaf * inner * inner + 1, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    Model<Tree> model;
    // Every other key of a range, so that inserts between them land inside full leaves.
    for (int i = 0; model.size() < n; ++i) model[Keys::key(2 * i)] = Keys::value(i);
    std::vector<typename Tree::value_type> sorted(model.begin(), model.end());
    auto built = Tree::from_sorted(std::move(sorted));
    ASSERT_TRUE(built.has_value());
    Tree inserted;
    for (const auto& [k, v] : model) inserted.insert_or_assign(k, v);
    ASSERT_TRUE(*built == inserted);
    expect_matches(*built, model);
    EXPECT_LE(built->height(), inserted.height());

    for (int q = 0; q < 50 && n > 0; ++q) {
      const auto key = Keys::key(static_cast<int>(rng() % (2 * n + 2)) - 1);
      auto it = built->lower_bound(key);
      auto want = model.lower_bound(key);
      ASSERT_EQ(it == built->end(), want == model.end());
      if (want != model.end()) {
        ASSERT_EQ(it->first, want->first);
      }
      ASSERT_EQ(built->find(key) != nullptr, model.contains(key));
    }
    // A copy shares the built nodes; changing either leaves the other as it was.
    Tree copy = *built;
    const Model<Tree> before = model;
    for (int step = 0; step < 300; ++step) {
      const int r = static_cast<int>(rng() % (2 * n + 20));
      if (rng() % 3 == 0) {
        ASSERT_EQ(built->erase(Keys::key(r)), model.erase(Keys::key(r)) == 1);
      } else {
        built->insert_or_assign(Keys::key(r), Keys::value(r));
        model[Keys::key(r)] = Keys::value(r);
      }
    }
    expect_matches(*built, model);
    expect_matches(copy, before);
  }
}

TYPED_TEST(PersistentBTreeModelTest, KeysOutOfOrderOrRepeatedAreNotBuiltAndLeftAsGiven) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  auto a = Keys::key(1), b = Keys::key(2);
  if (b < a) std::swap(a, b);
  const auto v = Keys::value(0);
  using Entries = std::vector<typename Tree::value_type>;
  for (const Entries& bad :
       {Entries{{b, v}, {a, v}}, Entries{{a, v}, {a, v}}, Entries{{a, v}, {b, v}, {b, v}}}) {
    Entries given = bad;
    EXPECT_FALSE(Tree::from_sorted(std::move(given)).has_value());
    EXPECT_EQ(given, bad);
  }
  // A builder refuses a key not above the last one, takes nothing of it, and goes on.
  typename Tree::Builder builder;
  auto ka = a, kb = b, again = a;
  auto va = v, vb = v, vagain = Keys::value(9);
  EXPECT_TRUE(builder.append(std::move(ka), std::move(va)));
  EXPECT_FALSE(builder.append(std::move(again), std::move(vagain)));
  EXPECT_EQ(again, a);
  EXPECT_TRUE(builder.append(std::move(kb), std::move(vb)));
  const Tree built = std::move(builder).finish();
  expect_matches(built, Model<Tree>{{a, v}, {b, v}});
}

TYPED_TEST(PersistentBTreeModelTest, LeafChainsJoinIntoTheTreeOfTheirEntries) {
  using Tree = TypeParam;
  using Keys = KeyMaker<Tree>;
  const std::size_t leaf = Tree::kLeafSlots, inner = Tree::kInnerSlots;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, leaf, leaf * inner + 1,
                        leaf * inner * inner + 3, std::size_t{5000}}) {
    // The first entries appended one by one, then chains of 0, 1, 3, 2 ... whole leaves, the last
    // chain taking what is left.
    for (std::size_t direct_leaves : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(testing::Message()
                   << n << " entries, " << direct_leaves << " leaves appended directly");
      Model<Tree> model;
      for (int i = 0; model.size() < n; ++i) model[Keys::key(i)] = Keys::value(i);
      std::vector<typename Tree::value_type> sorted(model.begin(), model.end());
      typename Tree::Builder builder;
      std::size_t at = 0;
      for (; at < std::min(n, direct_leaves * leaf); ++at)
        builder.append_ascending(std::move(sorted[at].first), std::move(sorted[at].second));
      std::vector<typename Tree::LeafChain> chains(8);
      const std::size_t sizes[] = {0, 1, 3, 2, 0, 5, 1};
      for (std::size_t c = 0; c < chains.size(); ++c) {
        const std::size_t end = c + 1 == chains.size() ? n : std::min(n, at + sizes[c] * leaf);
        // Leaves in blocks for as many entries as come, for half of them, for more; or one by one.
        const std::size_t expected[] = {end - at, (end - at) / 2, end - at + 5 * leaf, 0};
        chains[c].expect(expected[c % 4]);
        for (; at < end; ++at)
          chains[c].append_ascending(std::move(sorted[at].first), std::move(sorted[at].second));
      }
      for (auto& chain : chains) builder.append_chain(std::move(chain));
      const Tree built = std::move(builder).finish();
      expect_matches(built, model);
      EXPECT_EQ(built.height(), Tree::from_sorted(std::vector<typename Tree::value_type>(
                                                      model.begin(), model.end()))
                                    ->height());
    }
  }
  // A chain never handed to a builder frees its leaves.
  Model<Tree> model;
  for (int i = 0; model.size() < 3 * leaf + 1; ++i) model[Keys::key(i)] = Keys::value(i);
  typename Tree::LeafChain dropped;
  for (const auto& [k, v] : model)
    dropped.append_ascending(typename Tree::key_type(k), typename Tree::mapped_type(v));
  EXPECT_EQ(dropped.size(), 3 * leaf + 1);
}

// Leaves made in blocks are freed one by one, by whichever copy drops them last, on any thread;
// the blocks go when their last leaf does (the sanitizer build sees a leak or a use after free).
TEST(PersistentBTreeTest, LeavesMadeInBlocksOutliveTheBuildAndAreFreedByWhicheverCopyDropsThem) {
  using Tree = PersistentBTree<int, int>;
  constexpr int kCount = 400000;  // leaves for several blocks, some of them mapped on their own
  Tree::LeafChain chain;
  chain.expect(kCount);
  for (int i = 0; i < kCount; ++i) chain.append_ascending(i * 2, int{i});
  Tree::Builder builder;
  builder.append_chain(std::move(chain));
  Tree built = std::move(builder).finish();
  ASSERT_EQ(built.check_invariants(), nullptr);
  Tree changed = built;
  for (int i = 0; i < kCount; i += 3) ASSERT_TRUE(changed.erase(i * 2));
  for (int i = 0; i < kCount; i += 7) changed.insert_or_assign(i * 2 + 1, -i);
  std::thread([dropped = std::move(built)]() mutable { dropped = Tree(); }).join();
  ASSERT_EQ(changed.check_invariants(), nullptr);
  size_t wrong = 0;
  for (int i = 0; i < kCount; ++i) {
    const int* v = changed.find(i * 2);
    wrong += (i % 3 == 0) != (v == nullptr) || (v != nullptr && *v != i);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(changed.size(), static_cast<size_t>(kCount - (kCount + 2) / 3 + (kCount + 6) / 7));
}

TEST(PersistentBTreeTest, AscendingLoadPacksLeavesFull) {
  PersistentBTree<int, int> tree;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) tree.insert_or_assign(i, i);
  auto stats = tree.node_stats();
  std::size_t full_leaves = (kCount + tree.kLeafSlots - 1) / tree.kLeafSlots;
  EXPECT_EQ(stats.leaves, full_leaves);
  ASSERT_EQ(tree.check_invariants(), nullptr);
}

// Keys appended to many runs at once, as ascending primary keys under a few hundred values of
// an index: each run's last leaf fills before it splits, rather than leaving every leaf half full
// behind it. Inserts that go the other way, or anywhere, keep the leaves half full on average.
TEST(PersistentBTreeTest, AppendsToManyRunsPackLeavesFull) {
  using Tree = PersistentBTree<std::pair<int, int>, int, std::less<>, 16, 32>;
  constexpr int kRuns = 200, kPerRun = 500, kCount = kRuns * kPerRun;
  struct Case {
    const char* name;
    std::pair<int, int> (*key)(int i, std::mt19937& rng);
    std::size_t max_leaves;
  };
  const std::size_t full = kCount / Tree::kLeafSlots, half = kCount / Tree::kLeafMin;
  const Case cases[] = {
      {"ascending in each run",
       [](int i, std::mt19937&) { return std::pair{i % kRuns, i / kRuns}; }, full + 2 * kRuns},
      {"descending in each run",
       [](int i, std::mt19937&) { return std::pair{i % kRuns, -i / kRuns}; }, half},
      {"descending", [](int i, std::mt19937&) { return std::pair{0, -i}; }, half},
      {"random", [](int, std::mt19937& rng) { return std::pair{0, static_cast<int>(rng())}; },
       half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Tree tree;
    for (int i = 0; i < kCount; ++i) tree.insert_or_assign(c.key(i, rng), i);
    ASSERT_EQ(tree.check_invariants(), nullptr);
    EXPECT_LE(tree.node_stats().leaves, c.max_leaves);
  }
}

TEST(PersistentBTreeTest, HeightStaysLogarithmicAfterMassErase) {
  TinyTree tree;
  for (int i = 0; i < 20000; ++i) tree.insert_or_assign(i, i);
  // Keep every hundredth key: without merging the tree would keep its height and empty nodes.
  for (int i = 0; i < 20000; ++i) {
    if (i % 100 != 0) {
      ASSERT_TRUE(tree.erase(i));
    }
  }
  ASSERT_EQ(tree.check_invariants(), nullptr);
  EXPECT_EQ(tree.size(), 200u);
  // 200 entries in leaves of at least one entry and inner nodes of at least two children.
  EXPECT_LE(tree.height(), 9u);
}

TEST(PersistentBTreeTest, EmptyTreeHasNothingToFindOrErase) {
  PersistentBTree<std::string, int> tree;
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_EQ(tree.begin(), tree.end());
  EXPECT_EQ(tree.lower_bound("a"), tree.end());
  EXPECT_EQ(tree.upper_bound(""), tree.end());
  EXPECT_EQ(tree.find(""), nullptr);
  EXPECT_FALSE(tree.erase("a"));
  tree.clear();
  EXPECT_EQ(tree.check_invariants(), nullptr);
  PersistentBTree<std::string, int> copy = tree;
  EXPECT_TRUE(copy == tree);
}

// An insert of a present key that keeps its value copies no node of a tree that shares them: the
// entries stay where they were, in the tree and in its copy. Tried on a tree that shares every
// node, then on one whose path to one key is its own already.
TEST(PersistentBTreeTest, InsertIfAbsentOfAPresentKeyCopiesNothing) {
  TinyTree tree;
  for (int i = 0; i < 2000; i += 2) tree.insert_or_assign(i, i);
  for (const bool own_one_path : {false, true}) {
    SCOPED_TRACE(own_one_path);
    const TinyTree copy = tree;
    if (own_one_path) {
      ASSERT_TRUE(tree.insert_if_absent(1001, -1));
    }
    for (int i = 0; i < 2000; i += 2) {
      const int* before = tree.find(i);
      ASSERT_FALSE(tree.insert_if_absent(i, -1));
      ASSERT_EQ(tree.find(i), before);
      ASSERT_EQ(*before, i);
      if (!own_one_path) {
        ASSERT_EQ(copy.find(i), before);
      }
    }
    ASSERT_TRUE(tree.insert_if_absent(1, -1));
    EXPECT_EQ(copy.find(1), nullptr);
    EXPECT_EQ(*tree.find(1), -1);
    EXPECT_EQ(tree.size(), copy.size() + (own_one_path ? 2u : 1u));
    EXPECT_EQ(tree.check_invariants(), nullptr);
    EXPECT_EQ(copy.check_invariants(), nullptr);
    tree = copy;
  }
}

TEST(PersistentBTreeTest, SingleEntryCanBeOverwrittenAndErasedToEmpty) {
  PersistentBTree<std::string, int> tree;
  EXPECT_TRUE(tree.insert_or_assign("k", 1));
  EXPECT_FALSE(tree.insert_or_assign("k", 2));
  ASSERT_NE(tree.find("k"), nullptr);
  EXPECT_EQ(*tree.find("k"), 2);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.lower_bound("k")->first, "k");
  EXPECT_EQ(tree.lower_bound("a")->first, "k");
  EXPECT_EQ(tree.upper_bound("k"), tree.end());
  EXPECT_EQ(std::next(tree.begin()), tree.end());

  PersistentBTree<std::string, int> snapshot = tree;
  EXPECT_FALSE(tree.erase("j"));
  EXPECT_TRUE(tree.erase("k"));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.begin(), tree.end());
  EXPECT_EQ(tree.check_invariants(), nullptr);
  EXPECT_EQ(*snapshot.find("k"), 2);
  // A tree erased to empty is usable again.
  EXPECT_TRUE(tree.insert_or_assign("z", 3));
  EXPECT_EQ(tree.size(), 1u);
}

TEST(PersistentBTreeTest, KeysThatArePrefixesOfEachOtherSortBytewise) {
  StringTree tree;
  const std::vector<std::string> keys = {"",
                                         std::string("\0", 1),
                                         std::string("a\0", 2),
                                         "a",
                                         "ab",
                                         "abc",
                                         "abd",
                                         "abcdefg",
                                         "b",
                                         "\xff",
                                         "\xff\xff"};
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) tree.insert_or_assign(*it, *it);
  ASSERT_EQ(tree.check_invariants(), nullptr);
  std::vector<std::string> got;
  for (const auto& [k, v] : tree) got.push_back(k);
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(tree.lower_bound(std::string_view("ab"))->first, "ab");
  EXPECT_EQ(tree.upper_bound(std::string_view("ab"))->first, "abc");
  EXPECT_EQ(tree.lower_bound(std::string_view("abca"))->first, "abcdefg");
  EXPECT_EQ(tree.lower_bound(std::string(1, '\0'))->first, std::string(1, '\0'));
  EXPECT_EQ(tree.upper_bound(std::string("\xff\xff")), tree.end());
}

TEST(PersistentBTreeTest, TransparentComparatorLooksUpWithoutBuildingAKey) {
  PersistentBTree<std::string, int> tree;
  tree.insert_or_assign("alpha", 1);
  tree.insert_or_assign("beta", 2);
  std::string_view beta = "beta";
  const char* alpha = "alpha";
  ASSERT_NE(tree.find(beta), nullptr);
  EXPECT_EQ(*tree.find(beta), 2);
  EXPECT_TRUE(tree.contains(alpha));
  EXPECT_EQ(tree.lower_bound(std::string_view("b"))->first, "beta");
  EXPECT_TRUE(tree.erase(beta));
  EXPECT_FALSE(tree.contains(beta));
}

TEST(PersistentBTreeTest, CopiesAndMovesCompareByContent) {
  SmallTree a;
  for (int i = 0; i < 500; ++i) a.insert_or_assign(i, i);
  SmallTree b = a;
  EXPECT_TRUE(a == b);
  b.insert_or_assign(1000, 0);
  EXPECT_FALSE(a == b);
  ASSERT_TRUE(b.erase(1000));
  EXPECT_TRUE(a == b);  // equal content, no longer the same nodes
  SmallTree c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from trees are empty
  EXPECT_TRUE(c == a);
  const SmallTree& same = c;
  c = same;  // self-assignment keeps the content
  EXPECT_TRUE(c == a);
  b = a;
  b = std::move(c);
  EXPECT_TRUE(b == a);
}

// Readers take the current snapshot from a shared cell, as attached handles take the published
// state, and walk it without any lock while the writer goes on changing its own tree in place
// where it can. Snapshot g holds exactly the keys (g - kWindow, g], each mapped to itself, so a
// reader can tell a torn or changed snapshot from a consistent one.
TEST(PersistentBTreeTest, ReadersWalkSnapshotsWhileTheWriterChangesItsTree) {
  using Tree = PersistentBTree<std::string, std::uint64_t, std::less<>, 8, 8>;
  constexpr std::uint64_t kWindow = 300;
  constexpr std::uint64_t kWrites = 6000;
  auto key = [](std::uint64_t i) {
    std::string k = "row-key-padding-";  // long enough to live on the heap
    for (int s = 56; s >= 0; s -= 8) k.push_back(static_cast<char>(i >> s));
    return k;
  };

  struct Published {
    std::uint64_t generation;
    Tree tree;
  };
  std::mutex cell_mutex;  // guards `cell` only; never held while a snapshot is read
  std::shared_ptr<const Published> cell = std::make_shared<const Published>(Published{0, {}});
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> walks{0};
  std::atomic<int> failures{0};

  auto reader = [&] {
    std::uint64_t last_generation = 0;
    while (!done.load(std::memory_order_acquire)) {
      std::shared_ptr<const Published> snap;
      {
        std::lock_guard lock(cell_mutex);
        snap = cell;
      }
      // A private copy of the tree, dropped on this thread, churns the node counts too.
      Tree mine = snap->tree;
      std::uint64_t g = snap->generation;
      std::uint64_t first = g >= kWindow ? g - kWindow + 1 : 1;
      std::uint64_t expect = first;
      bool ok = g >= last_generation && mine.size() == g - first + 1;
      for (const auto& [k, v] : mine) {
        ok = ok && v == expect && k == key(expect);
        ++expect;
      }
      ok = ok && expect == g + 1;
      if (g > 0) ok = ok && mine.find(key(g)) != nullptr && *mine.find(key(g)) == g;
      if (!ok) failures.fetch_add(1);
      last_generation = g;
      walks.fetch_add(1, std::memory_order_relaxed);
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  Tree live;
  for (std::uint64_t g = 1; g <= kWrites; ++g) {
    live.insert_or_assign(key(g), g);
    if (g > kWindow) live.erase(key(g - kWindow));
    // Publish only every few writes, so that most writes find their path unshared and change it
    // in place: that is the case where a wrong count would corrupt what a reader walks.
    if (g % 4 == 0 || g == kWrites) {
      auto next = std::make_shared<const Published>(Published{g, live});
      std::lock_guard lock(cell_mutex);
      cell = std::move(next);
    }
  }
  while (walks.load() < 50) std::this_thread::yield();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(live.check_invariants(), nullptr);
}

}  // namespace
}  // namespace tarnwick
