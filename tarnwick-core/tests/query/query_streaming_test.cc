// The streaming executor against a straightforward evaluation: every row of the collection through
// the whole filter, a stable full sort under the row comparator, then the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "query/execute.h"
#include "query/explain.h"
#include "query/order.h"
#include "query_testing.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace query_testing;

constexpr uint32_t kCollection = 1;

int64_t id_of(const Row& row) { return *row.find("id")->as_scalar()->get_if<int64_t>(); }

// Ties broken by `tie` (the primary field), or, without one, kept in the table's order.
std::vector<int64_t> reference(const TestSource& source, const QueryRequest& r,
                               const std::optional<FieldPath>& tie = FieldPath{"id"}) {
  std::vector<Row> rows;
  source.rows().for_each_in_collection(kCollection,
                                       [&](std::span<const uint8_t>, const StoredRow& stored_row) {
                                         const Row row = stored_row.decode();
                                         if (!r.filter || filter_matches(row, *r.filter))
                                           rows.push_back(row);
                                         return true;
                                       });
  if (r.order_by) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return compare_rows_for_order(a, b, r.order_by->path, r.order_by->direction, tie) ==
             std::strong_ordering::less;
    });
  }
  std::vector<int64_t> out;
  for (const Row& row : rows) out.push_back(id_of(row));
  if (r.limit && *r.limit < out.size()) out.resize(*r.limit);
  return out;
}

