/*
 * Checks a transcoder that turns encoded records straight into stored rows, mainly by comparing it
 * with a slower reference route: decode the record, put the key back into the row, encode that
 * row. A seeded generator fills a layout with values, the values are written as a record, and both
 * routes must then agree on the key and the row. Other tests feed the values in directly, damage
 * the records byte by byte, or offer values, records and layouts that must be refused. The slab
 * tests follow memory instead: rows built in shared blocks have to stay readable until their last
 * reference goes, and the blocks have to be given back after that.
 */
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/record_transcoder.h"
#include "record/stored_row.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

// Written into records by record_of and expected by the transcoder from prepared, so both sides
// must use the same pair. The two numbers differ, so passing them in the wrong order does not go
// unnoticed.
constexpr uint32_t kCollection = 7;
constexpr uint32_t kVersion = 3;

FieldSpec field(std::string name, FieldType type) {
  return FieldSpec{FieldPath{std::move(name)}, std::move(type), {}};
}

// A flat layout of every kind of type, names out of order, the key in the middle.
std::vector<FieldSpec> every_type_layout() {
  std::vector<FieldSpec> inner;
  inner.push_back(field("y", FieldType::uuid()));
  inner.push_back(field("b", FieldType::optional(FieldType::bytes())));
  std::vector<FieldSpec> members;
  members.push_back(field("zeta", FieldType::string()));
  members.push_back(field("alpha", FieldType::optional(FieldType::float64())));
  members.push_back(field("mid", FieldType::list(FieldType::string())));
  members.push_back(field("inner", FieldType::object(std::move(inner))));
  // "al" is a prefix of "alpha", so ordering the members by name has to settle a tie on the shared
  // bytes by length.
  members.push_back(field("al", FieldType::int64()));
  std::vector<FieldSpec> tag_members;
  tag_members.push_back(field("v", FieldType::uint64()));
  tag_members.push_back(field("k", FieldType::string()));
  std::vector<FieldSpec> f;
  f.push_back(field("score", FieldType::float64()));
  f.push_back(field("active", FieldType::boolean()));
  f.push_back(field("id", FieldType::int64()));
  f.push_back(field("count", FieldType::uint64()));
  f.push_back(field("name", FieldType::string()));
  f.push_back(field("blob", FieldType::bytes()));
  f.push_back(field("uid", FieldType::uuid()));
  f.push_back(field("at", FieldType::timestamp()));
  f.push_back(field("nick", FieldType::optional(FieldType::string())));
  // Null can arise at the outer or the inner level, and the generator produces the same
  // RowValue::null() for both, so a row does not tell which level was empty.
  f.push_back(field("maybe", FieldType::optional(FieldType::optional(FieldType::int64()))));
  f.push_back(field("nums", FieldType::list(FieldType::int64())));
  f.push_back(field("tags", FieldType::list(FieldType::object(std::move(tag_members)))));
  f.push_back(field("profile", FieldType::object(std::move(members))));
  f.push_back(field("kind", FieldType::enumeration({"red", "green", "blue"})));
  f.push_back(
      field("grid", FieldType::list(FieldType::list(FieldType::optional(FieldType::uuid())))));
  f.push_back(field("empty", FieldType::object({})));
  // In byte order a capital Z sorts before all lowercase letters, so this last field comes first
  // by name; an ordering that ignored case would put it elsewhere.
  f.push_back(field("Zcaps", FieldType::int64()));
  return f;
}

// The key is found by position: index 2 is "id" in every_type_layout, and other layouts passed to
// these helpers must also have the key third. The result refers into the vector, so the layout has
// to outlive it.
const FieldSpec& primary_of(const std::vector<FieldSpec>& f) { return f[2]; }

