// The catalog operations of the database object over both stores: registrations and their
// refusals, planned and forced schema versions, plans and their steps, backfills, index rebuilds,
// and what every failure leaves behind (the store, the live state, an open transaction).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/catalog_ops.h"
#include "db/database.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Fixture: one database of the store kind, reopened the way that kind is reopened.

template <class S>
struct StoreKind;

// Keeps its whole database in memory, so the path is ignored and a reopen has to carry the bytes
// over itself. What a test finds after a reopen was rebuilt from those bytes alone, as nothing of
// the old object's live state is handed on.
template <>
struct StoreKind<VecStore> {
  static Result<MemoryDatabase> create(const std::string&) {
    return MemoryDatabase::open_in_memory();
  }
  static Result<MemoryDatabase> reopen(std::optional<MemoryDatabase>& db, const std::string&) {
    // The image has to be taken before the reset, because the reset destroys the object that holds
    // the bytes. It is then moved into the new database, so no second copy of it is made here.
    Bytes image = db->snapshot_bytes();
    db.reset();
    return MemoryDatabase::open_snapshot_bytes(std::move(image));
  }
};

// Works on a real file at the path. Both functions open with the same last argument, true, which
// asks for a writing handle; the attached-handle test at the end passes false and gets a read-only
// one.
template <>
struct StoreKind<Pager> {
  static Result<FileDatabase> create(const std::string& path) {
    return FileDatabase::open(path, RecoveryMode::Strict, true);
  }
  static Result<FileDatabase> reopen(std::optional<FileDatabase>& db, const std::string& path) {
    db.reset();  // closes the file and withdraws the writer registration first
    return FileDatabase::open(path, RecoveryMode::Strict, true);
  }
};

// Builds a top-level field. The braces around the name make a path of one segment, so a nested
// field has to go through field_at, which takes the segments as a list: {"a", "b"} means b inside
// a.
FieldSpec field(std::string name, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{.path = FieldPath{std::move(name)},
                   .type = std::move(type),
                   .constraints = std::move(constraints)};
}
FieldSpec field_at(std::vector<std::string> path, FieldType type) {
  return FieldSpec{.path = FieldPath(std::move(path)), .type = std::move(type), .constraints = {}};
}
// The path is one segment, so these two helpers index top-level fields. An index on a nested field
// is written out as an IndexDef where a test needs one, as by_city on address.city is.
IndexDef unique(std::string name, std::string path) {
  return IndexDef{
      .name = std::move(name), .path = FieldPath{std::move(path)}, .kind = IndexKind::Unique};
}
IndexDef non_unique(std::string name, std::string path) {
  return IndexDef{
      .name = std::move(name), .path = FieldPath{std::move(path)}, .kind = IndexKind::NonUnique};
}
RowValue i64(int64_t v) { return RowValue(ScalarValue::int64(v)); }
RowValue str(std::string v) { return RowValue(ScalarValue::string(std::move(v))); }

// The people schema used by most cases: id (primary), name, and an optional email.
std::vector<FieldSpec> people_v1() {
  return {field("id", FieldType::int64()), field("name", FieldType::string()),
          field("email", FieldType::optional(FieldType::string()))};
}
// Without an email the key is left out of the row instead of being set to Null. For an optional
// field that is valid input, and the tests rely on the difference between an absent field and a
// Null one after schema changes.
Row person(int64_t id, std::string name, std::optional<std::string> email = std::nullopt) {
  Row r{{"id", i64(id)}, {"name", str(std::move(name))}};
  if (email) r.insert("email", str(*email));
  return r;
}

