// The database object over a store that fails on command: a failed write is never visible, a
// cleanly rolled-back one leaves later writes working, and a store left in an unknown state refuses
// every later write.
#include <gtest/gtest.h>

#include <optional>

#include "db/database.h"
#include "db/read.h"
#include "db/row_write.h"
#include "engine_testing.h"
#include "fault_store.h"

namespace tarnwick {

template class CoreDatabase<testutil::FaultStore>;

namespace {

using namespace enginetest;
using testutil::FaultStore;
using FaultDb = CoreDatabase<FaultStore>;

class EngineFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_detail::open_store(std::string(kMemoryPath), FaultStore{}, RecoveryMode::AutoTruncate,
                                          [](FaultStore&) -> Result<void> { return {}; });
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(FaultDb::from_opened(std::move(*opened)));
    auto id = register_users(*db_);
    ASSERT_TRUE(id);
    users_ = *id;
    ASSERT_TRUE(db_->insert(users_, user(1, "ann@x")));
  }

  FaultDb& db() { return *db_; }
  void arm(FaultStore::Plan plan) { db().store().arm(plan); }
  bool has(int64_t id) { return *db().get(users_, ScalarValue::int64(id)) != nullptr; }
  // What the next open of the bytes would hold.
  FaultDb reopened() {
    auto opened = open_detail::open_store(std::string(kMemoryPath), FaultStore(db().store().bytes()),
                                          RecoveryMode::AutoTruncate, [](FaultStore&) -> Result<void> { return {}; });
    EXPECT_TRUE(opened) << opened.error().display();
    return FaultDb::from_opened(std::move(*opened));
  }

  std::optional<FaultDb> db_;
  uint32_t users_ = 0;
};

TEST_F(EngineFaultTest, ARolledBackWriteChangesNothingAndLaterWritesWork) {
  const Bytes before = db().store().bytes();
  arm({.fail_write = 1, .torn_bytes = 40});
  auto r = db().insert(users_, user(2, "bob@x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "i/o error: injected write failure");
  EXPECT_FALSE(db().broken().has_value());
  EXPECT_FALSE(has(2));
  EXPECT_EQ(db().store().bytes(), before);

  arm({});
  ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
  EXPECT_TRUE(has(2));
  FaultDb again = reopened();
  EXPECT_NE(*again.get(users_, ScalarValue::int64(2)), nullptr);
}

TEST_F(EngineFaultTest, AFailedCommitClosesTheTransactionAndKeepsTheLiveState) {
  ASSERT_TRUE(db().begin_staging());
  ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
  arm({.fail_write = 1});
  ASSERT_FALSE(db().commit_staging());
  EXPECT_FALSE(db().in_transaction());
  EXPECT_FALSE(has(2));
  arm({});
  ASSERT_TRUE(db().begin_staging());
  ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
  ASSERT_TRUE(db().commit_staging());
  EXPECT_TRUE(has(2));
}

// A transaction with thousands of new rows puts their non-unique index entries into its state
// while its log is written: a failed write leaves the live state as it was, a good one holds
// every entry, and so does the next open.
TEST_F(EngineFaultTest, ALargeTransactionsIndexEntriesAndAFailedWrite) {
  constexpr int64_t kRows = 6000;
  const auto team_count = [&](FaultDb& d, const char* team) {
    auto found = d.execute_query(QueryRequest{.limit = {},
                                              .filter = Filter::eq(FieldPath{"team"}, ScalarValue::string(team)),
                                              .order_by = {},
                                              .collection_id = users_});
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->size() : 0;
  };
  const auto insert_rows = [&] {
    for (int64_t id = 2; id < 2 + kRows; ++id) {
      ASSERT_TRUE(db().insert(users_, user(id, "u" + std::to_string(id) + "@x", id % 3 ? "core" : "web")));
    }
  };
  ASSERT_TRUE(db().begin_staging());
  insert_rows();
  arm({.fail_write = 1});
  ASSERT_FALSE(db().commit_staging());
  EXPECT_FALSE(db().broken().has_value());
  EXPECT_FALSE(has(2));
  EXPECT_EQ(team_count(db(), "core"), 1u);
  EXPECT_EQ(team_count(db(), "web"), 0u);

  arm({});
  ASSERT_TRUE(db().begin_staging());
  insert_rows();
  ASSERT_TRUE(db().commit_staging());
  EXPECT_EQ(team_count(db(), "core"), 1u + kRows - kRows / 3);
  EXPECT_EQ(team_count(db(), "web"), static_cast<size_t>(kRows / 3));
  FaultDb again = reopened();
  EXPECT_EQ(again.live().indexes, db().live().indexes);
  EXPECT_EQ(team_count(again, "web"), static_cast<size_t>(kRows / 3));
}

// Each point of the commit path past the barrier, and a roll-back that cannot finish.
TEST_F(EngineFaultTest, AStoreInAnUnknownStateRefusesEveryLaterWrite) {
  const std::vector<std::pair<const char*, FaultStore::Plan>> cases = {
      {"the barrier sync", {.fail_sync = 1}},
      {"the superblock write", {.fail_write = 2}},
      {"the publish sync", {.fail_sync = 2}},
      {"the roll-back's truncation", {.fail_write = 1, .fail_truncate = 1}},
  };
  for (const auto& [what, plan] : cases) {
    SetUp();
    arm(plan);
    auto r = db().insert(users_, user(2, "bob@x"));
    ASSERT_FALSE(r) << what;
    ASSERT_TRUE(db().broken().has_value()) << what;
    EXPECT_FALSE(has(2)) << what;  // not visible: the caller was told it failed
    const EngineError cause = r.error();

    arm({});
    const Bytes bytes = db().store().bytes();
    auto ins = db().insert(users_, user(3, "cid@x"));
    ASSERT_FALSE(ins) << what;
    EXPECT_EQ(ins.error(), cause) << what;
    auto del = db().delete_row(users_, ScalarValue::int64(1));
    ASSERT_FALSE(del) << what;
    EXPECT_EQ(del.error(), cause) << what;
    auto cat = register_users(db(), "other");
    ASSERT_FALSE(cat) << what;
    EXPECT_EQ(cat.error(), cause) << what;
    ASSERT_TRUE(db().begin_staging()) << what;
    EXPECT_FALSE(db().insert(users_, user(3, "cid@x"))) << what;
    db().rollback_staging();
    EXPECT_EQ(db().store().bytes(), bytes) << what;
    // Reads go on.
    EXPECT_TRUE(has(1)) << what;
    // A reopen judges the log afresh and writes again.
    FaultDb again = reopened();
    EXPECT_FALSE(again.broken().has_value());
    EXPECT_TRUE(again.insert(users_, user(4, "dan@x"))) << what;
  }
}

TEST_F(EngineFaultTest, AnAutoCommitInsertCostsTwoSyncs) {
  arm({});
  ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
  EXPECT_EQ(db().store().syncs(), 2u);
  EXPECT_EQ(db().store().writes(), 2u);
}

}  // namespace
}  // namespace tarnwick
