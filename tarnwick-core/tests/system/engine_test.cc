// The database object's row writes, transactions and reads, run over both store kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/row_write.h"
#include "engine_testing.h"
#include "index/state.h"
#include "query/filter.h"
#include "query/planner.h"
#include "record/payload.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace enginetest;

// Runs the database object's row writes, transactions, queries and catalog changes on a new store
// holding one registered collection, once per store kind. Tests change the object through db(),
// then look at it from three sides: rows read back through the handle, index entries in
// write_state(), and segments of the log image. live() is the committed state and write_state()
// also shows what an open transaction has staged, so the choice between them is part of what a
// test checks. Several tests finish by reopening the store and comparing the replayed state with
// the one held before.
template <class Kind>
class EngineTest : public ::testing::Test {
 protected:
  using Db = typename Kind::Db;

  // The registration is itself a committed transaction. A test therefore starts with transaction
  // id 1 used and one TxnBegin/TxnCommit pair in the log, and the segment and id counts further
  // down include it.
  void SetUp() override {
    auto opened = kind_.open();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    auto id = register_users(*db_);
    ASSERT_TRUE(id) << id.error().display();
    users_ = *id;
  }

  Db& db() { return *db_; }
  // A failed ASSERT returns from this helper, not from the test that called it, so the test goes
  // on after a refused insert, already marked as failed.
  void insert_ok(Row row) {
    auto r = db().insert(users_, std::move(row));
    ASSERT_TRUE(r) << r.error().display();
  }
  // An absent key is a successful result holding a null pointer and comes back as nullopt. An
  // error gives nullopt too, but the EXPECT has then recorded a failure, so the two cases can't be
  // confused in a passing test.
  std::optional<Row> get(int64_t id) {
    auto r = db().get(users_, ScalarValue::int64(id));
    EXPECT_TRUE(r) << r.error().display();
    return r && *r ? std::optional<Row>((*r)->decode()) : std::nullopt;
  }
  uint64_t store_length() { return *db().store().len(); }
  Bytes image() { return Kind::image(db()); }
  // The primary key the unique index holds for an email, if any.
  std::optional<Bytes> email_owner(const std::string& email) {
    // The lookup goes through write_state(), so inside a transaction it sees staged entries. The
    // key is copied into Bytes so that the result doesn't depend on the index staying unchanged.
    auto pk = unique_index_get(db().write_state().indexes, users_, "by_email", key_of(email));
    if (!pk) return std::nullopt;
    return Bytes(pk->begin(), pk->end());
  }
  std::vector<Bytes> team_members(const std::string& team) {
    // A team without entries comes back as an empty vector, so callers can compare with a list or
    // ask empty() without handling a missing key.
    return non_unique_index_get(db().write_state().indexes, users_, "by_team", key_of(team))
        .value_or(std::vector<Bytes>{});
  }
  // Reopens and checks that what the log replays is the state the object held.
  void expect_same_state_after_reopen() {
    // The state is saved first because db_ is handed to reopen and then replaced. Catalog, rows
    // and indexes are compared but not the transaction id, which starts again from 0 after an
    // open.
    const DatabaseState before = db().live();
    auto reopened = kind_.reopen(db_);
    ASSERT_TRUE(reopened) << reopened.error().display();
    // This destroys the old object and builds the new one in its place. Tests that go on after
    // this helper fetch db() again instead of using a reference taken earlier.
    db_.emplace(std::move(*reopened));
    EXPECT_EQ(db().live().catalog, before.catalog);
    EXPECT_EQ(all_rows(db().live().rows), all_rows(before.rows));
    EXPECT_EQ(db().live().indexes, before.indexes);
  }

  // Declared before db_ and so destroyed after it: the database object goes first, then the kind
  // that opened its store.
  Kind kind_;
  // Optional because the object exists only after a successful open, and because a reopen replaces
  // it while the fixture lives on.
  std::optional<Db> db_;
  uint32_t users_ = 0;
};

using Kinds = ::testing::Types<FileKind, MemoryKind>;
// The fixture is a template, so its members belong to a dependent base class of each test body.
// That is why the tests reach them through this->.
TYPED_TEST_SUITE(EngineTest, Kinds);

// ---------------------------------------------------------------------------------------------
// Insert, replace, delete

TYPED_TEST(EngineTest, InsertStoresTheRowWithNullForAnAbsentOptionalAndIndexesIt) {
  this->insert_ok(user(1, "ann@x", "core"));
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x", "core"));
  // The unique index maps a value to one primary key, while the non-unique index below maps a
  // value to a list of them. Both hold the encoded key, here that of id 1, not the row.
  EXPECT_EQ(this->email_owner("ann@x"), key_of(1));
  EXPECT_EQ(this->team_members("core"), std::vector<Bytes>{key_of(1)});
  this->expect_same_state_after_reopen();
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x", "core"));
}

TYPED_TEST(EngineTest, InsertOfAStoredKeyReplacesTheRowAndItsIndexEntriesAsAnUpdate) {
  this->insert_ok(user(1, "ann@x", "core"));
  // The same id 1 comes with a new email and a new team, so both index entries have to move: ann@x
  // and core must vanish while ann@y and ops appear.
  this->insert_ok(user(1, "ann@y", "ops", "annie"));
  EXPECT_EQ(this->get(1), stored_user(1, "ann@y", "ops", "annie"));
  EXPECT_EQ(this->email_owner("ann@x"), std::nullopt);
  EXPECT_EQ(this->email_owner("ann@y"), key_of(1));
  EXPECT_TRUE(this->team_members("core").empty());
  EXPECT_EQ(this->team_members("ops"), std::vector<Bytes>{key_of(1)});

  // The replacing write: its index segment deletes the old entries before inserting the new ones,
  // and its record says Update.
  const auto segments = logged_segments(this->image());
  // Positions are counted back from the end because the registration and the first insert logged
  // segments earlier. The check keeps size() - 4, an unsigned subtraction, from wrapping below
  // zero.
  ASSERT_GE(segments.size(), 4u);
  const LoggedSegment& record =
      segments[segments.size() - 3];  // ..., Index, Record, TxnCommit, Publish
  const LoggedSegment& index = segments[segments.size() - 4];
  ASSERT_EQ(record.kind, SegmentKind::Record);
  EXPECT_EQ(record_op(record.payload), RecordOp::Update);
  ASSERT_EQ(index.kind, SegmentKind::Index);
  auto entries = decode_index_payload(index.payload);
  ASSERT_TRUE(entries);
  // Two indexed fields change, which gives two deletes and then two inserts: ann@x and the old
  // team leave, ann@y and the new team enter. The order matters on replay. If a value stayed the
  // same, inserting its entry first and deleting it afterwards would leave the row without an
  // entry.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].op, IndexOp::Delete);
  EXPECT_EQ((*entries)[0].key, key_of(std::string("ann@x")));
  EXPECT_EQ((*entries)[1].op, IndexOp::Delete);
  EXPECT_EQ((*entries)[2].op, IndexOp::Insert);
  EXPECT_EQ((*entries)[2].key, key_of(std::string("ann@y")));
  EXPECT_EQ((*entries)[3].op, IndexOp::Insert);

  this->expect_same_state_after_reopen();
}

