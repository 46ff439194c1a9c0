/*
 * Checks that RowTable keeps rows apart by collection id and key bytes, scans one collection in
 * key order, and that a copied table keeps its contents while the first one changes.
 */
#include <gtest/gtest.h>

#include "state/row_table.h"

namespace tarnwick {
namespace {

std::vector<uint8_t> pk(std::initializer_list<uint8_t> b) { return b; }
Row row(int64_t v) { return Row{{"v", RowValue(ScalarValue::int64(v))}}; }

TEST(RowTable, CollectionScanSeesOnlyItsOwnRowsInKeyOrder) {
  RowTable t;
  t.insert(2, pk({5}), row(25));
  t.insert(1, pk({9}), row(19));
  t.insert(2, pk({1}), row(21));
  t.insert(3, pk({}), row(30));
  t.insert(0x0102, pk({1}), row(258));  // an id whose low byte equals another id must not mix in
  std::vector<int64_t> seen;
  t.for_each_in_collection(2, [&](std::span<const uint8_t>, const StoredRow& stored_r) {
    const Row r = stored_r.decode();
    seen.push_back(*r.find("v")->as_scalar()->get_if<int64_t>());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{21, 25}));
  // size() spans all collections: two rows in 2 and one each in 1, 3 and 0x0102.
  EXPECT_EQ(t.size(), 5u);
}

TEST(RowTable, CopyIsUnaffectedByLaterChanges) {
  RowTable t;
  t.insert(1, pk({1}), row(1));
  RowTable snapshot = t;
  // Writes to the key the snapshot already holds, which must still read 1 there afterwards.
  t.insert(1, pk({1}), row(2));
  t.insert(1, pk({2}), row(3));
  EXPECT_TRUE(t.erase(1, pk({1})));
  ASSERT_NE(snapshot.find(1, pk({1})), nullptr);
  EXPECT_EQ(*snapshot.find(1, pk({1})), row(1));
  EXPECT_EQ(snapshot.find(1, pk({2})), nullptr);
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_FALSE(t.erase(1, pk({1})));
}

}  // namespace
}  // namespace tarnwick
