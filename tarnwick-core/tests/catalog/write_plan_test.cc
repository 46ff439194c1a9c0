// The write plan against a straightforward evaluation of the same row write: validate the whole
// row, list every value field's value, encode the list, build the stored row from it, derive the
// index entries from the stored row. Both must give the same record bytes, stored row and index
// entries, or the same first error, for rows of either schema form with one fault or several.
// A flat plan also takes the record a writer made itself: it must give what the row gives, and
// take no record that a row passing every check does not make.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "db/row_write.h"
#include "index/row_entries.h"
#include "record/payload_v2.h"
#include "record/row_materialize.h"

namespace tarnwick {
namespace {

// The tests run on a catalog of five collections, ids 1 to 5, which the fixture builds afresh for
// each test, and on known good rows that `with` or `mutate` then changes in a chosen or a random
// place. A row goes through the plan and, in the comparison tests, through straightforward_write
// as well; both read the same CollectionDef, and their results are compared part by part, errors
// by their display text. For the record path, positional_record encodes a row without checking it
// and hands the bytes to prepare_record, which answers with an empty optional, not an error, when
// it takes nothing. There the plan's own `prepare` is the yardstick.
FieldSpec field(std::string name, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{FieldPath{std::move(name)}, std::move(type), std::move(constraints)};
}
FieldSpec at(FieldPath path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{std::move(path), std::move(type), std::move(constraints)};
}
// The index "by_<name>" of the top-level field `name`.
IndexDef by(const std::string& name, IndexKind kind = IndexKind::NonUnique) {
  return IndexDef{"by_" + name, FieldPath{name}, kind};
}
// These short builders let a nested row literal read as its shape. Scalar kinds without one are
// spelled out as RowValue(ScalarValue::...) where a row needs them.
RowValue I(int64_t v) { return ScalarValue::int64(v); }
RowValue S(std::string v) { return ScalarValue::string(std::move(v)); }
RowValue L(RowValue::List items) { return RowValue::list(std::move(items)); }
RowValue O(RowValue::Object entries) { return RowValue::object(std::move(entries)); }

// The fields of `c` other than its primary field, in schema order: the values of its records.
std::vector<FieldSpec> value_fields_of(const CollectionDef& c) {
  // Holds copies of the specs, so a caller may move them out of the result, as positional_record
  // does. The collection must have a primary field, since it is dereferenced without a test.
  std::vector<FieldSpec> out;
  for (const FieldSpec& f : c.fields) {
    if (!f.path.is_top_level(*c.primary_field)) out.push_back(f);
  }
  return out;
}

// The row write as it reads in prose, step by step over copies.
Result<PreparedRowWrite> straightforward_write(const CollectionDef& c, Row row) {
  // The order of the returns below is what the plan is held to when a row has several faults: type
  // of the key field, presence of the key, its value, a finite float key, the whole row, the
  // record form, the count of values. A row without `id` and with an age of -1 is therefore
  // refused for its key, and the age is not mentioned.
  const RowValidator& validator = *c.validator;
  const std::string& pk_name = *c.primary_field;
  const FieldSpec& pk_spec = *validator.primary_spec();
  // This looks at the schema alone, so a collection with such a key field refuses any row before
  // the row is read. The empty path leaves the message without a field name.
  if (!pk_spec.type.is_scalar())
    return fail(EngineError::validation(
        {}, "primary key field must use a primitive type (not optional/list/object/enum)"));
  const RowValue* pk_entry = row.find(pk_name);
  if (pk_entry == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
  // The dereference of as_scalar below has no test of its own: it relies on this check having
  // refused a null, a list or an object as the key.
  if (auto r = validator.validate_primary_value(*pk_entry); !r) return fail(r.error());
  ScalarValue pk_value = *pk_entry->as_scalar();
  // NaN and the infinities are proper Float64 values, so the type check above lets them through
  // and the key needs this second one. Its error names no field, as the float_key text further
  // down shows.
  if (auto r = check_primary_key_float(pk_value); !r) return fail(r.error());
  // Goes over the entire row, yet comes after the key checks, so that a faulty key is reported
  // ahead of an unknown field or a bad value elsewhere.
  if (auto r = validator.validate_row(row); !r) return fail(r.error());

  // Gives one pair of field and value for each value field. An Optional field the row leaves out,
  // such as `nick`, comes out as Null, so the record and the stored row both hold it.
  auto pairs = materialize_row(row, value_fields_of(c));
  if (!pairs) return fail(pairs.error());
  // The schema form picks the encoder, not the row: dotted paths need the encoding by paths, a
  // flat schema takes the positional one. Both get the same pairs, and the Insert given here
  // matches the Insert of the index entries below.
  auto payload =
      validator.nested()
          ? encode_record_payload_paths(c.collection_id, c.current_version, RecordOp::Insert,
                                        pk_value, pk_spec.type, *pairs)
          : encode_record_payload_positional(c.collection_id, c.current_version, RecordOp::Insert,
                                             pk_value, pk_spec.type, *pairs);
  if (!payload) return fail(payload.error());
  // The stored row is built anew from the key and the pairs rather than copied from `row`, so it
  // holds just what the record holds. A stray empty object `zz` that passed validation is gone,
  // and an absent `nick` is present as Null.
  Row stored{{pk_name, RowValue(pk_value)}};
  for (auto& [f, value] : *pairs) {
    // For a nested field this also makes the objects on the way: writing d.e.f into a row that has
    // only its key creates `d` and, within it, `e`.
    if (auto r = set_value_at_path(stored, f.path.segments, value); !r) return fail(r.error());
  }
  // The number of values allowed depends on the size of the encoded record, so this can only run
  // once the payload exists. It counts the stored row, which includes the Nulls filled in for
  // absent fields.
  if (const uint64_t budget = record_value_budget(payload->size());
      count_row_values(stored) > budget)
    return fail(record_value_count_error(budget));
  // Derived from the stored row, not from the row given, so the entries agree with what a later
  // read of the record finds. A Null value gives no entry.
  auto entries =
      index_entries_for_row(c.collection_id, pk_value, c.indexes, stored, IndexOp::Insert);
  return PreparedRowWrite{.record_payload = std::move(*payload),
                          .pk_key = scalar_key_bytes(pk_value),
                          .row = StoredRow::encode(stored),
                          .index_entries = std::move(entries),
                          .pk_value = pk_value};
}

class WritePlanTest : public ::testing::Test {
 protected:
  // Tests name the collections by the ids given here, so the numbers must not be shuffled. Since
  // googletest makes a new fixture for each test, one test can raise collection 1 to version 2
  // without the others seeing it.
  void SetUp() override {
    // Flat: constraints on top-level fields, an object with an optional member, lists nested twice.
    add({.collection_id = 1,
         .name = "flat",
         .schema_version = 1,
         .fields =
             {field("id", FieldType::int64()),
              field("name", FieldType::string(), {Constraint::min_length(2)}),
              field("age", FieldType::int64(), {Constraint::min_i64(0), Constraint::max_i64(150)}),
              field("email", FieldType::string(), {Constraint::email()}),
              field("nick", FieldType::optional(FieldType::string()), {Constraint::max_length(4)}),
              field("address",
                    FieldType::object({field("city", FieldType::string()),
                                       field("zip", FieldType::optional(FieldType::string()))})),
              field("grid", FieldType::list(FieldType::list(FieldType::int64())),
                    {Constraint::max_length(3)}),
              field("kind", FieldType::enumeration({"a", "b"}))},
         .indexes = {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                     IndexDef{"by_age", FieldPath{"age"}, IndexKind::NonUnique},
                     IndexDef{"by_nick", FieldPath{"nick"}, IndexKind::NonUnique}},
         .primary_field = "id"});
    // Nested: fields at dotted paths, one optional, one two levels down.
    add({.collection_id = 2,
         .name = "nested",
         .schema_version = 1,
         .fields = {field("id", FieldType::string()),
                    at(FieldPath{"a", "b"}, FieldType::optional(FieldType::string())),
                    at(FieldPath{"a", "c"}, FieldType::int64(), {Constraint::min_i64(1)}),
                    at(FieldPath{"d", "e", "f"}, FieldType::list(FieldType::string()),
                       {Constraint::non_empty()})},
         .indexes = {IndexDef{"by_c", FieldPath{"a", "c"}, IndexKind::Unique}},
         .primary_field = "id"});
    // Wide: more value fields than a plan finds room for on the stack.
    std::vector<FieldSpec> wide{field("id", FieldType::int64())};
    // Every value field is Optional, so good_wide can leave out half of them and still be a valid
    // row.
    for (int i = 0; i < kWideFields; ++i)
      wide.push_back(field(wide_name(i), FieldType::optional(FieldType::int64())));
    // The index is on f39, the last of the forty value fields. good_wide gives it, 39 being odd,
    // so an index entry has to be found at the far end of the wide layout.
    add({.collection_id = 3,
         .name = "wide",
         .schema_version = 1,
         .fields = std::move(wide),
         .indexes = {IndexDef{"by_f39", FieldPath{"f39"}, IndexKind::NonUnique}},
         .primary_field = "id"});
    // Mixed: every scalar type, and checks a record's types do not make at every depth (a key
    // constraint, an Enum in an object and in a list, a constraint on an Optional field).
    add({.collection_id = 4,
         .name = "mixed",
         .schema_version = 1,
         .fields =
             {field("id", FieldType::int64(), {Constraint::min_i64(0)}),
              field("name", FieldType::string(),
                    {Constraint::regex("^[a-z]+$"), Constraint::max_length(8)}),
              field("nick", FieldType::optional(FieldType::string()), {Constraint::max_length(4)}),
              field("address",
                    FieldType::object({field("city", FieldType::string()),
                                       field("zip", FieldType::optional(FieldType::string())),
                                       field("zone", FieldType::enumeration({"n", "s"}))})),
              field("tags", FieldType::list(FieldType::string()), {Constraint::max_length(3)}),
              field("levels", FieldType::list(FieldType::enumeration({"lo", "hi"}))),
              field("kind", FieldType::enumeration({"a", "b"})),
              field("age", FieldType::int64(), {Constraint::min_i64(0), Constraint::max_i64(150)}),
              field("active", FieldType::boolean()),
              field("score", FieldType::float64(), {Constraint::max_f64(100)}),
              field("count", FieldType::uint64()), field("blob", FieldType::bytes()),
              field("token", FieldType::uuid()), field("at", FieldType::timestamp()),
              field("rating", FieldType::optional(FieldType::float64()))},
         .indexes = {by("name", IndexKind::Unique), by("age"), by("nick"),
                     by("token", IndexKind::Unique), by("at")},
         .primary_field = "id"});
    // A Float64 key, which must be finite.
    add({.collection_id = 5,
         .name = "float_key",
         .schema_version = 1,
         .fields = {field("id", FieldType::float64()),
                    field("v", FieldType::optional(FieldType::int64()))},
         .indexes = {by("v")},
         .primary_field = "id"});
  }

  // Other names depend on this number: with 40 fields f39 is the last one and carries the index,
  // f38 is the field given a wrong type, and f400 is unknown. A smaller value would leave the
  // index without its field.
  static constexpr int kWideFields = 40;
  static std::string wide_name(int i) { return "f" + std::to_string(i); }

  // ASSERT_TRUE needs a function that returns void, so this gives nothing back. Applying the entry
  // is also what provides the collection's validator and its write plan.
  void add(CatalogEntry::CreateCollection entry) {
    ASSERT_TRUE(apply_catalog_entry(catalog_, std::move(entry)));
  }

  // The values keep some room at the bounds, so that a case can change one field and cause only
  // the fault it names: a name of 3 characters against a minimum of 2, an age of 30 within 0 to
  // 150, a nick of 2 against a maximum of 4. The limit on `grid` counts its outer list, here 2 of
  // at most 3.
  static Row good_flat() {
    return Row{{"id", I(1)},
               {"name", S("Ann")},
               {"age", I(30)},
               {"email", S("ann@example.com")},
               {"nick", S("an")},
               {"address", O({{"city", S("Oslo")}, {"zip", S("0150")}})},
               {"grid", L({L({I(1), I(2)}), L({})})},
               {"kind", S("a")}};
  }
  // Every other field of the wide collection given.
  static Row good_wide() {
    Row row{{"id", I(7)}};
    // Fills f1, f3 and so on up to f39, twenty values, each equal to its field's number, so that a
    // value put in the wrong place shows. The twenty even ones stay absent and are stored as Null.
    for (int i = 1; i < kWideFields; i += 2) row.insert(wide_name(i), I(i));
    return row;
  }
  // `name` is in lower case because this collection's regex takes only a to z; good_flat's "Ann"
  // would be refused. `zip` is given although it is Optional, since an object that lacks an
  // Optional member passes validation but cannot be encoded.
  static Row good_mixed() {
    return Row{{"id", I(1)},
               {"name", S("ann")},
               {"nick", S("an")},
               {"address", O({{"city", S("Oslo")}, {"zip", S("0150")}, {"zone", S("n")}})},
               {"tags", L({S("x"), S("y")})},
               {"levels", L({S("lo"), S("hi"), S("lo")})},
               {"kind", S("b")},
               {"age", I(30)},
               {"active", RowValue(ScalarValue::boolean(true))},
               {"score", RowValue(ScalarValue::float64(12.5))},
               {"count", RowValue(ScalarValue::uint64(7))},
               {"blob", RowValue(ScalarValue::bytes(Bytes{0, 1, 255}))},
               {"token", RowValue(ScalarValue::uuid(
                             UuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}))},
               {"at", RowValue(ScalarValue::timestamp(1700000000000000))},
               {"rating", RowValue(ScalarValue::float64(4.0))}};
  }
  // The objects spell out the paths a.b, a.c and d.e.f. As `a` carries two fields, a case that
  // replaces it has to supply a valid `c` again, or it is refused for that required field as well.
  static Row good_nested() {
    return Row{{"id", S("k")},
               {"a", O({{"b", S("x")}, {"c", I(3)}})},
               {"d", O({{"e", O({{"f", L({S("t")})}})}})}};
  }

  Catalog catalog_;
};

// A row of the flat collection with `name` set to `value`, or removed when `value` is none.
Row with(Row row, const std::string& name, std::optional<RowValue> value) {
  // No value means the entry is erased, which differs from passing RowValue::null(): an erased
  // `age` is reported as "missing field", a null one as "unexpected null for required field". A
  // given value replaces the entry already there, and since the row is taken and returned by
  // value, calls can be nested to change several fields.
  if (value) {
    row.insert(name, std::move(*value));
  } else {
    row.erase(name);
  }
  return row;
}

TEST_F(WritePlanTest, GivesWhatTheStepByStepWriteGivesForEveryCase) {
  struct Case {
    const char* what;
    uint32_t collection;
    Row row;
    std::string error;  // empty: the write succeeds
  };
  // This is 16777217 bytes, one more than a record field may hold. `name` has only a minimum
  // length in the flat collection, so validation accepts the string and the encoder is the one to
  // refuse it.
  const std::string huge(16 * 1024 * 1024 + 1, 'x');
  Row nested_missing_optional = good_nested();
  nested_missing_optional.insert("a", O({{"c", I(3)}}));
  Row nested_stray_empty_object = good_nested();
  // With nothing inside it, `zz` has no leaf path that could be unknown. An unknown leaf with a
  // value, like a.q in the last case of the table, is refused.
  nested_stray_empty_object.insert("zz", O({}));
  // The cases with two faults fix the order of the checks. `zzz` wins over a wrong `age` because
  // unknown names are looked for before values are checked; `name` wins over `email` because it
  // comes earlier in the schema; a wrong `kind` wins over the oversized `name` because encoding
  // starts only after the whole row is validated.
  const std::vector<Case> cases = {
      {"a good flat row", 1, good_flat(), ""},
      {"an absent optional field is stored as null", 1, with(good_flat(), "nick", std::nullopt),
       ""},
      {"a null optional field", 1, with(good_flat(), "nick", RowValue::null()), ""},
      {"a null optional object member", 1,
       with(good_flat(), "address", O({{"city", S("Oslo")}, {"zip", RowValue::null()}})), ""},
      {"an absent optional object member passes validation but has no record form", 1,
       with(good_flat(), "address", O({{"city", S("Oslo")}})),
       "format error: truncated record payload"},
      {"a required field absent", 1, with(good_flat(), "age", std::nullopt),
       "validation error at age: missing field"},
      {"a required field null", 1, with(good_flat(), "age", RowValue::null()),
       "validation error at age: unexpected null for required field"},
      {"an unknown field, though a later field is wrong too", 1,
       with(with(good_flat(), "zzz", I(1)), "age", S("old")),
       "validation error at zzz: unknown field"},
      {"a wrong type deep in a list of lists", 1,
       with(good_flat(), "grid", L({L({I(1)}), L({I(2), S("3")})})),
       "validation error at grid.1.1: expected int64"},
      {"a missing object member", 1, with(good_flat(), "address", O({{"zip", S("1")}})),
       "validation error at address.city: missing object field"},
      {"an unknown object member", 1,
       with(good_flat(), "address", O({{"city", S("Oslo")}, {"x", I(1)}})),
       "validation error at address.x: unknown field in object"},
      {"a constraint", 1, with(good_flat(), "age", I(-1)),
       "validation error at age: value -1 is below minimum 0"},
      {"the first faulty field in schema order wins", 1,
       with(with(good_flat(), "email", S("nobody")), "name", S("A")),
       "validation error at name: string length 1 is below minimum 2"},
      {"an enum value outside its variants", 1, with(good_flat(), "kind", S("c")),
       "validation error at kind: enum value must be one of [\"a\", \"b\"]"},
      {"a list over its maximum length", 1,
       with(good_flat(), "grid", L({L({}), L({}), L({}), L({})})),
       "validation error at grid: list length 4 is above maximum 3"},
      {"a string no record can hold", 1, with(good_flat(), "name", S(huge)),
       "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216"},
      {"a validation error after it still wins over it", 1,
       with(with(good_flat(), "name", S(huge)), "kind", I(1)),
       "validation error at kind: expected string (enum)"},
      {"a missing primary key wins over every other fault", 1,
       with(with(good_flat(), "id", std::nullopt), "age", I(-1)),
       "schema error: insert row missing primary key field \"id\""},
      {"a good wide row", 3, good_wide(), ""},
      {"a wide row with a field of the wrong type", 3, with(good_wide(), "f38", S("x")),
       "validation error at f38: expected int64"},
      {"a wide row with an unknown field", 3, with(good_wide(), "f400", I(1)),
       "validation error at f400: unknown field"},
      {"a good nested row", 2, good_nested(), ""},
      {"a nested optional field absent", 2, nested_missing_optional, ""},
      {"an empty object no field names is not stored", 2, nested_stray_empty_object, ""},
      {"a nested required field absent", 2, with(good_nested(), "d", std::nullopt),
       "schema error: insert row missing field \"d.e.f\""},
      {"a nested constraint", 2, with(good_nested(), "a", O({{"c", I(0)}})),
       "validation error at a.c: value 0 is below minimum 1"},
      {"a nested unknown leaf", 2, with(good_nested(), "a", O({{"c", I(3)}, {"q", I(1)}})),
       "schema error: insert row has unknown field \"a.q\""},
  };
  for (const Case& c : cases) {
    const CollectionDef& def = *catalog_.find(c.collection);
    auto expected = straightforward_write(def, c.row);
    auto got = prepare_row_write(catalog_, c.collection, c.row);
    // An ASSERT, because the lines below read the error or the value of both results, and both
    // must hold the same one of the two before either is touched.
    ASSERT_EQ(got.has_value(), expected.has_value()) << c.what;
    if (!expected) {
      EXPECT_EQ(got.error().display(), expected.error().display()) << c.what;
      // Comparing the two writes would not notice a mistake they share, so the text is also held
      // against the one written in the table.
      EXPECT_EQ(got.error().display(), c.error) << c.what;
      continue;
    }
    // Without this, a case that lists an error would pass if both writes accepted the row.
    EXPECT_TRUE(c.error.empty()) << c.what;
    EXPECT_EQ(got->record_payload, expected->record_payload) << c.what;
    // Dereferenced on both sides, so that the stored rows are compared and not the handles that
    // hold them.
    EXPECT_EQ(*got->row, *expected->row) << c.what;
    EXPECT_EQ(got->index_entries, expected->index_entries) << c.what;
    EXPECT_EQ(got->pk_key, expected->pk_key) << c.what;
    EXPECT_EQ(got->pk_value, expected->pk_value) << c.what;
  }
}

TEST_F(WritePlanTest, ARowWithoutIndexedValuesHasNoEntriesForThem) {
  auto got = prepare_row_write(catalog_, 1, with(good_flat(), "nick", std::nullopt));
  ASSERT_TRUE(got) << got.error().display();
  // Three indexes are defined and `nick` has no value, so two entries remain, in the order of the
  // index definitions. The count is asserted first because the next lines index into the vector.
  ASSERT_EQ(got->index_entries.size(), 2u);
  EXPECT_EQ(got->index_entries[0].index_name, "by_email");
  EXPECT_EQ(got->index_entries[1].index_name, "by_age");
  const std::vector<std::string> nick{"nick"};
  const std::optional<ValueView> stored_nick = got->row->find_named(nick);
  // The optional tells whether the row has the field at all, and is_null whether its value is
  // Null. Both must hold: leaving out the index entry must not leave out the field.
  ASSERT_TRUE(stored_nick);
  EXPECT_TRUE(stored_nick->is_null());
}

TEST_F(WritePlanTest, AStringNoReaderTakesIsRefusedWithTheReadersError) {
  // The byte 0xff occurs in no valid UTF-8 text. Only the plan is asked here, and the expected
  // text is written out, so the test fixes the wording a writer sees.
  auto got = prepare_row_write(catalog_, 1, with(good_flat(), "name", S("Ann\xff")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "format error: invalid UTF-8 in record string");
}

TEST_F(WritePlanTest, ANewSchemaVersionBringsItsOwnPlan) {
  // Keeping a shared_ptr to the old plan keeps that plan alive. The new one therefore cannot be
  // placed at the same address, and the pointer comparison below really tells the two apart.
  const std::shared_ptr<const RowWritePlan> before = catalog_.find(1)->write_plan;
  ASSERT_TRUE(apply_catalog_entry(
      catalog_, CatalogEntry::CreateSchemaVersion{
                    .collection_id = 1,
                    .schema_version = 2,
                    .fields = {field("id", FieldType::int64()), field("name", FieldType::string())},
                    .indexes = {IndexDef{"by_name", FieldPath{"name"}, IndexKind::Unique}}}));
  // Looked up after the change, so that the step-by-step write works with the validator, fields
  // and version of schema version 2.
  const CollectionDef& def = *catalog_.find(1);
  EXPECT_NE(def.write_plan, before);
  auto got = prepare_row_write(catalog_, 1, Row{{"id", I(4)}, {"name", S("Bo")}});
  ASSERT_TRUE(got) << got.error().display();
  auto expected = straightforward_write(def, Row{{"id", I(4)}, {"name", S("Bo")}});
  ASSERT_TRUE(expected);
  EXPECT_EQ(got->record_payload, expected->record_payload);
  EXPECT_EQ(got->index_entries, expected->index_entries);
  // A row of the old shape has six fields that version 2 does not know. The one reported is
  // `address`, the first of them by name.
  auto old_field = prepare_row_write(catalog_, 1, good_flat());
  ASSERT_FALSE(old_field);
  EXPECT_EQ(old_field.error().display(), "validation error at address: unknown field");
}

// A random value of any shape, `depth` levels deep at most, from small pools of names and scalars
// so that a fair share of rows is written and the rest fails at every step of the checks.
RowValue random_value(std::mt19937& rng, int depth) {
  static const std::vector<std::string> names = {"b", "c", "city", "e", "f", "x", "zip"};
  static const std::vector<std::string> texts = {"",     "a",   "b",    "ann@example.com",
                                                 "Oslo", "ab@", "xyzzy"};
  // At depth 0 the draw ends at 2, so only a null, an integer or a string can come out and the
  // recursion stops. With depth left, 3 to 5 add a boolean, a list and an object.
  switch (std::uniform_int_distribution<int>(0, depth > 0 ? 5 : 2)(rng)) {
    case 0: return RowValue::null();
    // The range passes both ends of what `age` allows, 0 to 150, and also the minimum of 1 on a.c.
    case 1: return I(std::uniform_int_distribution<int64_t>(-2, 160)(rng));
    case 2: return S(texts[rng() % texts.size()]);
    case 3: return RowValue(ScalarValue::boolean(rng() % 2 == 0));
    case 4: {
      RowValue::List items;
      for (uint32_t n = rng() % 4; n > 0; --n) items.push_back(random_value(rng, depth - 1));
      return L(std::move(items));
    }
    default: {
      RowValue::Object members;
      for (uint32_t n = rng() % 4; n > 0; --n)
        members.insert(names[rng() % names.size()], random_value(rng, depth - 1));
      return O(std::move(members));
    }
  }
}

// `row` with each entry kept, dropped or given a random value, and now and then an unknown one.
Row mutate(std::mt19937& rng, Row row) {
  Row out;
  for (const auto& [name, value] : row) {
    // One roll in ten drops the entry, 1 to 7 keep it, 8 and 9 replace it. All eight entries of
    // good_flat are kept in about 0.7^8, or 6 percent, of the rows, and all three of good_nested
    // in about 34 percent. A replaced or dropped entry may still leave a valid row.
    const uint32_t roll = rng() % 10;
    if (roll == 0) continue;
    out.insert(name, roll < 8 ? value : random_value(rng, 3));
  }
  // Neither collection has a field `zz`, so this is refused in the flat one. In the nested one it
  // can pass when the random value is an empty object.
  if (rng() % 10 == 0) out.insert("zz", random_value(rng, 2));
  return out;
}

TEST_F(WritePlanTest, RandomRowsGiveWhatTheStepByStepWriteGives) {
  // The seed is fixed so that a failing row number `i` can be run again with the same standard
  // library and give the same row.
  std::mt19937 rng(20240601);
  size_t written = 0;
  for (int i = 0; i < 4000; ++i) {
    // Even rounds take the flat collection and odd ones the nested, 2000 rows each.
    const uint32_t collection = i % 2 == 0 ? 1 : 2;
    const Row row = mutate(rng, collection == 1 ? good_flat() : good_nested());
    const CollectionDef& def = *catalog_.find(collection);
    auto expected = straightforward_write(def, row);
    auto got = prepare_row_write(catalog_, collection, row);
    ASSERT_EQ(got.has_value(), expected.has_value()) << i;
    if (!expected) {
      EXPECT_EQ(got.error().display(), expected.error().display()) << i;
      continue;
    }
    ++written;
    EXPECT_EQ(got->record_payload, expected->record_payload) << i;
    EXPECT_EQ(*got->row, *expected->row) << i;
    EXPECT_EQ(got->index_entries, expected->index_entries) << i;
    EXPECT_EQ(got->pk_key, expected->pk_key) << i;
  }
  // Both outcomes are well represented.
  EXPECT_GT(written, 400u);
  // The two bounds are a tenth and nine tenths of the 4000 rows. If a change to the random values
  // made nearly every row fail, or nearly every row pass, one side of the comparison would hardly
  // be tested, and this would show it.
  EXPECT_LT(written, 3600u);
}

// The tag-2 record of `row` under `c`'s layout, written value by value from the row as given
// (an absent field as Null), with the header given: a record of values no check has looked at.
Bytes positional_record(const CollectionDef& c, const Row& row, RecordOp op = RecordOp::Insert,
                        std::optional<uint32_t> collection_id = std::nullopt,
                        std::optional<uint32_t> schema_version = std::nullopt) {
  // Meant for flat collections, as values are looked up by the first path segment alone. The row
  // must have its key, and as a scalar: both are dereferenced below without a test.
  const FieldSpec& pk_spec = *c.validator->primary_spec();
  std::vector<RecordFieldValue> pairs;
  for (FieldSpec& f : value_fields_of(c)) {
    const RowValue* value = row.find(f.path.first());
    // Null for an absent field is also what materialize_row puts there, so for an accepted row
    // these bytes equal those of the row write.
    RowValue copy = value != nullptr ? *value : RowValue::null();
    pairs.emplace_back(std::move(f), std::move(copy));
  }
  // The overrides change the header only. Passing 1 as the collection id for a row of collection 4
  // gives a record that claims to be of collection 1 but keeps the layout of 4.
  auto payload = encode_record_payload_positional(
      collection_id.value_or(c.collection_id), schema_version.value_or(c.current_version), op,
      *row.find(*c.primary_field)->as_scalar(), pk_spec.type, pairs);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
  // caller gets empty bytes.
  EXPECT_TRUE(payload) << payload.error().display();
  return payload ? std::move(*payload) : Bytes{};
}

RowValue F(double v) { return RowValue(ScalarValue::float64(v)); }

TEST_F(WritePlanTest, TheRecordOfAnAcceptedRowGivesWhatTheRowGives) {
  struct Case {
    const char* what;
    uint32_t collection;
    Row row;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // These rows sit at the edge of what is accepted. A NaN passes the maximum of 100 on `score`
  // because it does not compare as greater than 100. A key of -0.0 equals 0.0 as a number but has
  // other bytes, so the byte comparisons below show whether its sign is kept.
  const std::vector<Case> cases = {
      {"every field given", 4, good_mixed()},
      {"absent Optional fields", 4,
       with(with(good_mixed(), "nick", std::nullopt), "rating", std::nullopt)},
      {"null Optional fields", 4,
       with(with(good_mixed(), "nick", RowValue::null()), "rating", RowValue::null())},
      {"a null Optional member", 4,
       with(good_mixed(), "address",
            O({{"city", S("Rome")}, {"zip", RowValue::null()}, {"zone", S("s")}}))},
      {"empty lists and bytes", 4,
       with(with(with(good_mixed(), "tags", L({})), "levels", L({})), "blob",
            RowValue(ScalarValue::bytes({})))},
      {"every bound met exactly", 4,
       with(with(with(with(good_mixed(), "age", I(150)), "name", S("abcdefgh")), "nick", S("abcd")),
            "tags", L({S(""), S(""), S("")}))},
      {"the key at its minimum, zero", 4, with(with(good_mixed(), "id", I(0)), "age", I(0))},
      {"extreme scalars", 4,
       with(with(with(with(good_mixed(), "id", I(INT64_MAX)), "count",
                      RowValue(ScalarValue::uint64(UINT64_MAX))),
                 "at", RowValue(ScalarValue::timestamp(INT64_MIN))),
            "active", RowValue(ScalarValue::boolean(false)))},
      {"a NaN and an infinite value, which a maximum lets through", 4,
       with(with(good_mixed(), "score", F(nan)), "rating", F(-inf))},
      {"text of several bytes per character", 4,
       with(good_mixed(), "address",
            O({{"city", S("Z\xc3\xbcrich")}, {"zip", S("\xe2\x82\xac")}, {"zone", S("n")}}))},
      {"a Float64 key", 5, Row{{"id", F(1.5)}, {"v", I(3)}}},
      {"a negative zero Float64 key", 5, Row{{"id", F(-0.0)}}},
      {"the first flat collection's row", 1, good_flat()},
      {"a wide row", 3, good_wide()},
  };
  for (const Case& c : cases) {
    const CollectionDef& def = *catalog_.find(c.collection);
    ASSERT_TRUE(def.write_plan->takes_records()) << c.what;
    // Here the row path of the same plan serves as the reference; the tests above hold that path
    // against the step-by-step write.
    auto expected = def.write_plan->prepare(c.row);
    ASSERT_TRUE(expected) << c.what << ": " << expected.error().display();
    // The record as a writer of its own makes it, which must be the one the row write makes.
    const Bytes record = positional_record(def, c.row);
    EXPECT_EQ(record, expected->record_payload) << c.what;
    std::optional<PreparedRowWrite> got = def.write_plan->prepare_record(record);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->record_payload, expected->record_payload) << c.what;
    EXPECT_EQ(got->pk_key, expected->pk_key) << c.what;
    EXPECT_EQ(got->pk_value, expected->pk_value) << c.what;
    EXPECT_EQ(got->index_entries, expected->index_entries) << c.what;
    EXPECT_EQ(*got->row, *expected->row) << c.what;
  }
}

TEST_F(WritePlanTest, ARecordOfValuesARowWriteRefusesIsNotTaken) {
  struct Case {
    uint32_t collection;
    Row row;
    std::string error;  // what `prepare` says of the row
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Shared by the three rows of collection 5, since NaN and both infinities are refused with one
  // text.
  const std::string float_key =
      "validation error: primary key float must be finite (not NaN or infinity)";
  // Each row has the right types, so positional_record can encode it; what it breaks is a
  // constraint, an enum's variants or the rule for float keys. The address case gives `zip` as
  // Null rather than leaving it out, because an absent member has no record form.
  const std::vector<Case> cases = {
      {4, with(good_mixed(), "id", I(-1)), "validation error at id: value -1 is below minimum 0"},
      {4, with(good_mixed(), "age", I(-1)), "validation error at age: value -1 is below minimum 0"},
      {4, with(good_mixed(), "age", I(151)),
       "validation error at age: value 151 is above maximum 150"},
      {4, with(good_mixed(), "name", S("Ann")),
       "validation error at name: string does not match regex"},
      {4, with(good_mixed(), "name", S("abcdefghi")),
       "validation error at name: string length 9 is above maximum 8"},
      {4, with(good_mixed(), "nick", S("abcde")),
       "validation error at nick: string length 5 is above maximum 4"},
      {4,
       with(good_mixed(), "address",
            O({{"city", S("Oslo")}, {"zip", RowValue::null()}, {"zone", S("e")}})),
       "validation error at address.zone: enum value must be one of [\"n\", \"s\"]"},
      {4, with(good_mixed(), "tags", L({S("a"), S("b"), S("c"), S("d")})),
       "validation error at tags: list length 4 is above maximum 3"},
      {4, with(good_mixed(), "levels", L({S("lo"), S("mid")})),
       "validation error at levels.1: enum value must be one of [\"lo\", \"hi\"]"},
      {4, with(good_mixed(), "kind", S("c")),
       "validation error at kind: enum value must be one of [\"a\", \"b\"]"},
      {4, with(good_mixed(), "score", F(100.5)),
       "validation error at score: value 100.5 is above maximum 100"},
      {5, Row{{"id", F(nan)}}, float_key},
      {5, Row{{"id", F(inf)}}, float_key},
      {5, Row{{"id", F(-inf)}}, float_key},
  };
  for (const Case& c : cases) {
    const CollectionDef& def = *catalog_.find(c.collection);
    auto refused = def.write_plan->prepare(c.row);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().display(), c.error);
    // prepare_record gives no reason for a refusal, so the exact error can only be checked on the
    // row above. This line shows that a writer cannot get round that check by encoding the record
    // itself.
    EXPECT_FALSE(def.write_plan->prepare_record(positional_record(def, c.row))) << c.error;
  }
}

TEST_F(WritePlanTest, ARecordOfAnotherKindOrShapeIsNotTaken) {
  const CollectionDef& def = *catalog_.find(4);
  const RowWritePlan& plan = *def.write_plan;
  const Bytes good = positional_record(def, good_mixed());
  // The unchanged record must be taken first, otherwise the refusals below could have some cause
  // other than the change each case makes.
  ASSERT_TRUE(plan.prepare_record(good));
  Bytes update = good;
  // Changes the operation in place, so this record differs from the accepted one in nothing else.
  set_record_op(update, RecordOp::Update);
  Bytes trailing = good;
  trailing.push_back(0);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"an Update", update},
      {"a Delete", positional_record(def, good_mixed(), RecordOp::Delete)},
      {"another collection's", positional_record(def, good_mixed(), RecordOp::Insert, 1)},
      {"another schema version's",
       positional_record(def, good_mixed(), RecordOp::Insert, std::nullopt, 2)},
      {"one with a byte after its end", trailing},
      {"the record of another layout", positional_record(*catalog_.find(1), good_flat())},
      {"no record at all", Bytes{}},
  };
  for (const auto& [what, record] : cases) EXPECT_FALSE(plan.prepare_record(record)) << what;
  // Tries every proper prefix, from no bytes up to one byte short. The full length is left out
  // because that record is accepted.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(
        plan.prepare_record(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))))
        << n;
}

TEST_F(WritePlanTest, APlanOfNestedFieldsTakesNoRecords) {
  const RowWritePlan& plan = *catalog_.find(2)->write_plan;
  EXPECT_FALSE(plan.takes_records());
  auto written = plan.prepare(good_nested());
  ASSERT_TRUE(written) << written.error().display();
  // Even the record this plan has just made is not taken back: the refusal depends on the schema
  // form, not on the bytes.
  EXPECT_FALSE(plan.prepare_record(written->record_payload));
  // The header is given collection id 2, so the refusal cannot be put down to a record that names
  // another collection.
  EXPECT_FALSE(
      plan.prepare_record(positional_record(*catalog_.find(4), good_mixed(), RecordOp::Insert, 2)));
}

}  // namespace
}  // namespace tarnwick