TYPED_TEST(EngineTest, InsertingTheSameRowAgainPassesTheUniqueCheckAndStillWrites) {
  this->insert_ok(user(1, "ann@x"));
  const uint64_t before = this->store_length();
  // ann@x is already in the unique index, but its owner is key 1, the key being written, so it is
  // no collision. An identical row isn't skipped either: the log must grow.
  this->insert_ok(user(1, "ann@x"));
  EXPECT_GT(this->store_length(), before);
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x"));
}

TYPED_TEST(EngineTest, TakingAnotherRowsUniqueValueFailsAndChangesNothing) {
  this->insert_ok(user(1, "ann@x"));
  this->insert_ok(user(2, "bob@x"));
  const uint64_t length = this->store_length();
  const uint64_t txn = this->db().last_txn_id();
  // Row 1 asks for the value row 2 owns. Its old entry for ann@x must survive the refusal, and
  // neither the store length nor the transaction id may move, so a refused write leaves no gap in
  // the ids.
  auto r = this->db().insert(this->users_, user(1, "bob@x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_schema(r.error(), SchemaError::Kind::UniqueIndexViolation));
  EXPECT_EQ(r.error().display(), "schema error: unique index violation");
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().last_txn_id(), txn);
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x"));
  EXPECT_EQ(this->email_owner("ann@x"), key_of(1));
  EXPECT_EQ(this->email_owner("bob@x"), key_of(2));
}

TYPED_TEST(EngineTest, RowsWithoutAnIndexedValueCoexistUnderAUniqueIndex) {
  auto id = register_collection_entry(
      this->db(), "tags",
      {field("id", FieldType::int64()), field("label", FieldType::optional(FieldType::string()))},
      {IndexDef{"by_label", FieldPath{"label"}, IndexKind::Unique}}, "id");
  ASSERT_TRUE(id);
  // One row leaves the label out and the other gives an explicit null. Both count as having no
  // value: if null were indexed like a value, the second insert would collide with the first.
  Row a{{"id", ScalarValue::int64(1)}};
  Row b{{"id", ScalarValue::int64(2)}, {"label", RowValue::null()}};
  ASSERT_TRUE(this->db().insert(*id, a));
  ASSERT_TRUE(this->db().insert(*id, b));
  // The size counts the unique entries of the whole state. It can be 0 because no row was inserted
  // into the users collection, whose emails would be counted too.
  EXPECT_EQ(this->db().live().indexes.unique_size(), 0u);
}

TYPED_TEST(EngineTest, ACollectionWithoutIndexesWritesOneRecordSegmentAndNoIndexSegment) {
  auto id =
      register_collection_entry(this->db(), "plain", {field("id", FieldType::string())}, {}, "id");
  ASSERT_TRUE(id);
  // Counted after the registration, which logs segments of its own, so the difference below
  // belongs to the single insert.
  const size_t before = logged_segments(this->image()).size();
  ASSERT_TRUE(this->db().insert(*id, Row{{"id", ScalarValue::string("k")}}));
  const auto segments = logged_segments(this->image());
  ASSERT_EQ(segments.size(), before + 4);  // TxnBegin, Record, TxnCommit, Publish
  EXPECT_EQ(segments[before + 1].kind, SegmentKind::Record);
}

TYPED_TEST(EngineTest, ANestedOptionalFieldIsStoredAsNullInsideCreatedObjects) {
  auto id = register_collection_entry(
      this->db(), "nested",
      {field("id", FieldType::int64()),
       FieldSpec{FieldPath{"a", "b"}, FieldType::optional(FieldType::string()), {}},
       FieldSpec{FieldPath{"a", "c"}, FieldType::int64(), {}}},
      {IndexDef{"by_c", FieldPath{"a", "c"}, IndexKind::Unique}}, "id");
  ASSERT_TRUE(id) << id.error().display();
  // The object a is given with c alone. The optional b has to be filled in inside that object,
  // next to c, and not refused as a missing field.
  Row row{{"id", ScalarValue::int64(7)}, {"a", RowValue::object({{"c", ScalarValue::int64(3)}})}};
  auto r = this->db().insert(*id, row);
  ASSERT_TRUE(r) << r.error().display();
  auto got = this->db().get(*id, ScalarValue::int64(7));
  ASSERT_TRUE(got && *got);
  Row expected{{"id", ScalarValue::int64(7)},
               {"a", RowValue::object({{"b", RowValue::null()}, {"c", ScalarValue::int64(3)}})}};
  EXPECT_EQ(**got, expected);
  // The index path has two parts, so the value must be taken from inside the object: the entry for
  // 3 leads to primary key 7.
  auto owner = unique_index_get(this->db().live().indexes, *id, "by_c",
                                scalar_key_bytes(ScalarValue::int64(3)));
  ASSERT_TRUE(owner);
  EXPECT_EQ(Bytes(owner->begin(), owner->end()), key_of(7));
  this->expect_same_state_after_reopen();
}

TYPED_TEST(EngineTest, DeleteRemovesTheRowAndItsIndexEntries) {
  this->insert_ok(user(1, "ann@x", "core"));
  this->insert_ok(user(2, "bob@x", "core"));
  // Both rows are in team core, so the delete must take key 1 out of the shared list and leave key
  // 2 there. The unique entry for ann@x goes entirely.
  ASSERT_TRUE(this->db().delete_row(this->users_, ScalarValue::int64(1)));
  EXPECT_EQ(this->get(1), std::nullopt);
  EXPECT_EQ(this->email_owner("ann@x"), std::nullopt);
  EXPECT_EQ(this->team_members("core"), std::vector<Bytes>{key_of(2)});
  const auto segments = logged_segments(this->image());
  // A delete ends its log like an insert does, with the record followed by TxnCommit and Publish,
  // so the record is again third from the end.
  const LoggedSegment& record = segments[segments.size() - 3];
  ASSERT_EQ(record.kind, SegmentKind::Record);
  EXPECT_EQ(record_op(record.payload), RecordOp::Delete);
  this->expect_same_state_after_reopen();
  EXPECT_EQ(this->get(1), std::nullopt);
}

TYPED_TEST(EngineTest, DeletingAnAbsentKeySucceedsWithoutWritingOrTakingATransactionId) {
  const uint64_t length = this->store_length();
  const uint64_t txn = this->db().last_txn_id();
  // An absent key is a success, not an error, and has nothing to log. A caller can't tell from the
  // result whether a row was removed.
  ASSERT_TRUE(this->db().delete_row(this->users_, ScalarValue::int64(99)));
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().last_txn_id(), txn);
}