// The first word of the plan line of the explain text: IndexLookup, IndexRangeLookup,
// CollectionScan.
std::string plan_kind(const TestSource& source, const QueryRequest& r) {
  const std::string text = *explain_plan(source, r);
  const size_t start = text.find("\n  ") + 3;
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

// Checks the executor against the reference: the same rows in the same order under an order;
// without one, the access path's order is free, so the rows must be distinct matching rows, as
// many as the reference has.
void expect_like_reference(const TestSource& source, QueryRequest r, const std::string& what) {
  r.collection_id = kCollection;
  auto got = execute_query_rows(source, r);
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().display();
  std::vector<int64_t> ids;
  for (const Row& row : *got) ids.push_back(id_of(row));
  if (r.order_by) {
    EXPECT_EQ(ids, reference(source, r)) << what;
    return;
  }
  QueryRequest all = r;
  all.limit.reset();
  const std::vector<int64_t> matching = reference(source, all);
  const std::set<int64_t> matching_set(matching.begin(), matching.end());
  const std::set<int64_t> got_set(ids.begin(), ids.end());
  EXPECT_EQ(got_set.size(), ids.size()) << what;
  EXPECT_EQ(ids.size(), reference(source, r).size()) << what;
  EXPECT_TRUE(
      std::includes(matching_set.begin(), matching_set.end(), got_set.begin(), got_set.end()))
      << what;
}

Filter cmp(Filter::Kind kind, std::string path, ScalarValue v) {
  return Filter::comparison(kind, FieldPath::from_dotted(path), std::move(v));
}

// Indexes on `a` (non-unique, few values: many ties), `u` (unique), `s` (non-unique text) and
// `o.x`; `b` unindexed and sometimes missing, Null, a list or of another type. The schema types
// the indexed paths, `a`, `s` and `o.x` as optional: an index holds no entry for a row without
// a value there.
void add_indexed_collection(TestSource& source) {
  const auto field = [](const char* name, FieldType type) {
    return FieldSpec{FieldPath{name}, std::move(type), {}};
  };
  source.add_collection(
      kCollection, "id",
      {IndexDef{"by_a", FieldPath{"a"}, IndexKind::NonUnique},
       IndexDef{"by_u", FieldPath{"u"}, IndexKind::Unique},
       IndexDef{"by_s", FieldPath{"s"}, IndexKind::NonUnique},
       IndexDef{"by_ox", FieldPath{"o", "x"}, IndexKind::NonUnique}},
      {field("id", FieldType::int64()), field("a", FieldType::optional(FieldType::int64())),
       field("u", FieldType::int64()), field("s", FieldType::optional(FieldType::string())),
       field("o", FieldType::optional(FieldType::object({field("x", FieldType::int64())})))});
}

TEST(QueryStreaming, LimitsAndOrdersOverEveryPlanKind) {
  TestSource source;
  add_indexed_collection(source);
  for (int64_t id = 0; id < 40; ++id) {
    Row row{{"id", I(id)}, {"a", I(id % 4)}, {"u", I(100 - id)}, {"s", S(id % 2 ? "odd" : "even")}};
    if (id % 5 == 1)
      row.insert("b", RowValue::null());
    else if (id % 5 != 2)
      row.insert("b", I(id % 3));  // ties; id % 5 == 2 lacks b
    source.put(kCollection, row);
  }
  // Rows without a or s, or with Null there.
  for (int64_t id = 40; id < 46; ++id) {
    Row row{{"id", I(id)}, {"u", I(100 - id)}, {"b", I(id % 3)}};
    if (id % 2 == 0) row.insert("a", RowValue::null());
    if (id % 3 == 0)
      row.insert("s", RowValue::null());
    else if (id % 3 == 1)
      row.insert("s", S("odd"));
    source.put(kCollection, row);
  }
  struct Plan {
    std::optional<Filter> filter;
    const char* kind;
  };
  const Plan plans[] = {
      {cmp(Filter::Kind::Eq, "a", ScalarValue::int64(1)), "IndexLookup"},
      {cmp(Filter::Kind::Eq, "u", ScalarValue::int64(90)), "IndexLookup"},
      {Filter::and_of({cmp(Filter::Kind::Eq, "s", ScalarValue::string("odd")),
                       cmp(Filter::Kind::Gte, "id", ScalarValue::int64(9))}),
       "IndexLookup"},
      {cmp(Filter::Kind::Gte, "a", ScalarValue::int64(2)), "IndexRangeLookup"},
      {Filter::and_of({cmp(Filter::Kind::Gt, "u", ScalarValue::int64(70)),
                       cmp(Filter::Kind::Lt, "b", ScalarValue::int64(2))}),
       "IndexRangeLookup"},
      {cmp(Filter::Kind::Lt, "s", ScalarValue::string("f")), "IndexRangeLookup"},
      {cmp(Filter::Kind::Lte, "b", ScalarValue::int64(1)), "CollectionScan"},
      {cmp(Filter::Kind::Gt, "id", ScalarValue::int64(20)), "CollectionScan"},
      {std::nullopt, "CollectionScan"},
  };
  const std::optional<uint64_t> limits[] = {std::nullopt, 0, 1, 3, 7, 1000};
  for (const Plan& p : plans) {
    for (const std::optional<OrderBy>& order :
         {std::optional<OrderBy>(),
          std::optional<OrderBy>(OrderBy{FieldPath{"b"}, OrderDirection::Asc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"b"}, OrderDirection::Desc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"a"}, OrderDirection::Desc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"a"}, OrderDirection::Asc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"u"}, OrderDirection::Asc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"u"}, OrderDirection::Desc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"s"}, OrderDirection::Asc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"s"}, OrderDirection::Desc}),
          std::optional<OrderBy>(OrderBy{FieldPath{"id"}, OrderDirection::Desc})}) {
      for (std::optional<uint64_t> limit : limits) {
        QueryRequest r;
        r.collection_id = kCollection;
        r.filter = p.filter;
        r.order_by = order;
        r.limit = limit;
        const std::string what =
            (p.filter ? filter_text(*p.filter) : "no filter") + " limit " +
            (limit ? std::to_string(*limit) : "none") + " order " +
            (order ? order->path.first() + (order->direction == OrderDirection::Desc ? " desc" : "")
                   : "none");
        EXPECT_EQ(plan_kind(source, r), p.kind) << what;
        expect_like_reference(source, r, what);
      }
    }
  }
  // The ranges on a, u and s ordered by their own path, and the scans ordered by them, walked
  // their index in order.
  EXPECT_GT(source.ordered_walks(), 0);
  for (const char* path : {"a", "u", "s"}) {
    QueryRequest r;
    r.collection_id = kCollection;
    r.order_by = OrderBy{FieldPath{path}, OrderDirection::Asc};
    r.limit = 2;
    const int before = source.ordered_walks();
    ASSERT_TRUE(execute_query_rows(source, r).has_value());
    EXPECT_EQ(source.ordered_walks(), before + 1) << path;
  }
  // Spelled out once: rows without b (2, 7, ...) and with Null b (1, 6, ...) tie as missing and
  // come first under Desc, by id descending; then b = 2, 1, 0, ties by id descending too.
  QueryRequest r;
  r.collection_id = kCollection;
  r.filter = cmp(Filter::Kind::Eq, "a", ScalarValue::int64(2));  // ids 2, 6, 10, ..., 38
  r.order_by = OrderBy{FieldPath{"b"}, OrderDirection::Desc};
  r.limit = 6;
  auto got = execute_query_rows(source, r);
  ASSERT_TRUE(got.has_value());
  std::vector<int64_t> ids;
  for (const Row& row : *got) ids.push_back(id_of(row));
  EXPECT_EQ(ids, (std::vector<int64_t>{26, 22, 6, 2, 38, 14}));
}