::testing::AssertionResult schema_error(const Result<void>& r, SchemaError::Kind kind) {
  // An unexpected success and an error of the wrong sort are reported apart, and the second prints
  // the error's own text, so a failing EXPECT_TRUE shows what really came back.
  if (r) return ::testing::AssertionFailure() << "succeeded";
  const auto* s = r.error().template get_if<SchemaError>();
  // get_if gives null when the error is not a schema error at all, for instance a validation or
  // i/o error. The null test must come before the kind is read.
  if (s == nullptr || s->kind != kind) return ::testing::AssertionFailure() << r.error().display();
  return ::testing::AssertionSuccess();
}
// Turns a result that carries a version, a plan or a pair of ids into one without a value and
// passes the error through. This lets schema_error and the table of routes below treat operations
// with different return types alike.
template <class T>
Result<void> drop_value(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Gives every test its own directory and a fresh, empty database of store kind S. The tests
// written with it run the same body against the file and the in-memory store, so what they expect
// must hold for both, down to error texts and ids.
template <class S>
class CatalogOpsTest : public ::testing::Test {
 protected:
  using Db = CoreDatabase<S>;

  void SetUp() override {
    // A static in a member of a class template exists once per S, so the two store kinds count
    // separately and can arrive at the same directory name in one process. That works because
    // TearDown removes the directory before the next test starts. The process id keeps parallel
    // test processes apart.
    static std::atomic<int> counter{0};
    dir_ = fs::path(::testing::TempDir()) /
           ("tarnwick_catalog_ops_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
    path_ = (dir_ / "db.tarnwick").string();
    // The ASSERT that follows leaves SetUp on failure, which is why the database is created in a
    // local first and moved into db_ after the check. GoogleTest does not run the test body after
    // a fatal failure in SetUp.
    auto db = StoreKind<S>::create(path_);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    // The database goes before its directory, so that the file is closed by the time it is
    // deleted.
    db_.reset();
    // The overload that takes an error code reports a failed clean-up through ec instead of
    // throwing, so leftovers in the temporary directory do not turn a passed test into a failed
    // one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Db& db() { return *db_; }
  // Replaces db_ by a database opened from what the old one had stored. Any pointer or reference
  // taken from the old object, such as a CollectionDef from the catalog, dangles afterwards; tests
  // that compare across a reopen keep copies. An open failure leaves db_ empty and is recorded as
  // a fatal failure.
  void reopen() {
    auto db = StoreKind<S>::reopen(db_, path_);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }
  // Serves as the measure of "nothing was written": a test notes the length, runs an operation and
  // compares. It reads the store itself, so segments that are merely staged in a transaction do
  // not count.
  uint64_t store_length() const { return *db_->store().len(); }

  // The people collection with rows 1..n (names "p1"...), registered and filled outside a
  // transaction.
  uint32_t people(int n = 0, std::vector<IndexDef> indexes = {}) {
    // Checks here are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a
    // value and so need a void function. With n = 3 the rows are (1, "p1"), (2, "p2"), (3, "p3"),
    // all without an email.
    auto reg = db().register_collection("people", people_v1(), std::move(indexes), "id");
    EXPECT_TRUE(reg) << reg.error().display();
    for (int i = 1; i <= n; ++i)
      EXPECT_TRUE(db().insert(reg->first, person(i, "p" + std::to_string(i))));
    return reg->first;
  }
  // Tells two outcomes apart: an error of the lookup is recorded as a test failure, while a key
  // without a row is just an empty optional. The row is decoded into a value of its own, so it
  // stays usable after later writes or a reopen.
  std::optional<Row> get(uint32_t id, int64_t key) {
    auto r = db().get(id, ScalarValue::int64(key));
    EXPECT_TRUE(r) << r.error().display();
    return r && *r ? std::optional<Row>((*r)->decode()) : std::nullopt;
  }
  // The pointer from find is not checked, so id must belong to a registered collection.
  uint32_t current_version(uint32_t id) {
    return db().write_state().catalog.find(id)->current_version;
  }

  fs::path dir_;
  std::string path_;
  // An optional because a database has to be destroyed before its successor can be opened; between
  // the two steps of a reopen it holds nothing.
  std::optional<Db> db_;
};

using StoreKinds = ::testing::Types<Pager, VecStore>;
// Each TYPED_TEST below is instantiated for both types. The fixture is then a dependent base
// class, which is why its members are reached through this-> and why get_if on an error inside
// these bodies is written with the template keyword.
TYPED_TEST_SUITE(CatalogOpsTest, StoreKinds);

// ---------------------------------------------------------------------------------------------
// register_collection

TYPED_TEST(CatalogOpsTest, RegisteredCollectionsGetSuccessiveIdsAndSurviveReopen) {
  // The blanks and the tab around the collection name and the primary field are there to show that
  // both are trimmed before they are stored: the checks after the reopen expect plain "people" and
  // "id".
  auto a = this->db().register_collection("  people\t", people_v1(), {unique("by_email", "email")},
                                          " id ");
  ASSERT_TRUE(a) << a.error().display();
  // The pair is the collection id followed by the schema version. Ids start at 1 and go up by one
  // per registration, while every new collection begins at version 1.
  EXPECT_EQ(*a, (std::pair<uint32_t, uint32_t>{1, 1}));
  auto b = this->db().register_collection("pets", {field("tag", FieldType::string())}, {}, "tag");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::pair<uint32_t, uint32_t>{2, 1}));

  // Held by value, because the reopen destroys the database it came from. Comparing whole catalogs
  // covers fields, indexes and versions of both collections in one go.
  const Catalog before = this->db().try_catalog_snapshot().value();
  this->reopen();
  EXPECT_TRUE(this->db().try_catalog_snapshot().value() == before);
  const CollectionDef* people = this->db().write_state().catalog.find(1);
  ASSERT_NE(people, nullptr);
  EXPECT_EQ(people->name, "people");
  EXPECT_EQ(people->primary_field, std::optional<std::string>("id"));
  EXPECT_EQ(people->indexes, std::vector<IndexDef>{unique("by_email", "email")});
  // The next id is recovered from the stored registrations: with ids 1 and 2 taken it has to be 3.
  // Were it to restart lower, a later registration would collide with an existing collection.
  EXPECT_EQ(this->db().write_state().catalog.next_collection_id(), 3u);
  EXPECT_TRUE(this->db().insert(1, person(1, "ann")));
}

TYPED_TEST(CatalogOpsTest, RefusedRegistrationsWriteNothingAndKeepTheNextId) {
  // Takes id 1, so every refused case below must leave the next id at 2.
  ASSERT_EQ(this->people(), 1u);
  std::vector<FieldSpec> too_many;
  too_many.push_back(field("id", FieldType::int64()));
  // With id already in the list, 4096 more make 4097 fields, one above the maximum of 4096.
  for (int i = 0; i < 4096; ++i)
    too_many.push_back(field("f" + std::to_string(i), FieldType::int64()));
  FieldType deep = FieldType::int64();
  // Wraps the integer type in 33 lists, one level more than the maximum depth of 32 that the error
  // names.
  for (int i = 0; i < 33; ++i) deep = FieldType::list(std::move(deep));
  const std::vector<FieldSpec> base = {field("id", FieldType::int64()),
                                       field("name", FieldType::string())};

  struct Case {
    const char* what;
    std::string name;
    std::vector<FieldSpec> fields;
    std::vector<IndexDef> indexes;
    std::string primary;
    SchemaError::Kind kind;
    std::string detail;  // the name or the message the error carries, when it carries one
  };
  // Every case breaks one rule and is otherwise valid, so the kind of error identifies the check
  // that refused it. The blank name includes U+3000, the ideographic space, so trimming has to
  // know more than ASCII blanks. In the nested primary case the last segment is "id", yet the path
  // a.id does not count as a top-level field.
  const std::vector<Case> cases = {
      {"blank name", " \t\u3000", base, {}, "id", SchemaError::Kind::InvalidCollectionName, ""},
      {"name of 1024 bytes",
       std::string(1024, 'n'),
       base,
       {},
       "id",
       SchemaError::Kind::InvalidCollectionName,
       ""},
      {"blank primary field", "c", base, {}, "  ", SchemaError::Kind::InvalidCollectionName, ""},
      {"primary only nested",
       "c",
       {field_at({"a", "id"}, FieldType::int64()), field("name", FieldType::string())},
       {},
       "id",
       SchemaError::Kind::PrimaryFieldNotFound,
       "id"},
      {"taken name with blanks",
       " people ",
       base,
       {},
       "id",
       SchemaError::Kind::DuplicateCollectionName,
       "people"},
      {"empty field path segment",
       "c",
       {field("id", FieldType::int64()), field_at({"a", ""}, FieldType::int64())},
       {},
       "id",
       SchemaError::Kind::InvalidFieldPath,
       ""},
      {"4097 fields",
       "c",
       too_many,
       {},
       "id",
       SchemaError::Kind::IncompatibleSchemaChange,
       "field count 4097 exceeds maximum 4096"},
      {"type nested 33 levels",
       "c",
       {field("id", FieldType::int64()), field("deep", deep)},
       {},
       "id",
       SchemaError::Kind::IncompatibleSchemaChange,
       "field type nesting exceeds maximum depth 32"},
      {"two indexes of one name",
       "c",
       base,
       {non_unique("ix", "name"), unique("ix", "id")},
       "id",
       SchemaError::Kind::IncompatibleSchemaChange,
       "duplicate index name \"ix\""},
      {"empty index name",
       "c",
       base,
       {non_unique("", "name")},
       "id",
       SchemaError::Kind::IncompatibleSchemaChange,
       "index name length 0 is outside 1 to 1023 bytes"},
      {"index name of 1024 bytes",
       "c",
       base,
       {non_unique(std::string(1024, 'i'), "name")},
       "id",
       SchemaError::Kind::IncompatibleSchemaChange,
       "index name length 1024 is outside 1 to 1023 bytes"},
  };
  // Taken once before the loop, so a case that wrote something would also fail the length check of
  // the cases after it; SCOPED_TRACE shows which one came first.
  const uint64_t length = this->store_length();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = this->db().register_collection(c.name, c.fields, c.indexes, c.primary);
    ASSERT_FALSE(r);
    const auto* e = r.error().template get_if<SchemaError>();
    ASSERT_NE(e, nullptr) << r.error().display();
    EXPECT_EQ(e->kind, c.kind) << r.error().display();
    // Schema errors carry their detail in one of two places: this kind has a sentence in message,
    // the others tested here have the offending name in name. For the invalid collection names and
    // the empty path segment that name is empty.
    if (c.kind == SchemaError::Kind::IncompatibleSchemaChange)
      EXPECT_EQ(e->message, c.detail);
    else
      EXPECT_EQ(e->name, c.detail);
    EXPECT_EQ(this->store_length(), length);
    EXPECT_EQ(this->db().write_state().catalog.next_collection_id(), 2u);
  }
  // The same fields that served as the base of the refused cases are accepted under a good name,
  // and the id is 2: eleven refusals have used up none.
  EXPECT_EQ(this->db().register_collection("c", base, {}, "id"),
            (std::pair<uint32_t, uint32_t>{2, 1}));
}

