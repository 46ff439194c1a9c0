// The catalog operations over a store that fails on command: whatever write or commit fails, the
// live state stays as it was, no transaction the operation began stays open, and the next open of
// the bytes holds nothing of the failed operation.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/catalog_ops_impl.h"
#include "db/database.h"
#include "db/database_impl.h"
#include "db/read_impl.h"
#include "db/row_write_impl.h"
#include "engine_testing.h"
#include "fault_store.h"

namespace tarnwick {
namespace {

using namespace enginetest;
using testutil::FaultStore;
using FaultDb = CoreDatabase<FaultStore>;

class CatalogOpsFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(open(FaultStore{}));
    auto id = db().register_collection("users", users_fields(), users_indexes(), "id");
    ASSERT_TRUE(id) << id.error().display();
    users_ = id->first;
    for (int64_t k = 1; k <= 3; ++k)
      ASSERT_TRUE(db().insert(users_, user(k, "u" + std::to_string(k) + "@x")));
  }

  static FaultDb open(FaultStore store) {
    auto opened =
        open_detail::open_store(std::string(kMemoryPath), std::move(store), RecoveryMode::Strict,
                                [](FaultStore&) -> Result<void> { return {}; });
    EXPECT_TRUE(opened) << opened.error().display();
    return FaultDb::from_opened(std::move(*opened));
  }
  FaultDb& db() { return *db_; }
  // The first write of the next append fails after part of its bytes landed; the store is cut
  // back, so later writes may go ahead.
  void fail_next_write() { db().store().arm({.fail_write = 1, .torn_bytes = 40}); }

  // After a failed operation: the live state and the bytes are as before, nothing is left open,
  // and a reopen of the bytes agrees with the live state.
  void expect_unchanged(const DatabaseState& before, const Bytes& bytes) {
    EXPECT_FALSE(db().in_transaction());
    EXPECT_FALSE(db().broken().has_value());
    EXPECT_TRUE(db().live().catalog == before.catalog);
    EXPECT_TRUE(db().live().indexes == before.indexes);
    EXPECT_EQ(db().store().bytes(), bytes);
    FaultDb again = open(FaultStore(db().store().bytes()));
    EXPECT_TRUE(again.live().catalog == before.catalog);
    EXPECT_TRUE(again.live().indexes == before.indexes);
  }

  std::optional<FaultDb> db_;
  uint32_t users_ = 0;
};

TEST_F(CatalogOpsFaultTest, FailedWritesOfEveryOperationLeaveNoTrace) {
  std::vector<FieldSpec> with_age = users_fields();
  with_age.push_back(field("age", FieldType::optional(FieldType::int64())));
  struct Case {
    const char* what;
    std::function<Result<void>(FaultDb&, uint32_t)> run;
  };
  const std::vector<Case> cases = {
      {"register_collection",
       [](FaultDb& db, uint32_t) -> Result<void> {
         auto r = db.register_collection("pets", users_fields(), {}, "id");
         return r ? Result<void>{} : fail(r.error());
       }},
      {"planned schema version",
       [&](FaultDb& db, uint32_t id) -> Result<void> {
         auto r = db.register_schema_version(id, with_age, users_indexes());
         return r ? Result<void>{} : fail(r.error());
       }},
      {"forced schema version",
       [&](FaultDb& db, uint32_t id) -> Result<void> {
         auto r = db.register_schema_version_forced(id, with_age, {});
         return r ? Result<void>{} : fail(r.error());
       }},
      {"rebuild", [](FaultDb& db, uint32_t id) { return db.rebuild_indexes(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DatabaseState before = db().live();
    const Bytes bytes = db().store().bytes();
    fail_next_write();
    auto r = c.run(db(), users_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "i/o error: injected write failure");
    expect_unchanged(before, bytes);
    EXPECT_EQ(db().live().catalog.next_collection_id(), 2u);
    EXPECT_EQ(**db().get(users_, ScalarValue::int64(2)), stored_user(2, "u2@x"));
  }
  // The store was cut back each time, so the same operations succeed now.
  db().store().arm({});
  for (const Case& c : cases) EXPECT_TRUE(c.run(db(), users_)) << c.what;
}

TEST_F(CatalogOpsFaultTest, AFailedBackfillCommitMakesNoRowVisible) {
  std::vector<FieldSpec> with_age = users_fields();
  with_age.push_back(field("age", FieldType::int64()));
  ASSERT_TRUE(db().register_schema_version_forced(users_, with_age, {}));
  const DatabaseState before = db().live();
  const Bytes bytes = db().store().bytes();
  fail_next_write();
  ASSERT_FALSE(db().backfill_top_level_field(users_, "age", RowValue(ScalarValue::int64(7))));
  expect_unchanged(before, bytes);
  EXPECT_EQ((*db().get(users_, ScalarValue::int64(1)))->decode().find("age"), nullptr);
}

}  // namespace
}  // namespace tarnwick