TYPED_TEST(EngineTest, DeleteRefusals) {
  struct Case {
    const char* what;
    uint32_t collection;
    ScalarValue key;
    std::string display;
  };
  // No row is stored here, so a key of the right type would simply be absent and succeed. That the
  // text and Uint64 keys are refused shows that the type is checked before the lookup, and that
  // the number 1 isn't converted between types.
  const std::vector<Case> cases = {
      {"unknown collection", 42, ScalarValue::int64(1), "schema error: unknown collection id 42"},
      {"text key for an Int64 primary field", this->users_, ScalarValue::string("1"),
       "format error: record payload type does not match schema"},
      {"Uint64 key for an Int64 primary field", this->users_, ScalarValue::uint64(1),
       "format error: record payload type does not match schema"},
  };
  for (const Case& c : cases) {
    auto r = this->db().delete_row(c.collection, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

// The checks of a row write, in their order of precedence.
TYPED_TEST(EngineTest, InsertRefusals) {
  // The registration helper accepts a list as the primary field, so this fault comes up only when
  // a row is inserted.
  auto pk_list = register_collection_entry(
      this->db(), "odd", {field("id", FieldType::list(FieldType::int64()))}, {}, "id");
  ASSERT_TRUE(pk_list);
  auto floats = register_collection_entry(this->db(), "floats", {field("id", FieldType::float64())},
                                          {}, "id");
  ASSERT_TRUE(floats);

  struct Case {
    const char* what;
    uint32_t collection;
    Row row;
    std::string display;
  };
  // This row has two faults, no id and an email that is not a string. The expected text names the
  // id, which fixes which check comes first.
  Row missing_pk_and_bad_email{{"email", ScalarValue::int64(5)}};
  // Two characters against a minimum of three, with the rest of the row in order, so the
  // constraint is the fault that gets reported.
  Row bad_email = user(1, "ab");
  Row missing_team = user(1, "ann@x");
  missing_team.erase("team");
  Row unknown_field = user(1, "ann@x");
  unknown_field.insert("zzz", ScalarValue::int64(1));
  const std::vector<Case> cases = {
      {"unknown collection", 42, user(1, "ann@x"), "schema error: unknown collection id 42"},
      {"non-scalar primary field", *pk_list, Row{{"id", RowValue::list({})}},
       "validation error: primary key field must use a primitive type (not "
       "optional/list/object/enum)"},
      {"missing primary key wins over other faults", this->users_, missing_pk_and_bad_email,
       "schema error: insert row missing primary key field \"id\""},
      {"primary key of the wrong type", this->users_, Row{{"id", ScalarValue::string("1")}},
       "validation error at id: expected int64"},
      {"NaN primary key", *floats, Row{{"id", ScalarValue::float64(std::nan(""))}},
       "validation error: primary key float must be finite (not NaN or infinity)"},
      {"infinite primary key", *floats,
       Row{{"id", ScalarValue::float64(-std::numeric_limits<double>::infinity())}},
       "validation error: primary key float must be finite (not NaN or infinity)"},
      {"constraint", this->users_, bad_email,
       "validation error at email: string length 2 is below minimum 3"},
      {"required field absent", this->users_, missing_team,
       "validation error at team: missing field"},
      {"unknown field", this->users_, unknown_field, "validation error at zzz: unknown field"},
  };
  // Measured after both extra registrations, so that any growth could come only from the refused
  // inserts.
  const uint64_t length = this->store_length();
  for (const Case& c : cases) {
    auto r = this->db().insert(c.collection, c.row);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().live().rows.size(), 0u);
}

TYPED_TEST(EngineTest, PlusAndMinusZeroAreOneFloatKey) {
  auto floats = register_collection_entry(this->db(), "floats", {field("id", FieldType::float64())},
                                          {}, "id");
  ASSERT_TRUE(floats);
  ASSERT_TRUE(this->db().insert(*floats, Row{{"id", ScalarValue::float64(0.0)}}));
  // The two zeros compare equal but differ in their sign bit. A key made from the raw bits would
  // store two rows; here the second insert must replace the first.
  ASSERT_TRUE(this->db().insert(*floats, Row{{"id", ScalarValue::float64(-0.0)}}));
  EXPECT_EQ(this->db().live().rows.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TYPED_TEST(EngineTest, TransactionStagesWritesAndCommitsThemAsOne) {
  // From here to the commit the writes go to the staging. Row 2 is inserted and deleted again
  // within it, so it must not appear in the live state or after the replay.
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(1, "ann@x"));
  this->insert_ok(user(2, "bob@x"));
  ASSERT_TRUE(this->db().delete_row(this->users_, ScalarValue::int64(2)));
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x"));  // the handle reads its own staged writes
  // The live state still has no rows although get() has just returned one: staged writes are seen
  // through the handle's reads but not through live().
  EXPECT_EQ(this->db().live().rows.size(), 0u);
  const uint64_t length = this->store_length();
  ASSERT_TRUE(this->db().commit_staging());
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_GT(this->store_length(), length);
  EXPECT_EQ(this->db().live().rows.size(), 1u);

  const auto segments = logged_segments(this->image());
  size_t begins = 0, commits = 0;
  for (const auto& s : segments) {
    // A comparison adds 1 or 0, so each sum is the number of segments of that kind.
    begins += s.kind == SegmentKind::TxnBegin;
    commits += s.kind == SegmentKind::TxnCommit;
  }
  // Two inserts and a delete share one pair. Committed on their own they would have brought the
  // count to 4.
  EXPECT_EQ(begins, 2u);  // the collection's registration, then the transaction
  EXPECT_EQ(commits, 2u);
  this->expect_same_state_after_reopen();
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x"));
  EXPECT_EQ(this->get(2), std::nullopt);
}

TYPED_TEST(EngineTest, NestedBeginFailsAndLeavesTheFirstTransactionOpen) {
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(1, "ann@x"));
  const uint64_t txn = this->db().last_txn_id();
  auto r = this->db().begin_staging();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transaction error: nested transactions are not supported");
  // The refused begin must not use up an id, since the open transaction goes on with the one it
  // has.
  EXPECT_EQ(this->db().last_txn_id(), txn);
  ASSERT_TRUE(this->db().in_transaction());
  ASSERT_TRUE(this->db().commit_staging());
  EXPECT_EQ(this->get(1), stored_user(1, "ann@x"));
}

TYPED_TEST(EngineTest, CommitWithoutATransactionFails) {
  // The second round shows that an empty begin and commit closes its transaction: if it stayed
  // open, the commit at the top of the round would succeed.
  for (int round = 0; round < 2; ++round) {
    auto r = this->db().commit_staging();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "transaction error: no active transaction");
    ASSERT_TRUE(this->db().begin_staging());
    ASSERT_TRUE(this->db().commit_staging());
  }
}

TYPED_TEST(EngineTest, AnEmptyTransactionWritesNothing) {
  // The whole image is compared, not just its length, so not even a begin and commit pair without
  // content may be written.
  const Bytes before = this->image();
  ASSERT_TRUE(this->db().begin_staging());
  ASSERT_TRUE(this->db().commit_staging());
  EXPECT_EQ(this->image(), before);
}

TYPED_TEST(EngineTest, RollbackLeavesNoTrace) {
  const Bytes before = this->image();
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(1, "ann@x"));
  // The row is readable before the rollback, which shows that there was something to undo and that
  // the unchanged image below means more than an insert that did nothing.
  EXPECT_TRUE(this->get(1).has_value());
  this->db().rollback_staging();
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->get(1), std::nullopt);
  EXPECT_EQ(this->image(), before);
  this->db().rollback_staging();  // none open: nothing happens
}