// Values follow from the seed and the order of calls alone. The draws use remainders and shifts on
// mt19937_64, whose output the standard fixes, rather than library distributions, whose results
// may differ between implementations. Adding a draw anywhere changes every later value.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  RowValue value(const FieldType& t) {
    switch (t.tag()) {
      // Null comes up one time in three per level, so a doubly optional field is null with a
      // chance of 1/3 + 2/3 * 1/3 = 5/9.
      case FieldTypeTag::Optional: return below(3) == 0 ? RowValue::null() : value(t.inner());
      case FieldTypeTag::List: {
        RowValue::List items;
        // The length, 0 to 4, is drawn once before the loop; the elements then take their own
        // draws from the same generator.
        for (uint64_t n = below(5); n > 0; --n) items.push_back(value(t.inner()));
        return RowValue::list(std::move(items));
      }
      case FieldTypeTag::Object: {
        ValueMap m;
        for (const FieldSpec& member : t.members())
          m.insert(member.path.first(), value(member.type));
        return RowValue::object(std::move(m));
      }
      case FieldTypeTag::Enum: return ScalarValue::string(t.variants()[below(t.variants().size())]);
      default: return scalar(t.tag());
    }
  }

  ScalarValue scalar(FieldTypeTag tag) {
    switch (tag) {
      case FieldTypeTag::Bool: return ScalarValue::boolean(below(2) == 1);
      case FieldTypeTag::Int64: return ScalarValue::int64(static_cast<int64_t>(number()));
      case FieldTypeTag::Uint64: return ScalarValue::uint64(number());
      // Raw bits rather than a numeric range, so NaN, infinities, subnormals and negative zero can
      // come up too.
      case FieldTypeTag::Float64: return ScalarValue::float64(std::bit_cast<double>(rng_()));
      case FieldTypeTag::String: return ScalarValue::string(text());
      case FieldTypeTag::Bytes: {
        Bytes b(below(40));
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng_());
        return ScalarValue::bytes(std::move(b));
      }
      case FieldTypeTag::Uuid: {
        UuidBytes u;
        for (uint8_t& x : u) x = static_cast<uint8_t>(rng_());
        return ScalarValue::uuid(u);
      }
      // Timestamps end up here, as would any tag without a case above; value() deals with
      // optionals, lists, objects and enums first, so they do not reach this line.
      default: return ScalarValue::timestamp(static_cast<int64_t>(number()));
    }
  }

 private:
  // Gives 0 to n - 1. n must not be zero, so an enum type needs at least one variant before
  // value() may pick from it.
  uint64_t below(uint64_t n) { return rng_() % n; }
  // Small, large and negative values, so that every varint length comes up.
  uint64_t number() { return rng_() >> below(64); }
  std::string text() {
    // Pieces of one, two, three and four UTF-8 bytes. Only whole pieces are joined, so the text is
    // valid UTF-8 whatever is drawn, and it may be empty.
    static const char* const pieces[] = {"a", "Z", "é", "€", "😀", " ", "0", "\x7f"};
    std::string s;
    for (uint64_t n = below(12); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }
  std::mt19937_64 rng_;
};

// Fills in the key field like any other, which is why tests can read the key back out of the row
// under "id".
Row random_row(RandomValues& random, const std::vector<FieldSpec>& layout) {
  Row values;
  for (const FieldSpec& f : layout) values.insert(f.path.first(), random.value(f.type));
  return values;
}