// Pins the full display strings, prefix and quoting included, so a change of wording shows up here
// even where the other tests look at the error's kind alone.
TYPED_TEST(CatalogOpsTest, ErrorTextsAreTheSystemsOwn) {
  const uint32_t id = this->people();
  auto taken = this->db().register_collection("people", people_v1(), {}, "id");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "schema error: duplicate collection name: \"people\"");
  auto pk = this->db().register_collection("c", people_v1(), {}, "nope");
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().display(),
            "schema error: primary field \"nope\" not found as a top-level field");
  auto unknown = this->db().rebuild_indexes(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "schema error: unknown collection id 99");
  // Opens a transaction so that the backfill, which needs to begin one of its own, is refused. It
  // is left open on purpose to the end of the test; TearDown destroys the database with it.
  ASSERT_TRUE(this->db().begin_staging());
  auto nested = this->db().backfill_top_level_field(id, "email", str("x"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().display(), "transaction error: nested transactions are not supported");
}

TYPED_TEST(CatalogOpsTest, ObjectMemberConstraintsAreDroppedBeforeTheyAreStored) {
  // The constraint sits on city, a member inside the object type, and not on the address field
  // itself. Members keep their order, so city is members()[0] in the stored type below.
  const FieldType address =
      FieldType::object({field("city", FieldType::string(), {Constraint::non_empty()}),
                         field("zip", FieldType::string())});
  ASSERT_TRUE(this->db().register_collection(
      "c", {field("id", FieldType::int64()), field("address", address)}, {}, "id"));
  const FieldType& stored = this->db().write_state().catalog.find(1)->fields[1].type;
  EXPECT_TRUE(stored.members()[0].constraints.empty());
  // An empty city is accepted now and after a reopen alike.
  const Row row{{"id", i64(1)},
                {"address", RowValue::object({{"city", str("")}, {"zip", str("1")}})}};
  // The live catalog must already lack the constraint here. If it were dropped just from the
  // stored form, this session would refuse an empty city that the next session accepts, and the
  // catalogs compared across the reopen would differ.
  EXPECT_TRUE(this->db().insert(1, row));
  const Catalog before = this->db().try_catalog_snapshot().value();
  this->reopen();
  EXPECT_TRUE(this->db().try_catalog_snapshot().value() == before);
  EXPECT_TRUE(this->db().insert(1, row));
}

TYPED_TEST(CatalogOpsTest, TheLastCollectionIdIsHandedOutOnceThenRefused) {
  // The end of the id space, without four billion registrations.
  this->db().write_state().catalog = EngineTesting::catalog_with_next_id(4294967295u);
  const std::vector<FieldSpec> fields = {field("id", FieldType::int64())};
  // 4294967295 is the largest 32-bit unsigned value, and it is still a valid collection id. After
  // it no next id exists, so the second registration must be refused instead of wrapping round to
  // 0.
  EXPECT_EQ(this->db().register_collection("a", fields, {}, "id"),
            (std::pair<uint32_t, uint32_t>{4294967295u, 1}));
  const uint64_t length = this->store_length();
  auto r = this->db().register_collection("b", fields, {}, "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "schema error: incompatible schema change: collection id limit reached (u32::MAX); "
            "cannot register "
            "another collection");
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().write_state().catalog.find(4294967295u)->name, "a");
}

TYPED_TEST(CatalogOpsTest, RegistrationRolledBackLeavesNoTraceAndItsIdIsHandedOutAgain) {
  // Compared again after the rollback: a registration inside a transaction goes to the staging log
  // as one segment, and rolling back discards that log before any of it reaches the store.
  const uint64_t length = this->store_length();
  ASSERT_TRUE(this->db().begin_staging());
  EXPECT_EQ(this->db().register_collection("a", people_v1(), {}, "id"),
            (std::pair<uint32_t, uint32_t>{1, 1}));
  EXPECT_EQ(this->db().staging()->log.segment_count(), 1u);
  this->db().rollback_staging();
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().write_state().catalog.size(), 0u);
  // Id 1 comes back because the next id is part of the catalog state that was rolled back along
  // with the registration of "a".
  EXPECT_EQ(this->db().register_collection("b", people_v1(), {}, "id"),
            (std::pair<uint32_t, uint32_t>{1, 1}));
}

// What an index names is checked by every registration, inside a transaction and outside, against
// the fields of the entry it comes with; a refusal writes nothing and stages nothing.
TYPED_TEST(CatalogOpsTest, EveryRegistrationRefusesAnIndexThatNamesNoScalarField) {
  const uint32_t id = this->people(2);
  // people_v1 and two fields a row may hold but that give no key: Safe additions to people.
  std::vector<FieldSpec> fields = people_v1();
  // Both new fields are optional, so a version that adds them needs no backfill. That matters for
  // the planned route: a required field would make it fail for a reason that has nothing to do
  // with the index.
  fields.push_back(field("tags", FieldType::optional(FieldType::list(FieldType::string()))));
  fields.push_back(field(
      "address", FieldType::optional(FieldType::object({field("city", FieldType::string())}))));
  const std::string no_field = "index ix path does not match any field in fields_json";
  const std::string not_scalar =
      "index ix path must resolve to a scalar field (not list or object root)";
  // The targets cover a name that does not exist, a missing member of an object, a path that tries
  // to go on below a string, and the roots of a list and of an object. The first three resolve to
  // no field; the last two resolve, but to something that cannot serve as a key.
  const struct {
    std::vector<std::string> path;
    std::string message;
  } targets[] = {
      {{"emial"}, no_field},  {{"address", "zip"}, no_field}, {{"name", "x"}, no_field},
      {{"tags"}, not_scalar}, {{"address"}, not_scalar},
  };
  using Route = std::function<Result<void>(std::vector<IndexDef>)>;
  auto& db = this->db();
  // The order of this table is used again at the end of the test, where the routes are picked by
  // position: 0 registers a collection, 1 is the planned version, 2 the forced one.
  const std::pair<const char*, Route> routes[] = {
      {"register_collection",
       [&](std::vector<IndexDef> ix) {
         return drop_value(db.register_collection("other", fields, std::move(ix), "id"));
       }},
      {"register_schema_version",
       [&](std::vector<IndexDef> ix) {
         return drop_value(db.register_schema_version(id, fields, std::move(ix)));
       }},
      {"register_schema_version_forced",
       [&](std::vector<IndexDef> ix) {
         return drop_value(db.register_schema_version_forced(id, fields, std::move(ix)));
       }},
  };
  const uint64_t length = this->store_length();
  // A copy, not a reference, since the comparison after each refusal has to be against the catalog
  // as it was here.
  const Catalog catalog = db.write_state().catalog;
  for (const auto& [route, run] : routes) {
    for (const auto& target : targets) {
      for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(std::string(route) + " " + FieldPath(target.path).dotted() +
                     (in_transaction ? " in a transaction" : ""));
        if (in_transaction) {
          ASSERT_TRUE(db.begin_staging());
          // Puts something of the caller's into the transaction first. The count of segments taken
          // next is therefore not zero, and a refusal that threw away the caller's staged work
          // would be noticed as well as one that added to it.
          ASSERT_TRUE(db.insert(id, person(9, "staged")));
        }
        const size_t staged = in_transaction ? db.staging()->log.segment_count() : 0;
        // Unique, so that the planned form would otherwise ask for a rebuild.
        auto r = run(
            {unique("by_email", "email"),
             IndexDef{.name = "ix", .path = FieldPath(target.path), .kind = IndexKind::Unique}});
        ASSERT_FALSE(r);
        const auto* e = r.error().template get_if<SchemaError>();
        ASSERT_NE(e, nullptr) << r.error().display();
        EXPECT_EQ(e->kind, SchemaError::Kind::IncompatibleSchemaChange);
        EXPECT_EQ(e->message, target.message);
        EXPECT_EQ(r.error().display(),
                  "schema error: incompatible schema change: " + target.message);
        if (in_transaction) {
          EXPECT_TRUE(db.in_transaction());
          EXPECT_EQ(db.staging()->log.segment_count(), staged);
          // The staged insert touches rows and not the catalog, so the staged catalog must still
          // equal the one copied before the loops.
          EXPECT_TRUE(db.staging()->state.catalog == catalog);
          // Drops the staged row and closes the transaction, so the next round starts from the
          // same two rows and can begin its own.
          db.rollback_staging();
        }
        EXPECT_EQ(this->store_length(), length);
        EXPECT_TRUE(db.write_state().catalog == catalog);
      }
    }
  }

  // What does name a scalar is registered by each route, and a unique one is enforced. The forced
  // form goes first: once it holds the unique index, the planned form's verdict is Safe.
  for (const size_t route : {size_t{0}, size_t{2}, size_t{1}}) {
    SCOPED_TRACE(routes[route].first);
    // All three routes get the same two indexes, one of them on address.city, which shows that a
    // member of an object is a valid target as long as it is a scalar itself.
    ASSERT_TRUE(routes[route].second(
        {unique("by_email", "email"), IndexDef{.name = "by_city",
                                               .path = FieldPath{"address", "city"},
                                               .kind = IndexKind::NonUnique}}));
  }
  // The forced route made version 2 and the planned one version 3. The refused attempts before
  // them counted for nothing.
  EXPECT_EQ(this->current_version(id), 3u);
  const uint32_t other = *db.write_state().catalog.find_id("other");
  // Both collections hold by_email now. Row 11 takes the key "x@y" and row 12 repeats it under
  // another primary key, so the second insert must be turned down.
  for (uint32_t collection : {other, id}) {
    ASSERT_TRUE(db.insert(collection, person(11, "a", "x@y")));
    EXPECT_TRUE(schema_error(db.insert(collection, person(12, "b", "x@y")),
                             SchemaError::Kind::UniqueIndexViolation));
  }
}