TYPED_TEST(EngineTest, AFailedWriteInsideATransactionLeavesTheStagingAsItWas) {
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(1, "ann@x"));
  // The staged log is what a commit writes out. A segment left there by the refused insert would
  // put part of row 2 into the store along with rows 1 and 3.
  const size_t segments = this->db().staging()->log.segment_count();
  auto r = this->db().insert(this->users_, user(2, "ann@x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_schema(r.error(), SchemaError::Kind::UniqueIndexViolation));
  EXPECT_EQ(this->db().staging()->log.segment_count(), segments);
  this->insert_ok(user(3, "cid@x"));
  ASSERT_TRUE(this->db().commit_staging());
  EXPECT_TRUE(this->get(1).has_value());
  EXPECT_FALSE(this->get(2).has_value());
  EXPECT_TRUE(this->get(3).has_value());
  this->expect_same_state_after_reopen();
}

TYPED_TEST(EngineTest, UniqueViolationsInsideATransactionSeeItsOwnStagedRows) {
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(1, "ann@x"));
  // ann@x exists only in the staging at this point. A check against the live indexes would find no
  // owner and let the duplicate through.
  auto r = this->db().insert(this->users_, user(2, "ann@x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_schema(r.error(), SchemaError::Kind::UniqueIndexViolation));
  // Freed inside the same transaction, the value can be taken.
  ASSERT_TRUE(this->db().delete_row(this->users_, ScalarValue::int64(1)));
  this->insert_ok(user(2, "ann@x"));
  ASSERT_TRUE(this->db().commit_staging());
  EXPECT_EQ(this->email_owner("ann@x"), key_of(2));
}

// Row writes inside one transaction against the same writes each committed on its own, a write at
// a time: the same outcome of every write (its error, if any), the same rows and index entries
// after each, and nothing staged by a refused one. The collections cover one unique index first,
// one after a non-unique index, two unique indexes (one of an Optional field) and none; the writes
// cover new keys, replaces, unique collisions, rows that fail validation and deletes.
TYPED_TEST(EngineTest, WritesInATransactionMatchTheSameWritesCommittedOneByOne) {
  TypeParam other_kind;
  auto opened = other_kind.open();
  ASSERT_TRUE(opened) << opened.error().display();
  typename TypeParam::Db& staged = this->db();
  // Both objects get the same calls in the same order. One keeps them all in a single transaction
  // and the other commits each as it comes, which makes it the reference for what the staging
  // should hold.
  typename TypeParam::Db& single = *opened;

  const IndexDef by_email{"by_email", FieldPath{"email"}, IndexKind::Unique};
  const IndexDef by_team{"by_team", FieldPath{"team"}, IndexKind::NonUnique};
  const IndexDef by_nick{"by_nick", FieldPath{"nick"}, IndexKind::Unique};
  // The order of the indexes matters. With by_team first, a collision on by_email is found after
  // the non-unique index in the list, and the refused row must still leave no team entry behind.
  const std::vector<std::vector<IndexDef>> index_sets = {
      {by_team, by_email}, {by_email, by_nick, by_team}, {}};
  std::vector<uint32_t> collections = {this->users_};
  ASSERT_TRUE(register_users(single));
  for (size_t i = 0; i < index_sets.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    auto a = register_collection_entry(staged, name, users_fields(), index_sets[i], "id");
    auto b = register_collection_entry(single, name, users_fields(), index_sets[i], "id");
    // The ids must agree, because one collection number is used for both databases in the steps
    // below.
    ASSERT_TRUE(a && b && *a == *b);
    collections.push_back(*a);
  }

  auto outcome = [](const Result<void>& r) { return r ? std::string("ok") : r.error().display(); };
  // The seed is fixed and mt19937 yields the same sequence everywhere, so a failing step number
  // can be reproduced. The order of the pick() calls is part of that: one more call shifts
  // everything after it.
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  ASSERT_TRUE(staged.begin_staging());
  for (int step = 0; step < 600; ++step) {
    const uint32_t collection =
        collections[static_cast<size_t>(pick(static_cast<int>(collections.size())))];
    // The ranges are small so that steps meet: 4 collections with 24 ids make 96 keys for 600
    // steps, and 14 valid emails are fewer than the ids of one collection, so replaces and unique
    // collisions come up often.
    const int64_t id = 1 + pick(24);
    Result<void> a, b;
    if (pick(8) == 0) {
      a = staged.delete_row(collection, ScalarValue::int64(id));
      b = single.delete_row(collection, ScalarValue::int64(id));
    } else {
      // A two-letter email fails validation (min_length 3).
      const std::string email = pick(16) == 0 ? "ab" : "e" + std::to_string(pick(14)) + "@x";
      std::optional<std::string> nick;
      // About half the rows have no nick, so under the unique by_nick index rows without a value
      // must coexist while the ten possible nicks collide.
      if (pick(2) == 0) nick = "n" + std::to_string(pick(10));
      Row row = user(id, email, "t" + std::to_string(pick(3)), nick);
      const size_t segments = staged.staging()->log.segment_count();
      a = staged.insert(collection, row);
      b = single.insert(collection, row);
      // The outcomes are compared further down. This adds that a refused insert leaves the staged
      // log at its old length, which comparing rows and indexes alone would not show.
      if (!a) {
        EXPECT_EQ(staged.staging()->log.segment_count(), segments) << "step " << step;
      }
    }
    ASSERT_EQ(outcome(a), outcome(b)) << "step " << step;
    // The staged side is read through write_state() and the other through live(), because the open
    // transaction's writes don't reach live() before the commit. Comparing at every step names the
    // first write that goes differently.
    ASSERT_EQ(all_rows(staged.write_state().rows), all_rows(single.live().rows)) << "step " << step;
    ASSERT_EQ(staged.write_state().indexes, single.live().indexes) << "step " << step;
  }
  ASSERT_TRUE(staged.commit_staging());
  EXPECT_EQ(all_rows(staged.live().rows), all_rows(single.live().rows));
  EXPECT_EQ(staged.live().indexes, single.live().indexes);
  EXPECT_EQ(index_state_entries(staged.live().indexes), index_state_entries(single.live().indexes));
  this->expect_same_state_after_reopen();
  // The reopen above replaced the object in db_, so this compares what the log replayed with the
  // database that committed write by write.
  EXPECT_EQ(all_rows(this->db().live().rows), all_rows(single.live().rows));
  EXPECT_EQ(this->db().live().indexes, single.live().indexes);
}

// Runs of inserts inside one transaction, with nothing looked at between them, against the same
// writes committed one by one: a transaction's new rows put their non-unique index entries in
// later, together, so every read, write and catalog change that comes after a run must find them
// there. Between the runs: equality queries on the non-unique index, gets, replaces, deletes,
// unique collisions, rows that fail validation, schema versions that drop or add an index and
// refused catalog changes; at the end a commit, a replay, and a transaction of the same kind
// rolled back.
TYPED_TEST(EngineTest, RunsOfInsertsInATransactionMatchTheSameInsertsCommittedOneByOne) {
  TypeParam other_kind;
  auto opened = other_kind.open();
  ASSERT_TRUE(opened) << opened.error().display();
  typename TypeParam::Db& staged = this->db();
  typename TypeParam::Db& single = *opened;
  ASSERT_TRUE(register_users(single));
  const uint32_t users = this->users_;

  auto outcome = [](const Result<void>& r) { return r ? std::string("ok") : r.error().display(); };
  // Teams of 8 bytes, whose keys the index also keeps as words, and of other lengths.
  const std::vector<std::string> teams = {"t0", "t1", "team-abc", "team-abd", "a-longer-team"};
  auto decoded = [](const Result<std::vector<RowPtr>>& found) {
    EXPECT_TRUE(found) << found.error().display();
    std::vector<Row> rows;
    if (found) {
      // Rows are decoded so that they compare by content. The two databases hold separate row
      // objects, and comparing pointers would fail for equal rows.
      for (const RowPtr& row : *found) rows.push_back(row->decode());
    }
    return rows;
  };
  auto team_rows = [&](auto& db, const std::string& team) {
    return decoded(execute_query(
        db, QueryRequest{.limit = {},
                         .filter = Filter::eq(FieldPath{"team"}, ScalarValue::string(team)),
                         .order_by = {},
                         .collection_id = users}));
  };
  // A range of teams in the index's order, both ways, with a limit.
  auto teams_from = [&](auto& db, const std::string& team, OrderDirection direction) {
    // With a limit of 9, the order among rows of the same team decides which of them are returned,
    // so both databases must also order equal keys alike in either direction.
    return decoded(execute_query(
        db, QueryRequest{.limit = 9,
                         .filter = Filter::gte(FieldPath{"team"}, ScalarValue::string(team)),
                         .order_by = OrderBy{FieldPath{"team"}, direction},
                         .collection_id = users}));
  };
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int64_t next_id = 1;
  auto run_of_inserts = [&](int length) {
    for (int i = 0; i < length; ++i) {
      // Mostly new keys and emails; now and then a replace, a taken email or a two-letter one
      // (min_length 3).
      const bool fresh = pick(10) != 0;
      // A key that is not fresh lies between 1 and next_id. With next_id at 11 that may be 11
      // itself, which has not been handed out yet, so even this branch can insert a new row.
      // next_id starts at 1, so pick() isn't asked for a remainder by zero.
      const int64_t id = fresh ? next_id++ : 1 + pick(static_cast<int>(next_id));
      const int kind = pick(24);
      // One case in 24 gives the invalid two-letter email and another one in 24 an email numbered
      // from 0 to next_id - 1, which another row may hold. Otherwise the email follows from the
      // id, so long runs of inserts can succeed.
      const std::string email = kind == 0 ? "ab"
                                : kind == 1
                                    ? "e" + std::to_string(pick(static_cast<int>(next_id))) + "@x"
                                    : "e" + std::to_string(id) + "@x";
      Row row = user(id, email, teams[static_cast<size_t>(pick(5))]);
      ASSERT_EQ(outcome(staged.insert(users, row)), outcome(single.insert(users, row)))
          << "insert " << id;
    }
  };

  bool with_team_by_email = false;
  ASSERT_TRUE(staged.begin_staging());
  for (int round = 0; round < 40; ++round) {
    // A run has 1 to 30 inserts and checks nothing but their outcomes. Looking at the indexes
    // inside it could bring the delayed entries in early and hide a reader that forgets to wait
    // for them.
    run_of_inserts(1 + pick(30));
    // The id may have been deleted, refused or not used yet. Gets and deletes of an absent key are
    // then compared too.
    const int64_t id = 1 + pick(static_cast<int>(next_id));
    const std::string& team = teams[static_cast<size_t>(pick(5))];
    switch (pick(6)) {
      case 0:
        // A query straight after a run has to find the entries of that run. The equality query
        // asks for one team's list, the range queries below for the order across teams.
        ASSERT_EQ(team_rows(staged, team), team_rows(single, team)) << "round " << round;
        for (OrderDirection direction : {OrderDirection::Asc, OrderDirection::Desc})
          ASSERT_EQ(teams_from(staged, team, direction), teams_from(single, team, direction))
              << "round " << round;
        break;
      case 1: {
        auto a = staged.get(users, ScalarValue::int64(id));
        auto b = single.get(users, ScalarValue::int64(id));
        ASSERT_TRUE(a && b);
        // A null pointer stands for an absent row and becomes nullopt, so absent on both sides
        // counts as equal and is not dereferenced.
        ASSERT_EQ(*a ? std::optional<Row>((*a)->decode()) : std::nullopt,
                  *b ? std::optional<Row>((*b)->decode()) : std::nullopt);
        break;
      }
      case 2:
        ASSERT_EQ(outcome(staged.delete_row(users, ScalarValue::int64(id))),
                  outcome(single.delete_row(users, ScalarValue::int64(id))));
        break;
      case 3: {
        // A new schema version that drops or adds a second non-unique index.
        with_team_by_email = !with_team_by_email;
        // The fields stay the same and the list of indexes is built anew each time, with the extra
        // index in or out by turns. Rows from the run just before are thus already staged when the
        // set of indexes changes.
        std::vector<IndexDef> indexes = users_indexes();
        if (with_team_by_email)
          indexes.push_back(IndexDef{"by_team_email", FieldPath{"email"}, IndexKind::NonUnique});
        // The change is staged on one side and committed at once on the other. Both must give the
        // same version number, and later comparisons of the indexes cover the rows written before
        // and after it.
        auto a = staged.register_schema_version(users, users_fields(), indexes);
        auto b = single.register_schema_version(users, users_fields(), indexes);
        ASSERT_TRUE(a && b && *a == *b) << (a ? b.error().display() : a.error().display());
        break;
      }
      case 4: {
        // The name is taken, so both refuse. The transaction stays open after the refusal, and the
        // following rounds show whether its entries were disturbed.
        auto a = register_users(staged, "users");
        auto b = register_users(single, "users");
        ASSERT_FALSE(a || b);
        break;
      }
      default:
        // Compares the index states directly after a run, with no query or other write in between
        // that might have completed them first.
        ASSERT_EQ(staged.write_state().indexes, single.live().indexes) << "round " << round;
        break;
    }
  }
  ASSERT_TRUE(staged.commit_staging());
  EXPECT_EQ(all_rows(staged.live().rows), all_rows(single.live().rows));
  EXPECT_EQ(staged.live().indexes, single.live().indexes);
  EXPECT_EQ(index_state_entries(staged.live().indexes), index_state_entries(single.live().indexes));
  for (const std::string& team : teams) EXPECT_EQ(team_rows(staged, team), team_rows(single, team));
  this->expect_same_state_after_reopen();
  EXPECT_EQ(this->db().live().indexes, single.live().indexes);

  // A rolled-back run leaves nothing behind, neither in the state nor in the next transaction.
  typename TypeParam::Db& db = this->db();
  // The emails begin with r while the earlier ones begin with e, so none of these inserts is
  // refused for a taken value and there are 100 staged rows to discard.
  ASSERT_TRUE(db.begin_staging());
  for (int64_t id = 1000; id < 1100; ++id)
    ASSERT_TRUE(db.insert(users, user(id, "r" + std::to_string(id) + "@x")));
  db.rollback_staging();
  EXPECT_EQ(db.live().indexes, single.live().indexes);
  ASSERT_TRUE(db.begin_staging());
  // The second transaction must start from the live indexes. Entries still waiting from the
  // rolled-back run would show up here, even though live() looked right.
  EXPECT_EQ(db.write_state().indexes, single.live().indexes);
  db.rollback_staging();
}

TYPED_TEST(EngineTest, TransactionIdsCountFromOneAfterEveryOpen) {
  // The registration in SetUp took id 1.
  EXPECT_EQ(this->db().last_txn_id(), 1u);
  // An empty transaction writes nothing but still uses its id: this one takes 2, so the insert
  // that follows gets 3.
  ASSERT_TRUE(this->db().begin_staging());
  EXPECT_EQ(this->db().staging()->log.txn_id(), 2u);
  ASSERT_TRUE(this->db().commit_staging());
  this->insert_ok(user(1, "ann@x"));
  EXPECT_EQ(this->db().last_txn_id(), 3u);
  this->expect_same_state_after_reopen();
  // The count isn't carried on from the log: after the replay it is back at 0, and the next
  // transaction gets id 1 although the store already contains one with that id.
  EXPECT_EQ(this->db().last_txn_id(), 0u);
  ASSERT_TRUE(this->db().begin_staging());
  EXPECT_EQ(this->db().staging()->log.txn_id(), 1u);
  this->db().rollback_staging();
}

// ---------------------------------------------------------------------------------------------
// Reads

TYPED_TEST(EngineTest, ResolveCollectionTrimsWhiteSpace) {
  auto id = this->db().resolve_collection("  users\t");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, this->users_);
  // The error quotes the name after trimming, without the trailing blank.
  auto missing = this->db().resolve_collection("nobody ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "schema error: unknown collection name \"nobody\"");
  // U+3000 is the ideographic space. It lies outside ASCII, so trimming has to know Unicode white
  // space and not just blanks and tabs.
  auto def = this->db().collection_by_name("\u3000users");
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->collection_id, this->users_);
}

