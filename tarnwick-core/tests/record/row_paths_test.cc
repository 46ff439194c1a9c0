/*
 * Checks how rows are read and rebuilt by field path: looking up a value or a scalar, filling a
 * list of required and optional fields, and projecting onto chosen paths. The last test covers
 * nesting a value under names and merging objects. Several tests share one sample row, which is
 * built afresh on each call, so no test sees another's changes.
 */
#include <gtest/gtest.h>

#include "db/row_merge.h"
#include "record/row_materialize.h"

namespace tarnwick {
namespace {

RowValue I(int64_t v) { return ScalarValue::int64(v); }
RowValue Obj(RowValue::Object o) { return RowValue::object(std::move(o)); }

Row sample() {
  return Row{{"id", I(1)}, {"a", Obj({{"b", I(1)}, {"c", I(2)}, {"d", I(3)}})}, {"n", I(9)}};
}

TEST(RowPaths, ValueAtPathFollowsObjectsOnly) {
  const Row row = sample();
  struct Case {
    std::vector<std::string> path;
    std::optional<RowValue> want;
  } cases[] = {
      {{"id"}, I(1)},
      {{"a", "c"}, I(2)},
      {{"a", "x"}, std::nullopt},
      {{"n", "b"}, std::nullopt},  // an Int64 has no members
      {{"missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const RowValue* found = find_value_at_path(row, c.path);
    // A hit is a pointer and a miss is null, so the result is wrapped in an optional that can be
    // compared with nullopt.
    EXPECT_EQ(found ? std::optional(*found) : std::nullopt, c.want) << c.path.size();
  }
}

TEST(RowPaths, ScalarAtPathIgnoresListsObjectsAndNull) {
  const Row row{{"l", RowValue::list({I(1)})},
                {"o", Obj({{"x", I(1)}})},
                {"z", RowValue::null()},
                {"s", I(5)}};
  EXPECT_FALSE(scalar_at_path(row, FieldPath{"l"}).has_value());
  EXPECT_FALSE(scalar_at_path(row, FieldPath{"o"}).has_value());
  EXPECT_FALSE(scalar_at_path(row, FieldPath{"z"}).has_value());
  EXPECT_EQ(scalar_at_path(row, FieldPath{"s"}), ScalarValue::int64(5));
}

TEST(RowPaths, MaterializeFillsOptionalWithNullAndStopsAtFirstMissingRequired) {
  const std::vector<FieldSpec> fields = {
      {FieldPath{"id"}, FieldType::int64(), {}},
      {FieldPath{"nick"}, FieldType::optional(FieldType::string()), {}},
      {FieldPath{"age"}, FieldType::int64(), {}},
  };
  auto ok = materialize_row(Row{{"id", I(1)}, {"age", I(30)}}, fields);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].second, I(1));
  EXPECT_EQ((*ok)[1].second, RowValue::null());
  EXPECT_EQ((*ok)[2].second, I(30));

  // Both nick and age are absent, but nick is optional, so the error names age alone.
  auto missing = materialize_row(Row{{"id", I(1)}}, fields);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            EngineError(SchemaError::named(SchemaError::Kind::RowMissingField, "age")));

  // The object a exists without a member q, and the error spells the path as its segments joined
  // by a dot.
  const std::vector<FieldSpec> nested = {{FieldPath{"a", "q"}, FieldType::int64(), {}}};
  EXPECT_EQ(materialize_row(sample(), nested).error(),
            EngineError(SchemaError::named(SchemaError::Kind::RowMissingField, "a.q")));
}

TEST(RowPaths, ProjectKeepsOnlyTheSelectedPathsAndMergesSiblings) {
  auto spec = [](FieldPath p) { return FieldSpec{std::move(p), FieldType::int64(), {}}; };
  EXPECT_EQ(project_row(sample(), {spec({"a", "b"}), spec({"a", "c"})}),
            (Row{{"a", Obj({{"b", I(1)}, {"c", I(2)}})}}));
  EXPECT_EQ(project_row(sample(), {spec({"id"})}), (Row{{"id", I(1)}}));
  // A path that fails below an existing object leaves no empty a behind: the result is the empty
  // row.
  EXPECT_EQ(project_row(sample(), {spec({"nope"}), spec({"a", "nope"})}), Row{});
  // A whole object selected after one of its members replaces the partial one.
  EXPECT_EQ(project_row(sample(), {spec({"a", "b"}), spec({"a"})}),
            (Row{{"a", *sample().find("a")}}));
}

TEST(RowPaths, MergeAndNest) {
  EXPECT_EQ(nest_value(std::vector<std::string>{"b", "c"}, I(7)), Obj({{"b", Obj({{"c", I(7)}})}}));
  RowValue target = Obj({{"x", Obj({{"y", I(1)}})}});
  // Both sides hold an object at x, so its members are united: y stays and z is added beside it.
  merge_row_value(target, Obj({{"x", Obj({{"z", I(2)}})}, {"w", I(3)}}));
  EXPECT_EQ(target, Obj({{"w", I(3)}, {"x", Obj({{"y", I(1)}, {"z", I(2)}})}}));
  merge_row_value(target, I(4));  // a non-object source replaces the target
  EXPECT_EQ(target, I(4));
}

}  // namespace
}  // namespace tarnwick