// A catalog stored before registrations checked what an index names still opens, from the log and
// from a checkpoint, and its rows are written and read as ever; only a new registration of such an
// index is refused.
TYPED_TEST(CatalogOpsTest, AStoredIndexThatNamesNothingStillOpens) {
  // The path "emial" matches no field of people_v1. The entry is handed straight to
  // write_catalog_change, below the registration checks, because register_collection would refuse
  // this index.
  const std::vector<IndexDef> stored = {unique("by_emial", "emial"), non_unique("by_name", "name")};
  ASSERT_TRUE(
      this->db().write_catalog_change(CatalogEntry::CreateCollection{.collection_id = 1,
                                                                     .name = "people",
                                                                     .schema_version = 1,
                                                                     .fields = people_v1(),
                                                                     .indexes = stored,
                                                                     .primary_field = "id"}));
  ASSERT_TRUE(this->db().insert(1, person(1, "ann", "a@x")));
  // Has the same email as row 1 and is still accepted: the unique index looks at "emial", finds no
  // value in either row and so has nothing to compare.
  ASSERT_TRUE(this->db().insert(1, person(2, "bob", "a@x")));
  // The first round reopens from the log as written; the second makes a checkpoint first, so the
  // same catalog and rows have to come back by the other route.
  for (bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "from a checkpoint" : "from the log");
    if (checkpointed) ASSERT_TRUE(this->db().checkpoint());
    this->reopen();
    EXPECT_EQ(this->db().write_state().catalog.find(1)->indexes, stored);
    EXPECT_EQ(*this->get(1, 2)->find("email"), str("a@x"));
    auto named = execute_query(
        this->db(),
        QueryRequest{.limit = {},
                     .filter = Filter::eq(FieldPath{"name"}, ScalarValue::string("bob")),
                     .order_by = {},
                     .collection_id = 1});
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(named->size(), 1u);
  }
  EXPECT_TRUE(this->db().insert(1, person(3, "cy", "a@x")));
  // The very definitions the open database carries are refused when they come in through a
  // registration. Passing stored[1] alone, the index on name, goes through, which is how such a
  // collection gets rid of the other one.
  EXPECT_TRUE(
      schema_error(drop_value(this->db().register_schema_version_forced(1, people_v1(), stored)),
                   SchemaError::Kind::IncompatibleSchemaChange));
  EXPECT_TRUE(this->db().register_schema_version_forced(1, people_v1(), {stored[1]}));
}

// ---------------------------------------------------------------------------------------------
// Schema versions

TYPED_TEST(CatalogOpsTest, PlannedVersionRewritesEveryRowAndFillsANewIndex) {
  const uint32_t id = this->people(3);
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("nick", FieldType::optional(FieldType::string())));
  // A new optional field and a new non-unique index both leave the plan Safe, so the call goes
  // straight on to writing the entry and rewriting the three existing rows.
  auto version = this->db().register_schema_version(id, v2, {non_unique("by_name", "name")});
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_EQ(*version, 2u);
  EXPECT_FALSE(this->db().in_transaction());
  for (int k = 1; k <= 3; ++k) {
    auto row = this->get(id, k);
    ASSERT_TRUE(row);
    // Tells a rewritten row from an untouched one: rewriting under version 2 stores nick as Null,
    // whereas a row left as version 1 wrote it has no nick at all and find gives a null pointer.
    ASSERT_NE(row->find("nick"), nullptr) << "row " << k << " was not rewritten";
    EXPECT_TRUE(row->find("nick")->is_null());
  }
  // Looks the index up afresh on every call. It is used again after the reopen, when a result kept
  // from before would refer to a database that no longer exists.
  const auto by_name = [&] {
    return non_unique_index_get(this->db().live().indexes, id, "by_name",
                                scalar_key_bytes(ScalarValue::string("p2")));
  };
  ASSERT_TRUE(by_name());
  EXPECT_EQ(by_name()->size(), 1u);

  this->reopen();
  EXPECT_EQ(this->current_version(id), 2u);
  EXPECT_TRUE(this->get(id, 3)->find("nick")->is_null());
  ASSERT_TRUE(by_name());
}

TYPED_TEST(CatalogOpsTest, PlannedVersionInsideATransactionIsDurableOnlyWithTheCommit) {
  const uint32_t id = this->people(2);
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("nick", FieldType::optional(FieldType::string())));
  const uint64_t length = this->store_length();
  ASSERT_TRUE(this->db().begin_staging());
  // The new version number is returned at once, but it exists only in the staged state: the live
  // catalog still says 1 and the store has not grown until commit_staging.
  EXPECT_EQ(this->db().register_schema_version(id, v2, {}), 2u);
  EXPECT_TRUE(this->db().in_transaction());
  EXPECT_EQ(this->db().staging()->log.segment_count(),
            1u + 2u);  // the entry, then one record per row
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->db().live().catalog.find(id)->current_version, 1u);
  ASSERT_TRUE(this->db().commit_staging());
  this->reopen();
  EXPECT_EQ(this->current_version(id), 2u);
}