// Random rows and random queries with a fixed seed.
TEST(QueryStreaming, AgreesWithAStraightforwardEvaluationOnRandomData) {
  std::mt19937 rng(20261216);
  auto pick = [&](uint32_t n) { return static_cast<int64_t>(rng() % n); };
  auto random_value = [&]() -> ScalarValue {
    switch (pick(8)) {
      case 0: return ScalarValue::float64(static_cast<double>(pick(20)) / 2.0);
      case 1: return ScalarValue::string(std::string(1, static_cast<char>('a' + pick(6))));
      case 2: return ScalarValue::uint64(static_cast<uint64_t>(pick(20)));
      default: return ScalarValue::int64(pick(20));
    }
  };
  const char* const paths[] = {"a", "b", "u", "s", "o.x", "id"};

  std::map<std::string, int> kinds_seen;
  int ordered_walks = 0;
  for (int round = 0; round < 20; ++round) {
    TestSource source;
    add_indexed_collection(source);
    const int64_t n = 1 + pick(150);
    for (int64_t id = 0; id < n; ++id) {
      Row row{{"id", I(id)}, {"u", I(id * 7 - 300)}};
      if (pick(6) != 0) row.insert("a", I(pick(12) - 3));
      if (pick(4) != 0) row.insert("s", S(std::string(1, static_cast<char>('a' + pick(6)))));
      switch (pick(6)) {
        case 0: break;  // missing
        case 1: row.insert("b", RowValue::null()); break;
        case 2: row.insert("b", F(static_cast<double>(pick(20)) / 2.0)); break;
        case 3: row.insert("b", RowValue::list({I(1)})); break;
        default: row.insert("b", I(pick(20))); break;
      }
      if (pick(3) != 0) row.insert("o", Obj({{"x", I(pick(10))}}));
      source.put(kCollection, row);
    }
    for (int q = 0; q < 150; ++q) {
      // Values of the field's own type on indexed paths, as the Python layer converts them (an
      // index answers by key bytes, which carry no type); any type elsewhere.
      auto random_comparison = [&] {
        const std::string path = paths[pick(6)];
        ScalarValue v =
            path == "s" ? ScalarValue::string(std::string(1, static_cast<char>('a' + pick(6))))
            : path == "a" || path == "u" || path == "o.x" ? ScalarValue::int64(pick(20) - 5)
                                                          : random_value();
        return cmp(static_cast<Filter::Kind>(pick(5)), path, std::move(v));
      };
      QueryRequest r;
      switch (pick(5)) {
        case 0: break;
        case 1: r.filter = random_comparison(); break;
        case 2: r.filter = Filter::or_of({random_comparison(), random_comparison()}); break;
        default: {
          std::vector<Filter> elements;
          for (int64_t i = 0, k = 1 + pick(3); i < k; ++i) elements.push_back(random_comparison());
          r.filter = Filter::and_of(std::move(elements));
        }
      }
      if (pick(3) != 0) {
        // Often the path of a single comparison, which a range of its index then serves in order.
        const bool own = r.filter && r.filter->is_comparison() && pick(2) == 0;
        r.order_by = OrderBy{own ? r.filter->path() : FieldPath::from_dotted(paths[pick(6)]),
                             pick(2) ? OrderDirection::Desc : OrderDirection::Asc};
      }
      if (pick(4) != 0) r.limit = static_cast<uint64_t>(pick(3) == 0 ? pick(200) : pick(8));
      r.collection_id = kCollection;
      ++kinds_seen[plan_kind(source, r)];
      expect_like_reference(source, r,
                            "round " + std::to_string(round) + " query " + std::to_string(q) +
                                ": " + (r.filter ? filter_text(*r.filter) : "no filter"));
    }
    ordered_walks += source.ordered_walks();
  }
  EXPECT_GE(ordered_walks, 100);
  // Every plan kind was exercised many times.
  for (const char* kind : {"IndexLookup", "IndexRangeLookup", "CollectionScan"})
    EXPECT_GE(kinds_seen[kind], 100) << kind;
}