// Writes the values in the order positional_fields gives, with the key passed separately. Each
// positional field must be present in the row, because the result of find is dereferenced at once.
// A failed encoding marks the test as failed and yields an empty record, so the caller carries on.
Bytes record_of(const std::vector<FieldSpec>& layout, const Row& values, const ScalarValue& key,
                RecordOp op) {
  std::vector<RecordFieldValue> pairs;
  for (const FieldSpec* f : positional_fields(layout, primary_of(layout).path.first()))
    pairs.emplace_back(*f, *values.find(f->path.first()));
  auto bytes = encode_record_payload_positional(kCollection, kVersion, op, key,
                                                primary_of(layout).type, pairs);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// Today's path: the decoded record's row with the key under its name, encoded.
std::optional<std::pair<ScalarValue, RowPtr>> through_a_row(const std::vector<FieldSpec>& layout,
                                                            std::span<const uint8_t> payload) {
  const FieldSpec& primary = primary_of(layout);
  // The collection, version and op of the decoded record are not looked at here; a caller that
  // cares about them has to compare them itself.
  auto decoded = decode_record_payload(payload, primary.path.first(), primary, layout);
  if (!decoded) return std::nullopt;
  // Only the values are moved out of the decoded record; its key is still needed twice below.
  Row row = std::move(decoded->values);
  row.insert(primary.path.first(), RowValue(decoded->key));
  return std::pair{decoded->key, StoredRow::encode(row)};
}

// Bound to the same collection and version that record_of writes, so its records match unless a
// test alters them.
RecordTranscoder prepared(const std::vector<FieldSpec>& layout) {
  const FieldSpec& primary = primary_of(layout);
  auto t =
      RecordTranscoder::prepare(kCollection, kVersion, primary.path.first(), primary.type, layout);
  EXPECT_TRUE(t);
  return std::move(*t);
}

TEST(RecordTranscoder, RandomRecordsBecomeTheStoredRowsOfTheirDecodedRows) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(20261216);
  for (int i = 0; i < 400; ++i) {
    const Row values = random_row(random, layout);
    const ScalarValue key = *values.find("id")->as_scalar();
    // Inserts and updates alternate, since both carry a full row and must give the same result.
    const Bytes record =
        record_of(layout, values, key, i % 2 == 0 ? RecordOp::Insert : RecordOp::Update);
    auto want = through_a_row(layout, record);
    auto got = t.transcode(record);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << "record " << i;
    EXPECT_EQ(got->first, want->first);
    EXPECT_TRUE(*got->second == *want->second) << "record " << i;
    // Also compared with the values the record was written from, which catches a mistake that both
    // routes share.
    EXPECT_TRUE(*got->second == values);
  }
}

// The values of `values` under the layout's positional fields, in record order.
std::vector<const RowValue*> record_values(const std::vector<FieldSpec>& layout,
                                           const Row& values) {
  // The pointers lead into the given row, so it must stay alive and unchanged while they are in
  // use.
  std::vector<const RowValue*> out;
  for (const FieldSpec* f : positional_fields(layout, primary_of(layout).path.first()))
    out.push_back(values.find(f->path.first()));
  return out;
}

TEST(RecordTranscoder, TheValuesARecordIsWrittenFromMakeTheStoredRowOfTheRecord) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(20261217);
  for (int i = 0; i < 400; ++i) {
    const Row values = random_row(random, layout);
    const ScalarValue key = *values.find("id")->as_scalar();
    auto want = t.transcode(record_of(layout, values, key, RecordOp::Insert));
    // Takes the key and values without any record in between; the expected row comes from writing
    // those same values as a record and transcoding it.
    auto got = t.encode(key, record_values(layout, values));
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << "row " << i;
    EXPECT_TRUE(**got == *want->second) << "row " << i;
  }
  // An absent field is the Null its record holds.
  Row values = random_row(random, layout);
  // Relies on insert replacing the random value the row already holds, so that the record carries
  // a Null for this field.
  values.insert("nick", RowValue::null());
  const ScalarValue key = *values.find("id")->as_scalar();
  auto want = t.transcode(record_of(layout, values, key, RecordOp::Insert));
  std::vector<const RowValue*> given = record_values(layout, values);
  // The entry is matched by its address, not by being null, so another field that happens to be
  // null, such as "maybe", keeps its pointer.
  for (const RowValue*& v : given) {
    if (v == values.find("nick")) v = nullptr;
  }
  auto got = t.encode(key, given);
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(**got == *want->second);
}

