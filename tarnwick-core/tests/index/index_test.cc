/*
 * Tests secondary indexes from bytes to queries: the payload codec, the in-memory state that
 * entries are applied to, range reads and ordered walks, and the entries that row writes produce.
 * Most tests build entries with entry(), apply them to an IndexState and compare what comes back
 * with a list worked out separately. A state can also come from a batch of deferred inserts or
 * from from_entries over a decoded payload, and it must then equal the one made entry by entry.
 * Primary keys have two orders here, raw bytes and PrimaryKeyOrder, and the call used decides
 * which applies.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "record/primary_key_order.h"
#include "record/scalar.h"

namespace tarnwick {
namespace {

// A literal is cut at its first zero byte on its way to a string_view, so a key with a zero inside
// has to come from a std::string of explicit length, as the two-byte key further down does.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The defaults, collection 1 and index "idx", are the ones the state and range tests look up, so
// an entry made without them is found by those lookups.
IndexEntry entry(IndexKind kind, IndexOp op, Bytes key, Bytes pk, uint32_t collection = 1,
                 std::string name = "idx") {
  return IndexEntry{.collection_id = collection,
                    .kind = kind,
                    .op = op,
                    .index_name = std::move(name),
                    .key = std::move(key),
                    .pk_key = std::move(pk)};
}

std::string error_text(const EngineError& e) { return e.display(); }
// Prepends the text that decoding errors share with the refused unique delete. Unsupported
// versions and unique violations have other prefixes and are spelled out where they are expected.
std::string invalid(std::string_view message) {
  return "format error: invalid catalog payload: " + std::string(message);
}

// ---------------------------------------------------------------------------------------------
// Payload codec

Bytes v1_entry(uint32_t collection, uint8_t kind, std::string_view name, std::string_view key,
               std::string_view pk) {
  // Lays out id, kind and three length-prefixed fields with no op byte between kind and name. That
  // makes 17 bytes plus the contents: "by_email", "a@b" and "k1" give 17 + 8 + 3 + 2 = 30.
  ByteWriter w;
  w.u32(collection);
  w.u8(kind);
  w.u32(static_cast<uint32_t>(name.size()));
  w.raw(name);
  w.u32(static_cast<uint32_t>(key.size()));
  w.raw(key);
  w.u32(static_cast<uint32_t>(pk.size()));
  w.raw(pk);
  return std::move(w).take();
}

// The count is written as given and is not taken from `entries`, so a test can claim more entries
// than it supplies. The header alone is 6 bytes.
Bytes payload(uint16_t version, uint32_t count, std::initializer_list<Bytes> entries = {}) {
  ByteWriter w;
  w.u16(version);
  w.u32(count);
  for (const Bytes& e : entries) w.raw(e);
  return std::move(w).take();
}

TEST(IndexPayload, VersionOneEntriesAreInsertsAndComeBackOneOpByteLongerEach) {
  // Kind byte 1 must come back as Unique and 2 as NonUnique. The second entry has an empty primary
  // key, which decoding accepts.
  Bytes v1 = payload(
      1, 2, {v1_entry(3, 1, "by_email", "a@b", "k1"), v1_entry(4, 2, "by_age", "12345678", "")});
  auto entries = decode_index_payload(v1);
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<IndexEntry> want = {
      entry(IndexKind::Unique, IndexOp::Insert, b("a@b"), b("k1"), 3, "by_email"),
      entry(IndexKind::NonUnique, IndexOp::Insert, b("12345678"), {}, 4, "by_age")};
  EXPECT_EQ(*entries, want);

  Bytes v2 = encode_index_payload(*entries);
  // Encoding writes version 2, which adds one op byte to each entry. The input is 6 + 30 + 31 = 67
  // bytes, so the output has 69.
  EXPECT_EQ(v2.size(), v1.size() + 2);
  auto again = decode_index_payload(v2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

TEST(IndexPayload, VersionTwoRoundTripsBothKindsAndOps) {
  // Kind and op take opposite values in the two entries. A codec that swapped them in both
  // directions would still pass the round trip, which is why the leading bytes are compared too.
  // The empty key of the first entry is valid.
  std::vector<IndexEntry> entries = {
      entry(IndexKind::Unique, IndexOp::Delete, b(""), b("pk"), 9, "u"),
      entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p"), 1, "n")};
  Bytes bytes = encode_index_payload(entries);
  // version, count, then the first entry's id, kind byte 1 and op byte 2.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{2, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 2}));
  auto back = decode_index_payload(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
}

TEST(IndexPayload, EmptyListAndTrailingBytes) {
  auto empty = decode_index_payload(payload(2, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Six bytes already form a whole payload with a count of zero, so the seventh belongs to nothing
  // and must be refused instead of ignored.
  Bytes seven = payload(2, 0);
  seven.push_back(0);
  auto r = decode_index_payload(seven);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), invalid("trailing bytes in index payload"));
}

struct BadPayload {
  const char* what;
  Bytes bytes;
  std::string error;
};

// Writes just the first six bytes of a version-2 entry. A case either stops there, to show that a
// bad tag is refused before the name is read, or appends the remaining fields itself.
Bytes v2_head(uint32_t collection, uint8_t kind, uint8_t op) {
  ByteWriter w;
  w.u32(collection);
  w.u8(kind);
  w.u8(op);
  return std::move(w).take();
}

Bytes u32le(uint32_t v) {
  ByteWriter w;
  w.u32(v);
  return std::move(w).take();
}

// payload() joins its parts in the same way, so this only groups the fields of one entry for the
// reader; the resulting bytes are the same with or without it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The messages fix the order of the checks. Limits come before the test for enough bytes: a count
// of 1048577 is refused for its size, while 1048576 passes the limit and then runs out of input.
// Field lengths behave alike around 16777216, so a huge length is refused without its bytes being
// present.
TEST(IndexPayload, RefusesBadInputWithItsMessage) {
  // The last case traced: id 1, kind 1, name length 3, "abc", key length 0, and then the primary
  // key's length is missing, hence the end of input. A reader expecting an op byte would take the
  // 3 as an op tag and give another message.
  std::vector<BadPayload> cases = {
      {"empty", {}, invalid("unexpected eof")},
      {"one byte", {2}, invalid("unexpected eof")},
      {"version 0", payload(0, 0), "format error: unsupported format version 0.0"},
      {"version 3", payload(3, 0), "format error: unsupported format version 0.3"},
      {"no count", {2, 0, 0}, invalid("unexpected eof")},
      {"count above the limit", payload(2, 1048577),
       invalid("decode entry count 1048577 exceeds maximum 1048576")},
      {"count at the limit without entries", payload(2, 1048576), invalid("unexpected eof")},
      {"kind 0", payload(2, 1, {v2_head(1, 0, 1)}), invalid("unknown index kind tag 0")},
      {"kind 3", payload(2, 1, {v2_head(1, 3, 1)}), invalid("unknown index kind tag 3")},
      {"op 3", payload(2, 1, {v2_head(1, 1, 3)}), invalid("unknown index op tag 3")},
      {"op 0", payload(2, 1, {v2_head(1, 2, 0)}), invalid("unknown index op tag 0")},
      {"empty name, nothing after it", payload(2, 1, {v2_head(1, 1, 1), u32le(0)}),
       invalid("empty index name")},
      {"name not UTF-8", payload(2, 1, {v2_head(1, 1, 1), u32le(1), {0xff}, u32le(0), u32le(0)}),
       invalid("invalid utf-8 in index name")},
      {"name over the field limit", payload(2, 1, {v2_head(1, 1, 1), u32le(16777217)}),
       invalid("field length 16777217 exceeds maximum 16777216")},
      {"key over the field limit",
       payload(2, 1, {v2_head(1, 1, 1), u32le(1), b("n"), u32le(16777217)}),
       invalid("field length 16777217 exceeds maximum 16777216")},
      {"key at the field limit, cut short",
       payload(2, 1, {v2_head(1, 1, 1), u32le(1), b("n"), u32le(16777216)}),
       invalid("unexpected eof")},
      {"pk over the field limit",
       payload(2, 1, {v2_head(1, 1, 1), u32le(1), b("n"), u32le(0), u32le(0xffffffff)}),
       invalid("field length 4294967295 exceeds maximum 16777216")},
      {"fewer entries than counted",
       payload(2, 2, {cat({v2_head(1, 1, 1), u32le(1), b("n"), u32le(0), u32le(0)})}),
       invalid("unexpected eof")},
      // In version 1 the byte after the kind already begins the name length: 03 00 00 00 is 3.
      {"version 1 has no op byte",
       payload(1, 1, {cat({u32le(1), {1}, {3, 0, 0, 0}, b("abc"), u32le(0)})}),
       invalid("unexpected eof")},
  };
  for (const BadPayload& c : cases) {
    auto r = decode_index_payload(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(error_text(r.error()), c.error) << c.what;
  }
}

TEST(IndexPayload, EveryCutOfAValidPayloadIsAnUnexpectedEof) {
  std::vector<IndexEntry> entries = {
      entry(IndexKind::Unique, IndexOp::Insert, b("key"), b("pk"), 1, "ab"),
      entry(IndexKind::NonUnique, IndexOp::Delete, b("k2"), b("p2"), 2, "c")};
  for (Bytes bytes :
       {encode_index_payload(entries), payload(1, 1, {v1_entry(1, 2, "name", "key", "pk")})}) {
    ASSERT_TRUE(decode_index_payload(bytes));
    // The count stands in front of the entries, so a shortened payload still promises all of them
    // and no cut can pass for a smaller valid one. Cut 0 hands over an empty span and cuts below 6
    // end inside the header.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto r = decode_index_payload(std::span<const uint8_t>(bytes.data(), cut));
      ASSERT_FALSE(r) << cut;
      EXPECT_EQ(error_text(r.error()), invalid("unexpected eof")) << cut;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Applying entries

TEST(IndexState, UniqueIndexHoldsOnePrimaryKeyPerKey) {
  IndexState s;
  auto ins = [](std::string_view pk) {
    return entry(IndexKind::Unique, IndexOp::Insert, b("K"), b(pk));
  };
  auto del = [](std::string_view pk) {
    return entry(IndexKind::Unique, IndexOp::Delete, b("K"), b(pk));
  };
  ASSERT_TRUE(apply_index_entry(s, ins("P")));
  // Inserting the same pair again succeeds and changes nothing, so entries may be applied twice;
  // the size stays 1.
  ASSERT_TRUE(apply_index_entry(s, ins("P")));
  EXPECT_EQ(s.unique_size(), 1u);

  // Neither refused entry below may alter the index. The lookup after them checks that K still
  // belongs to P.
  auto r = apply_index_entry(s, ins("Q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "schema error: unique index violation");
  r = apply_index_entry(s, del("Q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), invalid("unique index delete pk_key mismatch"));
  auto held = unique_index_get(s, 1, "idx", b("K"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::ranges::equal(*held, b("P")));

  ASSERT_TRUE(apply_index_entry(s, del("P")));
  EXPECT_FALSE(unique_index_get(s, 1, "idx", b("K")));
  ASSERT_TRUE(apply_index_entry(s, del("P")));  // absent key: no error
  // Unlike the delete above, this one names a collection and an index that have had no entries at
  // all; that is no error either.
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Delete, b("K"), b("P"), 5, "never")));
}

TEST(IndexState, NonUniqueKeysListTheirPrimaryKeysInByteOrder) {
  IndexState s;
  // A failed ASSERT leaves only this lambda and not the test, so the calls that follow still run
  // and may fail as well.
  auto apply = [&](IndexOp op, std::string_view pk) {
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, op, b("K"), b(pk))));
  };
  apply(IndexOp::Insert, "P2");
  apply(IndexOp::Insert, "P1");
  apply(IndexOp::Insert, "P1");
  apply(IndexOp::Insert, "P");
  // P2 was inserted first and P1 twice, yet each primary key is listed once and in order. P comes
  // before P1 because a prefix sorts ahead of its extensions.
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", b("K")),
            (std::vector<Bytes>{b("P"), b("P1"), b("P2")}));
  apply(IndexOp::Delete, "P");
  apply(IndexOp::Delete, "P1");
  apply(IndexOp::Delete, "missing");
  apply(IndexOp::Delete, "P2");
  // Once the last primary key is gone the lookup gives nullopt and not an empty list, so the key
  // itself has to go with it. Deleting "missing" above was accepted silently.
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", b("K")), std::nullopt);
  EXPECT_EQ(s.non_unique_size(), 0u);
}

// Keys and primary keys held in place and on the heap (the tree's key storage changes at 32
// bytes), and keys that agree in their first eight bytes, are found, listed and removed alike.
TEST(IndexState, KeysOfEveryLengthAreFoundListedAndRemoved) {
  // Ten keys in all. Three of them have eight or nine bytes and agree in at least the first seven,
  // so a comparison that stopped at a fixed prefix, or ignored the length, would confuse them.
  std::vector<std::string> keys = {"",         "k",         std::string("k\0", 2),
                                   "kkkkkkkk", "kkkkkkkkk", "kkkkkkkl"};
  for (size_t n : {size_t{31}, size_t{32}, size_t{33}, size_t{70}})
    keys.push_back(std::string(n, 'k'));
  IndexState s;
  std::vector<IndexEntry> expected;
  for (IndexKind kind : {IndexKind::Unique, IndexKind::NonUnique}) {
    for (const std::string& key : keys) {
      for (const std::string& pk : {std::string("p"), std::string(40, 'p')}) {
        // A unique key has room for one primary key, so the 40-byte one is tried in the non-unique
        // half only. That gives 10 unique and 20 non-unique entries.
        if (kind == IndexKind::Unique && pk != "p") continue;
        expected.push_back(entry(kind, IndexOp::Insert, b(key), b(pk)));
        ASSERT_TRUE(apply_index_entry(s, expected.back()));
      }
    }
  }
  // Rebuilds the listed order by kind, then key, then primary key. Collection and index name are
  // equal throughout, so the comparison can leave them out.
  std::ranges::sort(expected, [](const IndexEntry& x, const IndexEntry& y) {
    const bool x_later = x.kind != IndexKind::Unique,
               y_later = y.kind != IndexKind::Unique;  // Unique first
    return std::tie(x_later, x.key, x.pk_key) < std::tie(y_later, y.key, y.pk_key);
  });
  EXPECT_EQ(index_state_entries(s), expected);
  for (const std::string& key : keys) {
    auto held = unique_index_get(s, 1, "idx", b(key));
    ASSERT_TRUE(held) << key.size();
    EXPECT_TRUE(std::ranges::equal(*held, b("p")));
    EXPECT_EQ(non_unique_index_get(s, 1, "idx", b(key)),
              (std::vector<Bytes>{b("p"), b(std::string(40, 'p'))}));
    // The refused insert must leave the key with "p", otherwise the delete that follows would
    // report a mismatch.
    EXPECT_EQ(
        error_text(apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b(key), b("q")))
                       .error()),
        "schema error: unique index violation");
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Delete, b(key), b("p"))));
    ASSERT_TRUE(apply_index_entry(
        s, entry(IndexKind::NonUnique, IndexOp::Delete, b(key), b(std::string(40, 'p')))));
    EXPECT_FALSE(unique_index_get(s, 1, "idx", b(key)));
    EXPECT_EQ(non_unique_index_get(s, 1, "idx", b(key)), (std::vector<Bytes>{b("p")}));
  }
  EXPECT_EQ(s.unique_size(), 0u);
  // The loop removed the long primary key from each non-unique key and left the short one, so one
  // entry per key remains while the unique half is empty.
  EXPECT_EQ(s.non_unique_size(), keys.size());
}

// An 8-byte key stays in every walk while any row holds it, and leaves all of them with its last.
TEST(IndexState, ANonUniqueKeyLeavesEveryWalkWithItsLastPrimaryKey) {
  const Bytes word = b("abcdefgh");
  IndexState s;
  for (const Bytes& key : {b("abcdefg"), word, b("abcdefghi")})
    for (std::string_view pk : {"p", "q"})
      ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, key, b(pk))));
  // Taken while all six entries are present; the end of the test compares against it after `s` has
  // lost a key and regained it.
  const IndexState before = s;
  // Collects key and primary key of all entries from "a" upwards. The string bound makes the walk
  // read the 8-byte key as text like its neighbours.
  auto text_walk = [](const IndexState& state, bool descending) {
    std::vector<std::pair<Bytes, Bytes>> got;
    EXPECT_TRUE(state.visit_range_in_key_order(
        1, "idx", false, ScalarValue::string("a"), true, std::nullopt, false, descending,
        [&](std::span<const uint8_t> k, std::span<const uint8_t> pk) {
          got.emplace_back(Bytes(k.begin(), k.end()), Bytes(pk.begin(), pk.end()));
          return true;
        }));
    return got;
  };
  using Pairs = std::vector<std::pair<Bytes, Bytes>>;
  // The 8-byte key belongs between a 7-byte prefix of itself and a 9-byte extension. Keys of 8
  // bytes are kept in a tree of their own, so the walk has to merge two trees to give this order.
  EXPECT_EQ(text_walk(s, false), (Pairs{{b("abcdefg"), b("p")},
                                        {b("abcdefg"), b("q")},
                                        {word, b("p")},
                                        {word, b("q")},
                                        {b("abcdefghi"), b("p")},
                                        {b("abcdefghi"), b("q")}}));
  // Descending turns the whole sequence round, so within one key q now comes before p.
  EXPECT_EQ(text_walk(s, true), (Pairs{{b("abcdefghi"), b("q")},
                                       {b("abcdefghi"), b("p")},
                                       {word, b("q")},
                                       {word, b("p")},
                                       {b("abcdefg"), b("q")},
                                       {b("abcdefg"), b("p")}}));
  // Removing one of two primary keys must not remove the key. Only the delete of q afterwards
  // takes it out of the lookup, both walks, the size and the listing.
  ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Delete, word, b("p"))));
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", word), (std::vector<Bytes>{b("q")}));
  ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Delete, word, b("q"))));
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", word), std::nullopt);
  EXPECT_EQ(text_walk(s, false), (Pairs{{b("abcdefg"), b("p")},
                                        {b("abcdefg"), b("q")},
                                        {b("abcdefghi"), b("p")},
                                        {b("abcdefghi"), b("q")}}));
  EXPECT_EQ(text_walk(s, true).size(), 4u);
  EXPECT_EQ(s.non_unique_size(), 4u);
  EXPECT_EQ(index_state_entries(s).size(), 4u);
  // The copy taken before keeps the key; the same entries again give the same state.
  EXPECT_EQ(non_unique_index_get(before, 1, "idx", word), (std::vector<Bytes>{b("p"), b("q")}));
  EXPECT_EQ(text_walk(before, false).size(), 6u);
  // Inserted in the opposite order from the first time. Equality must depend on the contents alone
  // and not on the history of inserts and deletes.
  for (std::string_view pk : {"q", "p"})
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, word, b(pk))));
  EXPECT_EQ(s, before);
  EXPECT_EQ(index_state_entries(s), index_state_entries(before));
}

TEST(IndexState, IndexesAreKeptApartByCollectionNameAndKind) {
  // The same key K goes into four indexes that differ from the first in just one respect each:
  // collection, name or kind. None of the inserts may count as a violation of another.
  IndexState s;
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b("K"), b("a"), 1, "x")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b("K"), b("b"), 2, "x")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b("K"), b("c"), 1, "y")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("K"), b("d"), 1, "x")));
  EXPECT_TRUE(std::ranges::equal(*unique_index_get(s, 1, "x", b("K")), b("a")));
  EXPECT_TRUE(std::ranges::equal(*unique_index_get(s, 2, "x", b("K")), b("b")));
  EXPECT_TRUE(std::ranges::equal(*unique_index_get(s, 1, "y", b("K")), b("c")));
  EXPECT_EQ(non_unique_index_get(s, 1, "x", b("K")), std::vector<Bytes>{b("d")});
  // Index "y" exists in collection 1, but only as a unique one, so its non-unique side has to be
  // empty.
  EXPECT_EQ(non_unique_index_get(s, 1, "y", b("K")), std::nullopt);
  EXPECT_FALSE(unique_index_get(s, 3, "x", b("K")));

  // The entries for a, c and d belong to collection 1, from both kinds and both names; b belongs
  // to collection 2 and stays out.
  auto only_one = index_state_collection_entries(s, 1);
  ASSERT_EQ(only_one.size(), 3u);
  for (const IndexEntry& e : only_one) EXPECT_EQ(e.collection_id, 1u);
}

TEST(IndexState, CopiesAreIndependent) {
  IndexState original;
  // Gives the unique half 500 keys of one row each and the non-unique half one key of 500 rows, so
  // a copy has to separate both a wide index and a long run.
  for (int i = 0; i < 500; ++i) {
    Bytes key = scalar_key_bytes(ScalarValue::int64(i));
    ASSERT_TRUE(apply_index_entry(original, entry(IndexKind::Unique, IndexOp::Insert, key, key)));
    ASSERT_TRUE(
        apply_index_entry(original, entry(IndexKind::NonUnique, IndexOp::Insert, b("same"), key)));
  }
  IndexState copy = original;
  EXPECT_EQ(copy, original);
  Bytes k7 = scalar_key_bytes(ScalarValue::int64(7));
  // Each change goes to the copy alone. If the two states shared storage without separating on
  // write, the original would lose row 7 or gain "new" in the checks below.
  ASSERT_TRUE(apply_index_entry(copy, entry(IndexKind::Unique, IndexOp::Delete, k7, k7)));
  ASSERT_TRUE(apply_index_entry(copy, entry(IndexKind::NonUnique, IndexOp::Delete, b("same"), k7)));
  ASSERT_TRUE(apply_index_entry(copy, entry(IndexKind::Unique, IndexOp::Insert, b("new"), b("n"))));

  EXPECT_TRUE(unique_index_get(original, 1, "idx", k7));
  EXPECT_FALSE(unique_index_get(original, 1, "idx", b("new")));
  EXPECT_EQ(non_unique_index_get(original, 1, "idx", b("same"))->size(), 500u);
  EXPECT_EQ(
      original.unique_range(1, "idx", ScalarValue::int64(0), true, std::nullopt, false).size(),
      500u);
  EXPECT_FALSE(unique_index_get(copy, 1, "idx", k7));
  EXPECT_EQ(non_unique_index_get(copy, 1, "idx", b("same"))->size(), 499u);
  // The copy again has 500 unique keys, as one was removed and one added. The range gives 499
  // because an Int64 bound reads 8-byte keys only and "new" has three.
  EXPECT_EQ(copy.unique_range(1, "idx", ScalarValue::int64(0), true, std::nullopt, false).size(),
            499u);
  EXPECT_FALSE(copy == original);
}

TEST(IndexState, ListedEntriesRebuildAnEqualState) {
  IndexState s;
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p2"), 2, "n")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p1"), 2, "n")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b("u"), b("p1"), 1, "u")));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b("gone"), b("p9"), 1, "u")));
  // A key inserted and deleted again must leave no trace, so it may not appear in the listing.
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Delete, b("gone"), b("p9"), 1, "u")));

  std::vector<IndexEntry> listed = index_state_entries(s);
  // The unique entry comes first although it was applied later, and p1 comes before p2 although p2
  // was applied first. The listing contains inserts only, whatever ops led to the state.
  std::vector<IndexEntry> want = {
      entry(IndexKind::Unique, IndexOp::Insert, b("u"), b("p1"), 1, "u"),
      entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p1"), 2, "n"),
      entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p2"), 2, "n")};
  EXPECT_EQ(listed, want);
  IndexState rebuilt;
  for (IndexEntry& e : listed) ASSERT_TRUE(apply_index_entry(rebuilt, std::move(e)));
  EXPECT_EQ(rebuilt, s);
}

// What applying `entries` one at a time to an empty state gives: the state, or the first error.
// `IndexState::from_entries` of owned entries, read in place from their payload as a checkpoint
// load reads them.
Result<IndexState> built_from(const std::vector<IndexEntry>& entries) {
  // The refs are read in place, so `payload` has to stay alive until from_entries is done. The
  // state is used after this function returns, so it may not depend on these bytes.
  const Bytes payload = encode_index_payload(entries);
  LargeVector<IndexEntryRef> refs;
  if (auto r = read_index_payload_refs(payload, refs); !r) return fail(std::move(r.error()));
  return IndexState::from_entries(refs);
}

// The reference that built states are measured against. It stops at the first refused entry and
// returns that error, dropping what was applied so far. The list is a copy, so its entries can be
// moved out.
Result<IndexState> applied_in_order(std::vector<IndexEntry> entries) {
  IndexState s;
  for (IndexEntry& e : entries)
    if (auto r = apply_index_entry(s, std::move(e)); !r) return fail(std::move(r.error()));
  return s;
}

// A state over two collections and three indexes, both halves, text and 8-byte keys, and a
// non-unique key with several primary keys.
IndexState mixed_state() {
  IndexState s;
  // The fixed seed makes each call give the same state, so a failure can be repeated.
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    const Bytes pk = scalar_key_bytes(ScalarValue::int64(i));
    // The cast must come before the subtraction: the generator yields unsigned numbers, and taking
    // 50000 from a smaller one would wrap. The values run from -50000 to 49999.
    const Bytes word =
        scalar_key_bytes(ScalarValue::int64(static_cast<int64_t>(rng() % 100000) - 50000));
    // Drawn even for odd i, where the unique entry uses the word. Odd rows go to collection 2 with
    // an 8-byte key, even rows to collection 1 with a text key. A value drawn twice within a
    // collection is refused by the unique index and the result ignored, so the first row keeps it.
    const Bytes text = b("name" + std::to_string(rng() % 100000));
    (void)apply_index_entry(
        s, entry(IndexKind::Unique, IndexOp::Insert, i % 2 ? word : text, pk, 1 + i % 2, "u"));
    (void)apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert,
                                     b("team" + std::to_string(rng() % 7)), pk, 1, "team"));
    (void)apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, word, pk, 2, "score"));
  }
  return s;
}

TEST(IndexState, ListedEntriesAreBuiltIntoTheStateTheyApplyTo) {
  const IndexState s = mixed_state();
  auto built = built_from(index_state_entries(s));
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, s);
  EXPECT_EQ(built->unique_size(), s.unique_size());
  // The last pair works at the edges. The unique range includes the lower bound and excludes the
  // upper, so it can give only 30000; the non-unique range does the reverse and can give only
  // 30001.
  for (const auto& [lo, hi] :
       {std::pair{-50000, 50000}, std::pair{-10, 700}, std::pair{30000, 30001}}) {
    const auto lower = ScalarValue::int64(lo), upper = ScalarValue::int64(hi);
    // Both results are sorted, so this compares which rows a range gives and leaves their sequence
    // open.
    auto sorted = [](std::vector<Bytes> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(built->unique_range(2, "u", lower, true, upper, false)),
              sorted(s.unique_range(2, "u", lower, true, upper, false)));
    EXPECT_EQ(sorted(built->non_unique_range(2, "score", lower, false, upper, true)),
              sorted(s.non_unique_range(2, "score", lower, false, upper, true)));
  }
  EXPECT_EQ(non_unique_index_get(*built, 1, "team", b("team3")),
            non_unique_index_get(s, 1, "team", b("team3")));

  // Entries applied after the build, to known indexes and to a new one, land as in the original.
  IndexState original = s;
  // The same three inserts go to both states. They cover an index unknown to the build, a run that
  // already has rows, and a text key in a known unique index, so a built state has to accept later
  // changes as readily as an applied one.
  for (IndexState* state : {&original, &*built}) {
    ASSERT_TRUE(apply_index_entry(
        *state, entry(IndexKind::Unique, IndexOp::Insert, b("fresh"), b("p"), 3, "new")));
    ASSERT_TRUE(apply_index_entry(
        *state, entry(IndexKind::NonUnique, IndexOp::Insert, b("team3"), b("p"), 1, "team")));
    ASSERT_TRUE(apply_index_entry(
        *state, entry(IndexKind::Unique, IndexOp::Insert, b("fresh"), b("p"), 1, "u")));
  }
  EXPECT_EQ(*built, original);
  EXPECT_TRUE(unique_index_get(*built, 3, "new", b("fresh")));
}

TEST(IndexState, ListedEntriesOfTreesBuiltInChunksOrInterleavedHalvesGiveTheAppliedState) {
  // Enough entries that each tree is built in several chunks where the machine has the threads.
  IndexState s;
  // 7919 and 50000 have no common factor, so the words repeat only after 50000 rows. The
  // non-unique half gets 50000 keys and 70000 entries, 20000 keys having two rows.
  for (int i = 0; i < 70000; ++i) {
    const Bytes pk = scalar_key_bytes(ScalarValue::int64(i));
    const Bytes word = scalar_key_bytes(ScalarValue::int64((i * 7919) % 50000 - 25000));
    (void)apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert,
                                     i % 3 ? word : b("k" + std::to_string(i)), pk, 1, "u"));
    (void)apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, word, pk, 1, "n"));
  }
  std::vector<IndexEntry> listed = index_state_entries(s);
  // The same entries with the two halves taking turns: still listed, each half in its order.
  std::vector<IndexEntry> interleaved;
  // The search needs the unique entries in front of all the others, which is how the listing
  // arranges this single collection.
  const auto half = std::partition_point(listed.begin(), listed.end(), [](const IndexEntry& e) {
    return e.kind == IndexKind::Unique;
  });
  // Takes one entry from each half in turn. When one half is used up the other goes on alone, and
  // the loop ends when both are done.
  for (auto u = listed.begin(), n = half; u != half || n != listed.end();) {
    if (u != half) interleaved.push_back(*u++);
    if (n != listed.end()) interleaved.push_back(*n++);
  }
  // Two non-unique entries swapped across the middle, where the list is cut into chunks: each
  // chunk is in order by itself, the list is not, and it is applied instead.
  std::vector<IndexEntry> swapped = listed;
  const size_t middle = swapped.size() / 2;
  // Some unique inserts were refused, for example row 50002, whose word row 2 already holds. That
  // leaves 63334 unique entries in front of 70000 others, so the middle at 66667 lies in the
  // non-unique part. Swapping two inserts of different pairs there cannot change the resulting
  // state.
  ASSERT_EQ(swapped[middle - 1].kind, IndexKind::NonUnique);
  std::swap(swapped[middle - 1], swapped[middle]);
  for (const std::vector<IndexEntry>* entries : {&listed, &interleaved, &swapped}) {
    auto built = built_from(*entries);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, s);
    EXPECT_EQ(built->non_unique_size(), s.non_unique_size());
    const auto lower = ScalarValue::int64(-300), upper = ScalarValue::int64(9000);
    auto sorted = [](std::vector<Bytes> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(built->unique_range(1, "u", lower, true, upper, true)),
              sorted(s.unique_range(1, "u", lower, true, upper, true)));
    // Compared without sorting, unlike the unique range above, so the two states must agree on the
    // sequence as well as on the rows.
    EXPECT_EQ(built->non_unique_range(1, "n", lower, false, upper, false),
              s.non_unique_range(1, "n", lower, false, upper, false));
  }
}

TEST(IndexState, ListedNonUniqueKeysOfManyRowsAreBuiltWhereverTheChunksCutThem) {
  // Enough non-unique entries that the list is read in several chunks where the machine has the
  // threads: three 8-byte keys of many rows each, whose runs the chunks cut, then text keys.
  IndexState s;
  // Keys 0 and 1 get 46667 rows each and key 2 gets 46666, so any cut into a few chunks falls
  // inside a run. The first thousand rows also go under five text keys, 200 each.
  for (int i = 0; i < 140000; ++i) {
    const Bytes pk = scalar_key_bytes(ScalarValue::int64(i));
    (void)apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert,
                                     scalar_key_bytes(ScalarValue::int64(i % 3)), pk, 1, "n"));
    if (i < 1000)
      (void)apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert,
                                       b("t" + std::to_string(i % 5)), pk, 1, "n"));
  }
  auto built = built_from(index_state_entries(s));
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, s);
  for (int64_t k : {0, 1, 2})
    EXPECT_EQ(non_unique_index_get(*built, 1, "n", scalar_key_bytes(ScalarValue::int64(k))),
              non_unique_index_get(s, 1, "n", scalar_key_bytes(ScalarValue::int64(k))));
  EXPECT_EQ(non_unique_index_get(*built, 1, "n", b("t3")),
            non_unique_index_get(s, 1, "n", b("t3")));
  // Inclusive on both sides, so the range covers two whole runs, 93333 rows.
  const auto lower = ScalarValue::int64(1), upper = ScalarValue::int64(2);
  EXPECT_EQ(built->non_unique_range(1, "n", lower, true, upper, true),
            s.non_unique_range(1, "n", lower, true, upper, true));
}

// One key's primary keys are walked in the table's order of their rows (integers by value, the
// empty key first, 8-byte keys before the others), or by bytes where asked, and listed in byte
// order, whichever way the state
// was made: entries applied one by one, a batch, or a build from the listed entries, in one chunk
// or in several that cut a key's run. A state made the one way takes deletes like one made another.
TEST(IndexState, OneKeysPrimaryKeysAreWalkedInTableOrderAndListedInByteOrder) {
  const Bytes age = scalar_key_bytes(ScalarValue::int64(30));  // an 8-byte key: the word tree
  const Bytes city = b("Lisbon");                              // any other length: the text tree
  const Bytes word_text = b("abcdefgh");                       // 8-byte text: the word tree too
  // Chosen so that the two orders disagree. The keys are little-endian: 256 begins 00 01 and sorts
  // before 1, which begins 01 00, by bytes, though not by value; -1 is all 0xff and comes last by
  // bytes but before 0 by value.
  std::vector<Bytes> int_pks;
  for (int64_t v : {int64_t{256}, int64_t{1}, int64_t{-1}, int64_t{65536}, int64_t{0}, int64_t{2},
                    std::numeric_limits<int64_t>::min()})
    int_pks.push_back(scalar_key_bytes(ScalarValue::int64(v)));
  // Keys of a collection with a text primary field: other lengths than 8 around 8-byte ones.
  const std::vector<Bytes> text_pks = {b("b"), b("abcdefgh"),  b(""),
                                       b("a"), b("zzzzzzzzz"), b("aaaaaaaa")};
  // Many rows under one key, so that a build reads the run in several chunks.
  std::vector<Bytes> many_pks;
  // 37 has no factor in common with 140000, so this gives each number below 140000 exactly once,
  // in scrambled order.
  for (int64_t v = 0; v < 140000; ++v)
    many_pks.push_back(scalar_key_bytes(ScalarValue::int64(v * 37 % 140000)));

  // `pks` points to one of the vectors above and also serves as the key of the two maps of sorted
  // lists, so those vectors must neither move nor change during the test.
  struct Case {
    uint32_t collection;
    Bytes key;
    const std::vector<Bytes>* pks;
  };
  const std::vector<Case> cases = {{1, age, &int_pks},       {1, city, &int_pks},
                                   {1, word_text, &int_pks}, {2, age, &text_pks},
                                   {2, city, &text_pks},     {3, age, &many_pks}};
  std::vector<IndexEntry> inserts;
  for (const Case& c : cases)
    for (const Bytes& pk : *c.pks)
      inserts.push_back(entry(IndexKind::NonUnique, IndexOp::Insert, c.key, pk, c.collection));

  IndexState applied;
  for (const IndexEntry& e : inserts) ASSERT_TRUE(applied.apply(e));
  IndexState batched;
  IndexState::NonUniqueBatch batch;
  // Deferred entries are only gathered in `batch`; the state is complete once apply_batch has run
  // on it.
  for (const IndexEntry& e : inserts) batched.defer_non_unique_insert(e, batch);
  batched.apply_batch(batch);
  // The listing gives each run by bytes while the walks expect table order, so the build has to
  // reorder the primary keys of a run itself.
  auto built = built_from(index_state_entries(applied));
  ASSERT_TRUE(built);

  auto table_order = [](std::vector<Bytes> pks) {
    std::sort(pks.begin(), pks.end(),
              [](const Bytes& x, const Bytes& y) { return PrimaryKeyOrder::less(x, y); });
    return pks;
  };
  auto byte_order = [](std::vector<Bytes> pks) {
    std::sort(pks.begin(), pks.end());
    return pks;
  };
  // Each list's two orders, sorted once: the run of many rows is long to sort.
  std::map<const std::vector<Bytes>*, std::vector<Bytes>> in_table_order, in_byte_order;
  for (const Case& c : cases) {
    in_table_order.try_emplace(c.pks, table_order(*c.pks));
    in_byte_order.try_emplace(c.pks, byte_order(*c.pks));
  }
  auto to_bytes = [](std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); };
  for (IndexState* state : {&applied, &batched, &*built}) {
    const std::string which = state == &applied   ? "applied"
                              : state == &batched ? "batched"
                                                  : "built";
    for (const Case& c : cases) {
      const std::string where = which + " collection " + std::to_string(c.collection) +
                                " key size " + std::to_string(c.key.size());
      // The lookup gives byte order, although the visits below give table order for the same key.
      EXPECT_EQ(non_unique_index_get(*state, c.collection, "idx", c.key), in_byte_order.at(c.pks))
          << where;
      std::vector<Bytes> visited;
      state->visit_non_unique(c.collection, "idx", c.key, [&](std::span<const uint8_t> pk) {
        visited.push_back(to_bytes(pk));
        return true;
      });
      EXPECT_EQ(visited, in_table_order.at(c.pks)) << where;
      // The range of the key alone, read as the key's own type.
      const ScalarValue bound = c.key.size() == 8 && c.key != word_text
                                    ? ScalarValue::int64(30)
                                    : ScalarValue::string(std::string(c.key.begin(), c.key.end()));
      // Both bounds are the key itself, inclusive, so the range holds that single run. The 8-byte
      // text has to be asked for as a string: read as a number it would not be 30.
      EXPECT_EQ(state->non_unique_range(c.collection, "idx", bound, true, bound, true),
                in_byte_order.at(c.pks))
          << where;
      visited.clear();
      // The same range through a visitor gives table order, whereas the list returned just above
      // is in byte order. Callers that need one of the two have to pick the right call.
      state->visit_range(c.collection, "idx", false, bound, true, bound, true,
                         [&](std::span<const uint8_t> pk) {
                           visited.push_back(to_bytes(pk));
                           return true;
                         });
      EXPECT_EQ(visited, in_table_order.at(c.pks)) << where;
      // The walk in key order, its ties in the trees' order or by bytes, both ways.
      for (const IndexState::TieOrder ties :
           {IndexState::TieOrder::Table, IndexState::TieOrder::Bytes}) {
        for (bool descending : {false, true}) {
          visited.clear();
          EXPECT_TRUE(state->visit_range_in_key_order(
              c.collection, "idx", false, bound, true, bound, true, descending,
              [&](std::span<const uint8_t>, std::span<const uint8_t> pk) {
                visited.push_back(to_bytes(pk));
                return true;
              },
              ties));
          std::vector<Bytes> want = ties == IndexState::TieOrder::Table ? in_table_order.at(c.pks)
                                                                        : in_byte_order.at(c.pks);
          // A descending walk reverses the primary keys within the key too, in either tie order.
          if (descending) std::reverse(want.begin(), want.end());
          EXPECT_EQ(visited, want) << where << (descending ? " descending" : "")
                                   << (ties == IndexState::TieOrder::Bytes ? " by bytes" : "");
        }
      }
    }
    // The listing has to be the same however the state was made, even though the trees were filled
    // in different ways.
    EXPECT_EQ(index_state_entries(*state), index_state_entries(applied)) << which;
  }
  // The listed entries give each key's primary keys in byte order.
  const std::vector<IndexEntry> listed = index_state_entries(applied);
  for (size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].collection_id == listed[i - 1].collection_id &&
        listed[i].key == listed[i - 1].key) {
      // Strictly less, so this also rules out a pair listed twice. All entries here share kind and
      // index name, so equal collection and key mean the same run.
      ASSERT_LT(listed[i - 1].pk_key, listed[i].pk_key) << i;
    }
  }
  // Every entry deleted again, in another order than inserted, empties each state alike.
  for (IndexState* state : {&applied, &batched, &*built}) {
    // Works from the last insert back to the first, on a copy of each entry whose op is changed,
    // so the same list can serve all three states.
    for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
      IndexEntry e = *it;
      e.op = IndexOp::Delete;
      ASSERT_TRUE(state->apply(e));
    }
    EXPECT_EQ(state->non_unique_size(), 0u);
    for (const Case& c : cases)
      EXPECT_EQ(non_unique_index_get(*state, c.collection, "idx", c.key), std::nullopt);
  }
}

// Text keys (the tree of keys of other lengths than 8) of many rows, whose runs the chunks of a
// build cut, among keys of one row: the built state walks as the applied one. The same list with
// one entry repeated, just behind a place where the list is cut into chunks, is out of listed
// order: it is applied instead, to the same state, and nothing of it reaches a tree half checked.
TEST(IndexState, ListedTextKeysOfManyRowsAreBuiltInTheirPrimaryKeysOrderWhereverTheChunksCutThem) {
  IndexState s;
  // "big" receives all 200000 rows, and each third row also gets a key of its own, which makes
  // 66667 short runs behind the long one.
  for (int64_t i = 0; i < 200000; ++i) {
    const Bytes pk = scalar_key_bytes(ScalarValue::int64(i));
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("big"), pk)));
    if (i % 3 == 0) {
      ASSERT_TRUE(apply_index_entry(
          s, entry(IndexKind::NonUnique, IndexOp::Insert, b("k" + std::to_string(i)), pk)));
    }
  }
  // A 7-byte primary key among 8-byte ones, so the long run mixes both sorts that the table order
  // keeps apart. It brings the run to 200001.
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("big"), b("text pk"))));
  const std::vector<IndexEntry> listed = index_state_entries(s);
  std::vector<IndexEntry> repeated = listed;
  // Puts the copy directly behind its original at 65534, inside the run of "big". Inserting an
  // element taken from the same vector is allowed by the standard library. Applying a pair twice
  // changes nothing, so the expected state is still `s`.
  repeated.insert(repeated.begin() + 65535, repeated[65534]);
  // Visits in table order. A build that merely kept the listed byte order would give the same set
  // of rows but fail this comparison.
  auto walk = [](const IndexState& state) {
    std::vector<Bytes> pks;
    state.visit_non_unique(1, "idx", b("big"), [&](std::span<const uint8_t> pk) {
      pks.emplace_back(pk.begin(), pk.end());
      return true;
    });
    return pks;
  };
  const std::vector<Bytes> want = walk(s);
  ASSERT_EQ(want.size(), 200001u);
  const std::vector<IndexEntry>* const lists[] = {&listed, &repeated};
  for (const std::vector<IndexEntry>* entries : lists) {
    auto built = built_from(*entries);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, s);
    EXPECT_EQ(walk(*built), want);
    EXPECT_EQ(non_unique_index_get(*built, 1, "idx", b("k99999")),
              non_unique_index_get(s, 1, "idx", b("k99999")));
  }
}

TEST(IndexState, EntriesOutOfListedOrderAreAppliedInOrderWithTheirErrors) {
  const auto ins = [](IndexKind kind, std::string_view key, std::string_view pk,
                      std::string name = "idx") {
    return entry(kind, IndexOp::Insert, b(key), b(pk), 1, std::move(name));
  };
  // Deletes use the default index name, the same one that `ins` falls back on, so both act on one
  // index unless a case names another.
  const auto del = [](IndexKind kind, std::string_view key, std::string_view pk) {
    return entry(kind, IndexOp::Delete, b(key), b(pk));
  };
  constexpr auto U = IndexKind::Unique;
  constexpr auto N = IndexKind::NonUnique;
  struct Case {
    const char* name;
    std::vector<IndexEntry> entries;
    const char* error;  // nullptr: the list builds a state
  };
  // Sorted input is not enough for a build: the pair k/1, k/2 is in order by key and primary key,
  // yet a unique key may occur only once, so it must end in a violation. The last case shows that
  // a delete frees the key for another row, which makes the order of application matter.
  const Case cases[] = {
      {"unique keys descending", {ins(U, "b", "1"), ins(U, "a", "2")}, nullptr},
      {"index names out of order", {ins(N, "k", "1", "z"), ins(N, "k", "1", "a")}, nullptr},
      {"8-byte unique keys descending",
       {ins(U, "bbbbbbbb", "1"), ins(U, "aaaaaaaa", "2")},
       nullptr},
      {"8-byte non-unique keys descending",
       {ins(N, "k", "1"), ins(N, "bbbbbbbb", "1"), ins(N, "aaaaaaaa", "1")},
       nullptr},
      {"a repeated 8-byte pair",
       {ins(N, "aaaaaaaa", "1"), ins(N, "aaaaaaaa", "1"), ins(U, "aaaaaaaa", "1"),
        ins(U, "aaaaaaaa", "1")},
       nullptr},
      {"a repeated pair",
       {ins(N, "k", "1"), ins(N, "k", "1"), ins(U, "k", "1"), ins(U, "k", "1")},
       nullptr},
      {"a unique key taken by another row",
       {ins(U, "k", "1"), ins(U, "k", "2")},
       "schema error: unique index violation"},
      {"a delete of another row's key",
       {ins(U, "k", "1"), del(U, "k", "2")},
       "format error: invalid catalog payload: unique index delete pk_key mismatch"},
      {"deletes of present and absent entries",
       {ins(U, "k", "1"), ins(N, "k", "1"), del(U, "k", "1"), del(N, "k", "1"), del(U, "x", "1")},
       nullptr},
      {"an insert after a delete", {ins(U, "k", "1"), del(U, "k", "1"), ins(U, "k", "2")}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = built_from(c.entries);
    auto want = applied_in_order(c.entries);
    if (c.error) {
      ASSERT_FALSE(built);
      ASSERT_FALSE(want);
      EXPECT_EQ(error_text(built.error()), c.error);
      // The literal fixes the message, and this line ties it to the entry-by-entry path, so the
      // two ways of loading cannot drift apart in what they report.
      EXPECT_EQ(error_text(built.error()), error_text(want.error()));
    } else {
      ASSERT_TRUE(built) << error_text(built.error());
      ASSERT_TRUE(want);
      EXPECT_EQ(*built, *want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ranges

TEST(IndexRange, TextBoundsReadKeysOfAnyLengthAsText) {
  // Each value is its own primary key, so the result shows directly which keys matched. Read as
  // text, "abcdefgh" is greater than "abc", its prefix, and must not be skipped for having the
  // length of a stored number.
  IndexState s;
  for (std::string_view v : {"", "a", "abc", "abcdefgh", "b", "zz"}) {
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, b(v), b(v))));
  }
  // Sorting the result keeps this test to the question of which keys are inside; the order is
  // tested elsewhere.
  auto sorted = [](std::vector<Bytes> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Inclusive lower bound: the 8-byte text comes back like the 3-byte one.
  EXPECT_EQ(sorted(s.unique_range(1, "idx", ScalarValue::string("abc"), true, std::nullopt, false)),
            (std::vector<Bytes>{b("abc"), b("abcdefgh"), b("b"), b("zz")}));
  // Only an exclusive upper bound: the empty text is inside.
  EXPECT_EQ(
      sorted(s.unique_range(1, "idx", std::nullopt, false, ScalarValue::string("abc"), false)),
      (std::vector<Bytes>{b(""), b("a")}));
}

TEST(IndexRange, NumericBoundsReadOnlyEightByteKeysByTheBoundsType) {
  IndexState s;
  // Little-endian, so the 0x80 at the end is the top bit. One key can thus be tested as a very
  // large unsigned and as the most negative signed number.
  Bytes high_bit = {0, 0, 0, 0, 0, 0, 0, 0x80};
  ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, high_bit, b("w"))));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("short"), b("s"))));
  ASSERT_TRUE(
      apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("ninebytes"), b("9"))));
  // 2^63 as unsigned, the smallest value as signed.
  EXPECT_EQ(s.non_unique_range(1, "idx", ScalarValue::uint64(1), true, std::nullopt, false),
            std::vector<Bytes>{b("w")});
  EXPECT_TRUE(
      s.non_unique_range(1, "idx", ScalarValue::int64(1), true, std::nullopt, false).empty());
  // With no lower bound the upper one decides the type, so the key is read as signed and lies
  // below 0. The keys of five and nine bytes are left out of each numeric range here.
  EXPECT_EQ(s.non_unique_range(1, "idx", std::nullopt, false, ScalarValue::int64(0), false),
            std::vector<Bytes>{b("w")});
  EXPECT_TRUE(key_in_range(high_bit, ScalarValue::uint64(1), ScalarValue::uint64(1), true,
                           std::nullopt, false));
  EXPECT_FALSE(key_in_range(high_bit, ScalarValue::int64(1), ScalarValue::int64(1), true,
                            std::nullopt, false));
}

TEST(IndexRange, AnIndexWithoutEntriesGivesNothing) {
  IndexState s;
  EXPECT_TRUE(s.unique_range(1, "idx", ScalarValue::int64(0), true, std::nullopt, false).empty());
  EXPECT_TRUE(
      non_unique_index_range(s, 1, "idx", std::nullopt, false, ScalarValue::string("z"), true)
          .empty());
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", b("k")), std::nullopt);
  // An index that had entries and lost them all behaves the same.
  ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, b("k"), b("p"))));
  // Takes out the only pair, so the index is known but empty. Ranges and lookups must not tell
  // that apart from an index that never existed.
  ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Delete, b("k"), b("p"))));
  EXPECT_TRUE(
      s.non_unique_range(1, "idx", ScalarValue::string(""), true, std::nullopt, false).empty());
  EXPECT_EQ(non_unique_index_get(s, 1, "idx", b("k")), std::nullopt);
}

double bits_to_double(uint64_t w) { return std::bit_cast<double>(w); }

// The stored keys of the brute-force comparison: values of every variant and the awkward ones,
// so that each bound type meets keys it can and cannot read.
std::vector<Bytes> mixed_keys() {
  // Several values below share their bytes: the smallest Int64, 2^63 as Uint64 and raw -0.0 are
  // all seven zero bytes followed by 0x80. One stored key is therefore met by bounds of different
  // types.
  std::vector<Bytes> keys;
  auto add = [&](const ScalarValue& v) { keys.push_back(scalar_key_bytes(v)); };
  for (int64_t v :
       {std::numeric_limits<int64_t>::min(), int64_t{-1000}, int64_t{-2}, int64_t{-1}, int64_t{0},
        int64_t{1}, int64_t{2}, int64_t{77}, std::numeric_limits<int64_t>::max()}) {
    add(ScalarValue::int64(v));
  }
  for (uint64_t v : {uint64_t{3}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max() - 1}) {
    add(ScalarValue::uint64(v));
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (double v :
       {-kInf, -1e300, -2.5, -1.0, -5e-324, 1.0, 2.5, 5e-324, 1e300, kInf, kNaN, -kNaN}) {
    add(ScalarValue::float64(v));
  }
  keys.push_back(
      scalar_key_bytes(ScalarValue::float64(bits_to_double(uint64_t{1} << 63))));  // normalised
  keys.push_back({0, 0, 0, 0, 0, 0, 0, 0x80});                                     // raw -0.0 bits
  for (std::string_view v : {"", "a", "ab", "abcdefgh", "b", "\xc3\xa9", "zzzzzzzz", "zzzzzzzzz"}) {
    add(ScalarValue::string(std::string(v)));
  }
  keys.push_back({0xff, 0xfe});  // not text
  keys.push_back(Bytes(8, 0xff));
  keys.push_back(Bytes(9, 0xff));
  keys.push_back({0x61, 0xff, 0, 0, 0, 0, 0, 0});
  add(ScalarValue::boolean(true));
  add(ScalarValue::uuid({1, 2, 3}));
  add(ScalarValue::timestamp(-5));
  std::sort(keys.begin(), keys.end());
  // Needed because the caller gives each key its own primary key; a duplicate left in would
  // violate the unique index. unique() removes neighbours only, hence the sort first.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// nullopt stands for an open side. The list has 32 entries, so all pairs with both inclusive flags
// make 32 * 32 * 4 = 4096 ranges, many of them with two bounds of different types or with the
// lower above the upper.
std::vector<std::optional<ScalarValue>> bounds() {
  std::vector<std::optional<ScalarValue>> out = {std::nullopt};
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-2}, int64_t{-1}, int64_t{0},
                    int64_t{1}, int64_t{77}, std::numeric_limits<int64_t>::max()}) {
    out.push_back(ScalarValue::int64(v));
  }
  for (int64_t v : {int64_t{-5}, int64_t{0}}) out.push_back(ScalarValue::timestamp(v));
  for (uint64_t v :
       {uint64_t{0}, uint64_t{3}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    out.push_back(ScalarValue::uint64(v));
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (double v :
       {-kInf, -2.5, -0.0, 0.0, 5e-324, 2.5, kInf, std::numeric_limits<double>::quiet_NaN()})
    out.push_back(ScalarValue::float64(v));
  for (std::string_view v : {"", "a", "abcdefgh", "abcdefgha", "b", "zzzzzzzz", "zzzzzzzzz"})
    out.push_back(ScalarValue::string(std::string(v)));
  out.push_back(ScalarValue::string(std::string(9, '\xff')));
  out.push_back(ScalarValue::bytes({0x61}));
  out.push_back(ScalarValue::boolean(false));
  return out;
}

// The sort key of a stored key read as `as`: Int64, Uint64, Timestamp or text.
Bytes sort_key_read_as(ScalarTag as, const Bytes& key) {
  uint64_t w = 0;
  // Goes from the last byte to the first, so the first becomes the lowest: 00 01 00 00 00 00 00 00
  // gives 256. For keys longer than eight bytes the value is meaningless, but then it is not used,
  // as those are read as text.
  for (size_t i = key.size(); i-- > 0;) w = (w << 8) | key[i];
  switch (as) {
    case ScalarTag::Int64: return encode_sort_key(ScalarValue::int64(static_cast<int64_t>(w)));
    case ScalarTag::Timestamp:
      return encode_sort_key(ScalarValue::timestamp(static_cast<int64_t>(w)));
    case ScalarTag::Uint64: return encode_sort_key(ScalarValue::uint64(w));
    default: return encode_sort_key(ScalarValue::string(std::string(key.begin(), key.end())));
  }
}

// The walks in key order give the entries of the range sorted by value, then primary key, both
// reversed descending; a Float64 range walks nothing and says so.
void expect_walks_in_key_order(const IndexState& s, const std::vector<Bytes>& keys,
                               std::map<Bytes, std::vector<Bytes>>& non_unique_pks,
                               const std::optional<ScalarValue>& lo, bool lo_inc,
                               const std::optional<ScalarValue>& hi, bool hi_inc,
                               const std::string& where) {
  // The lower bound, if present, settles how keys are read, otherwise the upper one does. This
  // must match the hint that the calling test uses for its own filter.
  const std::optional<ScalarValue>& hint = lo ? lo : hi;
  // Bool, Bytes and Uuid bounds, and no bound at all, have the keys read as text here.
  const ScalarTag as = hint && hint->tag() != ScalarTag::Bool && hint->tag() != ScalarTag::Bytes &&
                               hint->tag() != ScalarTag::Uuid
                           ? hint->tag()
                           : ScalarTag::String;
  using Entry = std::tuple<Bytes, Bytes, Bytes>;  // sort key, key, primary key
  for (bool unique : {true, false}) {
    std::vector<Entry> want;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!key_in_range(keys[i], hint, lo, lo_inc, hi, hi_inc)) continue;
      const Bytes sort_key = sort_key_read_as(as, keys[i]);
      if (unique) {
        // A unique entry's primary key is the key's position in `keys`, so the caller must have
        // stored the keys in this same sequence and with this numbering.
        want.emplace_back(sort_key, keys[i], Bytes{static_cast<uint8_t>(i)});
      } else {
        for (const Bytes& p : non_unique_pks[keys[i]]) want.emplace_back(sort_key, keys[i], p);
      }
    }
    for (const IndexState::TieOrder ties :
         {IndexState::TieOrder::Table, IndexState::TieOrder::Bytes}) {
      // One key's primary keys: in the trees' order, or by bytes.
      std::sort(want.begin(), want.end(), [&](const Entry& x, const Entry& y) {
        // The order of the keys is settled first, and `ties` is consulted only between rows of one
        // key. Ranking by primary key any earlier would mix rows of different keys.
        if (std::tie(std::get<0>(x), std::get<1>(x)) != std::tie(std::get<0>(y), std::get<1>(y)))
          return std::tie(std::get<0>(x), std::get<1>(x)) <
                 std::tie(std::get<0>(y), std::get<1>(y));
        return ties == IndexState::TieOrder::Bytes
                   ? std::get<2>(x) < std::get<2>(y)
                   : PrimaryKeyOrder::less(std::get<2>(x), std::get<2>(y));
      });
      for (bool descending : {false, true}) {
        std::vector<Entry> got;
        const bool walked = s.visit_range_in_key_order(
            1, "idx", unique, lo, lo_inc, hi, hi_inc, descending,
            [&](std::span<const uint8_t> key, std::span<const uint8_t> pk) {
              const Bytes k(key.begin(), key.end());
              got.emplace_back(sort_key_read_as(as, k), k, Bytes(pk.begin(), pk.end()));
              return true;
            },
            ties);
        // The expected list is of no use in this case, since sort_key_read_as has no branch for
        // Float64 and falls back to text. What counts is that the walk returns false and has
        // called the visitor for no entry.
        if (as == ScalarTag::Float64) {
          EXPECT_FALSE(walked) << where;
          EXPECT_TRUE(got.empty()) << where;
          continue;
        }
        EXPECT_TRUE(walked) << where;
        // Turning the result round, not the expectation, lets one sorted list serve both
        // directions.
        if (descending) std::reverse(got.begin(), got.end());
        ASSERT_EQ(got, want) << where << (unique ? " unique" : " non-unique")
                             << (descending ? " descending" : "")
                             << (ties == IndexState::TieOrder::Bytes ? " by bytes" : "");
      }
    }
  }
}

// A batch of NonUnique inserts, gathered and applied together, against the same entries applied
// one by one to an equal state: keys of 8 bytes (kept as words and in byte order), of other
// lengths and of Int64s, pairs already present or given twice, new indexes; then the same deletes
// on both. The states, their entries and their walks in byte order both ways stay equal.
TEST(NonUniqueBatch, GivesTheStateOfItsEntriesAppliedOneByOne) {
  std::mt19937 rng(20261217);
  auto pick = [&](unsigned n) { return rng() % n; };
  auto text = [&](size_t length) {
    std::string s(length, 'a');
    // Three letters only, so that short texts coincide often and the batch meets pairs that are
    // present already.
    for (char& c : s) c = static_cast<char>('a' + pick(3));
    return b(s);
  };
  auto key = [&]() -> Bytes {
    switch (pick(4)) {
      case 0: return text(8);
      case 1: return text(1 + pick(12));
      // Gives -3 to 3. The cast comes first because the draw is unsigned and would wrap below
      // zero.
      case 2: return scalar_key_bytes(ScalarValue::int64(static_cast<int64_t>(pick(7)) - 3));
      default: return text(pick(3));
    }
  };
  auto pk = [&]() { return scalar_key_bytes(ScalarValue::int64(pick(20))); };
  const std::vector<std::string> names = {"i0", "i1", "i2"};
  // Goes through all three collections and names, including indexes that do not exist in a round.
  // A text walk leaves out keys that are not UTF-8, such as the eight 0xff bytes of Int64 -1;
  // those are covered by comparing entries().
  auto walks = [&](const IndexState& state) {
    std::vector<std::pair<Bytes, Bytes>> out;
    for (uint32_t collection = 1; collection <= 3; ++collection) {
      for (const std::string& name : names) {
        for (bool descending : {false, true}) {
          EXPECT_TRUE(state.visit_range_in_key_order(
              collection, name, false, ScalarValue::string(""), true, std::nullopt, false,
              descending, [&](std::span<const uint8_t> k, std::span<const uint8_t> p) {
                out.emplace_back(Bytes(k.begin(), k.end()), Bytes(p.begin(), p.end()));
                return true;
              }));
        }
      }
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    IndexState one_by_one, batched;
    for (unsigned i = pick(30); i > 0; --i) {
      // Built once and given to both states, since a second call would draw other values. About a
      // quarter are deletes, often of absent pairs, which are accepted. Only collections 1 and 2
      // are used here, so whatever the batch brings for collection 3 goes to a new index.
      const IndexEntry e =
          entry(IndexKind::NonUnique, pick(4) == 0 ? IndexOp::Delete : IndexOp::Insert, key(), pk(),
                1 + pick(2), names[pick(3)]);
      ASSERT_TRUE(one_by_one.apply(e));
      ASSERT_TRUE(batched.apply(e));
    }
    std::vector<IndexEntry> inserts;
    for (unsigned i = pick(40); i > 0; --i)
      inserts.push_back(
          entry(IndexKind::NonUnique, IndexOp::Insert, key(), pk(), 1 + pick(3), names[pick(3)]));
    IndexState::NonUniqueBatch batch;
    for (const IndexEntry& e : inserts) {
      ASSERT_TRUE(one_by_one.apply(e));
      batched.defer_non_unique_insert(e, batch);
    }
    // Until this call the deferred inserts are not in place, so nothing is compared before it. It
    // also empties the batch, as the next line checks.
    batched.apply_batch(batch);
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(batched, one_by_one) << "round " << round;
    ASSERT_EQ(batched.entries(), one_by_one.entries()) << "round " << round;
    ASSERT_EQ(walks(batched), walks(one_by_one)) << "round " << round;
    for (IndexEntry& e : inserts) {
      // Leaves out about half, so the deletes thin the runs instead of clearing them. An insert
      // drawn twice may be deleted twice, and the second delete finds nothing and succeeds.
      if (pick(2) == 0) continue;
      e.op = IndexOp::Delete;
      ASSERT_TRUE(one_by_one.apply(e));
      ASSERT_TRUE(batched.apply(e));
    }
    ASSERT_EQ(batched.entries(), one_by_one.entries()) << "round " << round;
    ASSERT_EQ(walks(batched), walks(one_by_one)) << "round " << round;
  }
}

// Every combination of bounds, flags and bound types, against a filter of every stored key.
TEST(IndexRange, AgreesWithABruteForceFilterForEveryBoundCombination) {
  std::vector<Bytes> keys = mixed_keys();
  IndexState s;
  std::map<Bytes, std::vector<Bytes>> non_unique_pks;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The position has to fit in one byte to identify the key, so the list must stay below 257
    // keys.
    Bytes pk = {static_cast<uint8_t>(i)};
    ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, keys[i], pk)));
    // A few primary keys per non-unique key, one of them shared by every key, and some of 8 bytes
    // (which the trees order apart from the rest), one of them a prefix of a longer one; about
    // one key in four has a single primary key.
    std::vector<Bytes> pks = {pk};
    if (i % 4 != 0) {
      pks.insert(pks.end(), {Bytes{0xee}, Bytes{static_cast<uint8_t>(i), 1},
                             Bytes(8, static_cast<uint8_t>(255 - i)), Bytes(8, 0x00),
                             Bytes{0, 0, 0, 0, 0, 0, 0, 0, 7}});
    }
    for (const Bytes& p : pks) {
      ASSERT_TRUE(apply_index_entry(s, entry(IndexKind::NonUnique, IndexOp::Insert, keys[i], p)));
      // Kept beside the state as the reference for non-unique results; it is filled in the same
      // loop, so the two hold the same pairs.
      non_unique_pks[keys[i]].push_back(p);
    }
  }
  // Noise in neighbouring indexes that a range must never reach.
  for (const Bytes& k : keys) {
    // Same keys, but one index has a neighbouring name and the other the same name in another
    // collection. A range that ran past the edge of its own index would bring in the primary key
    // "other".
    ASSERT_TRUE(
        apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, k, b("other"), 1, "idw")));
    ASSERT_TRUE(
        apply_index_entry(s, entry(IndexKind::Unique, IndexOp::Insert, k, b("other"), 2, "idx")));
  }

  size_t combos = 0, nonempty = 0;
  for (const auto& lo : bounds()) {
    for (const auto& hi : bounds()) {
      for (bool lo_inc : {false, true}) {
        for (bool hi_inc : {false, true}) {
          const std::optional<ScalarValue>& hint = lo ? lo : hi;
          std::vector<Bytes> want_unique, want_non_unique;
          for (size_t i = 0; i < keys.size(); ++i) {
            // The filter tests one key at a time by key_in_range, without using any ordering of
            // the trees. That makes it an independent answer for the range calls, though both rest
            // on the same reading of keys and bounds.
            if (!key_in_range(keys[i], hint, lo, lo_inc, hi, hi_inc)) continue;
            want_unique.push_back({static_cast<uint8_t>(i)});
            for (const Bytes& p : non_unique_pks[keys[i]]) want_non_unique.push_back(p);
          }
          std::vector<Bytes> got_unique = s.unique_range(1, "idx", lo, lo_inc, hi, hi_inc);
          std::vector<Bytes> got_non_unique = s.non_unique_range(1, "idx", lo, lo_inc, hi, hi_inc);
          // All four lists are sorted because only the rows are compared at this point; the walks
          // checked afterwards deal with the order.
          std::sort(want_unique.begin(), want_unique.end());
          std::sort(want_non_unique.begin(), want_non_unique.end());
          std::sort(got_unique.begin(), got_unique.end());
          std::sort(got_non_unique.begin(), got_non_unique.end());
          std::string where = (lo ? lo->debug_text() : "none") + (lo_inc ? " <= " : " < ") + "key" +
                              (hi_inc ? " <= " : " < ") + (hi ? hi->debug_text() : "none");
          ASSERT_EQ(got_unique, want_unique) << where;
          ASSERT_EQ(got_non_unique, want_non_unique) << where;
          expect_walks_in_key_order(s, keys, non_unique_pks, lo, lo_inc, hi, hi_inc, where);
          ++combos;
          if (!want_unique.empty()) ++nonempty;
        }
      }
    }
  }
  // The table must exercise matches, not only empty ranges.
  EXPECT_GT(nonempty, combos / 10);
}

TEST(KeyInRange, ReadsKeysByTheHintsTypeAndComparesByValue) {
  // These are eight 0xff bytes. Read as signed they lie strictly between -2 and 0; read as
  // unsigned they are 2^64 - 1, far above the bound of 9.
  Bytes minus_one = scalar_key_bytes(ScalarValue::int64(-1));
  EXPECT_TRUE(key_in_range(minus_one, ScalarValue::int64(-2), ScalarValue::int64(-2), false,
                           ScalarValue::int64(0), false));
  // The same bytes read as unsigned are the largest value.
  EXPECT_FALSE(key_in_range(minus_one, ScalarValue::uint64(0), ScalarValue::uint64(0), true,
                            ScalarValue::uint64(9), true));
  // -0.0 equals 0.0 on both sides.
  Bytes negative_zero = {0, 0, 0, 0, 0, 0, 0, 0x80};
  // The key consists of the raw bits of -0.0, which differ from those of 0.0. Comparing by value
  // puts it inside an inclusive bound of 0.0 and outside an exclusive one.
  EXPECT_TRUE(key_in_range(negative_zero, ScalarValue::float64(0.0), ScalarValue::float64(0.0),
                           true, std::nullopt, false));
  EXPECT_FALSE(key_in_range(negative_zero, ScalarValue::float64(0.0), ScalarValue::float64(0.0),
                            false, std::nullopt, false));
  // NaN keys and bounds are outside every range.
  Bytes nan = scalar_key_bytes(ScalarValue::float64(NAN));
  EXPECT_FALSE(key_in_range(nan, ScalarValue::float64(-INFINITY), ScalarValue::float64(-INFINITY),
                            true, std::nullopt, false));
  // Bounds of two types compare with no key; text that is not UTF-8 is outside.
  EXPECT_FALSE(key_in_range(b("m"), ScalarValue::string("a"), ScalarValue::string("a"), true,
                            ScalarValue::int64(5), true));
  EXPECT_FALSE(key_in_range(Bytes{0xff}, ScalarValue::string(""), ScalarValue::string(""), true,
                            std::nullopt, false));
}

// ---------------------------------------------------------------------------------------------
// Index entries of row writes

std::vector<IndexDef> row_indexes() {
  // One index on a plain field, one on a nested field, one on a field that will hold a list, and
  // one with an empty path. The last is unique but yields no entry in any of the tests below.
  return {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
          IndexDef{"by_city", FieldPath{"addr", "city"}, IndexKind::NonUnique},
          IndexDef{"by_tags", FieldPath{"tags"}, IndexKind::NonUnique},
          IndexDef{"no_path", FieldPath{}, IndexKind::Unique}};
}

TEST(RowIndexEntries, OnlyScalarValuesAtTheIndexedPathsAreIndexed) {
  // The list under "tags" contains a scalar but is not one itself, so it gives no entry. The
  // expected entries follow the sequence of the index definitions, email before city, and not that
  // of the row's fields.
  Row row{{"addr", RowValue::object({{"city", ScalarValue::string("Oslo")}})},
          {"email", ScalarValue::string("a@x")},
          {"id", ScalarValue::int64(4)},
          {"tags", RowValue::list({RowValue(ScalarValue::string("t"))})}};
  Bytes pk = scalar_key_bytes(ScalarValue::int64(4));
  auto entries =
      index_entries_for_row(9, ScalarValue::int64(4), row_indexes(), row, IndexOp::Insert);
  std::vector<IndexEntry> want = {
      entry(IndexKind::Unique, IndexOp::Insert, b("a@x"), pk, 9, "by_email"),
      entry(IndexKind::NonUnique, IndexOp::Insert, b("Oslo"), pk, 9, "by_city")};
  EXPECT_EQ(entries, want);
  // Read in place from the stored form, the same entries.
  EXPECT_EQ(index_entries_for_row(9, ScalarValue::int64(4), row_indexes(), *StoredRow::encode(row),
                                  IndexOp::Insert),
            want);

  // The nested path meets a number where it needs an object, and the email is null. Both mean
  // there is no value to index, not an error.
  Row empty{
      {"addr", ScalarValue::int64(1)}, {"email", RowValue::null()}, {"id", ScalarValue::int64(4)}};
  EXPECT_TRUE(row_index_entries(9, ScalarValue::int64(4), row_indexes(), *StoredRow::encode(empty))
                  .empty());
}

TEST(RowIndexEntries, AReplaceDeletesTheOldValuesBeforeInsertingTheNew) {
  Row old_row{{"email", ScalarValue::string("old@x")}, {"id", ScalarValue::int64(1)}};
  Row new_row{{"email", ScalarValue::string("new@x")}, {"id", ScalarValue::int64(1)}};
  Bytes pk = scalar_key_bytes(ScalarValue::int64(1));
  auto entries =
      row_write_index_entries(9, ScalarValue::int64(1), row_indexes(), &old_row, new_row);
  // The sequence matters to a state that applies the list. If a delete and an insert of one equal
  // value came the other way round, the insert would change nothing and the delete would then
  // remove the row's entry.
  std::vector<IndexEntry> want = {
      entry(IndexKind::Unique, IndexOp::Delete, b("old@x"), pk, 9, "by_email"),
      entry(IndexKind::Unique, IndexOp::Insert, b("new@x"), pk, 9, "by_email")};
  EXPECT_EQ(entries, want);
}

TEST(UniqueCheck, RefusesAValueHeldByAnotherRowButNotTheRowsOwn) {
  IndexState s;
  std::vector<IndexDef> defs = row_indexes();
  Row a{{"email", ScalarValue::string("a@x")}, {"id", ScalarValue::int64(1)}};
  Row b_row{{"email", ScalarValue::string("b@x")}, {"id", ScalarValue::int64(2)}};
  Row no_email{{"email", RowValue::null()}, {"id", ScalarValue::int64(3)}};
  for (auto& [pk, row] : {std::pair{1, &a}, std::pair{2, &b_row}}) {
    // A null old row stands for a new row, so only inserts come back. These rows have an email and
    // an id, so the indexes on city and tags get nothing.
    for (IndexEntry& e : row_write_index_entries(9, ScalarValue::int64(pk), defs, nullptr, *row)) {
      ASSERT_TRUE(apply_index_entry(s, std::move(e)));
    }
  }

  // Row 1 keeps its own value.
  auto same = row_write_index_entries(9, ScalarValue::int64(1), defs, &a, a);
  EXPECT_TRUE(check_unique_entries(s, same));
  // Row 1 takes row 2's value.
  Row a_taking_b{{"email", ScalarValue::string("b@x")}, {"id", ScalarValue::int64(1)}};
  // The row gives up "a@x" and claims "b@x". The claim is checked against the state as it stands,
  // where row 2 holds that value, so giving up its own does not help.
  auto taking = row_write_index_entries(9, ScalarValue::int64(1), defs, &a, a_taking_b);
  auto r = check_unique_entries(s, taking);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "schema error: unique index violation");
  // Rows without a value never collide.
  auto none = row_write_index_entries(9, ScalarValue::int64(3), defs, nullptr, no_email);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(check_unique_entries(s, none));
}

}  // namespace
}  // namespace tarnwick
