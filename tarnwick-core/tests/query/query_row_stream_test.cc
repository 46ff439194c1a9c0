/*
 * Checks row streams against orders worked out separately from the values, then the parts of the
 * external sort by themselves. The fixture copies the live database state and queries the copy, so
 * rows can be put in with or without index entries. The sorter is driven alone, with add for each
 * entry, then finish, then next until no row comes, to count its runs and test its byte bound. The
 * run reader is fed whole and damaged payloads, and the private temporary file is checked for its
 * mode and its lack of a name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>

#include "engine_testing.h"
#include "platform/temp_file.h"
#include "query/external_sort.h"
#include "query/row_stream.h"

namespace tarnwick {
namespace {

using enginetest::key_of;
using enginetest::user;

// A "users" collection (id, email unique, team non-unique, nick optional) with rows put straight
// into the state's row table (no index entries) unless inserted through the database.
class RowStreamTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, which is why the bodies can use db_
  // and the two ids without checking them again.
  void SetUp() override {
    auto db = MemoryDatabase::open_in_memory();
    ASSERT_TRUE(db.has_value());
    db_.emplace(std::move(*db));
    auto id = enginetest::register_users(*db_);
    ASSERT_TRUE(id.has_value());
    users_ = *id;
    auto other = enginetest::register_users(*db_, "others");
    ASSERT_TRUE(other.has_value());
    others_ = *other;
  }

  // Rows 0..n-1: nick "n{i % 37}" with two digits, none for every eleventh row (missing).
  static std::optional<std::string> nick_of(int64_t i) {
    if (i % 11 == 0) return std::nullopt;
    // Ids 1 and 38 both give "n01", so there are ties for the primary key to break. Two digits
    // make text order agree with number order.
    return fmt::format("n{:02}", i % 37);
  }
  std::shared_ptr<DatabaseState> state_with_users(int64_t n) {
    // Works on a copy, so db_ itself keeps no trace of these rows. A plan through the email or
    // team index would not find them.
    auto state = std::make_shared<DatabaseState>(db_->live());
    for (int64_t i = 0; i < n; ++i) {
      Row row = user(i, fmt::format("u{}@x", i), "core", nick_of(i));
      state->rows.insert(users_, key_of(i), std::move(row));
    }
    // The same key 0 in the other collection: a scan that strayed out of its own collection would
    // return an extra row.
    state->rows.insert(others_, key_of(0), user(0, "other@x"));
    return state;
  }

  // Reads until a result holds no row. An error is recorded as a failure and ends the loop too, so
  // the ids read before it are still returned.
  static std::vector<int64_t> ids_of(RowStream& stream) {
    std::vector<int64_t> ids;
    for (;;) {
      auto row = stream.next();
      EXPECT_TRUE(row.has_value()) << row.error().display();
      if (!row || !*row) break;
      ids.push_back((*row)->decode().find("id")->as_scalar()->get_if<int64_t>()[0]);
    }
    return ids;
  }

  static QueryRequest ordered(uint32_t collection, std::string path, OrderDirection direction,
                              std::optional<uint64_t> limit = std::nullopt) {
    return QueryRequest{
        .limit = limit,
        .filter = std::nullopt,
        .order_by = OrderBy{.path = FieldPath{std::move(path)}, .direction = direction},
        .collection_id = collection};
  }

  std::optional<MemoryDatabase> db_;
  uint32_t users_ = 0;
  uint32_t others_ = 0;
};

// The documented order, worked out from the values themselves: rows with a nick by nick, those
// without after them, equal nicks by the primary key's little-endian bytes; all reversed for Desc.
std::vector<int64_t> expected_nick_order(int64_t n, OrderDirection direction) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  std::iota(ids.begin(), ids.end(), 0);
  auto rank = [](int64_t i) {
    auto nick =
        i % 11 == 0 ? std::optional<std::string>() : std::optional(fmt::format("n{:02}", i % 37));
    // false sorts before true, so rows with a nick lead. The key makes each rank distinct, so
    // std::sort, which is not stable, has just one possible answer.
    return std::tuple(!nick.has_value(), nick.value_or(""), key_of(i));
  };
  std::sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
    // Swapping the arguments reverses everything, ties and missing nicks included: in Desc the
    // rows without a nick come first.
    return direction == OrderDirection::Asc ? rank(a) < rank(b) : rank(b) < rank(a);
  });
  return ids;
}

TEST_F(RowStreamTest, OrderedStreamsAroundTheBufferSizeMatchOneFullSort) {
  // 2048 entries fit in the sort buffer and 2049 do not, so these sizes cover the empty result,
  // the sort in memory and the merge of several runs.
  for (int64_t n : {0, 1, 2047, 2048, 2049, 9000}) {
    auto state = state_with_users(n);
    for (OrderDirection direction : {OrderDirection::Asc, OrderDirection::Desc}) {
      auto stream = stream_query(state, ordered(users_, "nick", direction));
      ASSERT_TRUE(stream.has_value()) << stream.error().display();
      EXPECT_EQ(ids_of(*stream), expected_nick_order(n, direction)) << n;
    }
  }
}

TEST_F(RowStreamTest, RunsAreWrittenOnlyWhenTheBufferOverflows) {
  const struct {
    size_t entries;
    // Once a run has been written, finish writes the rest of the buffer as a run as well. So 2049
    // entries give 2 runs, and 10000 give four of 2048 and one of 1808.
    size_t runs;
  } cases[] = {{0, 0}, {2047, 0}, {2048, 0}, {2049, 2}, {4096, 2}, {4097, 3}, {10000, 5}};
  for (const auto& c : cases) {
    RowTable rows;
    ExternalSorter sorter(false, 1);
    for (size_t i = 0; i < c.entries; ++i) {
      const Bytes pk = key_of(static_cast<int64_t>(i));
      rows.insert(1, pk, Row{});
      // Seven key values over thousands of entries make long ties, which the primary key must
      // settle across run borders.
      ASSERT_TRUE(
          sorter.add(SortEntry{.key = {static_cast<uint8_t>(i % 7)}, .pk = pk, .missing = false}));
    }
    auto source = sorter.finish(rows);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(sorter.run_count(), c.runs) << c.entries;
    size_t yielded = 0;
    SortEntry previous;
    for (;; ++yielded) {
      auto row = (*source)->next();
      ASSERT_TRUE(row.has_value());
      if (!*row) break;
      SortEntry now{.key = {}, .pk = Bytes((*row)->pk.begin(), (*row)->pk.end()), .missing = false};
      // The source yields rows, not sort entries, so the key is worked out again from the id in
      // the primary key: id 9 gives key 2.
      now.key = {static_cast<uint8_t>(*ByteReader(now.pk).u64() % 7)};
      if (yielded > 0) {
        EXPECT_TRUE(sort_entry_before(previous, now, false));
      }
      previous = std::move(now);
    }
    // The order check alone would not notice a lost entry; the count does.
    EXPECT_EQ(yielded, c.entries);
  }
}

TEST_F(RowStreamTest, LargeKeysSpillAtTheByteBoundAndTheLongestKeyReadsBack) {
  RowTable rows;
  ExternalSorter sorter(true, 1);
  // Three entries with the longest sort key (a tag byte and a maximum-length string): each run
  // holds one, since two would pass the byte bound.
  std::vector<Bytes> keys;
  // The fills go to ids 0, 1 and 2 in an order that is neither rising nor falling, so the merge
  // has to reorder the runs.
  for (uint8_t fill : {0x41, 0x43, 0x42}) keys.push_back(Bytes(kMaxSortKeyLength, fill));
  for (size_t i = 0; i < keys.size(); ++i) {
    const Bytes pk = key_of(static_cast<int64_t>(i));
    rows.insert(1, pk, Row{});
    ASSERT_TRUE(sorter.add(SortEntry{.key = keys[i], .pk = pk, .missing = false}));
  }
  // The second and third add each push out the entry before them. The third entry waits in the
  // buffer until finish writes it, which makes three runs.
  EXPECT_EQ(sorter.run_count(), 2u);
  auto source = sorter.finish(rows);
  ASSERT_TRUE(source.has_value()) << source.error().display();
  EXPECT_EQ(sorter.run_count(), 3u);
  std::vector<Bytes> order;
  for (;;) {
    auto row = (*source)->next();
    ASSERT_TRUE(row.has_value()) << row.error().display();
    if (!*row) break;
    order.emplace_back((*row)->pk.begin(), (*row)->pk.end());
  }
  EXPECT_EQ(order, (std::vector<Bytes>{key_of(1), key_of(2), key_of(0)}));  // descending fills
}

TEST_F(RowStreamTest, EqualValuesComeInPrimaryKeyByteOrder) {
  auto state = std::make_shared<DatabaseState>(db_->live());
  // As little-endian bytes 256 starts with 00 01 and 1 with 01 00, so 256 comes first, against
  // number order.
  for (int64_t id : {1, 256})
    state->rows.insert(users_, key_of(id), user(id, "a@x", "core", "same"));
  auto asc = stream_query(state, ordered(users_, "nick", OrderDirection::Asc));
  ASSERT_TRUE(asc.has_value());
  EXPECT_EQ(ids_of(*asc), (std::vector<int64_t>{256, 1}));
  auto desc = stream_query(state, ordered(users_, "nick", OrderDirection::Desc));
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(ids_of(*desc), (std::vector<int64_t>{1, 256}));
}

TEST_F(RowStreamTest, LimitsCutTheSortedOutput) {
  auto state = state_with_users(3000);
  const std::vector<int64_t> all = expected_nick_order(3000, OrderDirection::Desc);
  // 3000 rows overflow the sort buffer, so the limit is applied to merged runs. 0 gives no rows,
  // and 5000, more than there are, gives them all.
  for (uint64_t limit : {0u, 1u, 5u, 2500u, 5000u}) {
    auto stream = stream_query(state, ordered(users_, "nick", OrderDirection::Desc, limit));
    ASSERT_TRUE(stream.has_value());
    const size_t want = std::min<size_t>(limit, all.size());
    EXPECT_EQ(ids_of(*stream),
              std::vector<int64_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want)));
  }
}

// An unordered scan walks one collection in the table's order, or, over a published snapshot, in
// ascending byte order of the primary keys; a filter and a limit keep that order.
TEST_F(RowStreamTest, AnUnorderedScanWalksOneCollectionInTheOrderAskedFor) {
  // 600 ids reach into the second key byte, so byte order differs from number order: 256 comes
  // before 1.
  auto state = state_with_users(600);
  const auto table_order = [](int64_t a, int64_t b) {
    return RowKeyLess::pk_less(key_of(a), key_of(b));
  };
  const auto byte_order = [](int64_t a, int64_t b) { return key_of(a) < key_of(b); };
  for (const auto& [order, less] :
       {std::pair<ScanOrder, std::function<bool(int64_t, int64_t)>>{ScanOrder::Table, table_order},
        {ScanOrder::KeyBytes, byte_order}}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::vector<int64_t> want(600);
    std::iota(want.begin(), want.end(), 0);
    std::sort(want.begin(), want.end(), less);
    QueryRequest request{.limit = std::nullopt,
                         .filter = std::nullopt,
                         .order_by = std::nullopt,
                         .collection_id = users_};
    auto stream = stream_query(state, request, order);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(ids_of(*stream), want);

    request.filter = Filter::gte(FieldPath{"id"}, ScalarValue::int64(590));
    // The limit must count rows that pass the filter, not rows scanned. In byte order the first
    // rows scanned are 0, 256 and 512, none of which pass, and the four wanted are 590 to 593.
    request.limit = 4;
    stream = stream_query(state, request, order);
    ASSERT_TRUE(stream.has_value());
    std::vector<int64_t> high;
    std::copy_if(want.begin(), want.end(), std::back_inserter(high),
                 [](int64_t i) { return i >= 590; });
    high.resize(4);
    EXPECT_EQ(ids_of(*stream), high);
  }
}

TEST_F(RowStreamTest, AnEqualityOnThePrimaryKeyLooksAtOneRow) {
  auto state = state_with_users(50);
  auto id_is = [](int64_t v) { return Filter::eq(FieldPath{"id"}, ScalarValue::int64(v)); };
  auto both = [](Filter a, Filter b) {
    std::vector<Filter> elements;
    elements.push_back(std::move(a));
    elements.push_back(std::move(b));
    return Filter::and_of(std::move(elements));
  };
  // The table holds ids 0 to 49, so 70 is absent. A match on the key does not excuse the other
  // condition: id < 5 with id = 7 gives nothing, though row 7 exists.
  const struct {
    Filter filter;
    std::vector<int64_t> want;
  } cases[] = {
      {id_is(7), {7}},
      {id_is(70), {}},
      {both(Filter::lt(FieldPath{"id"}, ScalarValue::int64(10)), id_is(7)), {7}},
      {both(Filter::lt(FieldPath{"id"}, ScalarValue::int64(5)), id_is(7)), {}},
      {Filter::eq(FieldPath{"id"}, ScalarValue::uint64(7)), {}},  // another variant never matches
  };
  for (const auto& c : cases) {
    QueryRequest request{.limit = std::nullopt,
                         .filter = c.filter,
                         .order_by = std::nullopt,
                         .collection_id = users_};
    auto stream = stream_query(state, request);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(ids_of(*stream), c.want) << filter_text(c.filter);
  }
}

TEST_F(RowStreamTest, IndexPathsYieldTheirRowsAndReportMissingOnes) {
  // These rows go in through the database so that they get index entries, and the state is copied
  // only afterwards so that it holds them.
  for (int64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(db_->insert(users_, user(i, fmt::format("u{}@x", i), i % 2 ? "odd" : "even")));
  }
  auto state = std::make_shared<DatabaseState>(db_->live());
  QueryRequest by_team{
      .limit = std::nullopt,
      .filter = Filter::eq(FieldPath{"team"}, ScalarValue::string("odd")),
      .order_by = OrderBy{.path = FieldPath{"id"}, .direction = OrderDirection::Desc},
      .collection_id = users_};
  auto stream = stream_query(state, by_team);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(ids_of(*stream), (std::vector<int64_t>{5, 3, 1}));

  QueryRequest by_email{.limit = std::nullopt,
                        .filter = Filter::eq(FieldPath{"email"}, ScalarValue::string("u4@x")),
                        .order_by = std::nullopt,
                        .collection_id = users_};
  stream = stream_query(state, by_email);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(ids_of(*stream), (std::vector<int64_t>{4}));

  // Removes the row but leaves its index entry. stream_query still succeeds; the error comes from
  // next, when the entry leads to a row that is gone.
  state->rows.erase(users_, key_of(4));
  stream = stream_query(state, by_email);
  ASSERT_TRUE(stream.has_value());
  auto row = stream->next();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error(), EngineError(SchemaError::index_row_missing(users_, "by_email")));
}

TEST_F(RowStreamTest, RefusesUnknownCollectionsAndOverlongLimits) {
  auto state = state_with_users(1);
  QueryRequest request{
      .limit = std::nullopt, .filter = std::nullopt, .order_by = std::nullopt, .collection_id = 99};
  // Both refusals come from stream_query itself, before there is a stream to read.
  auto stream = stream_query(state, request);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), EngineError(SchemaError::unknown_collection(99)));
  request.collection_id = users_;
  request.limit = MAX_QUERY_LIMIT + 1;
  stream = stream_query(state, request);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), EngineError::query("query limit 1048577 exceeds maximum 1048576"));
}

TEST_F(RowStreamTest, AStreamKeepsTheStateItWasMadeOver) {
  auto state = state_with_users(10);
  auto stream = stream_query(state, ordered(users_, "id", OrderDirection::Asc));
  ASSERT_TRUE(stream.has_value());
  // Takes id 0 off the stream, which is why the list below starts at 1.
  auto first = stream->next();
  state->rows.insert(users_, key_of(100), user(100, "late@x"));  // not seen: the stream's copy
  // Drops the test's own reference, so the stream has to keep the state alive by itself.
  state.reset();
  std::vector<int64_t> ids = ids_of(*stream);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// ---------------------------------------------------------------------------------------------
// The run reader over damaged payloads

Result<std::optional<SortEntry>> read_from(const Bytes& payload, uint64_t* cursor) {
  // Copies whatever range it is asked for, so read_sort_entry must compare lengths with the
  // payload size before it calls this.
  auto read = [&](uint64_t at, std::span<uint8_t> out) -> Result<void> {
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return {};
  };
  // The buffers of an earlier entry are reused and must not leak into the next one.
  SortEntry entry{.key = Bytes(40, 7), .pk = Bytes(40, 7), .missing = true};
  // There are three outcomes: an error, false at the end of the payload, or true with entry filled
  // in.
  auto got = read_sort_entry(read, payload.size(), cursor, entry);
  if (!got) return fail(std::move(got.error()));
  if (!*got) return std::optional<SortEntry>();
  return std::optional<SortEntry>(std::move(entry));
}

TEST(SpillRun, EntriesReadBackAndDamageIsRefused) {
  ByteWriter run;
  append_sort_entry(run, SortEntry{.key = {1, 2}, .pk = {9}, .missing = false});
  append_sort_entry(run, SortEntry{.key = {}, .pk = {}, .missing = true});
  uint64_t cursor = 0;
  auto a = read_from(run.bytes(), &cursor);
  ASSERT_TRUE(a.has_value() && *a);
  EXPECT_EQ(**a, (SortEntry{.key = {1, 2}, .pk = {9}, .missing = false}));
  auto b = read_from(run.bytes(), &cursor);
  ASSERT_TRUE(b.has_value() && *b);
  EXPECT_TRUE((*b)->missing);
  // A cursor exactly at the end means there are no more entries and is not an error; an entry that
  // breaks off part way is.
  auto end = read_from(run.bytes(), &cursor);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);

  // Builds one entry by hand: flag byte, key length, then, if pk_length is given, the key and the
  // primary key length, then a tail of zeros. lengths(3, nullopt, 2) declares a key of 3 bytes but
  // holds 2, and lengths(0, 5, 4) has a primary key one byte short.
  auto lengths = [](uint32_t key_length, std::optional<uint32_t> pk_length, size_t tail) {
    ByteWriter w;
    w.u8(0);
    w.u32(key_length);
    if (pk_length) {
      w.raw(Bytes(key_length, 0));
      w.u32(*pk_length);
    }
    w.raw(Bytes(tail, 0));
    return std::move(w).take();
  };
  const std::string truncated = "external sort spill segment truncated";
  const struct {
    Bytes payload;
    // The two oversized payloads end right after the bad length, yet the wanted message names the
    // length and not a truncation: the maximum is checked before the bytes are looked for. The
    // key's maximum is one byte above the primary key's.
    std::string message;
  } cases[] = {
      {Bytes{0}, truncated},
      {Bytes{0, 1, 0, 0}, truncated},
      {lengths(3, std::nullopt, 2), truncated},
      {lengths(2, std::nullopt, 2), truncated},
      {lengths(0, 5, 4), truncated},
      {lengths(16777218, std::nullopt, 0),
       "external sort spill key: invalid catalog payload: field length 16777218 exceeds maximum "
       "16777217"},
      {lengths(0, 16777217, 0),
       "external sort spill pk: invalid catalog payload: field length 16777217 exceeds maximum "
       "16777216"},
  };
  for (const auto& c : cases) {
    uint64_t at = 0;
    auto got = read_from(c.payload, &at);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().display(), EngineError::query(c.message).display());
    // A refused read leaves the cursor where it was.
    EXPECT_EQ(at, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Private temporary files

TEST(PrivateTempFile, HasNoNameAndOnlyItsOwnerMayReadIt) {
  enginetest::TempDir dir;
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the mode
  // The result is checked only after the old mask is back, because the umask belongs to the whole
  // process and a failed ASSERT would return before restoring it.
  auto file = create_private_temp_file(dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  struct stat st{};
  ASSERT_EQ(::fstat(file->descriptor(), &st), 0);
  // A link count of zero means no directory entry leads to the file, so it lasts only while it is
  // held open.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const Bytes data{1, 2, 3};
  ASSERT_TRUE(file->write_all_at(0, data));
  Bytes back(3);
  ASSERT_TRUE(file->read_exact_at(0, back));
  EXPECT_EQ(back, data);

  auto missing = create_private_temp_file(dir.path() + "/absent");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace tarnwick