// A walk hands each index key's rows out in the table's order of their primary keys: the tie order
// of Int64 keys (negative ones and ones above 255 tell it from their little-endian bytes), and of
// the keys of a collection without a primary field ascending. Unsigned keys above the sign bit,
// and text or bytes keys of eight bytes, which the table orders apart from the others, tell it
// from the tie order of those types. Ties by the primary key, many rows per index key, short keys
// that are prefixes of longer ones, and bytes above 0x7f.
TEST(QueryStreaming, TiesInTheWalksOwnOrderAgreeWithAStraightforwardEvaluation) {
  std::mt19937 rng(20261217);
  auto pick = [&](uint32_t n) { return static_cast<int64_t>(rng() % n); };
  const auto field = [](const char* name, FieldType type) {
    return FieldSpec{FieldPath{name}, std::move(type), {}};
  };
  // Stems of up to five bytes: with the digits after them, some keys are eight bytes long.
  const std::string texts[] = {"",     "a",    "ab", "b", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                               "abcd", "abcde"};
  const std::string bytes[] = {"",
                               std::string(1, '\0'),
                               std::string("\0\x01", 2),
                               "\x7f",
                               "\x80",
                               "\xff",
                               std::string("\xff\0", 2),
                               std::string("\xff\0\xff\0", 4),
                               "\x80\x80\x80\x80\x80"};
  for (const char* primary : {"k", "kb", "id", "w", ""}) {
    const std::optional<std::string> pf =
        *primary ? std::optional<std::string>(primary) : std::nullopt;
    const std::optional<FieldPath> tie =
        pf ? std::optional<FieldPath>(FieldPath{*pf}) : std::nullopt;
    for (int round = 0; round < 4; ++round) {
      TestSource source;
      source.add_collection(kCollection, pf,
                            {IndexDef{"by_a", FieldPath{"a"}, IndexKind::NonUnique},
                             IndexDef{"by_s", FieldPath{"s"}, IndexKind::NonUnique}},
                            {field("id", FieldType::int64()), field("k", FieldType::string()),
                             field("kb", FieldType::bytes()), field("w", FieldType::uint64()),
                             field("a", FieldType::optional(FieldType::int64())),
                             field("s", FieldType::optional(FieldType::string()))});
      const int64_t n = 1 + pick(300);
      for (int64_t id = 0; id < n; ++id) {
        // Distinct keys: a random stem without digits, then digits that differ for every id.
        const int64_t spread = id * 7919 % 1000;
        const std::string digits = (id % 3 ? "" : "/") + std::to_string(spread);
        const std::string kb = bytes[pick(9)] + digits;
        Row row{{"id", I(spread - 500)},
                {"k", S(texts[pick(9)] + digits)},
                {"kb", ScalarValue::bytes(Bytes(kb.begin(), kb.end()))},
                {"w", ScalarValue::uint64(static_cast<uint64_t>(spread) * 0x9e3779b97f4a7c15)}};
        if (pick(5) != 0) row.insert("a", I(pick(4) - 2));  // about 75 rows per value
        if (pick(4) != 0) row.insert("s", S(std::string(1, static_cast<char>('a' + pick(3)))));
        source.put(kCollection, row);
      }
      for (int q = 0; q < 60; ++q) {
        QueryRequest r;
        r.collection_id = kCollection;
        const char* path = pick(2) ? "a" : "s";
        if (pick(3) != 0) {
          const ScalarValue v =
              *path == 'a' ? ScalarValue::int64(pick(5) - 2)
                           : ScalarValue::string(std::string(1, static_cast<char>('a' + pick(3))));
          r.filter = cmp(pick(2) ? Filter::Kind::Gte : Filter::Kind::Lte, path, v);
        }
        if (pick(4) == 0) {
          Filter odd = cmp(Filter::Kind::Lt, "id", ScalarValue::int64(pick(1000) - 500));
          r.filter = r.filter ? Filter::and_of({*r.filter, odd}) : odd;
        }
        r.order_by = OrderBy{FieldPath{path}, pick(2) ? OrderDirection::Desc : OrderDirection::Asc};
        r.limit = static_cast<uint64_t>(pick(2) ? 1 + pick(10) : pick(200));
        auto got = execute_query_rows(source, r);
        ASSERT_TRUE(got.has_value());
        std::vector<int64_t> ids;
        for (const Row& row : *got) ids.push_back(id_of(row));
        EXPECT_EQ(ids, reference(source, r, tie))
            << "primary " << primary << " round " << round << " query " << q << ": "
            << (r.filter ? filter_text(*r.filter) : "no filter") << " order " << path;
      }
      EXPECT_GT(source.ordered_walks(), 20);
    }
  }
}

// The rows of the plan's own walk, unordered and uncut, then ordered and cut: what an ordered
// query gives whatever its index holds.
std::vector<int64_t> ordered_after_walk(const TestSource& source, const QueryRequest& r) {
  QueryRequest all = r;
  all.order_by.reset();
  all.limit.reset();
  std::vector<Row> rows = *execute_query_rows(source, all);
  order_and_limit_rows(rows, r.order_by, r.limit, std::string("id"));
  std::vector<int64_t> out;
  for (const Row& row : rows) out.push_back(id_of(row));
  return out;
}

