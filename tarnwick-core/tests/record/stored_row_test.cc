/*
 * Checks that a row encoded as a StoredRow gives the same answers as the plain Row it came from,
 * for decoding, path lookup, sort keys and filters. RowMaker turns a seed into random rows; the
 * tests encode each one, put the same question to both forms and compare, so the plain Row is the
 * reference. Further tests pin shared ownership through RowPtr, the ids of FieldNames and the
 * encoded size. Adding or removing a draw in RowMaker changes the rows that follow it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "query/filter.h"
#include "query/order.h"
#include "record/field_names.h"
#include "record/row_materialize.h"
#include "record/stored_row.h"

namespace tarnwick {
namespace {

// Names that sort next to each other (a prefix, a longer one, non-ASCII) so that entry order is
// exercised; "zz-never-stored" is never put in a row.
const std::vector<std::string> kNames = {"a", "ab", "b", "id", "x.y", "\xc3\xbc", "tags"};

// Every method draws from the one generator, so the order of calls decides the output. map() and
// value() call each other, and the depth they pass along ends the recursion.
class RowMaker {
 public:
  explicit RowMaker(uint32_t seed) : rng_(seed) {}

  Row row() { return map(0); }

  ScalarValue scalar() {
    switch (pick(8)) {
      case 0: return ScalarValue::boolean(pick(2) == 1);
      case 1:
        // The whole option list is built before one entry is picked, so wide() advances the
        // generator even when a fixed value is chosen.
        return ScalarValue::int64(
            pick_of<int64_t>({0, -1, 1, 63, -64, 64, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), wide()}));
      case 2:
        return ScalarValue::uint64(pick_of<uint64_t>(
            {0, 127, 128, std::numeric_limits<uint64_t>::max(), static_cast<uint64_t>(wide())}));
      case 3:
        // With -0.0 and NaN, numeric equality and equality of bits give different answers.
        return ScalarValue::float64(
            pick_of<double>({0.0, -0.0, 1.5, -2.25, std::nan(""), -std::nan(""),
                             std::numeric_limits<double>::infinity(), 1e300}));
      case 4: return ScalarValue::string(text());
      case 5: {
        const std::string t = text();
        return ScalarValue::bytes(Bytes(t.begin(), t.end()));
      }
      case 6: {
        UuidBytes u{};
        for (uint8_t& b : u) b = static_cast<uint8_t>(pick(256));
        return ScalarValue::uuid(u);
      }
      default: return ScalarValue::timestamp(wide());
    }
  }

 private:
  RowValue value(int depth) {
    // From depth 3 on the choice shrinks to scalar or null, so a row holds at most three lists or
    // objects inside one another.
    const size_t kind = pick(depth >= 3 ? 2 : 4);
    if (kind == 0) return RowValue(scalar());
    if (kind == 1) return RowValue::null();
    if (kind == 2) {
      RowValue::List items;
      for (size_t n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
      return RowValue::list(std::move(items));
    }
    return RowValue::object(map(depth + 1));
  }
  ValueMap map(int depth) {
    ValueMap m;
    // n counts draws, from none to seven. A name can be drawn twice, so the expected field count
    // has to come from row.size().
    for (size_t n = pick(kNames.size() + 1); n > 0; --n)
      m.insert(kNames[pick(kNames.size())], value(depth));
    return m;
  }
  std::string text() {
    std::string t;
    for (size_t n = pick(3) == 0 ? 200 + pick(200) : pick(6); n > 0; --n)
      t.push_back(static_cast<char>('a' + pick(26)));
    return t;
  }
  int64_t wide() { return static_cast<int64_t>(rng_()) * (pick(2) == 0 ? 1 : -1) << pick(32); }
  // Both bounds are inclusive, hence n - 1. n must be at least 1, since 0 would wrap round to the
  // largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  T pick_of(std::initializer_list<T> options) {
    return *(options.begin() + pick(options.size()));
  }

  std::mt19937_64 rng_;
};

TEST(StoredRow, RandomRowsDecodeToThemselves) {
  RowMaker make(20261216);
  for (int i = 0; i < 3000; ++i) {
    const Row row = make.row();
    const RowPtr stored = StoredRow::encode(row);
    // Rows can hold NaN, so this needs a row equality in which a NaN equals itself, unlike the ==
    // of double.
    ASSERT_EQ(stored->decode(), row) << RowValue::object(row).debug_text();
    EXPECT_EQ(stored->field_count(), row.size());
    // One encoding per row: a second encoding has the same bytes.
    EXPECT_TRUE(*StoredRow::encode(row) == *stored);
  }
}

TEST(StoredRow, PathLookupsAgreeWithTheRow) {
  RowMaker make(7);
  std::vector<std::vector<std::string>> paths;
  for (const std::string& a : kNames) {
    paths.push_back({a});
    for (const std::string& b : kNames) {
      paths.push_back({a, b});
      // The third segment is derived from the first two, which gives 49 triples instead of 343:
      // for "a" and "ab" the lengths give (1 + 2) % 7 = 3, so the path is a.ab.id.
      paths.push_back({a, b, kNames[(a.size() + b.size()) % kNames.size()]});
    }
  }
  paths.push_back({});
  paths.push_back({"zz-never-stored"});
  paths.push_back({"a", "zz-never-stored"});
  for (int i = 0; i < 300; ++i) {
    const Row row = make.row();
    const RowPtr stored = StoredRow::encode(row);
    for (const std::vector<std::string>& path : paths) {
      const RowValue* want = find_value_at_path(row, path);
      const std::optional<ValueView> got = stored->find(ResolvedPath(path));
      // Has to stop the test on a mismatch, because got and want are dereferenced below.
      ASSERT_EQ(got.has_value(), want != nullptr) << FieldPath(path).dotted();
      EXPECT_EQ(stored->find_named(path).has_value(), want != nullptr);
      if (want == nullptr) continue;
      EXPECT_EQ(got->decode(), *want);
      EXPECT_EQ(got->tag(), want->tag());
      ASSERT_EQ(got->is_scalar(), want->is_scalar());
      if (!want->is_scalar()) continue;
      // The view orders, keys and sorts as the value does.
      const ScalarValue& value = *want->as_scalar();
      EXPECT_EQ(got->scalar().to_value(), value);
      EXPECT_EQ(scalar_key_bytes(got->scalar()), scalar_key_bytes(value));
      EXPECT_EQ(sort_key_at(*stored, ResolvedPath(path)), encode_sort_key(value));
      // Compared with the value's own result and not with equivalent, so a NaN may come out
      // unordered as long as both forms agree.
      const std::partial_ordering self = compare_scalars(got->scalar(), ScalarView::of(value));
      EXPECT_EQ(self, compare_scalars(value, value));
    }
  }
}

TEST(StoredRow, FilterProgramsAgreeOnStoredAndDecodedRows) {
  RowMaker make(99);
  for (int i = 0; i < 400; ++i) {
    const Row row = make.row();
    const RowPtr stored = StoredRow::encode(row);
    const FieldPath path{kNames[static_cast<size_t>(i) % kNames.size()]};
    const FieldPath nested{"a", kNames[static_cast<size_t>(i) % kNames.size()]};
    const ScalarValue operand = make.scalar();
    // The operand is drawn apart from the row, so its type can differ from the field's. The two
    // empty groups cover and and or without operands.
    const Filter filters[] = {
        Filter::eq(path, operand),
        Filter::lt(nested, operand),
        Filter::or_of({Filter::gte(path, operand),
                       Filter::and_of({Filter::lte(nested, operand), Filter::gt(path, operand)})}),
        Filter::and_of({}),
        Filter::or_of({}),
    };
    for (const Filter& f : filters) {
      const FilterProgram program(f);
      // The reference: the comparison's meaning spelled out over the decoded row.
      EXPECT_EQ(program.matches(*stored), program.matches(row)) << filter_text(f);
      EXPECT_EQ(program.matches(*stored), filter_matches(stored->decode(), f)) << filter_text(f);
    }
    const RowValue* v = find_value_at_path(row, path.segments);
    if (v != nullptr && v->is_scalar()) {
      // The tag is tested first because the result of get_if<double>() is dereferenced. NaN is the
      // one scalar that eq must not match with itself.
      const bool equal_to_itself = !(v->as_scalar()->tag() == ScalarTag::Float64 &&
                                     std::isnan(*v->as_scalar()->get_if<double>()));
      EXPECT_EQ(FilterProgram(Filter::eq(path, *v->as_scalar())).matches(*stored), equal_to_itself);
    }
  }
}

TEST(StoredRow, SharedRowsLiveAsLongAsTheirLastPointer) {
  RowPtr a = StoredRow::encode(Row{{"id", RowValue(ScalarValue::string(std::string(100, 'x')))}});
  RowPtr b = a;
  // The row must stay alive through b; if this released it, the comparison below would read freed
  // memory.
  a = nullptr;
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Row{{"id", RowValue(ScalarValue::string(std::string(100, 'x')))}}));
  RowPtr c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c == c);
}

TEST(FieldNames, IdsAreStableAndNamesComeBack) {
  const uint32_t id = FieldNames::intern("stored-row-test-name");
  EXPECT_EQ(FieldNames::intern("stored-row-test-name"), id);
  EXPECT_EQ(FieldNames::find("stored-row-test-name"), id);
  EXPECT_EQ(FieldNames::name(id), "stored-row-test-name");
  EXPECT_FALSE(FieldNames::find("stored-row-test-never-interned").has_value());
  // Enough names to fill several chunks of the table; each keeps its id and text.
  std::vector<uint32_t> ids;
  // All ids are taken before the first name is read back, so growth of the table that disturbed
  // earlier entries would show.
  for (int i = 0; i < 500; ++i) ids.push_back(FieldNames::intern("n" + std::to_string(i)));
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(FieldNames::name(ids[static_cast<size_t>(i)]), "n" + std::to_string(i));
}

TEST(StoredRow, TheEncodingIsAboutTheSizeOfTheValues) {
  Row row{{"id", RowValue(ScalarValue::int64(12345))},
          {"name", RowValue(ScalarValue::string("Annabel Corvin"))},
          {"age", RowValue(ScalarValue::int64(42))},
          {"score", RowValue(ScalarValue::float64(71.5))},
          {"address", RowValue::object({{"city", RowValue(ScalarValue::string("Oslo"))}})},
          {"tags", RowValue::list({RowValue(ScalarValue::string("vip"))})}};
  const RowPtr stored = StoredRow::encode(row);
  // Five ids, tags and lengths of a byte or so each around 14 + 8 + 4 + 3 bytes of values.
  EXPECT_LE(stored->encoded_size(), 60u);
  // The row's footprint is the StoredRow object plus its encoded bytes, with no further overhead
  // counted.
  EXPECT_EQ(stored->allocation_size(), stored->encoded_size() + sizeof(StoredRow));
}

}  // namespace
}  // namespace tarnwick
