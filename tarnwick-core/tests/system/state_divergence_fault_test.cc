// The database object when the live state refuses a change that is already in the log: the state
// no longer matches what the next open replays, so the object refuses every later write until it
// is reopened, as after a failed sync. Inside a transaction nothing is in the log yet, so a refused
// change only fails that write.
//
// A state that matches its log never refuses a checked change; the refusal is injected by a store
// type of this file alone, whose database object applies changes through a switch.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/catalog_ops_impl.h"
#include "db/database.h"
#include "db/database_impl.h"
#include "db/read_impl.h"
#include "db/row_write_impl.h"
#include "engine_testing.h"
#include "fault_store.h"

namespace tarnwick {
namespace divergence_test {

struct DivergingStore : testutil::FaultStore {
  using FaultStore::FaultStore;
};

}  // namespace divergence_test

using divergence_test::DivergingStore;

namespace {

// Set: the next change applied to a state is refused.
bool refuse_next_apply = false;

EngineError refusal() {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                   "unique index delete pk_key mismatch");
}

}  // namespace

template <>
Result<void> CoreDatabase<DivergingStore>::apply_row_write(DatabaseState& state,
                                                           uint32_t collection_id,
                                                           std::span<const uint8_t> pk_key,
                                                           std::span<const IndexEntry> entries,
                                                           RowPtr row) {
  if (std::exchange(refuse_next_apply, false)) return fail(refusal());
  return row_write_detail::apply_row_write(state, collection_id, pk_key, entries, std::move(row));
}

template <>
std::optional<Result<void>> CoreDatabase<DivergingStore>::apply_new_row(
    DatabaseState& state, uint32_t collection_id, std::span<const uint8_t> pk_key,
    std::span<const IndexEntry> entries, const IndexEntry* unique, const RowPtr& row,
    IndexState::NonUniqueBatch* deferred) {
  if (std::exchange(refuse_next_apply, false)) return fail(refusal());
  return row_write_detail::apply_new_row(state, collection_id, pk_key, entries, unique, row,
                                         deferred);
}

template <>
Result<void> CoreDatabase<DivergingStore>::apply_catalog_write(Catalog& catalog,
                                                               CatalogEntry entry) {
  if (std::exchange(refuse_next_apply, false)) return fail(refusal());
  return apply_catalog_entry(catalog, std::move(entry));
}

template class CoreDatabase<DivergingStore>;

namespace {

using namespace enginetest;
using DivergingDb = CoreDatabase<DivergingStore>;

class StateDivergenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refuse_next_apply = false;
    db_.emplace(open(DivergingStore{}));
    auto id = register_users(*db_);
    ASSERT_TRUE(id);
    users_ = *id;
    ASSERT_TRUE(db_->insert(users_, user(1, "ann@x")));
  }
  void TearDown() override { refuse_next_apply = false; }

  static DivergingDb open(DivergingStore store) {
    auto opened =
        open_detail::open_store(std::string(kMemoryPath), std::move(store), RecoveryMode::Strict,
                                [](DivergingStore&) -> Result<void> { return {}; });
    EXPECT_TRUE(opened) << opened.error().display();
    return DivergingDb::from_opened(std::move(*opened));
  }
  DivergingDb& db() { return *db_; }
  static bool has(const DivergingDb& db, uint32_t collection, int64_t id) {
    auto row = db.get(collection, ScalarValue::int64(id));
    return row && *row != nullptr;
  }

  std::optional<DivergingDb> db_;
  uint32_t users_ = 0;
};

TEST_F(StateDivergenceTest, AChangeInTheLogThatTheLiveStateRefusesStopsEveryLaterWrite) {
  struct Case {
    const char* what;
    std::function<Result<void>(DivergingDb&, uint32_t)> write;
    // What the next open of the bytes holds of the write.
    std::function<bool(const DivergingDb&, uint32_t)> reopened_holds_it;
  };
  const std::vector<Case> cases = {
      {"an insert",
       [](DivergingDb& db, uint32_t users) { return db.insert(users, user(2, "bob@x")); },
       [](const DivergingDb& db, uint32_t users) { return has(db, users, 2); }},
      {"a delete",
       [](DivergingDb& db, uint32_t users) { return db.delete_row(users, ScalarValue::int64(1)); },
       [](const DivergingDb& db, uint32_t users) { return !has(db, users, 1); }},
      {"a catalog change",
       [](DivergingDb& db, uint32_t) -> Result<void> {
         auto r = db.register_collection("pets", {field("tag", FieldType::string())}, {}, "tag");
         if (!r) return fail(std::move(r.error()));
         return {};
       },
       [](const DivergingDb& db, uint32_t) { return db.resolve_collection("pets").has_value(); }},
  };
  for (const Case& c : cases) {
    SetUp();
    refuse_next_apply = true;
    auto r = c.write(db(), users_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), refusal()) << c.what;
    ASSERT_TRUE(db().broken().has_value()) << c.what;
    const Bytes bytes = db().store().bytes();

    // Every later write fails with the same error and writes nothing; reads go on.
    auto ins = db().insert(users_, user(3, "cid@x"));
    ASSERT_FALSE(ins) << c.what;
    EXPECT_EQ(ins.error(), refusal()) << c.what;
    auto del = db().delete_row(users_, ScalarValue::int64(1));
    ASSERT_FALSE(del) << c.what;
    EXPECT_EQ(del.error(), refusal()) << c.what;
    auto cat = register_users(db(), "other");
    ASSERT_FALSE(cat) << c.what;
    EXPECT_EQ(cat.error(), refusal()) << c.what;
    ASSERT_TRUE(db().begin_staging()) << c.what;
    EXPECT_FALSE(db().insert(users_, user(4, "dan@x"))) << c.what;
    db().rollback_staging();
    EXPECT_EQ(db().store().bytes(), bytes) << c.what;
    EXPECT_TRUE(db().get(users_, ScalarValue::int64(1))) << c.what;

    // The write was in the log: a reopen holds it and writes again.
    DivergingDb again = open(DivergingStore(db().store().bytes()));
    EXPECT_FALSE(again.broken().has_value()) << c.what;
    EXPECT_TRUE(c.reopened_holds_it(again, users_)) << c.what;
    EXPECT_TRUE(again.insert(users_, user(5, "eve@x"))) << c.what;
  }
}

TEST_F(StateDivergenceTest, ARefusedChangeInATransactionFailsOnlyThatWrite) {
  ASSERT_TRUE(db().begin_staging());
  ASSERT_TRUE(db().insert(users_, user(2, "bob@x")));
  const size_t staged = db().staging()->log.segment_count();
  refuse_next_apply = true;
  ASSERT_FALSE(db().insert(users_, user(3, "cid@x")));
  EXPECT_FALSE(db().broken().has_value());
  EXPECT_EQ(db().staging()->log.segment_count(), staged);
  refuse_next_apply = true;
  ASSERT_FALSE(register_users(db(), "other"));
  EXPECT_EQ(db().staging()->log.segment_count(), staged);
  ASSERT_TRUE(db().commit_staging());

  DivergingDb again = open(DivergingStore(db().store().bytes()));
  EXPECT_TRUE(has(again, users_, 2));
  EXPECT_FALSE(has(again, users_, 3));
  EXPECT_FALSE(again.resolve_collection("other").has_value());
}

}  // namespace
}  // namespace tarnwick
