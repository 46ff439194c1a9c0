/*
 * Tests RowTable's keys, their order, its scans and copies, and its bulk build. A key joins a
 * four-byte collection id with the primary key's bytes, and RowKeyLess orders such keys. The order
 * test compares it with a plain model over all pairs of a large key set, and the build test
 * compares the result of RowTable::build with the same changes applied one by one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "state/row_table.h"

namespace tarnwick {
namespace {

std::vector<uint8_t> pk(std::initializer_list<uint8_t> b) { return b; }
Row row(int64_t v) { return Row{{"v", RowValue(ScalarValue::int64(v))}}; }

// The key of a primary-key value made in place is the key of its key bytes, for every kind.
TEST(RowTable, TheKeyOfAValueIsTheKeyOfItsKeyBytes) {
  // The list covers values where two ways of making a key could part: a negative integer, an
  // unsigned one too large for int64, negative zero, an empty string and bytes that include 0.
  const ScalarValue values[] = {ScalarValue::boolean(true),
                                ScalarValue::int64(-7),
                                ScalarValue::uint64(1ull << 63),
                                ScalarValue::float64(-0.0),
                                ScalarValue::float64(2.5),
                                ScalarValue::string("a key longer than a short string"),
                                ScalarValue::string(""),
                                ScalarValue::bytes({0, 1, 255}),
                                ScalarValue::uuid(UuidBytes{1, 2, 3}),
                                ScalarValue::timestamp(1234567)};
  for (const ScalarValue& v : values) {
    SCOPED_TRACE(static_cast<int>(v.tag()));
    // The four bytes of the collection id all differ, so a swapped or dropped id byte changes the
    // key.
    EXPECT_EQ(RowTable::make_value_key(0x01020304, ScalarView::of(v)),
              RowTable::make_key(0x01020304, scalar_key_bytes(v)));
  }
}

TEST(RowTable, CollectionScanSeesOnlyItsOwnRowsInKeyOrder) {
  RowTable t;
  t.insert(2, pk({5}), row(25));
  t.insert(1, pk({9}), row(19));
  t.insert(2, pk({1}), row(21));
  t.insert(3, pk({}), row(30));
  t.insert(0x0102, pk({1}), row(258));  // an id whose low byte equals another id must not mix in
  std::vector<int64_t> seen;
  // Returning true keeps the scan going to the next row.
  t.for_each_in_collection(2, [&](std::span<const uint8_t>, const StoredRow& stored_r) {
    const Row r = stored_r.decode();
    seen.push_back(*r.find("v")->as_scalar()->get_if<int64_t>());
    return true;
  });
  // Key 1 comes before key 5 although it was inserted later.
  EXPECT_EQ(seen, (std::vector<int64_t>{21, 25}));
  EXPECT_EQ(t.size(), 5u);
}

// Keys order by collection id; then, within a collection, the empty primary key first, 8-byte
// keys by their value as little-endian signed integers, and the rest bytewise.
TEST(RowTable, KeysOrderByCollectionThenPrimaryKeysByValueOrBytes) {
  // Texts of lengths 0 to 19 (8 included) over bytes that differ in the top bit, in the lowest bit
  // and in neither, at the start, at a word boundary and in the last word; then integers whose
  // byte order is not their order.
  std::vector<std::string> pks;
  for (size_t n = 0; n < 20; ++n) {
    for (char c : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
      // For n = 0, n - 1 wraps to the largest size_t, and the `at < n` test below then leaves the
      // key empty. Some positions coincide for short keys; the duplicates are useful, since equal
      // keys must not compare as less.
      for (size_t at : {size_t{0}, size_t{7}, size_t{8}, n / 2, n - 1}) {
        std::string key(n, '\x01');
        if (at < n) key[at] = c;
        pks.push_back(std::move(key));
      }
    }
  }
  // As little-endian bytes 255 starts with ff and 256 with 00, so comparing bytes would put 256
  // first. Likewise -1 is eight ff bytes and would come last.
  for (int64_t v : {INT64_MIN, int64_t{-256}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{255},
                    int64_t{256}, INT64_MAX}) {
    const Bytes b = scalar_key_bytes(ScalarValue::int64(v));
    pks.emplace_back(b.begin(), b.end());
  }
  struct Key {
    std::string bytes;
    uint32_t collection;
    std::string pk;
  };
  std::vector<Key> keys;
  // Id 0x0100 has a zero low byte, so comparing ids from that byte up would wrongly place it
  // before 1.
  for (uint32_t collection : {1u, 2u, 0x0100u}) {
    for (const std::string& p : pks) {
      const auto* data = reinterpret_cast<const uint8_t*>(p.data());
      keys.push_back({RowTable::make_key(collection, std::span(data, p.size())), collection, p});
    }
  }
  // The rank depends on length alone: a 1-byte key sorts after every 8-byte key, whatever the
  // bytes.
  const auto rank = [](const std::string& p) { return p.empty() ? 0 : p.size() == 8 ? 1 : 2; };
  const auto value = [](const std::string& p) {
    int64_t v;
    // The copy avoids a misaligned read and takes the host's byte order, so this model assumes a
    // little-endian machine.
    std::memcpy(&v, p.data(), 8);
    return v;
  };
  const RowKeyLess less;
  // Comparing each key with itself and both ways round with the others also checks that the order
  // is strict.
  for (const Key& a : keys) {
    for (const Key& b : keys) {
      bool want;
      if (a.collection != b.collection) {
        want = a.collection < b.collection;
      } else if (rank(a.pk) != rank(b.pk)) {
        want = rank(a.pk) < rank(b.pk);
      } else if (rank(a.pk) == 1) {
        want = value(a.pk) < value(b.pk);
      } else {
        // std::string compares its characters as unsigned bytes, so 0x80 follows 0x7f, and a
        // prefix sorts before the longer key.
        want = a.pk < b.pk;
      }
      // An ASSERT stops at the first wrong pair; with over two million pairs, one mistake could
      // otherwise flood the output.
      ASSERT_EQ(less(a.bytes, b.bytes), want)
          << testing::PrintToString(a.bytes) << " " << testing::PrintToString(b.bytes);
    }
  }
}

TEST(RowTable, CopyIsUnaffectedByLaterChanges) {
  RowTable t;
  t.insert(1, pk({1}), row(1));
  RowTable snapshot = t;
  t.insert(1, pk({1}), row(2));
  t.insert(1, pk({2}), row(3));
  EXPECT_TRUE(t.erase(1, pk({1})));
  ASSERT_NE(snapshot.find(1, pk({1})), nullptr);
  EXPECT_EQ(*snapshot.find(1, pk({1})), row(1));
  EXPECT_EQ(snapshot.find(1, pk({2})), nullptr);
  EXPECT_EQ(snapshot.size(), 1u);
  // The key was erased above, so a second erase finds nothing and returns false.
  EXPECT_FALSE(t.erase(1, pk({1})));
}

TEST(RowTable, ABuildIsTheTableOfItsChangesAppliedInOrder) {
  using Change = RowTable::Change;
  const auto store = [](uint32_t id, std::vector<uint8_t> key, int64_t v) {
    return Change{RowTable::make_key(id, key), StoredRow::encode(row(v))};
  };
  // A null row pointer in a Change marks an erase.
  const auto erase = [](uint32_t id, std::vector<uint8_t> key) {
    return Change{RowTable::make_key(id, key), RowPtr()};
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
  };
  // The cases include unsorted and repeated keys: for a repeated key the last change in the list
  // decides, whether it stores or erases.
  const Case cases[] = {
      {"nothing", {}},
      {"ascending",
       {store(1, pk({1}), 1), store(1, pk({2}), 2), store(2, pk({}), 3), store(2, pk({0}), 4)}},
      {"out of order", {store(2, pk({1}), 1), store(1, pk({2}), 2), store(1, pk({1}), 3)}},
      {"a key stored twice keeps the later row",
       {store(1, pk({1}), 1), store(1, pk({2}), 2), store(1, pk({1}), 3)}},
      {"an erase removes the stored row",
       {store(1, pk({1}), 1), store(1, pk({2}), 2), erase(1, pk({1}))}},
      {"an erase of an absent key is no error",
       {erase(1, pk({7})), store(1, pk({1}), 1), erase(3, pk({1}))}},
      {"a key stored after its erase stays",
       {store(1, pk({1}), 1), erase(1, pk({1})), store(1, pk({1}), 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowTable applied;
    for (const auto& [key, stored] : c.changes) {
      const uint32_t id = RowTable::collection_of_key(key);
      // The first four bytes of the key are the collection id and the rest is the primary key,
      // which may be empty: a key of 4 bytes gives a span of length 0.
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(key.data()) + 4,
                                           key.size() - 4);
      if (stored) {
        applied.insert_shared(id, bytes, stored);
      } else {
        applied.erase(id, bytes);
      }
    }
    RowTable built = RowTable::build(c.changes);
    // A null result means that the tree's invariants hold.
    EXPECT_EQ(built.tree().check_invariants(), nullptr);
    ASSERT_EQ(built.size(), applied.size());
    EXPECT_TRUE(built.tree() == applied.tree());
    // The built table goes on as any other.
    built.insert(1, pk({0}), row(9));
    EXPECT_TRUE(built.contains(1, pk({0})));
  }
}

}  // namespace
}  // namespace tarnwick