TYPED_TEST(CatalogOpsTest, PlannedVersionRefusalsComeInOrderAndWriteNothing) {
  const uint32_t id = this->people(1);
  std::vector<FieldSpec> required = people_v1();
  // Existing rows have no value for a required field, so this version needs a backfill first. The
  // removed list, by contrast, drops email, which is a breaking change and gives a different kind
  // of error.
  required.push_back(field("age", FieldType::int64()));
  std::vector<FieldSpec> removed = {field("id", FieldType::int64()),
                                    field("name", FieldType::string())};
  const uint64_t length = this->store_length();

  auto migration = this->db().register_schema_version(id, required, {});
  ASSERT_FALSE(migration);
  EXPECT_EQ(migration.error().display(),
            "schema error: migration required: new required field [\"age\"] needs backfill");
  EXPECT_TRUE(schema_error(drop_value(this->db().register_schema_version(id, removed, {})),
                           SchemaError::Kind::IncompatibleSchemaChange));
  // The fields are unchanged; it is the new unique index that needs a rebuild of existing entries,
  // so the planned form refuses it too.
  EXPECT_TRUE(schema_error(
      drop_value(this->db().register_schema_version(id, people_v1(), {unique("u", "name")})),
      SchemaError::Kind::MigrationRequired));
  EXPECT_TRUE(schema_error(drop_value(this->db().register_schema_version(7, people_v1(), {})),
                           SchemaError::Kind::UnknownCollection));
  // A Safe plan with an entry that could not be read back is refused before anything is begun.
  EXPECT_TRUE(
      schema_error(drop_value(this->db().register_schema_version(
                       id, people_v1(), {non_unique("ix", "name"), non_unique("ix", "email")})),
                   SchemaError::Kind::IncompatibleSchemaChange));
  // One check for all five refusals above, as none of them may have written, left a transaction
  // open or raised the version.
  EXPECT_EQ(this->store_length(), length);
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->current_version(id), 1u);
}

TYPED_TEST(CatalogOpsTest, ForcedVersionRewritesNothingAndABackfillAfterItReopens) {
  const uint32_t id = this->people(3);
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("age", FieldType::int64(), {Constraint::min_i64(0)}));
  // The forced form skips the verdict that would refuse a new required field, and records the
  // version without looking at rows. From here until the backfill, the three rows lack a field
  // their current schema requires.
  EXPECT_EQ(this->db().register_schema_version_forced(id, v2, {non_unique("by_age", "age")}), 2u);
  EXPECT_EQ(this->get(id, 1)->find("age"), nullptr);  // the row was not rewritten

  // Rows of version 1 replay against version 1: the database opens with them as they are.
  this->reopen();
  EXPECT_EQ(this->current_version(id), 2u);
  EXPECT_EQ(this->get(id, 2)->find("age"), nullptr);

  // The value 30 has to satisfy the field's constraint of at least 0, since a backfill writes each
  // row through the ordinary insert checks. The same writes also fill by_age, which is why the one
  // key 30 leads to three rows after the reopen.
  ASSERT_TRUE(this->db().backfill_top_level_field(id, "age", i64(30)));
  this->reopen();
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(*this->get(id, k)->find("age"), i64(30));
  auto by_age = non_unique_index_get(this->db().live().indexes, id, "by_age",
                                     scalar_key_bytes(ScalarValue::int64(30)));
  ASSERT_TRUE(by_age);
  EXPECT_EQ(by_age->size(), 3u);
}

TYPED_TEST(CatalogOpsTest, ForcedVersionWithoutThePrimaryFieldIsRefusedAndTheDatabaseStillOpens) {
  const uint32_t id = this->people(1);
  const uint64_t length = this->store_length();
  // Forcing a version bypasses the compatibility plan, not the rule that the primary field must be
  // in the schema. The reopen that follows shows that no such entry reached the store.
  auto r = this->db().register_schema_version_forced(id, {field("name", FieldType::string())}, {});
  EXPECT_TRUE(schema_error(drop_value(r), SchemaError::Kind::PrimaryFieldMissingInSchema));
  EXPECT_TRUE(
      schema_error(drop_value(this->db().register_schema_version_forced(3, people_v1(), {})),
                   SchemaError::Kind::UnknownCollection));
  EXPECT_EQ(this->store_length(), length);
  this->reopen();
  EXPECT_EQ(this->current_version(id), 1u);
  EXPECT_TRUE(this->get(id, 1));
}

// A failure inside the caller's transaction puts it back exactly as it was: its staged state and
// its segments. Rows of version 1 that lack a later required field make the planned rewrite fail.
TYPED_TEST(CatalogOpsTest, FailuresInsideATransactionLeaveItAsItWas) {
  const uint32_t id = this->people(2);
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("age", FieldType::int64()));
  // Makes age required while rows 1 and 2 have none. That is the trap for the rewrite later on:
  // any attempt to write those rows again fails validation.
  ASSERT_TRUE(this->db().register_schema_version_forced(id, v2, {}));
  std::vector<FieldSpec> v3 = v2;
  v3.push_back(field("nick", FieldType::optional(FieldType::string())));

  ASSERT_TRUE(this->db().begin_staging());
  // Row 10 does have an age, so it is valid under version 2. It is the caller's own staged work,
  // which must outlive each failure below.
  Row ann = person(10, "ann");
  ann.insert("age", i64(5));
  ASSERT_TRUE(this->db().insert(id, ann));
  const DatabaseState staged = this->db().staging()->state;
  const size_t segments = this->db().staging()->log.segment_count();
  // A null staging pointer means the transaction was closed, so it is tested first. Otherwise the
  // log must have as many segments as before and the staged catalog, indexes and number of rows
  // must match the copy.
  const auto unchanged = [&] {
    const TransactionStaging* s = this->db().staging();
    return s != nullptr && s->log.segment_count() == segments &&
           s->state.catalog == staged.catalog && s->state.indexes == staged.indexes &&
           s->state.rows.size() == staged.rows.size();
  };

  // Version 3 adds just an optional field, so the plan is Safe and the entry is staged before the
  // rewrite meets a row without age. The operation then has to take back its own entry as well as
  // any rows, without touching row 10.
  auto rewrite = this->db().register_schema_version(id, v3, {});
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().display(), "validation error at age: missing field");
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(this->db().rewrite_collection_rows(id));
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(
      this->db().register_schema_version_forced(id, {field("name", FieldType::string())}, {}));
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(this->db().register_collection("people", people_v1(), {}, "id"));
  EXPECT_TRUE(unchanged());
  // Refused for another reason than the calls above: a rebuild runs in a transaction of its own
  // and cannot start inside the caller's.
  EXPECT_FALSE(this->db().rebuild_indexes(id));
  EXPECT_TRUE(unchanged());

  // After five failures the transaction can still be committed, and the reopen finds row 10 in it.
  // The version remains 2, as neither version 3 nor the forced one was kept.
  ASSERT_TRUE(this->db().commit_staging());
  this->reopen();
  EXPECT_EQ(this->current_version(id), 2u);
  EXPECT_EQ(*this->get(id, 10)->find("age"), i64(5));
}

TYPED_TEST(CatalogOpsTest, AFailedRewriteOutsideATransactionLeavesNoneOpenAndWritesNothing) {
  const uint32_t id = this->people(2);
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("age", FieldType::int64()));
  ASSERT_TRUE(this->db().register_schema_version_forced(id, v2, {}));
  v2.push_back(field("nick", FieldType::optional(FieldType::string())));
  const uint64_t length = this->store_length();
  // Here the operation begins the transaction itself, so on failure it must also end it. Leaving
  // it open would make the next call run inside a transaction its caller knows nothing of.
  auto rewrite = this->db().register_schema_version(id, v2, {});
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().category(), EngineError::Category::Validation);
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->current_version(id), 2u);
}

TYPED_TEST(CatalogOpsTest, RewriteOfACollectionWithoutRowsDoesNothing) {
  const uint32_t id = this->people();
  const uint64_t length = this->store_length();
  // Succeeds without growing the store: no rows means that not even an empty transaction is
  // written.
  EXPECT_TRUE(this->db().rewrite_collection_rows(id));
  EXPECT_EQ(this->store_length(), length);
}

// ---------------------------------------------------------------------------------------------
// plan_schema_version

