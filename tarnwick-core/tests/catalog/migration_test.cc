/*
 * Checks schema evolution rules through two tables of cases and a few direct tests. One table
 * feeds an old and a new set of fields and indexes to plan_schema_change and compares the
 * resulting plan; the other sets a model against a stored collection through check_model_schema
 * and compares the display text of the error. Both tables start from the same base fields and
 * indexes, which small edit lambdas change by position, so the order of those base lists is part
 * of the contract between the helpers and the cases. Expected messages are matched in full, so a
 * change of wording fails here too.
 */
#include "catalog/migration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Fields = std::vector<FieldSpec>;
using Indexes = std::vector<IndexDef>;

// The name is split at dots, so "address.city" becomes a nested field with the segments address
// and city, while "id" stays a single top-level segment. The constraints default to none, which
// lets the cases add or drop them separately from the type.
FieldSpec field(std::string_view dotted, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{FieldPath::from_dotted(dotted), std::move(type), std::move(constraints)};
}

// The first argument is the name that error messages quote, and the second is the indexed field's
// path, split at dots as in field(). Cases vary the name, path and kind independently.
IndexDef index(std::string name, std::string_view dotted, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath::from_dotted(dotted), kind};
}

// The order of the variants matters to some callers: field_types_equal tells {"a", "b"} from {"b",
// "a"}, while a plan treats the same reordering of a top-level enum as safe.
FieldType status_enum(std::vector<std::string> variants) {
  return FieldType::enumeration(std::move(variants));
}

// The schema most cases start from: a primary key, a constrained string, an enum and a nested
// field.
Fields base_fields() {
  // Cases address these entries by position: 0 is id, 1 is name, 2 is status and 3 is
  // address.city. The regex is constraint 1 of name. Moving or inserting an entry here silently
  // redirects their edits, so add new fields only with the lambdas below in mind.
  return {
      field("id", FieldType::int64()),
      field("name", FieldType::string(),
            {Constraint::min_length(1), Constraint::regex("^[a-z]+$")}),
      field("status", status_enum({"active", "closed"})),
      field("address.city", FieldType::optional(FieldType::string())),
  };
}

// Position 0 is the non-unique by_name and position 1 is the unique by_id. The edit lambdas and
// the index_defs_match test rely on that order, and expected messages quote these names.
Indexes base_indexes() {
  return {index("by_name", "name", IndexKind::NonUnique), index("by_id", "id", IndexKind::Unique)};
}

// Builds a fresh copy of the base fields for each call, so one case's edit can't leak into
// another. The callback has to take its argument by reference: one that took it by value would
// change a temporary, and the case would then compare two equal schemas.
template <class F>
Fields edited(F edit) {
  Fields f = base_fields();
  edit(f);
  return f;
}

// The index counterpart of edited(), with the same need for a callback that takes a reference.
template <class F>
Indexes edited_indexes(F edit) {
  Indexes i = base_indexes();
  edit(i);
  return i;
}

// One schema change with the plan it should give. The old and new sides are stored whole rather
// than as a difference, so a case can also use schemas unrelated to the base, including empty
// ones.
struct PlanCase {
  std::string name;
  Fields old_fields;
  Indexes old_indexes;
  Fields new_fields;
  Indexes new_indexes;
  MigrationPlan want;
};