TEST(RecordTranscoder, ValuesNoRecordOfTheLayoutReadsBackAsAreLeftToTheRecord) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(7);
  const Row good = random_row(random, layout);
  const ScalarValue key = *good.find("id")->as_scalar();
  // The unchanged row must be accepted first; otherwise the refusals below would prove nothing
  // about the single change made in each.
  ASSERT_TRUE(t.encode(key, record_values(layout, good)));
  const RowValue profile = *good.find("profile");
  RowValue::Object renamed = *profile.as_object();
  // Copied before the erase, because find points into the object. The name "zzz" sorts last just
  // as "zeta" did, so the number, order and types of the members stay right and only the name can
  // give the change away.
  RowValue zeta = *renamed.find("zeta");
  renamed.erase("zeta");
  renamed.insert("zzz", zeta);
  RowValue::Object short_one = *profile.as_object();
  short_one.erase("al");
  struct Case {
    const char* what;
    const char* name;
    RowValue value;
  };
  // Each case replaces one field of the good row. Byte 0xff occurs nowhere in UTF-8, and 0xc3
  // opens a two-byte sequence that the string ends too early to complete.
  const std::vector<Case> cases = {
      {"a string that is no UTF-8", "name", ScalarValue::string("a\xff")},
      {"an enum value that is no UTF-8", "kind", ScalarValue::string("\xc3")},
      {"a scalar of another type", "count", ScalarValue::int64(1)},
      {"a null under a required type", "score", RowValue::null()},
      {"a list under an object type", "profile", RowValue::list({})},
      {"an object with a member of another name", "profile", RowValue::object(renamed)},
      {"an object without a member", "profile", RowValue::object(short_one)},
      {"a scalar under a list type", "nums", ScalarValue::int64(1)},
  };
  for (const Case& c : cases) {
    Row bad = good;
    bad.insert(c.name, c.value);
    EXPECT_FALSE(t.encode(key, record_values(layout, bad))) << c.what;
  }
  EXPECT_FALSE(t.encode(ScalarValue::string("1"), record_values(layout, good)))
      << "a key of another type";
  std::vector<const RowValue*> fewer = record_values(layout, good);
  fewer.pop_back();
  EXPECT_FALSE(t.encode(key, fewer)) << "fewer values than the record holds";
}

// Every cut and every changed byte of some records: the transcoder takes a record exactly when
// the decoder reads it as a write of this collection and version, and then makes the same row.
// What it does not take is left to the decoder, which reports the record's fault.
TEST(RecordTranscoder, DamagedRecordsAreTakenOnlyWhenTheDecoderReadsThem) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(7);
  // A failed ASSERT leaves only this lambda, so the remaining cuts and changes are still tried.
  const auto check = [&](const Bytes& record) {
    const FieldSpec& primary = primary_of(layout);
    auto decoded = decode_record_payload(record, primary.path.first(), primary, layout);
    // The decoder alone would also accept deletes and records of other collections or versions, so
    // these conditions are added to get the transcoder's own rule.
    const bool takes = decoded && decoded->collection_id == kCollection &&
                       decoded->schema_version == kVersion && decoded->op != RecordOp::Delete;
    auto got = t.transcode(record);
    ASSERT_EQ(got.has_value(), takes);
    if (!got) return;
    auto want = through_a_row(layout, record);
    EXPECT_EQ(got->first, want->first);
    EXPECT_TRUE(*got->second == *want->second);
  };
  // Each byte of a record leads to several full decodes, so the work grows with the square of the
  // record's length; raise the count with care.
  for (int i = 0; i < 2; ++i) {
    const Row values = random_row(random, layout);
    const Bytes record =
        record_of(layout, values, *values.find("id")->as_scalar(), RecordOp::Insert);
    // Runs from the empty record up to and including the whole one, which must still be taken.
    for (size_t n = 0; n <= record.size(); ++n) check(Bytes(record.begin(), record.begin() + n));
    for (size_t at = 0; at < record.size(); ++at) {
      for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0xff}}) {
        Bytes changed = record;
        changed[at] = v;
        check(changed);
        // Starts from the original byte, not from v. Flipping this bit turns 'a' (0x61) into '!'
        // (0x21), for example, so text stays decodable and both routes must show the same altered
        // row.
        changed[at] = static_cast<uint8_t>(record[at] ^ 0x40);
        check(changed);
      }
    }
    Bytes longer = record;
    longer.push_back(0);
    check(longer);
  }
}