TYPED_TEST(CatalogOpsTest, PlansGiveTheirVerdictAndSteps) {
  const uint32_t id = this->people(1);
  using K = MigrationStep::Kind;
  struct Case {
    const char* what;
    std::vector<FieldSpec> fields;
    std::vector<IndexDef> indexes;
    MigrationPlan::Kind verdict;
    std::vector<MigrationStep> steps;
  };
  auto with = [](FieldSpec extra) {
    std::vector<FieldSpec> f = people_v1();
    f.push_back(std::move(extra));
    return f;
  };
  // The steps follow from what is missing. A top-level field is named through field, a nested one
  // through path, and a new unique index asks for a rebuild. Safe and Breaking plans have no
  // steps, the first because none are needed, the second because no step would help.
  const std::vector<Case> cases = {
      {"unchanged", people_v1(), {}, MigrationPlan::Kind::Safe, {}},
      {"new optional field",
       with(field("nick", FieldType::optional(FieldType::string()))),
       {},
       MigrationPlan::Kind::Safe,
       {}},
      {"new required field",
       with(field("age", FieldType::int64())),
       {},
       MigrationPlan::Kind::NeedsMigration,
       {MigrationStep{.kind = K::BackfillTopLevelField, .field = "age", .path = {}}}},
      {"new required nested field",
       with(field_at({"a", "b"}, FieldType::int64())),
       {},
       MigrationPlan::Kind::NeedsMigration,
       {MigrationStep{.kind = K::BackfillFieldAtPath, .field = {}, .path = FieldPath{"a", "b"}}}},
      {"new unique index",
       people_v1(),
       {unique("by_name", "name")},
       MigrationPlan::Kind::NeedsMigration,
       {MigrationStep{.kind = K::RebuildIndexes}}},
      {"removed field", {field("id", FieldType::int64())}, {}, MigrationPlan::Kind::Breaking, {}},
  };
  const uint64_t length = this->store_length();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plan is a result, not a refusal: even the Breaking case returns successfully and carries
    // its verdict in change.kind. An error is reserved for cases such as the unknown collection
    // checked after the loop.
    auto plan = this->db().plan_schema_version(id, c.fields, c.indexes);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->change.kind, c.verdict) << plan->change.reason;
    EXPECT_EQ(plan->steps, c.steps);
    // Ties the database's plan to the free function: the same change must come out when the
    // current fields and the empty index list are passed in directly.
    EXPECT_TRUE(plan->change == plan_schema_change(people_v1(), {}, c.fields, c.indexes));
  }
  EXPECT_EQ(this->store_length(), length);
  EXPECT_EQ(this->current_version(id), 1u);
  EXPECT_TRUE(schema_error(drop_value(this->db().plan_schema_version(5, people_v1(), {})),
                           SchemaError::Kind::UnknownCollection));
}

TEST(MigrationSteps, AnIndexRebuildComesFromTheKindOfChangeNeverFromTheReasonText) {
  using Step = MigrationStep::Kind;
  const std::vector<MigrationStep> rebuild{MigrationStep{.kind = Step::RebuildIndexes}};
  // The plan of a new unique index asks for a rebuild, whatever its reason says.
  const MigrationPlan added =
      plan_schema_change(people_v1(), {}, people_v1(), {unique("u", "email")});
  EXPECT_NE(added.reason.find("new unique index \"u\""), std::string::npos) << added.reason;
  EXPECT_EQ(migration_steps(added), rebuild);
  // Built without a field or a path, which is what makes it a rebuild. The odd capitals show that
  // the reason is not searched for a phrase.
  EXPECT_EQ(migration_steps(MigrationPlan::needs_migration("new Unique Index")), rebuild);
  // A reason that mentions a unique index asks for nothing of the kind in any other plan.
  EXPECT_TRUE(
      migration_steps(MigrationPlan::breaking("new unique index \"u\" needs rebuild")).empty());
  // The reason speaks of a unique index, but the plan names the field age, so the one step is a
  // backfill of that field.
  EXPECT_EQ(
      migration_steps(MigrationPlan::needs_migration("unique index", "age", FieldPath{"age"})),
      (std::vector<MigrationStep>{
          MigrationStep{.kind = Step::BackfillTopLevelField, .field = "age", .path = {}}}));
}

// ---------------------------------------------------------------------------------------------
// Backfills

TYPED_TEST(CatalogOpsTest, BackfillFillsOnlyMissingValuesAndASecondOneWritesNothing) {
  const uint32_t id =
      this->db().register_collection("c", {field("id", FieldType::int64())}, {}, "id")->first;
  for (int k = 1; k <= 2; ++k) ASSERT_TRUE(this->db().insert(id, Row{{"id", i64(k)}}));
  const std::vector<FieldSpec> v2 = {field("id", FieldType::int64()),
                                     field("tag", FieldType::optional(FieldType::string()))};
  // Rows 1 and 2 stay as they were stored, with no tag at all. Row 3 is inserted under version 2
  // and gets Null, so the collection now holds both forms that the backfill must tell apart.
  ASSERT_TRUE(this->db().register_schema_version_forced(id, v2, {}));
  ASSERT_TRUE(this->db().insert(id, Row{{"id", i64(3)}}));  // stored with tag Null

  ASSERT_TRUE(this->db().backfill_top_level_field(id, "tag", str("t")));
  EXPECT_EQ(*this->get(id, 1)->find("tag"), str("t"));
  EXPECT_EQ(*this->get(id, 2)->find("tag"), str("t"));
  // Null is a stored value and not a missing one, so the backfill leaves it alone.
  EXPECT_TRUE(this->get(id, 3)->find("tag")->is_null());
  EXPECT_FALSE(this->db().in_transaction());

  const uint64_t length = this->store_length();
  // Every row has a tag by now, so there is nothing to fill. The unchanged length shows that no
  // record and no transaction markers are written for it, and "t" is not replaced by "other".
  ASSERT_TRUE(this->db().backfill_top_level_field(id, "tag", str("other")));
  EXPECT_EQ(this->store_length(), length);
  this->reopen();
  EXPECT_EQ(*this->get(id, 2)->find("tag"), str("t"));
  EXPECT_TRUE(this->get(id, 3)->find("tag")->is_null());
}

TYPED_TEST(CatalogOpsTest, BackfillAtAPathCreatesTheObjectOrFailsOnANullParent) {
  const std::vector<FieldSpec> nested = {field("id", FieldType::int64()),
                                         field_at({"a", "b"}, FieldType::int64())};
  // Forced: `a` gives way to `a.b`, and row 1 keeps its Null a.
  const uint32_t with_null =
      this->db()
          .register_collection("n",
                               {field("id", FieldType::int64()),
                                field("a", FieldType::optional(FieldType::int64()))},
                               {}, "id")
          ->first;
  ASSERT_TRUE(this->db().insert(with_null, Row{{"id", i64(1)}}));
  ASSERT_TRUE(this->db().register_schema_version_forced(with_null, nested, {}));
  // Row 2 was stored before any `a` existed.
  const uint32_t without =
      this->db().register_collection("w", {field("id", FieldType::int64())}, {}, "id")->first;
  ASSERT_TRUE(this->db().insert(without, Row{{"id", i64(2)}}));
  ASSERT_TRUE(this->db().register_schema_version_forced(without, nested, {}));

  // Covers the failing backfill alone; both collections and their forced versions are in the store
  // already.
  const uint64_t length = this->store_length();
  // To set a.b the backfill needs an object at a, but row 1 has a Null there. It reports an error
  // instead of overwriting the Null, and the row is checked to be unchanged.
  auto r = this->db().backfill_field_at_path(with_null, {"a", "b"}, i64(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "format error: record payload type does not match schema");
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->store_length(), length);
  EXPECT_TRUE(this->get(with_null, 1)->find("a")->is_null());

  // Row 2 has no a whatsoever, so the parent is created on the way and the row ends up with a =
  // {b: 4}.
  ASSERT_TRUE(this->db().backfill_field_at_path(without, {"a", "b"}, i64(4)));
  EXPECT_EQ(*this->get(without, 2)->find("a"), RowValue::object({{"b", i64(4)}}));
  this->reopen();
  EXPECT_EQ(*this->get(without, 2)->find("a"), RowValue::object({{"b", i64(4)}}));
}