// Float bounds are compared as numbers. NaN is unequal to itself, so a field whose bound is NaN on
// both sides counts as having changed constraints, whereas 0.0 and -0.0 count as equal.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The combined cases pin down which finding is reported when several apply. A reorder beats a new
// required field, which beats a changed index, which beats a new unique index; for a single field,
// changed constraints are reported before a changed type. Reordering the checks in
// plan_schema_change would therefore fail cases here even if each check still worked alone.
std::vector<PlanCase> plan_cases() {
  using MP = MigrationPlan;
  const Fields base = base_fields();
  const Indexes idx = base_indexes();
  return {
      {"EqualSchemasAreSafe", base, idx, base, idx, MP::safe()},
      {"OptionalFieldAddedAtTheEndIsSafe", base, idx, edited([](Fields& f) {
         f.push_back(field("nick", FieldType::optional(FieldType::string())));
       }),
       idx, MP::safe()},
      {"OptionalFieldAddedBetweenOldFieldsIsSafe", base, idx, edited([](Fields& f) {
         // The new list reads id, nick, name, status, address.city. The old fields shift position
         // but keep their order relative to each other, so this isn't a reorder, unlike swapping
         // name and status.
         f.insert(f.begin() + 1, field("nick", FieldType::optional(FieldType::string())));
       }),
       idx, MP::safe()},
      {"IndexRemovedIsSafe", base, idx, base, edited_indexes([](Indexes& i) { i.pop_back(); }),
       MP::safe()},
      {"NewNonUniqueIndexIsSafe", base, idx, base, edited_indexes([](Indexes& i) {
         // The kind decides the outcome: the same addition on status with a unique index needs a
         // rebuild and is no longer safe.
         i.push_back(index("by_status", "status", IndexKind::NonUnique));
       }),
       MP::safe()},
      {"IndexOrderIsNotLookedAt", base, idx, base,
       edited_indexes([](Indexes& i) { std::swap(i[0], i[1]); }), MP::safe()},
      {"EnumGainingAVariantIsSafe", base, idx,
       edited([](Fields& f) { f[2].type = status_enum({"active", "paused", "closed"}); }), idx,
       MP::safe()},
      {"EnumReorderingVariantsIsSafe", base, idx,
       edited([](Fields& f) { f[2].type = status_enum({"closed", "active"}); }), idx, MP::safe()},
      {"EnumWithoutVariantsMayGainAny", edited([](Fields& f) { f[2].type = status_enum({}); }), idx,
       edited([](Fields& f) { f[2].type = status_enum({"x"}); }), idx, MP::safe()},
      {"ZeroAndNegativeZeroBoundsAreEqual",
       {field("x", FieldType::float64(), {Constraint::min_f64(0.0)})},
       {},
       {field("x", FieldType::float64(), {Constraint::min_f64(-0.0)})},
       {},
       MP::safe()},
      {"ObjectMemberConstraintsAreNotCompared",
       {field("o",
              FieldType::object({field("m", FieldType::string(), {Constraint::non_empty()})}))},
       {},
       {field("o", FieldType::object({field("m", FieldType::string())}))},
       {},
       MP::safe()},

      {"RemovedFieldIsBreaking", base, idx, edited([](Fields& f) { f.erase(f.begin() + 1); }), idx,
       MP::breaking(R"(field removed: ["name"])")},
      {"RemovedNestedFieldShowsEverySegment", base, idx, edited([](Fields& f) { f.pop_back(); }),
       idx, MP::breaking(R"(field removed: ["address", "city"])")},
      {"FieldNamesAreQuotedWithEscapes",
       {field("a\"b\\c\td", FieldType::int64())},
       {},
       {},
       {},
       MP::breaking(R"(field removed: ["a\"b\\c\td"])")},
      {"Int64ToUint64IsATypeChange", base, idx,
       edited([](Fields& f) { f[0].type = FieldType::uint64(); }), idx,
       MP::breaking(R"(type changed for field ["id"])")},
      {"EnumDroppingAVariantIsATypeChange", base, idx,
       edited([](Fields& f) { f[2].type = status_enum({"active"}); }), idx,
       MP::breaking(R"(type changed for field ["status"])")},
      {"EnumLosingAllVariantsIsATypeChange", base, idx,
       edited([](Fields& f) { f[2].type = status_enum({}); }), idx,
       MP::breaking(R"(type changed for field ["status"])")},
      {"OnlyATopLevelEnumMayGrow",
       {field("s", FieldType::optional(status_enum({"a"})))},
       {},
       {field("s", FieldType::optional(status_enum({"a", "b"})))},
       {},
       MP::breaking(R"(type changed for field ["s"])")},
      {"ObjectMemberOfAnotherTypeIsATypeChange",
       {field("o", FieldType::object({field("m", FieldType::int64())}))},
       {},
       {field("o", FieldType::object({field("m", FieldType::uint64())}))},
       {},
       MP::breaking(R"(type changed for field ["o"])")},
      {"ObjectMembersInAnotherOrderAreATypeChange",
       {field("o",
              FieldType::object({field("a", FieldType::int64()), field("b", FieldType::int64())}))},
       {},
       {field("o",
              FieldType::object({field("b", FieldType::int64()), field("a", FieldType::int64())}))},
       {},
       MP::breaking(R"(type changed for field ["o"])")},
      {"NaNBoundNeverEqualsItself",
       {field("x", FieldType::float64(), {Constraint::min_f64(kNaN)})},
       {},
       {field("x", FieldType::float64(), {Constraint::min_f64(kNaN)})},
       {},
       MP::breaking(R"(constraints changed for field ["x"])")},
      {"ChangedPatternIsAConstraintChange", base, idx,
       edited([](Fields& f) { f[1].constraints[1] = Constraint::regex("^[a-z]*$"); }), idx,
       MP::breaking(R"(constraints changed for field ["name"])")},
      {"AddedConstraintIsAConstraintChange", base, idx,
       edited([](Fields& f) { f[1].constraints.push_back(Constraint::non_empty()); }), idx,
       MP::breaking(R"(constraints changed for field ["name"])")},
      {"ConstraintsAreCheckedBeforeTheType", base, idx, edited([](Fields& f) {
         // Both the type and the constraints of name now differ, yet only the constraint message
         // is expected.
         f[1].type = FieldType::bytes();
         f[1].constraints.clear();
       }),
       idx, MP::breaking(R"(constraints changed for field ["name"])")},
      {"SwappedFieldsBreakPositionalEncoding", base, idx,
       edited([](Fields& f) { std::swap(f[1], f[2]); }), idx,
       MP::breaking("field reorder breaks positional record encoding")},

      {"NewRequiredTopLevelFieldNeedsBackfillByName", base, idx,
       edited([](Fields& f) { f.push_back(field("age", FieldType::int64())); }), idx,
       MP::needs_migration(R"(new required field ["age"] needs backfill)", "age",
                           FieldPath{"age"})},
      {"NewRequiredNestedFieldNeedsBackfillByPath", base, idx,
       edited([](Fields& f) { f.push_back(field("a.b", FieldType::list(FieldType::int64()))); }),
       idx,
       MP::needs_migration(R"(new required field ["a", "b"] needs backfill)", std::nullopt,
                           FieldPath{"a", "b"})},
      {"NewUniqueIndexNeedsRebuild", base, idx, base,
       edited_indexes([](Indexes& i) { i.push_back(index("u", "status", IndexKind::Unique)); }),
       MP::needs_migration(R"(new unique index "u" needs rebuild/validation)")},
      {"IndexKindChangeIsBreakingNotAMigration", base, idx, base,
       edited_indexes([](Indexes& i) { i[0].kind = IndexKind::Unique; }),
       MP::breaking(R"(index changed: "by_name")")},
      {"IndexPathChangeIsBreaking", base, idx, base,
       edited_indexes([](Indexes& i) { i[0].path = FieldPath{"status"}; }),
       MP::breaking(R"(index changed: "by_name")")},

      // Which verdict wins when a change has several.
      {"ReorderWinsOverANewRequiredField", base, idx, edited([](Fields& f) {
         // With name and status swapped and age appended, the plan must be breaking. Reporting
         // only the backfill for age would hide that existing records can't be read by position.
         std::swap(f[1], f[2]);
         f.push_back(field("age", FieldType::int64()));
       }),
       idx, MP::breaking("field reorder breaks positional record encoding")},
      {"NewRequiredFieldWinsOverAChangedIndex", base, idx,
       edited([](Fields& f) { f.push_back(field("age", FieldType::int64())); }),
       edited_indexes([](Indexes& i) { i[0].kind = IndexKind::Unique; }),
       MP::needs_migration(R"(new required field ["age"] needs backfill)", "age",
                           FieldPath{"age"})},
      {"ChangedIndexWinsOverANewUniqueIndex", base, idx, base, edited_indexes([](Indexes& i) {
         // The list becomes u, by_name, by_id, and by_id then moves from path id to name. Although
         // the new unique index u comes first, the plan must name by_id, so index changes can't be
         // decided simply by the first entry that differs.
         i.insert(i.begin(), index("u", "status", IndexKind::Unique));
         i.back().path = FieldPath{"name"};
       }),
       MP::breaking(R"(index changed: "by_id")")},
  };
}