TYPED_TEST(EngineTest, CollectionDefinitionsAreSharedNotCopied) {
  auto a = this->db().collection(this->users_);
  auto b = this->db().collection(this->users_);
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: two lookups and the catalog snapshot must all lead to the
  // same definition object.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), this->db().try_catalog_snapshot().value().find(this->users_));
  auto missing = this->db().collection(9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_schema(missing.error(), SchemaError::Kind::UnknownCollection));
}

TYPED_TEST(EngineTest, CollectionNamesAreSortedByteWise) {
  // Names differ by case, so Users is accepted next to users. In byte order capitals come before
  // small letters, which puts Users ahead of alpha although a dictionary order would not.
  ASSERT_TRUE(register_users(this->db(), "Users"));
  ASSERT_TRUE(register_users(this->db(), "alpha"));
  EXPECT_EQ(this->db().try_collection_names(),
            (std::vector<std::string>{"Users", "alpha", "users"}));
}

TYPED_TEST(EngineTest, GetByPrimaryKey) {
  this->insert_ok(user(1, "ann@x"));
  struct Case {
    const char* what;
    uint32_t collection;
    ScalarValue key;
    std::string display;  // empty: succeeds
    bool found = false;
  };
  // An absent key succeeds with a null pointer, while a key of another type is an error even when
  // its number matches a stored id. The text differs from the one delete_row gives for the same
  // mistake.
  const std::vector<Case> cases = {
      {"stored", this->users_, ScalarValue::int64(1), "", true},
      {"absent", this->users_, ScalarValue::int64(2), "", false},
      {"text key", this->users_, ScalarValue::string("1"),
       "schema error: primary key type mismatch for collection 1"},
      {"uint key", this->users_, ScalarValue::uint64(1),
       "schema error: primary key type mismatch for collection 1"},
      {"unknown collection", 7, ScalarValue::int64(1), "schema error: unknown collection id 7"},
  };
  for (const Case& c : cases) {
    auto r = this->db().get(c.collection, c.key);
    if (c.display.empty()) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r != nullptr, c.found) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), c.display) << c.what;
    }
  }
}

