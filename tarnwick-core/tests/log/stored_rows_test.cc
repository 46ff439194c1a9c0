// The schema version a stored row is written back under: the newest whose layout it fills exactly.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "log/stored_rows.h"

namespace tarnwick {
namespace {

// The path is given in parts, so {"a", "b"} means member b inside the object a, not a field with a
// dot in its name.
FieldSpec field(std::vector<std::string> path, FieldType type) {
  return FieldSpec{.path = FieldPath(std::move(path)), .type = std::move(type), .constraints = {}};
}

// Version 1: id, name, nick (Optional). Version 2 drops nick and adds a required rank. Version 3
// is nested: id, name and a.b.
Catalog three_versions() {
  Catalog catalog;
  const FieldSpec id = field({"id"}, FieldType::int64());
  const FieldSpec name = field({"name"}, FieldType::string());
  // EXPECT and not ASSERT, since this function returns a Catalog and ASSERT can only leave a void
  // one.
  EXPECT_TRUE(
      apply_catalog_entry(
          catalog,
          CatalogEntry{CatalogEntry::CreateCollection{
              .collection_id = 1,
              .name = "c",
              .schema_version = 1,
              .fields = {id, name, field({"nick"}, FieldType::optional(FieldType::string()))},
              .indexes = {},
              .primary_field = "id"}})
          .has_value());
  // A new version lists its whole field set, not the difference: nick is dropped by leaving it
  // out, while id and name have to be repeated.
  EXPECT_TRUE(
      apply_catalog_entry(catalog, CatalogEntry{CatalogEntry::CreateSchemaVersion{
                                       .collection_id = 1,
                                       .schema_version = 2,
                                       .fields = {id, name, field({"rank"}, FieldType::int64())},
                                       .indexes = {}}})
          .has_value());
  EXPECT_TRUE(
      apply_catalog_entry(catalog, CatalogEntry{CatalogEntry::CreateSchemaVersion{
                                       .collection_id = 1,
                                       .schema_version = 3,
                                       .fields = {id, name, field({"a", "b"}, FieldType::int64())},
                                       .indexes = {}}})
          .has_value());
  return catalog;
}

RowValue object(std::initializer_list<ValueMap::Entry> entries) {
  return RowValue(RowValue::Object(entries));
}

TEST(StoredRowVersions, TheNewestVersionWhoseLayoutTheRowFillsExactly) {
  const Catalog catalog = three_versions();
  // An empty want means that no version may be chosen: writing the row under any of the three
  // would lose a value, invent one or break a type.
  struct Case {
    const char* name;
    Row row;
    std::optional<uint32_t> want;
  };
  const RowValue id = ScalarValue::int64(1);
  const RowValue name = ScalarValue::string("n");
  // Each row is tried against all three layouts. With rank 3, version 3 fails for want of a.b and
  // version 2 fits, giving 2. With rank "3", version 2 fails on the type, version 1 lacks nick and
  // version 3 lacks a.b, so nothing is left. An extra z or a.c rules a version out just as a
  // missing field does, because the record would have no place for it.
  const std::vector<Case> cases = {
      {"a value for nick", {{"id", id}, {"name", name}, {"nick", ScalarValue::string("x")}}, 1},
      {"Null for nick", {{"id", id}, {"name", name}, {"nick", RowValue::null()}}, 1},
      {"nick absent: a record would bring it back as Null",
       {{"id", id}, {"name", name}},
       std::nullopt},
      {"rank", {{"id", id}, {"name", name}, {"rank", ScalarValue::int64(3)}}, 2},
      {"rank and a field no version has",
       {{"id", id}, {"name", name}, {"rank", ScalarValue::int64(3)}, {"z", id}},
       std::nullopt},
      {"rank of another type",
       {{"id", id}, {"name", name}, {"rank", ScalarValue::string("3")}},
       std::nullopt},
      {"a.b", {{"id", id}, {"name", name}, {"a", object({{"b", ScalarValue::int64(2)}})}}, 3},
      {"a.b beside a member no path names",
       {{"id", id}, {"name", name}, {"a", object({{"b", ScalarValue::int64(2)}, {"c", id}})}},
       std::nullopt},
      {"no primary key", {{"name", name}, {"rank", ScalarValue::int64(3)}}, std::nullopt},
  };
  // One instance answers for all the rows in turn, so a result must not depend on the rows asked
  // about before it.
  StoredRowVersions versions(*catalog.find(1));
  for (const Case& c : cases) EXPECT_EQ(versions.version_of(c.row), c.want) << c.name;
}

TEST(StoredRowVersions, AnObjectFieldMustHoldExactlyTheMembersOfItsType) {
  Catalog catalog;
  // The Optional member y sits inside an object type, so the exact fit has to be checked within
  // the value and not only across the top-level fields.
  const FieldType point = FieldType::object(
      {field({"x"}, FieldType::int64()), field({"y"}, FieldType::optional(FieldType::int64()))});
  ASSERT_TRUE(apply_catalog_entry(
                  catalog, CatalogEntry{CatalogEntry::CreateCollection{
                               .collection_id = 1,
                               .name = "c",
                               .schema_version = 1,
                               .fields = {field({"id"}, FieldType::int64()), field({"p"}, point)},
                               .indexes = {},
                               .primary_field = "id"}})
                  .has_value());
  StoredRowVersions versions(*catalog.find(1));
  const RowValue id = ScalarValue::int64(1);
  const RowValue x = ScalarValue::int64(2);
  // Null counts as present: x and y are both there, so the object fills its type and version 1 is
  // chosen.
  EXPECT_EQ(versions.version_of({{"id", id}, {"p", object({{"x", x}, {"y", RowValue::null()}})}}),
            1u);
  // Leaving y out is not the same as Null, even though y is Optional, just as an absent nick rules
  // out version 1 at the top level.
  EXPECT_EQ(versions.version_of({{"id", id}, {"p", object({{"x", x}})}}), std::nullopt);
  // The opposite excess: x and y fit, but the type has no member z to hold the third value.
  EXPECT_EQ(versions.version_of({{"id", id}, {"p", object({{"x", x}, {"y", x}, {"z", x}})}}),
            std::nullopt);
}

}  // namespace
}  // namespace tarnwick