class PlanSchemaChange : public ::testing::TestWithParam<PlanCase> {};

// Compares the plan part by part, so a failure shows which part differs.
TEST_P(PlanSchemaChange, GivesTheExpectedPlan) {
  const PlanCase& c = GetParam();
  MigrationPlan got = plan_schema_change(c.old_fields, c.old_indexes, c.new_fields, c.new_indexes);
  EXPECT_EQ(got.kind_name(), c.want.kind_name());
  EXPECT_EQ(got.reason, c.want.reason);
  // A new required top-level field such as age fills in both the name and the path. A nested one
  // such as a.b has only the path, and a rebuild for a unique index has neither.
  EXPECT_EQ(got.backfill_field, c.want.backfill_field);
  EXPECT_EQ(got.backfill_path, c.want.backfill_path);
}

// The case names become test names, so they must be unique and use only characters GoogleTest
// accepts, which excludes spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Cases, PlanSchemaChange, ::testing::ValuesIn(plan_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MigrationPlanTest, KindNamesAreThosePythonShows) {
  EXPECT_EQ(MigrationPlan::safe().kind_name(), "safe");
  // A reason alone is enough here; the backfill name and path are optional arguments.
  EXPECT_EQ(MigrationPlan::needs_migration("r").kind_name(), "needs_migration");
  EXPECT_EQ(MigrationPlan::breaking("r").kind_name(), "breaking");
}

