// The database object over a store that fails on command: a failed write is never visible, a
// cleanly rolled-back one leaves later writes working, and a store left in an unknown state refuses
// every later write.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "db/database.h"
#include "db/database_impl.h"
#include "db/maintenance_impl.h"
#include "db/read_impl.h"
#include "db/row_write_impl.h"
#include "engine_testing.h"
#include "fault_store.h"
#include "util/ignore_result.h"
#include "test_entry_points.h"

namespace tarnwick {

template class CoreDatabase<testutil::FaultStore>;

namespace {

using namespace enginetest;
using testutil::FaultStore;
using FaultDb = CoreDatabase<FaultStore>;

class EngineFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        open_detail::open_store(std::string(kMemoryPath), FaultStore{}, RecoveryMode::AutoTruncate,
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
    auto opened = open_detail::open_store(
        std::string(kMemoryPath), FaultStore(db().store().bytes()), RecoveryMode::AutoTruncate,
        [](FaultStore&) -> Result<void> { return {}; });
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
    auto found = execute_query(
        d, QueryRequest{.limit = {},
                        .filter = Filter::eq(FieldPath{"team"}, ScalarValue::string(team)),
                        .order_by = {},
                        .collection_id = users_});
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->size() : 0;
  };
  const auto insert_rows = [&] {
    for (int64_t id = 2; id < 2 + kRows; ++id) {
      ASSERT_TRUE(
          db().insert(users_, user(id, "u" + std::to_string(id) + "@x", id % 3 ? "core" : "web")));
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
      {"the commit point's sync", {.fail_sync = 1}},
      {"the superblock write", {.fail_write = 2}},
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

// A commit point whose sync fails (EIO) reports every write it covers failed, and the store then
// refuses later writes; but the writes are also cut back off the store first, so that a reopen on
// a machine that kept running finds none of them: a single write, a catalog change, a
// transaction, and a commit group (whose writes each succeeded on their own), as well as a group
// one of whose writes left the store broken. When the cut itself fails the store stays as the
// failure left it, broken all the same.
TEST_F(EngineFaultTest, AWriteReportedFailedIsNotFoundByAReopen) {
  struct Case {
    const char* what;
    FaultStore::Plan plan;
    std::function<Result<void>(FaultDb&, uint32_t)> run;  // the outcome the writes are told
    bool cut = true;
  };
  const auto group = [](FaultDb& db, uint32_t u) -> Result<void> {
    db.begin_commit_group();
    ignore_result(db.insert(u, user(2, "bob@x")));  // succeed or fail alone, by the plan
    ignore_result(db.insert(u, user(3, "cid@x")));
    ignore_result(db.delete_row(u, ScalarValue::int64(1)));
    return db.end_commit_group();
  };
  const Case cases[] = {
      {"an insert",
       {.fail_sync = 1},
       [](FaultDb& db, uint32_t u) { return db.insert(u, user(2, "bob@x")); }},
      {"a delete",
       {.fail_sync = 1},
       [](FaultDb& db, uint32_t u) { return db.delete_row(u, ScalarValue::int64(1)); }},
      {"a catalog change",
       {.fail_sync = 1},
       [](FaultDb& db, uint32_t) -> Result<void> {
         auto r = register_users(db, "other");
         if (!r) return fail(std::move(r.error()));
         return {};
       }},
      {"a transaction",
       {.fail_sync = 1},
       [](FaultDb& db, uint32_t u) -> Result<void> {
         if (auto r = db.begin_staging(); !r) return r;
         if (auto r = db.insert(u, user(2, "bob@x")); !r) return r;
         if (auto r = db.insert(u, user(3, "cid@x")); !r) return r;
         if (auto r = db.delete_row(u, ScalarValue::int64(1)); !r) return r;
         return db.commit_staging();
       }},
      {"a commit group", {.fail_sync = 1}, group},
      {"a commit group whose second write cannot be rolled back",
       {.fail_write = 2, .fail_truncate = 1},
       group},
      {"an insert whose cut fails",
       {.fail_sync = 1, .fail_truncate = 1},
       [](FaultDb& db, uint32_t u) { return db.insert(u, user(2, "bob@x")); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const Bytes before = db().store().bytes();
    arm(c.plan);
    auto r = c.run(db(), users_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), EngineError::Category::Io);
    ASSERT_TRUE(db().broken().has_value());
    arm({});
    EXPECT_FALSE(db().insert(users_, user(4, "dan@x")));
    EXPECT_TRUE(has(1));
    EXPECT_FALSE(has(2));
    if (!c.cut) {
      EXPECT_GT(db().store().bytes().size(), before.size());
      continue;
    }
    EXPECT_EQ(db().store().bytes(), before);
    FaultDb again = reopened();
    EXPECT_EQ(again.recovery_info(), RecoveryInfo{});
    EXPECT_EQ(again.live().catalog.size(), 1u);
    EXPECT_EQ(again.live().rows.size(), 1u);
    EXPECT_NE(*again.get(users_, ScalarValue::int64(1)), nullptr);
    EXPECT_EQ(again.live().indexes, db().live().indexes);
  }
}

// One sync per durable commit, whatever it holds; two for a checkpoint, whose slot is durable when
// it returns. The slot a commit leaves for the next sync is synced when the object lets go of the
// store; after a checkpoint there is nothing left to sync.
TEST_F(EngineFaultTest, EachCommitCostsOneSyncACheckpointTwoAndTheReleaseSyncsWhatIsLeft) {
  struct Case {
    const char* what;
    std::function<void(FaultDb&, uint32_t)> run;
    uint64_t writes, syncs, release_syncs;
  };
  const Case cases[] = {
      {"an insert", [](FaultDb& db, uint32_t u) { ASSERT_TRUE(db.insert(u, user(2, "bob@x"))); }, 2,
       1, 1},
      {"a delete",
       [](FaultDb& db, uint32_t u) { ASSERT_TRUE(db.delete_row(u, ScalarValue::int64(1))); }, 2, 1,
       1},
      {"a catalog change", [](FaultDb& db, uint32_t) { ASSERT_TRUE(register_users(db, "other")); },
       2, 1, 1},
      {"a transaction of three writes",
       [](FaultDb& db, uint32_t u) {
         ASSERT_TRUE(db.begin_staging());
         ASSERT_TRUE(db.insert(u, user(2, "bob@x")));
         ASSERT_TRUE(db.insert(u, user(3, "cid@x")));
         ASSERT_TRUE(db.delete_row(u, ScalarValue::int64(1)));
         ASSERT_TRUE(db.commit_staging());
       },
       2, 1, 1},
      {"two inserts",
       [](FaultDb& db, uint32_t u) {
         ASSERT_TRUE(db.insert(u, user(2, "bob@x")));
         ASSERT_TRUE(db.insert(u, user(3, "cid@x")));
       },
       4, 2, 1},
      {"a checkpoint", [](FaultDb& db, uint32_t) { ASSERT_TRUE(db.checkpoint()); }, 2, 2, 0},
      {"an insert, then a checkpoint",
       [](FaultDb& db, uint32_t u) {
         ASSERT_TRUE(db.insert(u, user(2, "bob@x")));
         ASSERT_TRUE(db.checkpoint());
       },
       4, 3, 0},
      {"a checkpoint, then an insert",
       [](FaultDb& db, uint32_t u) {
         ASSERT_TRUE(db.checkpoint());
         ASSERT_TRUE(db.insert(u, user(2, "bob@x")));
       },
       4, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The setup's own commits leave a slot to the next sync: the release below counts from here.
    ASSERT_TRUE(db().checkpoint());
    arm({});
    c.run(db(), users_);
    EXPECT_EQ(db().store().writes(), c.writes);
    EXPECT_EQ(db().store().syncs(), c.syncs);
    const auto tally = db().store().sync_tally();
    const uint64_t before_release = *tally;
    db_.reset();
    EXPECT_EQ(*tally - before_release, c.release_syncs);
  }
}

// A commit group: each write appends its own transaction, the end's one sync is the commit point
// of them all, and a write that fails alone (refused, or rolled back) leaves the others in.
TEST_F(EngineFaultTest, ACommitGroupCostsOneSyncAndAWriteThatFailsAloneLeavesTheOthers) {
  struct Case {
    const char* what;
    FaultStore::Plan plan;
    bool second_fails;
    uint64_t writes;
  };
  const Case cases[] = {
      {"all succeed", {}, false, 4},
      {"the second's append rolls back", {.fail_write = 2, .torn_bytes = 40}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    arm(c.plan);
    db().begin_commit_group();
    ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
    EXPECT_EQ(db().insert(users_, user(3, "cid@x")).has_value(), !c.second_fails);
    // Refused by the unique index before anything is written.
    EXPECT_FALSE(db().insert(users_, user(5, "bob@x")));
    ASSERT_TRUE(db().delete_row(users_, ScalarValue::int64(1)));
    EXPECT_EQ(db().store().syncs(), c.second_fails ? 1u : 0u);  // only the roll-back's
    ASSERT_TRUE(db().end_commit_group());
    EXPECT_EQ(db().store().syncs(), c.second_fails ? 2u : 1u);
    EXPECT_EQ(db().store().writes(), c.writes);  // the appends (one failed), then one slot
    EXPECT_FALSE(db().broken().has_value());
    EXPECT_FALSE(has(1));
    EXPECT_TRUE(has(2));
    EXPECT_EQ(has(3), !c.second_fails);
    EXPECT_FALSE(has(5));
    FaultDb again = reopened();
    EXPECT_EQ(again.live().rows.size(), db().live().rows.size());
    for (int64_t id : {1, 2, 3, 5})
      EXPECT_EQ(*again.get(users_, ScalarValue::int64(id)) != nullptr, has(id)) << id;
    EXPECT_EQ(again.live().indexes, db().live().indexes);
  }
}

// The group's commit point failing (its sync, then the superblock write after the two appends), or
// a write of the group leaving the store broken (the second's roll-back cannot cut): nothing of
// the group stays visible, the end reports the failure, and the store refuses later writes.
TEST_F(EngineFaultTest, ACommitGroupWhoseCommitPointFailsLeavesNothingVisible) {
  for (const FaultStore::Plan plan :
       {FaultStore::Plan{.fail_sync = 1}, FaultStore::Plan{.fail_write = 3},
        FaultStore::Plan{.fail_write = 2, .fail_truncate = 1}}) {
    SCOPED_TRACE(::testing::Message() << "write " << plan.fail_write.value_or(0) << ", sync "
                                      << plan.fail_sync.value_or(0));
    SetUp();
    arm(plan);
    db().begin_commit_group();
    ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
    ignore_result(db().insert(users_, user(3, "cid@x")));  // fails or not, by the plan
    auto ended = db().end_commit_group();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().category(), EngineError::Category::Io);
    ASSERT_TRUE(db().broken().has_value());
    EXPECT_TRUE(has(1));
    EXPECT_FALSE(has(2));
    EXPECT_FALSE(has(3));
    arm({});
    EXPECT_FALSE(db().insert(users_, user(4, "dan@x")));
  }
}

}  // namespace
}  // namespace tarnwick