TYPED_TEST(CatalogOpsTest, BackfillRefusals) {
  const uint32_t id = this->people();
  ASSERT_TRUE(this->db().insert(id, person(1, "ann")));
  std::vector<FieldSpec> v2 = people_v1();
  v2.push_back(field("age", FieldType::int64()));
  ASSERT_TRUE(this->db().register_schema_version_forced(id, v2, {}));
  const uint64_t length = this->store_length();

  // The error names the last segment of the path, "nope", and not the first. With an empty path
  // there is no segment to name, hence the empty name in the next check.
  auto unknown_field = this->db().backfill_field_at_path(id, {"x", "nope"}, i64(1));
  ASSERT_FALSE(unknown_field);
  EXPECT_EQ(unknown_field.error().display(), "schema error: insert row has unknown field \"nope\"");
  auto empty_path = this->db().backfill_field_at_path(id, {}, i64(1));
  ASSERT_FALSE(empty_path);
  EXPECT_EQ(empty_path.error().template get_if<SchemaError>()->name, "");
  // Not trimmed: " age" is not a field.
  EXPECT_TRUE(schema_error(this->db().backfill_top_level_field(id, " age", i64(1)),
                           SchemaError::Kind::RowUnknownField));
  EXPECT_TRUE(schema_error(this->db().backfill_top_level_field(9, "age", i64(1)),
                           SchemaError::Kind::UnknownCollection));
  // A value of the wrong type fails the row's insert: no row changes, no transaction stays open.
  auto invalid = this->db().backfill_top_level_field(id, "age", str("old"));
  // The failure comes up while a row is being written, after the backfill has begun its
  // transaction. It therefore has to roll back, which the checks on the open transaction, the row
  // and the length confirm.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().category(), EngineError::Category::Validation)
      << invalid.error().display();
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->get(id, 1)->find("age"), nullptr);
  EXPECT_EQ(this->store_length(), length);

  // Inside a transaction: refused even for a collection without rows, and the transaction stays.
  const uint32_t empty = this->db().register_collection("e", people_v1(), {}, "id")->first;
  ASSERT_TRUE(this->db().begin_staging());
  // The collection has no rows, so there would be no work to do; the refusal shows that the
  // transaction is checked regardless of that. The caller's own transaction must not be closed by
  // it.
  EXPECT_EQ(this->db().backfill_top_level_field(empty, "email", str("x")).error(),
            EngineError(TransactionError::NestedTransaction));
  EXPECT_TRUE(this->db().in_transaction());
}

// ---------------------------------------------------------------------------------------------
// rebuild_indexes

TYPED_TEST(CatalogOpsTest, RebuildFillsNewIndexesAndRemovesEntriesOfDroppedOnes) {
  // Starts with the index by_name, so each of the three inserts leaves an entry in it. These
  // entries are the ones the rebuild has to delete later.
  const uint32_t id = this->people(0, {non_unique("by_name", "name")});
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(
        this->db().insert(id, person(k, "p" + std::to_string(k), "p" + std::to_string(k) + "@x")));
  ASSERT_TRUE(
      this->db().register_schema_version_forced(id, people_v1(), {unique("by_email", "email")}));
  // The forced version swapped the index definitions but wrote no entries: the three belong to
  // by_name, which the schema no longer has, and by_email is still empty.
  EXPECT_EQ(index_state_collection_entries(this->db().live().indexes, id).size(),
            3u);  // by_name only

  ASSERT_TRUE(this->db().rebuild_indexes(id));
  // Run before and after the reopen, because the deletions of by_name must be stored just like the
  // insertions of by_email. If they were applied to the live state alone, the reopen would bring
  // the old entries back and the count would be six.
  const auto check = [&] {
    const std::vector<IndexEntry> entries =
        index_state_collection_entries(this->db().live().indexes, id);
    ASSERT_EQ(entries.size(), 3u);
    for (const IndexEntry& e : entries) EXPECT_EQ(e.index_name, "by_email");
    auto pk = unique_index_get(this->db().live().indexes, id, "by_email",
                               scalar_key_bytes(ScalarValue::string("p2@x")));
    ASSERT_TRUE(pk);
    // A unique index leads from a key to the encoded primary key of its row, so "p2@x" must give
    // the key bytes of id 2.
    EXPECT_EQ(Bytes(pk->begin(), pk->end()), scalar_key_bytes(ScalarValue::int64(2)));
  };
  check();
  EXPECT_FALSE(this->db().in_transaction());
  this->reopen();
  check();
}

TYPED_TEST(CatalogOpsTest, RebuildWithARepeatedUniqueKeyChangesNothing) {
  const uint32_t id = this->people(0, {non_unique("by_name", "name")});
  ASSERT_TRUE(this->db().insert(id, person(1, "same")));
  ASSERT_TRUE(this->db().insert(id, person(2, "same")));
  // The forced form accepts a unique index that the rows already violate, as both are named
  // "same". The conflict surfaces in the rebuild.
  ASSERT_TRUE(
      this->db().register_schema_version_forced(id, people_v1(), {unique("by_name_u", "name")}));
  // Holds the by_name entries of the former schema. They must still be there after the failed
  // rebuild, so deletions may not take effect ahead of the uniqueness check.
  const IndexState before = this->db().live().indexes;
  const uint64_t length = this->store_length();
  auto r = this->db().rebuild_indexes(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "schema error: unique index violation");
  EXPECT_TRUE(this->db().live().indexes == before);
  EXPECT_FALSE(this->db().in_transaction());
  EXPECT_EQ(this->store_length(), length);
}

TYPED_TEST(CatalogOpsTest, RebuildRefusalsAndTheRebuildThatHasNothingToWrite) {
  const uint32_t id = this->people();
  const uint64_t length = this->store_length();
  // Without rows and without old entries there is nothing to insert or delete, and the store keeps
  // its length.
  EXPECT_TRUE(this->db().rebuild_indexes(id));
  EXPECT_EQ(this->store_length(), length);
  EXPECT_TRUE(
      schema_error(this->db().rebuild_indexes(id + 1), SchemaError::Kind::UnknownCollection));
  ASSERT_TRUE(this->db().begin_staging());
  EXPECT_EQ(this->db().rebuild_indexes(id).error(),
            EngineError(TransactionError::NestedTransaction));
  EXPECT_TRUE(this->db().in_transaction());
}