// Equality has to descend through wrappers: dropping the optional inside a list makes the types
// differ even though both are lists.
TEST(MigrationPlanTest, FieldTypesCompareThroughOptionalAndList) {
  EXPECT_TRUE(field_types_equal(FieldType::list(FieldType::optional(FieldType::uuid())),
                                FieldType::list(FieldType::optional(FieldType::uuid()))));
  EXPECT_FALSE(field_types_equal(FieldType::list(FieldType::optional(FieldType::uuid())),
                                 FieldType::list(FieldType::uuid())));
  // This comparison is stricter than the plan, which accepts reordered or added variants on a
  // top-level enum.
  EXPECT_FALSE(field_types_equal(status_enum({"a", "b"}), status_enum({"b", "a"})));
  EXPECT_FALSE(field_types_equal(FieldType::object({}),
                                 FieldType::object({field("m", FieldType::int64())})));
}

TEST(MigrationPlanTest, IndexDefsMatchIgnoresOrderButNotCount) {
  Indexes a = base_indexes();
  Indexes b = {a[1], a[0]};
  EXPECT_TRUE(index_defs_match(a, b));
  // b now holds by_id, by_name and by_name again. Each entry has a match in a, so only the count,
  // three against two, tells them apart.
  b.push_back(a[0]);
  EXPECT_FALSE(index_defs_match(a, b));
  // The count is equal again, and only the kind of by_id differs.
  b = {a[0], index("by_id", "id", IndexKind::NonUnique)};
  EXPECT_FALSE(index_defs_match(a, b));
}

// ---------------------------------------------------------------------------------------------
// check_model_schema

// A collection as the catalog holds it; only the current schema and the primary field matter here.
CollectionDef collection(std::optional<std::string> primary_field = "id",
                         Indexes indexes = base_indexes()) {
  CollectionDef c;
  c.name = "people";
  c.collection_id = 7;
  c.current_version = 1;
  c.fields = base_fields();
  c.indexes = std::move(indexes);
  c.primary_field = std::move(primary_field);
  return c;
}

// A stored collection and the model checked against it. The primary name the model uses is kept
// apart from the collection's own primary field, so the two can disagree or the latter can be
// missing.
struct ModelCase {
  std::string name;
  CollectionDef collection;
  std::string primary;
  Fields model_fields;
  Indexes model_indexes;
  std::string want_error;  // display text; empty for success
};