TEST(QueryStreaming, AnIndexEntryThatDisagreesWithItsRowLeavesTheIndexOrder) {
  TestSource source;
  add_indexed_collection(source);
  for (int64_t id = 0; id < 20; ++id) {
    source.put(kCollection,
               Row{{"id", I(id)}, {"a", I(id % 4)}, {"u", I(id)}, {"s", S(id % 2 ? "b" : "d")}});
  }
  const IndexDef by_a{"by_a", FieldPath{"a"}, IndexKind::NonUnique};
  const IndexDef by_s{"by_s", FieldPath{"s"}, IndexKind::NonUnique};
  // Row 3 (a = 3) also filed under a = 5, row 4 (s = "d") also under "c": each walk that reaches
  // such an entry meets a row of another value, and so does row 9 under s = "A" and seven NULs,
  // the key bytes of an Int64 that a text range reads as text.
  source.put_entry(kCollection, by_a, scalar_key_bytes(ScalarValue::int64(5)),
                   scalar_key_bytes(ScalarValue::int64(3)));
  source.put_entry(kCollection, by_s, Bytes{'c'}, scalar_key_bytes(ScalarValue::int64(4)));
  source.put_entry(kCollection, by_s, scalar_key_bytes(ScalarValue::int64('A')),
                   scalar_key_bytes(ScalarValue::int64(9)));
  const Filter filters[] = {cmp(Filter::Kind::Gte, "a", ScalarValue::int64(2)),
                            cmp(Filter::Kind::Lt, "s", ScalarValue::string("z"))};
  for (const Filter& f : filters) {
    for (OrderDirection dir : {OrderDirection::Asc, OrderDirection::Desc}) {
      for (uint64_t limit : {1, 3, 5, 6, 30}) {
        QueryRequest r;
        r.collection_id = kCollection;
        r.filter = f;
        r.order_by = OrderBy{f.path(), dir};
        r.limit = limit;
        auto got = execute_query_rows(source, r);
        ASSERT_TRUE(got.has_value());
        std::vector<int64_t> ids;
        for (const Row& row : *got) ids.push_back(id_of(row));
        EXPECT_EQ(ids, ordered_after_walk(source, r)) << filter_text(f) << " limit " << limit;
      }
    }
  }
  // Scans ordered by a and s walk the whole index the same way, and leave it the same way.
  for (const char* path : {"a", "s"}) {
    for (OrderDirection dir : {OrderDirection::Asc, OrderDirection::Desc}) {
      for (uint64_t limit : {1, 3, 5, 6, 30}) {
        QueryRequest r;
        r.collection_id = kCollection;
        r.filter = cmp(Filter::Kind::Gte, "id", ScalarValue::int64(0));
        r.order_by = OrderBy{FieldPath{path}, dir};
        r.limit = limit;
        auto got = execute_query_rows(source, r);
        ASSERT_TRUE(got.has_value());
        std::vector<int64_t> ids;
        for (const Row& row : *got) ids.push_back(id_of(row));
        EXPECT_EQ(ids, reference(source, r)) << path << " limit " << limit;
      }
    }
  }
}

// A condition that few rows pass makes an ordered walk look up row after row; past its budget the
// walk gives way to the scan, with the same result.
TEST(QueryStreaming, AnOrderedWalkThatFindsTooFewRowsGivesWayToTheScan) {
  TestSource source;
  add_indexed_collection(source);
  for (int64_t id = 0; id < 6000; ++id) {
    Row row{{"id", I(id)}, {"a", I(id % 50)}, {"u", I(id)}, {"b", I(id % 1000 == 999 ? 1 : 0)}};
    if (id % 7 == 0) row.insert("s", S("t"));
    source.put(kCollection, row);
  }
  for (OrderDirection dir : {OrderDirection::Asc, OrderDirection::Desc}) {
    for (const char* path : {"a", "u", "s"}) {
      QueryRequest r;
      r.collection_id = kCollection;
      r.filter = cmp(Filter::Kind::Eq, "b", ScalarValue::int64(1));
      r.order_by = OrderBy{FieldPath{path}, dir};
      r.limit = 4;
      const int before = source.ordered_walks();
      expect_like_reference(source, r, path);
      // Descending, the rows without s come first and fill the limit before any walk.
      const bool filled_first = dir == OrderDirection::Desc && std::string(path) == "s";
      EXPECT_EQ(source.ordered_walks(), before + (filled_first ? 0 : 1)) << path;
    }
  }
}

}  // namespace
}  // namespace tarnwick