TYPED_TEST(EngineTest, QueriesRunAndExplainAgainstTheCurrentState) {
  this->insert_ok(user(1, "ann@x"));
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(2, "bob@x"));
  // The limit is exactly the maximum, which is still allowed. The query runs while one row is live
  // and one is staged, and must return both.
  QueryRequest request{
      .limit = MAX_QUERY_LIMIT, .filter = {}, .order_by = {}, .collection_id = this->users_};
  auto rows = execute_query(this->db(), request);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->size(), 2u);
  auto plan = explain_query(this->db(), request);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->starts_with("Plan:\n")) << *plan;
  this->db().rollback_staging();

  // One above the maximum is refused, by the query as well as by the plan, so explaining a query
  // also reveals that it would not be accepted.
  request.limit = MAX_QUERY_LIMIT + 1;
  const std::string too_many = "query error: query limit 1048577 exceeds maximum 1048576";
  auto refused = execute_query(this->db(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), too_many);
  auto refused_plan = explain_query(this->db(), request);
  ASSERT_FALSE(refused_plan);
  EXPECT_EQ(refused_plan.error().display(), too_many);
}

// A range over a unique integer index after deletes and key changes returns exactly the rows that
// remain with a key in range: none that was deleted or moved away, none twice, none missing; in the
// live state, in an open transaction and after a reopen. Keys cross zero, where the order of the
// signed values and that of their bytes part.
TYPED_TEST(EngineTest, ARangeOverAUniqueIntegerIndexAfterDeletesReturnsExactlyTheRemainingRows) {
  auto& db = this->db();
  auto registered = register_collection_entry(
      db, "scores", {field("id", FieldType::int64()), field("rank", FieldType::int64())},
      {IndexDef{"by_id", FieldPath{"id"}, IndexKind::Unique},
       IndexDef{"by_rank", FieldPath{"rank"}, IndexKind::Unique}},
      "id");
  ASSERT_TRUE(registered) << registered.error().display();
  const uint32_t scores = *registered;
  // The model that the expected results are computed from. put() and remove() update it after the
  // database has accepted the change, so the two stay in step.
  std::map<int64_t, int64_t> rank_of;  // what the collection holds: id -> rank
  const auto put = [&](int64_t id, int64_t rank) {
    Row row{{"id", ScalarValue::int64(id)}, {"rank", ScalarValue::int64(rank)}};
    auto r = db.insert(scores, std::move(row));
    ASSERT_TRUE(r) << r.error().display();
    rank_of[id] = rank;
  };
  const auto remove = [&](int64_t id) {
    auto r = db.delete_row(scores, ScalarValue::int64(id));
    ASSERT_TRUE(r) << r.error().display();
    rank_of.erase(id);
  };
  // 200 rows with ids from -60 to 139 and ranks from -180 to 417. Every rank is a multiple of 3,
  // which keeps the unique index free of collisions and leaves gaps between the keys.
  for (int64_t id = -60; id < 140; ++id) put(id, id * 3);
  for (int64_t id = -60; id < 140; id += 4) remove(id);  // every fourth, from the lowest
  for (int64_t id = -5; id <= 20; ++id) {
    if (rank_of.contains(id)) remove(id);  // a block across zero
  }
  for (int64_t id = 21; id < 140; id += 7) {
    // The new rank is one below a multiple of 3, so it can't meet a rank still in use: id 21 moves
    // from 63 to -64. A range around 63 must no longer return the row, and one around -64 must.
    if (rank_of.contains(id)) put(id, -id * 3 - 1);  // keys that move to the other side of zero
  }

  using Bound = std::optional<std::pair<int64_t, bool>>;  // value, inclusive
  // Bounds at kept keys, deleted keys, moved keys, zero and both ends of the value range, each
  // exclusive and inclusive, and no bound.
  std::vector<Bound> bounds = {Bound{}};
  // (Id -16 is deleted and -15 kept; id 21 moved from rank 63 to -64; rank 0 left with id 0.)
  for (int64_t v :
       {std::numeric_limits<int64_t>::min(), int64_t{-64}, int64_t{-16}, int64_t{-15}, int64_t{0},
        int64_t{1}, int64_t{21}, int64_t{63}, int64_t{66}, std::numeric_limits<int64_t>::max()}) {
    // Ten values, each exclusive and inclusive, and the missing bound make 21 choices. Paired as
    // lower and upper without the empty pair they give 440 ranges per field in every call of
    // check.
    for (bool inclusive : {false, true}) bounds.push_back(Bound{{v, inclusive}});
  }
  const auto check = [&](const char* when) {
    for (const std::string path : {"id", "rank"}) {
      const auto bound = [&](const std::pair<int64_t, bool>& b, bool is_lower) {
        const ScalarValue v = ScalarValue::int64(b.first);
        if (is_lower)
          return b.second ? Filter::gte(FieldPath{path}, v) : Filter::gt(FieldPath{path}, v);
        return b.second ? Filter::lte(FieldPath{path}, v) : Filter::lt(FieldPath{path}, v);
      };
      for (const Bound& lower : bounds) {
        // All pairs are tried, including those whose lower bound lies above the upper one, such as
        // 66 and -64, where the expected result is empty.
        for (const Bound& upper : bounds) {
          if (!lower && !upper) continue;
          std::vector<Filter> parts;
          if (lower) parts.push_back(bound(*lower, true));
          if (upper) parts.push_back(bound(*upper, false));
          // The same lower value once more, inclusive and first: the exclusive bound that comes
          // after it must still decide.
          if (lower && !lower->second)
            parts.insert(parts.begin(), bound({lower->first, true}, true));
          QueryRequest request{.limit = {},
                               .filter = parts.size() == 1 ? parts[0] : Filter::and_of(parts),
                               .order_by = {},
                               .collection_id = scores};
          std::vector<int64_t> want;
          for (const auto& [id, rank] : rank_of) {
            const int64_t v = path == "id" ? id : rank;
            // The expected ids come from plain comparisons on the model. With a lower bound of -64
            // on rank, the inclusive form keeps id 21 and the exclusive one drops it.
            if (lower && (lower->second ? v < lower->first : v <= lower->first)) continue;
            if (upper && (upper->second ? v > upper->first : v >= upper->first)) continue;
            want.push_back(id);
          }
          auto rows = execute_query(this->db(), request);
          ASSERT_TRUE(rows) << when << ": " << rows.error().display();
          std::vector<int64_t> got;
          for (const RowPtr& row : *rows)
            got.push_back(*row->decode().find("id")->as_scalar()->get_if<int64_t>());
          // The expected ids come from a map and are ascending, while the query asks for no order.
          // Sorting makes the two comparable but keeps duplicates, so a row returned twice still
          // fails.
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, want) << when << ": " << filter_text(*request.filter);
        }
      }
    }
    // The ranges above are the index's to answer, not a scan's.
    QueryRequest ranged{.limit = {},
                        .filter = Filter::gt(FieldPath{"rank"}, ScalarValue::int64(0)),
                        .order_by = {},
                        .collection_id = scores};
    EXPECT_TRUE(explain_query(this->db(), ranged)->starts_with("Plan:\n  IndexRangeLookup"));
  };
  check("live");
  ASSERT_TRUE(db.begin_staging());
  // These deletes stay staged while check runs, so the range lookups have to combine the committed
  // entries with what the open transaction has removed and added.
  for (int64_t id = 100; id < 140; ++id) {
    if (rank_of.contains(id)) remove(id);
  }
  put(200, 5);  // a key that was deleted before
  check("in a transaction");
  ASSERT_TRUE(db.commit_staging());
  // Reopened directly instead of through the fixture's helper, because the replayed ranges are
  // judged against the model and not against the state held before.
  auto reopened = this->kind_.reopen(this->db_);
  ASSERT_TRUE(reopened) << reopened.error().display();
  this->db_.emplace(std::move(*reopened));
  check("after a reopen");
}