// The index rule depends on how many fields the model covers. With all four, its index definitions
// must match the catalog as a set; with fewer, it may leave indexes out, but each one it declares
// must be known by name and agree in path and kind.
std::vector<ModelCase> model_cases() {
  const CollectionDef c = collection();
  const Fields all = base_fields();
  // Two of the four fields, id and name, which selects the looser index rule.
  const Fields some = {all[0], all[1]};
  return {
      {"MatchingModelSucceeds", c, "id", all, base_indexes(), ""},
      {"IndexOrderDoesNotMatter", c, "id", all, {base_indexes()[1], base_indexes()[0]}, ""},
      {"ConstraintsAreNotCompared", c, "id", edited([](Fields& f) { f[1].constraints.clear(); }),
       base_indexes(), ""},
      {"ModelOfSomeFieldsMayOmitIndexes", c, "id", some, {}, ""},
      {"ModelOfSomeFieldsMayDeclareAKnownIndex", c, "id", some, {base_indexes()[1]}, ""},
      {"CollectionWithoutPrimaryField", collection(std::nullopt), "id", all, base_indexes(),
       "schema error: collection 7 has no primary key (upgrade catalog or re-register)"},
      {"OtherPrimaryFieldName", c, "name", all, base_indexes(),
       R"(schema error: primary field "name" not found as a top-level field)"},
      {"UnknownModelFieldNamesItsLastSegment", c, "id",
       edited([](Fields& f) { f.push_back(field("address.zip", FieldType::string())); }),
       base_indexes(), R"(schema error: insert row has unknown field "zip")"},
      {"FieldOfAnotherType", c, "id", edited([](Fields& f) { f[0].type = FieldType::uint64(); }),
       base_indexes(), "format error: record payload type does not match schema"},
      {"ModelOfAllFieldsMustDeclareEveryIndex",
       c,
       "id",
       all,
       {},
       "schema error: incompatible schema change: model index definitions do not match collection "
       "catalog"},
      {"ModelOfAllFieldsWithAnExtraIndex", c, "id", all, edited_indexes([](Indexes& i) {
         // Three definitions against two give the general mismatch message. A model of some fields
         // with an unknown index gets a message that names the index instead.
         i.push_back(index("extra", "status", IndexKind::NonUnique));
       }),
       "schema error: incompatible schema change: model index definitions do not match collection "
       "catalog"},
      {"ModelOfSomeFieldsWithAnUnknownIndex",
       c,
       "id",
       some,
       {index("extra", "name", IndexKind::NonUnique)},
       R"(schema error: incompatible schema change: unknown index "extra")"},
      {"CollectionWithoutIndexesKnowsNone",
       collection("id", {}),
       "id",
       some,
       {index("by_id", "id", IndexKind::Unique)},
       R"(schema error: incompatible schema change: unknown index "by_id")"},
      {"ModelOfSomeFieldsWithAnIndexOfAnotherKind",
       c,
       "id",
       some,
       {index("by_name", "name", IndexKind::Unique)},
       R"(schema error: incompatible schema change: index "by_name" does not match catalog)"},
      {"ModelOfSomeFieldsWithAnIndexOnAnotherPath",
       c,
       "id",
       some,
       {index("by_name", "id", IndexKind::NonUnique)},
       R"(schema error: incompatible schema change: index "by_name" does not match catalog)"},
  };
}

class CheckModelSchema : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CheckModelSchema, AgreesOrReportsTheFirstDisagreement) {
  const ModelCase& c = GetParam();
  Result<void> got = check_model_schema(c.collection, c.primary, c.model_fields, c.model_indexes);
  if (c.want_error.empty()) {
    // GoogleTest evaluates the streamed text only when the check fails, so error() isn't called on
    // a successful result.
    EXPECT_TRUE(got.has_value()) << got.error().display();
  } else {
    // ASSERT rather than EXPECT ends the test here on unexpected success, before error() is read.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.want_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckModelSchema, ::testing::ValuesIn(model_cases()),
                         [](const auto& info) { return info.param.name; });

// Compares error values instead of display text, so a wrong variant or a lost name or collection
// id is caught on its own.
TEST(CheckModelSchemaTest, ErrorsCarryTheirVariantsAndNames) {
  CollectionDef c = collection();
  // The collection still has its primary field at this point, so the check gets as far as the
  // model's fields. The error carries b, the last segment of a.b.
  auto unknown = check_model_schema(c, "id", {field("a.b", FieldType::int64())}, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            EngineError(SchemaError::named(SchemaError::Kind::RowUnknownField, "b")));

  // Without a primary field the check fails even for a model with no fields and no indexes. The 7
  // expected below is the id that collection() assigns.
  c.primary_field.reset();
  auto no_primary = check_model_schema(c, "id", {}, {});
  ASSERT_FALSE(no_primary.has_value());
  EXPECT_EQ(no_primary.error(),
            EngineError(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, 7)));
}

}  // namespace
}  // namespace tarnwick
