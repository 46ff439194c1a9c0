/*
 * Tests that copies of the database state stand apart from later changes, and that readers and
 * publishers share it correctly. Publishing swaps in a whole new LiveSnapshot, so a reader holding
 * the previous one keeps seeing its old rows. A poisoned shared state refuses both reading and
 * publishing, and a path with live shared state goes on using that same object.
 */
#include <gtest/gtest.h>

#include "platform/locks.h"
#include "state/state.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

std::vector<uint8_t> pk(uint8_t b) { return {b}; }
Row row(int64_t v) { return Row{{"v", RowValue(ScalarValue::int64(v))}}; }

TEST(DatabaseState, CopyIsUnaffectedByLaterChanges) {
  DatabaseState live;
  live.rows.insert(1, pk(1), row(1));
  ASSERT_TRUE(live.indexes.apply(IndexEntry{.collection_id = 1,
                                            .kind = IndexKind::Unique,
                                            .op = IndexOp::Insert,
                                            .index_name = "by_v",
                                            .key = {1},
                                            .pk_key = pk(1)}));
  // The copy is taken between two rounds of changes, so it must hold the first row and index entry
  // and neither of the second.
  const DatabaseState copy = live;
  live.rows.insert(1, pk(2), row(2));
  ASSERT_TRUE(live.indexes.apply(IndexEntry{.collection_id = 1,
                                            .kind = IndexKind::Unique,
                                            .op = IndexOp::Insert,
                                            .index_name = "by_v",
                                            .key = {2},
                                            .pk_key = pk(2)}));
  EXPECT_EQ(copy.rows.size(), 1u);
  EXPECT_EQ(copy.rows.find(1, pk(2)), nullptr);
  EXPECT_FALSE(copy.indexes == live.indexes);
}

TEST(LiveSnapshot, ReadFailsWithoutSharedStateAndWhenPoisoned) {
  auto missing = read_live_snapshot(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "i/o error: read-only attached handle missing shared state");

  auto shared = std::make_shared<SharedDatabaseState>(std::make_shared<LiveSnapshot>());
  ASSERT_TRUE(read_live_snapshot(shared));
  EngineTesting::poison(*shared);
  // The second pass shows that a failed read does not clear the poison.
  for (int i = 0; i < 2; ++i) {  // poisoned for good
    auto r = read_live_snapshot(shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "i/o error: shared database lock poisoned");
  }
  // Publishing a fresh snapshot does not repair a poisoned state either; it is refused.
  EXPECT_FALSE(shared->publish_next(std::make_shared<LiveSnapshot>()));
}

TEST(LiveSnapshot, ReaderKeepsItsSnapshotAndGenerationsCount) {
  auto first = std::make_shared<LiveSnapshot>();
  first->state.rows.insert(1, pk(1), row(1));
  auto shared = std::make_shared<SharedDatabaseState>(first);
  const LiveSnapshotPtr held = *read_live_snapshot(shared);

  // The next state starts as a copy of the held one and is changed before it is published, so no
  // reader sees it half made.
  auto next = std::make_shared<LiveSnapshot>();
  next->state = held->state;
  next->state.rows.insert(1, pk(2), row(2));
  ASSERT_TRUE(shared->publish_next(next));

  EXPECT_EQ(held->state.rows.size(), 1u);
  const LiveSnapshotPtr now = *read_live_snapshot(shared);
  EXPECT_EQ(now->state.rows.size(), 2u);
  // The test never sets a generation on `next`; the 1 comes from publishing it after the first
  // snapshot.
  EXPECT_EQ(now->generation, 1u);
}

TEST(LiveSnapshot, PublishingForAPathContinuesTheGenerationOfItsLiveState) {
  const std::string path = ::testing::TempDir() + "tarnwick_state_publish.db";
  auto a = publish_shared_state(path, LiveSnapshot{});
  ASSERT_TRUE(a);
  EXPECT_EQ((*read_live_snapshot(*a))->generation, 0u);
  auto b = publish_shared_state(path, LiveSnapshot{});
  ASSERT_TRUE(b);
  // `a` still holds the state, so the second publish must reuse that object and move its
  // generation from 0 to 1, not register a second one with a count of its own.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*read_live_snapshot(*b))->generation, 1u);
  EXPECT_EQ(lookup_shared_state(path).get(), a->get());
}

}  // namespace
}  // namespace tarnwick