TYPED_TEST(EngineTest, QueriesByNameResolveTheNameFirstThenRunInTheSameState) {
  this->insert_ok(user(1, "ann@x"));
  ASSERT_TRUE(this->db().begin_staging());
  this->insert_ok(user(2, "bob@x"));
  // The id 0 is a placeholder: the collection comes from the name given to the call, as the
  // definition returned with the rows shows.
  QueryRequest request{.limit = {}, .filter = {}, .order_by = {}, .collection_id = 0};
  auto found = this->db().execute_named_query(" users\t", request);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->def->collection_id, this->users_);
  // There are two levels of failure. The outer result fails when the name is unknown; rows holds
  // the query's own result, so the definition is available even if the query is refused.
  ASSERT_TRUE(found->rows);
  EXPECT_EQ(found->rows->size(), 2u);
  auto plan = this->db().explain_named_query(" users", request);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, "Plan:\n  CollectionScan\n");
  this->db().rollback_staging();

  // The name is checked before the limit; with a known name the limit fails the query itself.
  request.limit = MAX_QUERY_LIMIT + 1;
  const std::string unknown = "schema error: unknown collection name \"nobody\"";
  const std::string too_many = "query error: query limit 1048577 exceeds maximum 1048576";
  auto missing = this->db().execute_named_query("nobody", request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), unknown);
  auto missing_plan = this->db().explain_named_query("nobody", request);
  ASSERT_FALSE(missing_plan);
  EXPECT_EQ(missing_plan.error().display(), unknown);
  // The name resolves, so the outer result succeeds and the limit error sits in rows. Explaining
  // has no inner result and returns the same error directly.
  auto refused = this->db().execute_named_query("users", request);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->rows);
  EXPECT_EQ(refused->rows.error().display(), too_many);
  auto refused_plan = this->db().explain_named_query("users", request);
  ASSERT_FALSE(refused_plan);
  EXPECT_EQ(refused_plan.error().display(), too_many);
}

// ---------------------------------------------------------------------------------------------
// Catalog change helper (the path the catalog operations take)

TYPED_TEST(EngineTest, ARefusedCatalogChangeWritesNothing) {
  const uint64_t length = this->store_length();
  // The name is already registered, and the refusal must come before anything is logged, so the
  // store keeps its length.
  auto r = register_users(this->db(), "users");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_schema(r.error(), SchemaError::Kind::DuplicateCollectionName));
  EXPECT_EQ(this->store_length(), length);
  ASSERT_TRUE(this->db().begin_staging());
  auto staged = register_users(this->db(), "staged");
  ASSERT_TRUE(staged);
  // The handle sees the staged collection next to users. After the rollback the name is gone again
  // and the store hasn't grown, so catalog changes follow the same staging as row writes.
  EXPECT_TRUE(this->db().try_collection_names()->size() == 2);
  this->db().rollback_staging();
  EXPECT_EQ(this->db().try_collection_names(), std::vector<std::string>{"users"});
  EXPECT_EQ(this->store_length(), length);
}

}  // namespace
}  // namespace tarnwick
