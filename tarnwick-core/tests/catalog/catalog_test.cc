/*
 * Exercises the in-memory catalog: applying entries, refusing bad ones, copying, and the stricter
 * checks made before an entry is registered. Helpers build small entries, which tests either apply
 * directly, as a replay of stored entries does, or pass through prepare_registration_entry first.
 * Collection ids and schema versions must each be the next in sequence, so the order of apply
 * calls matters, and a refused entry must leave the catalog as it was. Later tests tie
 * registration to the codec: entries accepted at the limits must decode again, while replay still
 * takes stored entries that registration would refuse.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/codec.h"
#include "catalog/migration.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using SK = SchemaError::Kind;
using CreateCollection = CatalogEntry::CreateCollection;
using CreateSchemaVersion = CatalogEntry::CreateSchemaVersion;

// Splits the path at dots without checking it: "a.b" has two segments, and "a..b" gets an empty
// one in the middle, which the refusal cases rely on.
FieldSpec field(std::string dotted, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{.path = FieldPath::from_dotted(dotted),
                   .type = std::move(type),
                   .constraints = std::move(constraints)};
}

IndexDef index(std::string name, std::string dotted, IndexKind kind = IndexKind::NonUnique) {
  return IndexDef{.name = std::move(name), .path = FieldPath::from_dotted(dotted), .kind = kind};
}

// Besides being the default field list, this holds the top-level id that the default primary field
// of collection() needs.
std::vector<FieldSpec> users_fields() {
  return {field("id", FieldType::int64()), field("name", FieldType::string())};
}

// The schema version is fixed at 1, the only one with which a collection may be created; a test
// that needs another sets it afterwards. A caller passing its own fields must include a top-level
// id or pass another primary field, unless it wants the refusal.
CreateCollection collection(uint32_t id, std::string name,
                            std::vector<FieldSpec> fields = users_fields(),
                            std::optional<std::string> primary = "id") {
  return CreateCollection{.collection_id = id,
                          .name = std::move(name),
                          .schema_version = 1,
                          .fields = std::move(fields),
                          .indexes = {},
                          .primary_field = std::move(primary)};
}

// A new version carries no name and no primary field; the catalog keeps those of the collection.
CreateSchemaVersion version(uint32_t id, uint32_t v, std::vector<FieldSpec> fields,
                            std::vector<IndexDef> indexes = {}) {
  return CreateSchemaVersion{.collection_id = id,
                             .schema_version = v,
                             .fields = std::move(fields),
                             .indexes = std::move(indexes)};
}

::testing::AssertionResult fails_with(const Result<void>& got, const EngineError& want) {
  // Success is handled first, because a successful result has no error to compare or print.
  if (got) return ::testing::AssertionFailure() << "succeeded, expected " << want.diagnostic();
  // Compares the whole error, so a right kind with a wrong name, number or message still fails.
  if (!(got.error() == want)) {
    return ::testing::AssertionFailure()
           << "got " << got.error().diagnostic() << ", expected " << want.diagnostic();
  }
  return ::testing::AssertionSuccess();
}

EngineError schema(SK k) { return SchemaError::simple(k); }
EngineError named(SK k, std::string name) { return SchemaError::named(k, std::move(name)); }
// The expected number comes first: (2, 3) means that 2 was required and 3 was given.
EngineError mismatch(SK k, uint32_t expected, uint32_t got) {
  return SchemaError::mismatch(k, expected, got);
}
// Registration limits, index target faults and the exhausted id space share this one error kind,
// so the message is what tells them apart.
EngineError limit(std::string message) {
  return SchemaError::with_message(SK::IncompatibleSchemaChange, std::move(message));
}

// A catalog holding users (id 1, version 1: id, name; primary id).
Catalog users_catalog() {
  // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  Catalog c;
  EXPECT_TRUE(apply_catalog_entry(c, collection(1, "users")));
  return c;
}

// ---- CreateCollection ----

TEST(ApplyCreateCollection, EmptyCatalogAcceptsIdOneVersionOne) {
  Catalog c;
  ASSERT_TRUE(apply_catalog_entry(c, collection(1, "users")));
  EXPECT_EQ(c.next_collection_id(), 2u);
  const CollectionDef* def = c.find(1);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name, "users");
  EXPECT_EQ(def->fields, users_fields());
  EXPECT_EQ(def->primary_field, "id");
  EXPECT_EQ(def->current_version, 1u);
  ASSERT_EQ(def->versions.size(), 1u);
  EXPECT_EQ(def->version(1)->fields, users_fields());
  EXPECT_EQ(c.find_id("users"), 1u);
  ASSERT_NE(def->validator, nullptr);
  // Compares addresses, not contents: the validator reads the field list stored with version 1 and
  // has no copy of its own, so that list must live as long as the validator.
  EXPECT_EQ(&def->validator->fields(), &def->version(1)->fields);
}

// The name labels a failed check in the output; want is compared as a complete error.
struct RefusalCase {
  std::string name;
  CatalogEntry entry;
  EngineError want;
};

// Cases are meant for users_catalog(), where "users" is taken and the next id is 2. Those with two
// faults fix the order of checks: version before id, taken name before paths, paths before
// patterns.
std::vector<RefusalCase> create_collection_refusals() {
  auto with_name = [](std::string n) { return collection(2, std::move(n)); };
  auto with_version = [](uint32_t id, uint32_t v) {
    auto e = collection(id, "other");
    e.schema_version = v;
    return e;
  };
  // Two path rules need care. A field may not have a path that is a prefix of another field's, so
  // a and a.b cannot both exist, and the primary field has to be a top-level one, so a.id does not
  // count as id.
  return {
      {"empty name", with_name(""), schema(SK::InvalidCollectionName)},
      {"name of 1024 bytes", with_name(std::string(1024, 'n')), schema(SK::InvalidCollectionName)},
      // The version is checked before the id.
      {"version 2 with a wrong id", with_version(7, 2), mismatch(SK::InvalidSchemaVersion, 1, 2)},
      {"id out of sequence", collection(3, "other"), mismatch(SK::UnexpectedCollectionId, 2, 3)},
      {"id already used", collection(1, "other"), mismatch(SK::UnexpectedCollectionId, 2, 1)},
      {"name taken", collection(2, "users"), named(SK::DuplicateCollectionName, "users")},
      {"duplicate name before path check",
       collection(2, "users", {field("a", FieldType::int64()), field("a.b", FieldType::int64())}),
       named(SK::DuplicateCollectionName, "users")},
      {"prefix paths",
       collection(2, "other",
                  {field("id", FieldType::int64()), field("a", FieldType::int64()),
                   field("a.b", FieldType::int64())}),
       schema(SK::InvalidFieldPath)},
      {"empty path segment",
       collection(2, "other", {field("id", FieldType::int64()), field("a..b", FieldType::int64())}),
       schema(SK::InvalidFieldPath)},
      {"bad pattern on a top-level field",
       collection(2, "other",
                  {field("id", FieldType::int64()),
                   field("s", FieldType::string(), {Constraint::regex("a**")})}),
       EngineError::validation({}, "regex pattern contains nested quantifiers")},
      {"path check before pattern check",
       collection(2, "other",
                  {field("id", FieldType::int64(), {Constraint::regex("((")}),
                   field("id", FieldType::int64())}),
       schema(SK::InvalidFieldPath)},
      {"primary field only nested",
       collection(2, "other",
                  {field("a.id", FieldType::int64()), field("name", FieldType::string())}),
       named(SK::PrimaryFieldNotFound, "id")},
  };
}

TEST(ApplyCreateCollection, RefusalsInCheckOrderLeaveTheCatalogUnchanged) {
  for (RefusalCase& c : create_collection_refusals()) {
    // Each case gets a new catalog, so a trace left by one refusal cannot change the outcome of
    // the next.
    Catalog catalog = users_catalog();
    const Catalog before = catalog;
    // The check alone has to give the same error as applying. It runs first, on the same entry,
    // and the catalog is compared only after both calls.
    EXPECT_TRUE(fails_with(check_catalog_entry(catalog, c.entry), c.want)) << c.name;
    EXPECT_TRUE(fails_with(apply_catalog_entry(catalog, c.entry), c.want)) << c.name;
    EXPECT_TRUE(catalog == before) << c.name;
    EXPECT_EQ(catalog.next_collection_id(), 2u) << c.name;
    EXPECT_EQ(catalog.size(), 1u) << c.name;
  }
}

TEST(ApplyCreateCollection, AcceptsWhatOnlyRegistrationWouldRefuse) {
  Catalog c = users_catalog();
  // Names are exact bytes here: trimming belongs to registration.
  EXPECT_TRUE(apply_catalog_entry(c, collection(2, " users")));
  // No primary field (version-1 payloads).
  EXPECT_TRUE(apply_catalog_entry(c, collection(3, "legacy", users_fields(), std::nullopt)));
  EXPECT_FALSE(c.find(3)->primary_field);
  // Index definitions are taken as given: unknown paths and repeated names.
  auto e = collection(4, "indexed");
  // Both faults are in one list: "nowhere" is not a field, and the name ix is used twice with
  // different kinds.
  e.indexes = {index("ix", "nowhere"), index("ix", "name", IndexKind::Unique)};
  EXPECT_TRUE(apply_catalog_entry(c, e));
  EXPECT_EQ(c.find(4)->indexes.size(), 2u);
  // A name of 1023 bytes.
  EXPECT_TRUE(apply_catalog_entry(c, collection(5, std::string(1023, 'n'))));
  // Users holds id 1 and the four collections added here hold 2 to 5.
  EXPECT_EQ(c.next_collection_id(), 6u);
}

TEST(ApplyCreateCollection, PatternOnObjectMemberIsNotCheckedAndNotKept) {
  Catalog c;
  // The same pattern is refused on a top-level field. It passes here because constraints of object
  // members are dropped, so there is nothing left to check.
  auto member = field("s", FieldType::string(), {Constraint::regex("a**")});
  ASSERT_TRUE(apply_catalog_entry(
      c, collection(1, "docs",
                    {field("id", FieldType::int64()), field("o", FieldType::object({member}))})));
  const auto& members = c.find(1)->fields[1].type.members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(members[0].constraints.empty());
}

// ---- CreateSchemaVersion ----

TEST(ApplyCreateSchemaVersion, NewVersionReplacesFieldsAndIndexesAndKeepsTheOldFields) {
  Catalog c;
  auto first = collection(1, "users");
  first.indexes = {index("by_name", "name")};
  ASSERT_TRUE(apply_catalog_entry(c, first));
  // Holds on to the definition as it was at version 1, so that the end of the test can compare it
  // with the one that replaces it.
  const auto v1 = c.find_shared(1);

  // The id turns from Int64 into String. Applying accepts this, since it checks the form of the
  // entry and the presence of the primary field, not whether old rows fit the new types.
  std::vector<FieldSpec> next = {field("id", FieldType::string()),
                                 field("name", FieldType::string()),
                                 field("age", FieldType::optional(FieldType::int64()))};
  ASSERT_TRUE(apply_catalog_entry(c, version(1, 2, next, {index("by_age", "age")})));
  const CollectionDef* def = c.find(1);
  EXPECT_EQ(def->current_version, 2u);
  EXPECT_EQ(def->fields, next);
  EXPECT_EQ(def->indexes, std::vector<IndexDef>{index("by_age", "age")});
  EXPECT_EQ(def->version(1)->fields, users_fields());
  EXPECT_EQ(def->version(2)->fields, next);
  EXPECT_EQ(def->name, "users");
  EXPECT_EQ(def->primary_field, "id");
  // Copy-on-write: the definition held before is untouched, and the old version is shared.
  EXPECT_EQ(v1->current_version, 1u);
  EXPECT_EQ(v1->fields, users_fields());
  // The two definitions differ, but both point to the very same version 1 object, so a new version
  // does not copy the field lists of earlier ones.
  EXPECT_EQ(v1->versions.at(1).get(), def->versions.at(1).get());
  // The validator follows the current version.
  EXPECT_TRUE(def->validator->validate_row(
      Row{{"id", ScalarValue::string("k")}, {"name", ScalarValue::string("n")}}));
  EXPECT_FALSE(def->validator->validate_row(Row{{"bogus", ScalarValue::string("n")}}));
}

// Cases are meant for users_catalog(), where users is at version 1. The next version must be
// exactly 2, so both 3 and a repeated 1 are refused. The entry cannot name another primary field,
// so id has to remain among the new top-level fields.
std::vector<RefusalCase> schema_version_refusals() {
  return {
      {"unknown collection", version(9, 2, users_fields()), SchemaError::unknown_collection(9)},
      {"skipped version", version(1, 3, users_fields()), mismatch(SK::InvalidSchemaVersion, 2, 3)},
      {"same version again", version(1, 1, users_fields()),
       mismatch(SK::InvalidSchemaVersion, 2, 1)},
      {"duplicate path",
       version(1, 2, {field("id", FieldType::int64()), field("id", FieldType::int64())}),
       schema(SK::InvalidFieldPath)},
      {"bad pattern",
       version(1, 2,
               {field("id", FieldType::int64()),
                field("s", FieldType::string(), {Constraint::regex("(a")})}),
       EngineError::validation({}, "regex pattern has unbalanced parentheses")},
      {"primary field dropped", version(1, 2, {field("name", FieldType::string())}),
       named(SK::PrimaryFieldMissingInSchema, "id")},
      {"primary field moved under an object", version(1, 2, {field("a.id", FieldType::int64())}),
       named(SK::PrimaryFieldMissingInSchema, "id")},
  };
}

TEST(ApplyCreateSchemaVersion, RefusalsInCheckOrderLeaveTheCatalogUnchanged) {
  for (RefusalCase& c : schema_version_refusals()) {
    // Applies each case to its own catalog, which holds users at version 1; after the refusal the
    // current version must still be 1.
    Catalog catalog = users_catalog();
    const Catalog before = catalog;
    EXPECT_TRUE(fails_with(apply_catalog_entry(catalog, c.entry), c.want)) << c.name;
    EXPECT_TRUE(catalog == before) << c.name;
    EXPECT_EQ(catalog.find(1)->current_version, 1u) << c.name;
  }
}

TEST(ApplyCreateSchemaVersion, CollectionWithoutPrimaryFieldStaysWithoutOne) {
  Catalog c;
  ASSERT_TRUE(apply_catalog_entry(c, collection(1, "legacy", users_fields(), std::nullopt)));
  // The new version drops both earlier fields, id included. With no primary field on record there
  // is none to look for, so it is accepted.
  ASSERT_TRUE(apply_catalog_entry(c, version(1, 2, {field("other", FieldType::int64())})));
  EXPECT_FALSE(c.find(1)->primary_field);
}

// ---- copies ----

TEST(Catalog, CopiesShareDefinitionsAndDivergeOnChange) {
  Catalog live = users_catalog();
  // From here on only the copy is changed. The definition of users is shared by both, so a new
  // version has to replace it in staged and must not edit it in place.
  Catalog staged = live;
  EXPECT_EQ(live.find(1), staged.find(1));  // one shared definition

  ASSERT_TRUE(apply_catalog_entry(staged, version(1, 2, users_fields())));
  ASSERT_TRUE(apply_catalog_entry(staged, collection(2, "posts")));
  EXPECT_EQ(live.find(1)->current_version, 1u);
  EXPECT_EQ(live.find(2), nullptr);
  EXPECT_EQ(live.next_collection_id(), 2u);
  EXPECT_EQ(staged.find(1)->current_version, 2u);
  EXPECT_FALSE(live == staged);
}

// Every copy keeps the catalog it was taken from, through many levels of the trees under it: a
// copy taken after each of many registrations (as a published snapshot is) sees exactly the
// collections registered before it, by id and by name.
TEST(Catalog, CopiesTakenAlongManyRegistrationsEachKeepTheirOwnCollections) {
  constexpr uint32_t kCollections = 1500;
  Catalog live;
  std::vector<Catalog> copies;
  for (uint32_t id = 1; id <= kCollections; ++id) {
    // 7919 and 1500 have no common factor, so ids 1 to 1500 give 1500 different names in scattered
    // order: id 1 becomes c419, id 2 becomes c838, id 1500 becomes c0. Distinct names are
    // required, as a repeated one would be refused.
    ASSERT_TRUE(
        apply_catalog_entry(live, collection(id, "c" + std::to_string(id * 7919 % kCollections))));
    copies.push_back(live);
  }
  // Copies are sampled 97 apart (1, 98, 195 and so on), and each sample is checked against the
  // full range of ids; doing so for every copy would take 2.25 million rounds. The copy at index
  // taken - 1 was made right after id taken was added.
  for (uint32_t taken = 1; taken <= kCollections; taken += 97) {
    const Catalog& copy = copies[taken - 1];
    EXPECT_EQ(copy.size(), taken);
    EXPECT_EQ(copy.next_collection_id(), taken + 1);
    for (uint32_t id = 1; id <= kCollections; ++id) {
      // Must be the same formula as in the registration loop, or the lookups by name would ask for
      // the wrong collection.
      const std::string name = "c" + std::to_string(id * 7919 % kCollections);
      EXPECT_EQ(copy.find(id) != nullptr, id <= taken) << taken << " " << id;
      EXPECT_EQ(copy.find_id(name), id <= taken ? std::optional<uint32_t>(id) : std::nullopt)
          << taken << " " << id;
    }
    EXPECT_EQ(sorted_collection_names(copy).size(), taken);
  }
  EXPECT_TRUE(copies.back() == live);
  // The last copy but one holds 1499 collections and lacks id 1500, so it must not equal the live
  // catalog.
  EXPECT_FALSE(copies[kCollections - 2] == live);
}

// ---- small reads ----

TEST(SortedCollectionNames, AscendingBytes) {
  Catalog c;
  uint32_t id = 1;
  // Names compare as unsigned bytes: "B" (0x42) comes before "a" (0x61), and the two-byte
  // character that starts with 0xc3 comes after "z". With signed characters it would come first.
  for (const char* n : {"b", "\xc3\xa9", "a", "ab", "B", "z"})
    ASSERT_TRUE(apply_catalog_entry(c, collection(id++, n)));
  EXPECT_EQ(sorted_collection_names(c),
            (std::vector<std::string>{"B", "a", "ab", "b", "z", "\xc3\xa9"}));
}

TEST(SchemaReads, TopLevelFieldsAndPositionalFields) {
  const std::vector<FieldSpec> fields = {field("id", FieldType::int64()),
                                         field("a.b", FieldType::int64()),
                                         field("c", FieldType::int64())};
  // Here a is just the first segment of a.b and not a field in its own right.
  EXPECT_FALSE(has_top_level_field(fields, "a"));
  EXPECT_TRUE(has_top_level_field(fields, "c"));
  // Leaves out the primary field id and the dotted a.b, so c alone remains.
  auto positional = positional_fields(fields, "id");
  ASSERT_EQ(positional.size(), 1u);
  // The result points into the given vector, which must therefore outlive it and not be changed
  // meanwhile.
  EXPECT_EQ(positional[0], &fields[2]);
}

// ---- Object member constraints are not stored ----

FieldType nested_constrained_type() {
  // Builds Optional(Object(in: List(Object(v: String)), n: Int64)), with a constraint on each of
  // v, in and n. As each of the three is a member of some object, none of these constraints is
  // kept by the catalog.
  auto leaf = field("v", FieldType::string(), {Constraint::non_empty()});
  auto inner = field("in", FieldType::list(FieldType::object({leaf})), {Constraint::max_length(3)});
  return FieldType::optional(
      FieldType::object({inner, field("n", FieldType::int64(), {Constraint::min_i64(0)})}));
}

TEST(ObjectMemberConstraints, AreDroppedAtEveryDepthWhileFieldConstraintsStay) {
  std::vector<FieldSpec> fields = {field("o", nested_constrained_type(), {Constraint::non_empty()}),
                                   field("p.q", FieldType::string(), {Constraint::min_length(2)})};
  // Changes the fields in place. It has to look through Optional and List layers as well, since
  // the innermost object lies below both.
  drop_object_member_constraints(fields);
  EXPECT_EQ(fields[0].constraints, std::vector{Constraint::non_empty()});
  EXPECT_EQ(fields[1].constraints, std::vector{Constraint::min_length(2)});
  // The first inner() steps through the Optional to the outer object. Further down, inner() of the
  // member's type steps through the List to the object that holds v.
  const auto& members = fields[0].type.inner().members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[0].constraints.empty());
  EXPECT_TRUE(members[1].constraints.empty());
  EXPECT_TRUE(members[0].type.inner().members()[0].constraints.empty());
}

TEST(ObjectMemberConstraints, CatalogIsTheSameBeforeAndAfterAReopen) {
  auto entry = collection(1, "docs",
                          {field("id", FieldType::int64()), field("o", nested_constrained_type())});
  CatalogEntry registered = entry;
  // Rewrites the entry in place and drops the member constraints. Without this step the entry
  // would still hold what the encoder leaves out, and the decoded entry below would not equal it.
  ASSERT_TRUE(prepare_registration_entry(registered));
  Catalog live;
  ASSERT_TRUE(apply_catalog_entry(live, registered));

  // What a reopen sees: the stored bytes decoded and replayed.
  auto decoded = decode_catalog_entry(encode_catalog_entry(registered));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == registered);
  Catalog reopened;
  ASSERT_TRUE(apply_catalog_entry(reopened, std::move(*decoded)));
  EXPECT_TRUE(live == reopened);

  // A row the member constraint would have refused is accepted on both sides alike.
  Row row{{"o", RowValue::object({{"in", RowValue::list({})}, {"n", ScalarValue::int64(-5)}})}};
  // The row's n is -5, below the minimum of 0 that the member had before registration.
  EXPECT_TRUE(live.find(1)->validator->validate_row(row));
  EXPECT_TRUE(reopened.find(1)->validator->validate_row(row));
}

TEST(ObjectMemberConstraints, StoredTypesCompareMembersByPathAndTypeOnly) {
  std::vector<FieldSpec> stripped = {field("o", nested_constrained_type())};
  drop_object_member_constraints(stripped);
  const FieldSpec proposed = field("o", nested_constrained_type());
  // Plain equality sees the member constraints, which the proposal still has and the stored form
  // has lost. With it, a schema submitted again without change would look like a different one.
  EXPECT_FALSE(proposed == stripped[0]);
  EXPECT_TRUE(field_types_equal(proposed.type, stripped[0].type));
  // The plan compares types without member constraints, so submitting the same schema again counts
  // as safe.
  EXPECT_EQ(plan_schema_change(stripped, {}, {proposed}, {}), MigrationPlan::safe());

  // Everything else still counts: the field's own constraints, and every part of a type.
  const MigrationPlan own_constraint = plan_schema_change(
      stripped, {}, {field("o", nested_constrained_type(), {Constraint::non_empty()})}, {});
  EXPECT_EQ(own_constraint.kind, MigrationPlan::Kind::Breaking);
  EXPECT_TRUE(own_constraint.reason.starts_with("constraints changed")) << own_constraint.reason;
  EXPECT_FALSE(field_types_equal(FieldType::object({field("a", FieldType::int64())}),
                                 FieldType::object({field("b", FieldType::int64())})));
  EXPECT_FALSE(field_types_equal(FieldType::object({field("a", FieldType::int64())}),
                                 FieldType::object({field("a", FieldType::uint64())})));
  EXPECT_FALSE(field_types_equal(FieldType::object({field("a", FieldType::int64())}),
                                 FieldType::object({})));
  EXPECT_FALSE(field_types_equal(FieldType::enumeration({"x"}), FieldType::enumeration({"y"})));
  EXPECT_FALSE(field_types_equal(FieldType::list(FieldType::int64()),
                                 FieldType::optional(FieldType::int64())));
}

// ---- registration limits: what the decoder refuses is never written ----

FieldType nested_optionals(int levels) {
  // Wraps from the inside out, so levels is also the depth at which the Int64 ends up; 32 is the
  // deepest that the decoder accepts.
  FieldType t = FieldType::int64();
  for (int i = 0; i < levels; ++i) t = FieldType::optional(std::move(t));
  return t;
}

std::vector<FieldSpec> many_fields(size_t n) {
  std::vector<FieldSpec> fields = {field("id", FieldType::int64())};
  // Starts at 1 because id is already in the list, so n is the total: many_fields(3) gives id, f1
  // and f2.
  for (size_t i = 1; i < n; ++i)
    fields.push_back(field("f" + std::to_string(i), FieldType::int64()));
  return fields;
}

TEST(RegistrationLimits, AcceptedEntriesAtTheLimitsDecodeAgain) {
  // Reaches three limits in one entry: 1023 bytes for the collection name and for an index name,
  // and 4096 fields.
  auto names = collection(1, std::string(1023, 'c'), many_fields(kMaxSchemaFields));
  names.indexes = {index(std::string(1023, 'i'), "id"), index("other", "f1")};
  auto deep =
      collection(1, "deep", {field("id", FieldType::int64()), field("d", nested_optionals(32))});
  // Only 31 layers here, because being a member of an object already adds one level, which puts
  // the Int64 at depth 32.
  auto deep_member = version(1, 2,
                             {field("id", FieldType::int64()),
                              field("o", FieldType::object({field("m", nested_optionals(31))}))});
  for (const CatalogEntry& e : std::vector<CatalogEntry>{names, deep, deep_member}) {
    // Each entry has to pass the limits and then survive encoding and decoding. If only the second
    // check fails, registration would be writing something that cannot be read back.
    EXPECT_TRUE(check_registration_limits(e));
    EXPECT_TRUE(decode_catalog_entry(encode_catalog_entry(e)));
  }
}

TEST(RegistrationLimits, RefusesWhatTheDecoderWouldRefuse) {
  // Starts from a valid entry and lets the case spoil it, so that the fault under test is the one
  // reported.
  auto c = [](auto mutate) {
    auto e = collection(1, "docs");
    mutate(e);
    return CatalogEntry(e);
  };
  // A long primary field name is reported as InvalidCollectionName, and the case also adds a field
  // of that name so that a missing primary field cannot be the cause. The member nested too deep
  // has 32 layers of its own, and the object brings its Int64 to depth 33.
  const std::vector<RefusalCase> cases = {
      {"empty collection name", c([](auto& e) { e.name = ""; }), schema(SK::InvalidCollectionName)},
      {"long collection name", c([](auto& e) { e.name = std::string(1024, 'n'); }),
       schema(SK::InvalidCollectionName)},
      {"long primary field name", c([](auto& e) {
         e.primary_field = std::string(1024, 'p');
         e.fields.push_back(field(*e.primary_field, FieldType::int64()));
       }),
       schema(SK::InvalidCollectionName)},
      {"too many fields", c([](auto& e) { e.fields = many_fields(kMaxSchemaFields + 1); }),
       limit("field count 4097 exceeds maximum 4096")},
      {"type nested too deep",
       c([](auto& e) { e.fields.push_back(field("d", nested_optionals(33))); }),
       limit("field type nesting exceeds maximum depth 32")},
      {"member type nested too deep",
       version(1, 2,
               {field("id", FieldType::int64()),
                field("o", FieldType::object({field("m", nested_optionals(32))}))}),
       limit("field type nesting exceeds maximum depth 32")},
      {"empty index name", c([](auto& e) { e.indexes = {index("", "id")}; }),
       limit("index name length 0 is outside 1 to 1023 bytes")},
      {"long index name", version(1, 2, users_fields(), {index(std::string(1024, 'i'), "id")}),
       limit("index name length 1024 is outside 1 to 1023 bytes")},
      {"two indexes of one name",
       c([](auto& e) { e.indexes = {index("ix", "id"), index("ix", "name")}; }),
       limit("duplicate index name \"ix\"")},
      {"index path with an empty segment", c([](auto& e) { e.indexes = {index("ix", "a..b")}; }),
       schema(SK::InvalidFieldPath)},
      {"member without a path", c([](auto& e) {
         e.fields.push_back(FieldSpec{
             .path = FieldPath::from_dotted("o"),
             .type = FieldType::object(
                 {FieldSpec{.path = FieldPath{}, .type = FieldType::int64(), .constraints = {}}}),
             .constraints = {}});
       }),
       schema(SK::InvalidFieldPath)},
      {"name not UTF-8", c([](auto& e) { e.name = "\xff"; }),
       limit("schema text is not valid UTF-8")},
      {"pattern not UTF-8", c([](auto& e) {
         e.fields.push_back(field("s", FieldType::string(), {Constraint::regex("\xc3")}));
       }),
       limit("schema text is not valid UTF-8")},
  };
  for (const RefusalCase& rc : cases) {
    EXPECT_TRUE(fails_with(check_registration_limits(rc.entry), rc.want)) << rc.name;
    // Preparing takes an entry it may change, so it works on a copy. It has to report the same
    // error as the limit check alone.
    CatalogEntry copy = rc.entry;
    EXPECT_TRUE(fails_with(prepare_registration_entry(copy), rc.want)) << rc.name;
  }
}

TEST(RegistrationLimits, ReplayStillAppliesOldEntriesTheyWouldRefuse) {
  // Two indexes of one name were once written; reading such a file must keep working.
  auto e = collection(1, "docs");
  e.indexes = {index("ix", "id"), index("ix", "name")};
  // The limits belong to registration; applying does not consult them, which is why the same entry
  // is accepted below.
  EXPECT_FALSE(check_registration_limits(e));
  Catalog c;
  EXPECT_TRUE(apply_catalog_entry(c, e));
}

// ---- index targets: an index names a scalar field of its own entry ----

// id; email (Optional String); tags (List); labels (Optional List); color (Enum); the dotted
// field a.b; address (Optional Object: city, geo (Object: lat)).
std::vector<FieldSpec> target_fields() {
  return {field("id", FieldType::int64()),
          field("email", FieldType::optional(FieldType::string())),
          field("tags", FieldType::list(FieldType::string())),
          field("labels", FieldType::optional(FieldType::list(FieldType::string()))),
          field("color", FieldType::enumeration({"red", "blue"})),
          field("a.b", FieldType::int64()),
          field("address",
                FieldType::optional(FieldType::object(
                    {field("city", FieldType::string()),
                     field("geo", FieldType::object({field("lat", FieldType::float64())}))})))};
}

TEST(IndexTargets, AnIndexNamesAScalarOrEnumFieldOfTheSchema) {
  const std::string no_field = "index ix path does not match any field in fields_json";
  const std::string not_scalar =
      "index ix path must resolve to a scalar field (not list or object root)";
  // Each path is expected either to resolve (nullopt) or to give one of the two messages. An
  // Optional layer is looked through on the way: email counts as a String and labels as a List,
  // and address.city is found inside an optional object. A dotted field such as a.b matches by its
  // whole path, not by its first segment.
  const struct {
    const char* path;
    std::optional<std::string> fault;
  } cases[] = {
      {"id", std::nullopt},
      {"email", std::nullopt},  // through its Optional layer
      {"color", std::nullopt},
      {"a.b", std::nullopt},  // the dotted field itself
      {"address.city", std::nullopt},
      {"address.geo.lat", std::nullopt},
      {"emial", no_field},
      {"address.zip", no_field},
      {"id.x", no_field},  // below a scalar
      {"address.city.x", no_field},
      {"a", no_field},  // only the first segment of a dotted field
      {"a.b.c", no_field},
      {"tags", not_scalar},
      {"labels", not_scalar},
      {"address", not_scalar},
      {"address.geo", not_scalar},
  };
  const std::vector<FieldSpec> fields = target_fields();
  for (const auto& c : cases) {
    const IndexDef ix = index("ix", c.path, IndexKind::Unique);
    EXPECT_EQ(index_target_fault(fields, ix.name, ix.path), c.fault) << c.path;
    // For paths without a fault this is a placeholder that is not compared.
    const EngineError want = limit(c.fault.value_or(""));
    // A valid index stands before the one under test, so a fault must also be found when it is not
    // in the first index.
    CatalogEntry created = CatalogEntry::CreateCollection{.collection_id = 1,
                                                          .name = "docs",
                                                          .schema_version = 1,
                                                          .fields = fields,
                                                          .indexes = {index("ok", "id"), ix},
                                                          .primary_field = "id"};
    CatalogEntry versioned = version(1, 2, fields, {ix});
    // New collections and new schema versions are held to the same rule, so both are prepared for
    // each path.
    for (CatalogEntry* e : {&created, &versioned}) {
      const Result<void> prepared = prepare_registration_entry(*e);
      if (c.fault)
        EXPECT_TRUE(fails_with(prepared, want)) << c.path;
      else
        EXPECT_TRUE(prepared) << c.path << ": " << prepared.error().display();
    }
  }
  // No fields: nothing to name. The name is shown as given.
  EXPECT_EQ(index_target_fault({}, "by \"x\"", FieldPath{"id"}),
            "index by \"x\" path does not match any field in fields_json");
}

TEST(IndexTargets, ANewSchemaVersionsIndexesNameItsOwnFields) {
  // The catalog's users have name; the new version drops it and keeps an index on it.
  Catalog c = users_catalog();
  // Preparing is given the entry alone and not the catalog, so the name field of version 1 cannot
  // make this index valid.
  CatalogEntry dropped =
      version(1, 2, {field("id", FieldType::int64())}, {index("by_name", "name")});
  EXPECT_TRUE(fails_with(prepare_registration_entry(dropped),
                         limit("index by_name path does not match any field in fields_json")));
  CatalogEntry kept = version(1, 2, users_fields(), {index("by_name", "name")});
  EXPECT_TRUE(prepare_registration_entry(kept));
  EXPECT_TRUE(apply_catalog_entry(c, kept));
}

TEST(IndexTargets, ReplayStillAppliesStoredIndexesThatNameNothing) {
  auto e = collection(1, "docs", target_fields());
  // One index for each reason to refuse: a path that matches no field, a list, and an object.
  e.indexes = {index("by_nothing", "emial", IndexKind::Unique), index("by_tags", "tags"),
               index("by_address", "address")};
  // Prepared on a copy, because preparing may change its argument and e is still needed unchanged
  // for the comparison below.
  CatalogEntry stored = e;
  EXPECT_FALSE(prepare_registration_entry(stored));
  Catalog c;
  EXPECT_TRUE(apply_catalog_entry(c, decode_catalog_entry(encode_catalog_entry(e)).value()));
  EXPECT_EQ(c.find(1)->indexes, e.indexes);
  // Reuses the faulty indexes in a new version, so that replay of the second entry kind is covered
  // as well.
  EXPECT_TRUE(apply_catalog_entry(c, version(1, 2, target_fields(), e.indexes)));
}

// ---- the end of the id space ----

TEST(CollectionIds, LastIdIsHandedOutOnceThenRegistrationIsRefused) {
  // The largest u32. The catalog is created with its counter near the end, as getting there by
  // registering would take over four billion entries.
  const uint32_t last = 4294967295u;
  Catalog c = EngineTesting::catalog_with_next_id(last - 1);
  ASSERT_EQ(allocate_collection_id(c), last - 1);
  ASSERT_TRUE(apply_catalog_entry(c, collection(last - 1, "a")));
  ASSERT_EQ(allocate_collection_id(c), last);
  ASSERT_TRUE(apply_catalog_entry(c, collection(last, "b")));
  // The counter stays at the last id, since one more step would wrap to 0. It therefore reads the
  // same before and after that id is taken, and cannot by itself tell whether one is left.
  EXPECT_EQ(c.next_collection_id(), last);

  const EngineError exhausted =
      limit("collection id limit reached (u32::MAX); cannot register another collection");
  auto id = allocate_collection_id(c);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error() == exhausted);
  // Applying the entry anyway does not overwrite the collection that holds the id.
  const Catalog before = c;
  // The entry carries the id that the counter still shows, so a comparison with the next id alone
  // would let it through and replace "b".
  EXPECT_TRUE(fails_with(apply_catalog_entry(c, collection(last, "c")), exhausted));
  EXPECT_TRUE(c == before);
  EXPECT_EQ(c.find(last)->name, "b");
  EXPECT_EQ(c.find_id("c"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