TEST(RecordTranscoder, RecordsItDoesNotTakeAreLeftToTheDecoder) {
  // The key stands third, as primary_of requires, and is a string here, so it is passed separately
  // and left out of the row built below.
  const std::vector<FieldSpec> layout = {field("xs", FieldType::list(FieldType::object({}))),
                                         field("n", FieldType::int64()),
                                         field("id", FieldType::string())};
  const RecordTranscoder t = prepared(layout);
  const ScalarValue key = ScalarValue::string("k");
  const auto record = [&](RecordOp op, uint64_t elements) {
    Row values;
    values.insert("n", ScalarValue::int64(5));
    values.insert("xs", RowValue::list(RowValue::List(elements, RowValue::object({}))));
    return record_of(layout, values, key, op);
  };
  EXPECT_TRUE(t.transcode(record(RecordOp::Insert, 3)));
  EXPECT_FALSE(t.transcode(record(RecordOp::Delete, 3)));
  // Empty objects cost no bytes: past the value budget the decoder refuses the record, and so
  // does the transcoder.
  const Bytes over = record(RecordOp::Insert, 5000);
  const FieldSpec& primary = primary_of(layout);
  // Confirms the premise first: if the decoder accepted this many elements, the refusal expected
  // next would be wrong.
  ASSERT_FALSE(decode_record_payload(over, "id", primary, layout));
  EXPECT_FALSE(t.transcode(over));
  // The records carry version 3 while this transcoder is prepared for 4, so an otherwise good
  // record must be refused.
  auto other_version =
      RecordTranscoder::prepare(kCollection, kVersion + 1, "id", primary.type, layout);
  ASSERT_TRUE(other_version);
  EXPECT_FALSE(other_version->transcode(record(RecordOp::Insert, 1)));
}