// Index entries of one write over the readers' limit of 64 MiB per segment go in several
// segments of the same transaction, and the database reopens with all of them.
TYPED_TEST(CatalogOpsTest, ARebuildBeyondOneSegmentIsSplitAndReopens) {
  // The bytes field itself becomes the index key, which lets a handful of rows produce an
  // arbitrarily large set of entries.
  const std::vector<FieldSpec> fields = {field("id", FieldType::int64()),
                                         field("b", FieldType::bytes())};
  const uint32_t id = this->db().register_collection("blobs", fields, {}, "id")->first;
  // Four keys come to 52 MiB and would still fit into one segment; the fifth brings 65 MiB, past
  // the limit of 64. A single key of 13 MiB stays below the 16 MiB allowed for one field of an
  // entry.
  const int rows = 5;  // 5 keys of 13 MiB: more than one segment holds
  for (int k = 0; k < rows; ++k) {
    Bytes b(13u << 20, static_cast<uint8_t>(k));
    ASSERT_TRUE(this->db().insert(
        id, Row{{"id", i64(k)}, {"b", RowValue(ScalarValue::bytes(std::move(b)))}}));
  }
  ASSERT_TRUE(this->db().register_schema_version_forced(id, fields, {non_unique("by_b", "b")}));
  // The registration before it wrote no entries, so all five are written by this one call, in one
  // transaction.
  ASSERT_TRUE(this->db().rebuild_indexes(id));
  EXPECT_EQ(this->db().live().indexes.non_unique_size(), static_cast<size_t>(rows));
  this->reopen();
  EXPECT_EQ(this->db().live().indexes.non_unique_size(), static_cast<size_t>(rows));
}

// ---------------------------------------------------------------------------------------------
// A read-only handle attached to the writer of this process

TEST(AttachedHandle, CatalogOperationsSeeThePublishedSnapshotAndCannotWrite) {
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("tarnwick_catalog_ops_attached_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "db.tarnwick").string();
  {
    // The inner block ends the life of both handles before the directory is removed below.
    auto writer = FileDatabase::open(path, RecoveryMode::Strict, true);
    ASSERT_TRUE(writer) << writer.error().display();
    // The reader is opened while the collection does not exist yet. What it resolves further down
    // must therefore come from what the writer publishes afterwards and not from its own opening
    // of the file.
    auto reader = FileDatabase::open(path, RecoveryMode::Strict, false);
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_TRUE(reader->read_only());

    const uint32_t id = writer->register_collection("people", people_v1(), {}, "id")->first;
    EXPECT_EQ(reader->resolve_collection("people"), id);           // through the published snapshot
    auto plan = reader->plan_schema_version(id, people_v1(), {});  // so is a plan
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->change.kind, MigrationPlan::Kind::Safe);
    // The store is open for reading only: the operating system refuses the write.
    auto r = reader->register_collection("pets", people_v1(), {}, "id");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), EngineError::Category::Io) << r.error().display();
    // The reader's failed attempt must not show up in the writer's state, which still has people
    // as its one collection.
    EXPECT_EQ(writer->write_state().catalog.size(), 1u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// split_index_segments

IndexEntry entry(uint32_t n, size_t key_bytes = 1) {
  // Builds a small entry that can be told from its neighbours: odd n gives an insert and even n a
  // delete, and the key and the primary key repeat the low byte of n. A mix-up of order or
  // operation thus shows when entries are compared.
  return IndexEntry{.collection_id = 1,
                    .kind = IndexKind::NonUnique,
                    .op = n % 2 ? IndexOp::Insert : IndexOp::Delete,
                    .index_name = "ix",
                    .key = Bytes(key_bytes, static_cast<uint8_t>(n)),
                    .pk_key = Bytes{static_cast<uint8_t>(n)}};
}
// 18 bytes of fixed fields, the name "ix", the key and a 1-byte primary key.
constexpr uint64_t entry_bytes(size_t key_bytes) { return 18 + 2 + key_bytes + 1; }

// Joins the entries of all segments in order and records how many each one held. Comparing the
// joined list with the input shows that nothing was lost, repeated or moved, while the counts show
// where the cuts fell.
std::vector<IndexEntry> decode_all(const std::vector<StagedSegment>& segments,
                                   std::vector<size_t>& counts) {
  std::vector<IndexEntry> out;
  for (const StagedSegment& s : segments) {
    EXPECT_EQ(s.kind, SegmentKind::Index);
    auto decoded = decode_index_payload(s.payload);
    EXPECT_TRUE(decoded);
    counts.push_back(decoded->size());
    out.insert(out.end(), decoded->begin(), decoded->end());
  }
  return out;
}

TEST(SplitIndexSegments, RunsKeepTheirOrderAndRespectBothLimits) {
  std::vector<IndexEntry> entries;
  for (uint32_t n = 0; n < 10; ++n) entries.push_back(entry(n));
  struct Case {
    uint64_t max_entries, max_bytes;
    std::vector<size_t> counts;
  };
  // A payload has 6 bytes before its entries, the version and the count. One of these entries
  // takes 18 + 2 + 1 + 1 = 22 bytes, so three need 6 + 66 = 72 and 71 leaves room for two. In the
  // last case the bytes would allow three, but the entry limit of 2 is reached first.
  const std::vector<Case> cases = {
      {100, kMaxSegmentPayloadLength, {10}},
      {4, kMaxSegmentPayloadLength, {4, 4, 2}},
      {1, kMaxSegmentPayloadLength, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {100, 6 + 3 * entry_bytes(1), {3, 3, 3, 1}},         // exactly three fit
      {100, 6 + 3 * entry_bytes(1) - 1, {2, 2, 2, 2, 2}},  // one byte short of three
      {2, 6 + 3 * entry_bytes(1), {2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_entries << " entries, " << c.max_bytes << " bytes");
    auto segments = split_index_segments(entries, c.max_entries, c.max_bytes);
    ASSERT_TRUE(segments);
    for (const StagedSegment& s : *segments) EXPECT_LE(s.payload.size(), c.max_bytes);
    std::vector<size_t> counts;
    EXPECT_EQ(decode_all(*segments, counts), entries);
    EXPECT_EQ(counts, c.counts);
  }
  // An empty list gives no segment at all, not one segment with a count of zero.
  EXPECT_TRUE(split_index_segments({})->empty());
}

TEST(SplitIndexSegments, EntriesNoReaderAcceptsAreRefused) {
  // The first entry is fine and the second has a key one byte over the limit. The call fails as a
  // whole and does not return the part that would have been valid.
  auto long_key =
      split_index_segments(std::vector<IndexEntry>{entry(1), entry(2, kMaxIndexFieldLength + 1)});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(
      long_key.error().display(),
      "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216");
  // The entry takes 18 + 2 + 100 + 1 = 121 bytes and with the 6 before it 127, while the limit
  // given is 126. An entry cannot be divided between segments, so splitting is no way out and an
  // error is the answer.
  auto too_big =
      split_index_segments(std::vector<IndexEntry>{entry(1, 100)}, 10, 6 + entry_bytes(100) - 1);
  EXPECT_FALSE(too_big);
}

TEST(SplitIndexSegments, TheFormatsLimitsSplitALargeList) {
  // 1048577 small entries: one more than a segment may count.
  std::vector<IndexEntry> entries(kMaxIndexPayloadEntries + 1, entry(1));
  // Uses the default limits. The entries are tiny, so it is the count that forces the cut: the
  // first segment is filled to the maximum and one entry is left over.
  auto segments = split_index_segments(entries);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  // The entry count follows the u16 version (index/payload.h).
  const auto count = [](const StagedSegment& s) {
    // Puts the 32-bit count together from bytes 2 to 5, lowest byte first. Each byte is widened to
    // 64 bits before the shift, so none is shifted as a signed int.
    return uint64_t{s.payload[2]} | uint64_t{s.payload[3]} << 8 | uint64_t{s.payload[4]} << 16 |
           uint64_t{s.payload[5]} << 24;
  };
  EXPECT_EQ(count((*segments)[0]), kMaxIndexPayloadEntries);
  EXPECT_EQ(count((*segments)[1]), 1u);
  // The second segment is a complete payload with its own version and count, byte for byte what
  // encoding the leftover entry alone gives.
  EXPECT_EQ((*segments)[1].payload, encode_index_payload(std::vector<IndexEntry>{entry(1)}));
}

}  // namespace
}  // namespace tarnwick