// Rows made in a slab's blocks are the rows made one by one; they outlive the slab, are dropped
// in any order on several threads, and each block is freed once, with the last of its rows.
TEST(RecordTranscoder, RowsMadeInBlocksAreFreedWithTheLastRowOfTheirBlockOnAnyThread) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(42);
  std::vector<Bytes> records;
  std::vector<RowPtr> wanted;
  size_t total = 0;
  // Past one whole block, so that both a mapped block and a smaller one from the heap are made.
  while (total < StoredRowSlab::kBlockBytes * 5 / 4) {
    if (records.size() < 300) {
      Row values;
      for (const FieldSpec& f : layout) values.insert(f.path.first(), random.value(f.type));
      records.push_back(
          record_of(layout, values, *values.find("id")->as_scalar(), RecordOp::Insert));
      wanted.push_back(StoredRow::encode(values));
    } else {  // the same records again
      // With 300 entries present the index is 0, with 301 it is 1, and so on. Neither vector has
      // grown when its own index is taken, so a record and its wanted row stay paired.
      records.push_back(records[records.size() % 300]);
      wanted.push_back(wanted[wanted.size() % 300]);
    }
    total += records.back().size();
  }
  // Expected: all the bytes; half of them (the rest made one by one); a few rows' worth.
  for (const size_t expected : {total, total / 2, size_t{2000}}) {
    SCOPED_TRACE(expected);
    // Taken before the slab exists, so that the later checks measure only what this round adds.
    const size_t before = EngineTesting::slab_bytes_held();
    std::vector<RowPtr> rows;
    {
      // The slab is destroyed at the end of this scope while the rows live on, so bytes still held
      // afterwards are kept by the rows alone.
      StoredRowSlab slab;
      slab.expect(expected);
      for (const Bytes& record : records) {
        auto got = t.transcode(record, &slab);
        ASSERT_TRUE(got);
        rows.push_back(std::move(got->second));
        ASSERT_TRUE(*rows.back() == *wanted[rows.size() - 1]);
      }
    }
    EXPECT_GT(EngineTesting::slab_bytes_held(), before);
    // The first and the last row made stay to the end; the others go, a copy of each on another
    // thread too, in a random order.
    std::vector<size_t> order(rows.size() - 2);
    // Holds the indexes 1 to size - 2: with ten rows these are 1 to 8, leaving rows 0 and 9 in
    // place.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(expected));
    std::vector<std::vector<std::pair<RowPtr, size_t>>> shares(4);
    for (size_t i = 0; i < order.size(); ++i)
      shares[i % shares.size()].emplace_back(rows[order[i]], order[i]);
    // Once the originals are dropped, the copies in the shares are the last references, so the
    // rows are released on the threads.
    for (size_t i : order) rows[i] = nullptr;
    {
      // A jthread joins when destroyed, so leaving this scope waits for all drops; the shares and
      // wanted rows captured by reference outlive the threads.
      std::vector<std::jthread> threads;
      for (auto& share : shares) {
        threads.emplace_back([&share, &wanted] {
          for (auto& [row, i] : share) {
            // Compared just before its release, while neighbours in the same block may already be
            // gone or be going on other threads.
            EXPECT_TRUE(*row == *wanted[i]);
            row = nullptr;
          }
        });
      }
    }
    EXPECT_TRUE(*rows.front() == *wanted.front());
    EXPECT_TRUE(*rows.back() == *wanted.back());
    EXPECT_GT(EngineTesting::slab_bytes_held(), before);
    rows.front() = nullptr;
    EXPECT_TRUE(*rows.back() == *wanted.back());
    rows.back() = nullptr;
    // Back to the starting figure exactly: a block kept too long would leave it higher, and one
    // subtracted twice would leave it lower.
    EXPECT_EQ(EngineTesting::slab_bytes_held(), before);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A row dropped while its block lives on is poisoned: a use after its last reference is reported.
TEST(RecordTranscoder, ARowDroppedInALiveBlockIsPoisoned) {
  const std::vector<FieldSpec> layout = every_type_layout();
  const RecordTranscoder t = prepared(layout);
  RandomValues random(3);
  Row values;
  for (const FieldSpec& f : layout) values.insert(f.path.first(), random.value(f.type));
  const Bytes record = record_of(layout, values, *values.find("id")->as_scalar(), RecordOp::Insert);
  StoredRowSlab slab;
  slab.expect(4 * record.size());
  // This row is held to the end so that its block stays alive after the other row goes.
  RowPtr kept = t.transcode(record, &slab)->second;
  RowPtr dropped = t.transcode(record, &slab)->second;
  // The raw address is taken while the row is still referenced, because the pointer is null after
  // the drop. It is only used to ask about poisoning and is not read through.
  const StoredRow* at = dropped.get();
  EXPECT_FALSE(__asan_address_is_poisoned(at));
  dropped = nullptr;
  EXPECT_TRUE(__asan_address_is_poisoned(at));
  EXPECT_FALSE(__asan_address_is_poisoned(kept.get()));
}
#endif

TEST(RecordTranscoder, LayoutsItDoesNotCoverGetNoTranscoder) {
  const FieldType key = FieldType::int64();
  // The key field is sound in each layout, so the refusal comes from the second field: a path of
  // two parts, a repeated name, a repeated member name, a member path of two parts, and an empty
  // member path inside a list. The last three show that nested objects are examined as well.
  const std::vector<std::vector<FieldSpec>> layouts = {
      {field("id", key), FieldSpec{FieldPath{"a", "b"}, FieldType::int64(), {}}},
      {field("id", key), field("a", FieldType::int64()), field("a", FieldType::string())},
      {field("id", key), field("o", FieldType::object({field("m", key), field("m", key)}))},
      {field("id", key), field("o", FieldType::object({FieldSpec{FieldPath{"m", "n"}, key, {}}}))},
      {field("id", key),
       field("o", FieldType::list(FieldType::object({FieldSpec{FieldPath{}, key, {}}})))},
  };
  for (const auto& layout : layouts)
    EXPECT_FALSE(RecordTranscoder::prepare(1, 1, "id", key, layout));
  // The layout is otherwise plain and the key type agrees with its field, so what is refused is a
  // list serving as the key.
  EXPECT_FALSE(RecordTranscoder::prepare(1, 1, "id", FieldType::list(key),
                                         {field("id", FieldType::list(key))}));
}

}  // namespace
}  // namespace tarnwick
