// Log replay over hand-laid logs: what is applied, in which order, and which shapes are refused.
#include <gtest/gtest.h>

#include "log/replay.h"
#include "log_testing.h"
#include "test_entry_points.h"

namespace tarnwick {
namespace {

using namespace logtest;

// Lays the builder's bytes into a new store on each call and leaves the builder as it was, so a
// test can append more transactions and replay the longer log from its start. The default minor,
// 6, is the one under which these tests expect frames to be enforced.
Result<DatabaseState> replay(const LogBuilder& log, uint16_t minor = 6) {
  VecStore store = log.store();
  return replay_full_log(store, kLogStart, minor);
}

TEST(LogReplay, AnEmptyLogGivesAnEmptyState) {
  // The store ends exactly where the log would begin, so there is no segment to read and the
  // replay must succeed with nothing applied.
  VecStore store(Bytes(kLogStart, 0));
  auto s = replay_full_log(store, kLogStart, 6);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->catalog.size(), 0u);
  EXPECT_TRUE(s->rows.empty());
}

TEST(LogReplay, ACommittedTransactionAppliesItsRowAndIndexEntriesAndSkipsThePublishMarker) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  log.publish();
  // The index entry comes before its record inside the same frame, so the replay has to accept an
  // entry whose row it has not yet met.
  log.txn(
      2, {seg(SegmentKind::Index, name_index(7, "ann")), seg(SegmentKind::Record, user(7, "ann"))});
  log.publish();
  auto s = replay(log);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(user_name(*s, 7), "ann");
  // Looked up apart from the row, since a replay that applied Record segments and ignored Index
  // ones would still pass the check above.
  EXPECT_TRUE(
      unique_index_get(s->indexes, 1, "by_name", scalar_key_bytes(ScalarValue::string("ann")))
          .has_value());
}

TEST(LogReplay, ADiscardedTransactionIsDroppedAndTheNextOneApplied) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  // Opened by hand because txn closes its own frame with a commit, and this one has to end in a
  // discard.
  log.begin(2);
  log.record(user(1, "dropped"));
  log.discard(99);  // the id is not compared
  // A begin right after the discard also shows that the discard closed the frame; had transaction
  // 2 stayed open, this one would be refused as nested.
  log.txn(3, {seg(SegmentKind::Record, user(2, "kept"))});
  auto s = replay(log);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_FALSE(find_user(*s, 1).has_value());
  EXPECT_EQ(user_name(*s, 2), "kept");
}

TEST(LogReplay, UnframedSegmentsBeforeTheFirstFrameAreAppliedAndAfterItRefused) {
  LogBuilder before;
  // The collection has to exist before its first record, framed or not, so the order within the
  // unframed prefix matters too.
  before.catalog(create_users());
  before.record(user(1, "old"));
  before.txn(1, {seg(SegmentKind::Record, user(2, "new"))});
  auto s = replay(before);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(user_name(*s, 1), "old");
  EXPECT_EQ(user_name(*s, 2), "new");

  LogBuilder after;
  // The catalog change is framed here, so by the time the bare record arrives a frame has been
  // seen and the same shape that was accepted above becomes an error for the whole replay.
  after.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  after.record(user(1, "stray"));
  EXPECT_EQ(format_error(replay(after)),
            FormatError::with_message(FormatError::Kind::InvalidTxnPayload,
                                      "unframed data segment in format minor 6"));
}

TEST(LogReplay, MalformedFramesAreRefusedWithTheirMessages) {
  // Each case appends its broken frames to a log that already holds one good transaction. The
  // lambdas capture nothing, which is what lets them convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*lay)(LogBuilder&);
    const char* message;
  };
  const Case cases[] = {
      {"nested begin",
       [](LogBuilder& l) {
         l.begin(1);
         // The commit that follows matches this second begin, so no id mismatch can stand in for
         // the error: it has to come from the begin itself.
         l.begin(2);
         l.commit(2);
       },
       "nested TxnBegin in replay"},
      {"commit outside", [](LogBuilder& l) { l.commit(1); },
       "TxnCommit outside transaction in replay"},
      {"id mismatch",
       [](LogBuilder& l) {
         // Begin 5 closed by commit 6. A commit must name the transaction it closes, unlike a
         // discard, whose id may differ.
         l.begin(5);
         l.record(user(1, "a"));
         l.commit(6);
       },
       "TxnCommit txn_id mismatch in replay"},
      {"unclosed",
       [](LogBuilder& l) {
         // Replay reports the open frame as an error instead of quietly dropping its record; the
         // message leaves cutting off such a tail to recovery.
         l.begin(5);
         l.record(user(1, "a"));
       },
       "unclosed transaction at end of log (recovery should truncate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder log;
    // The users collection is created first so that the records in the cases have somewhere to go
    // and the framing is the only thing left to refuse. A fresh log per case keeps one case's
    // damage out of the next.
    log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
    c.lay(log);
    EXPECT_EQ(format_error(replay(log)),
              FormatError::with_message(FormatError::Kind::InvalidTxnPayload, c.message));
  }
}

TEST(LogReplay, ADamagedSegmentAnywhereOutranksAFramingErrorBeforeIt) {
  LogBuilder log;
  log.commit(1);  // a framing error first
  log.txn(2, {seg(SegmentKind::CatalogChange, create_users())});
  // Flipping all the bits is certain to change the byte, and the last byte lies in the last
  // segment laid, well past the orphan commit.
  log.bytes().back() ^= 0xff;  // then a payload checksum mismatch
  // Alone, the orphan commit would give InvalidTxnPayload, as in the malformed frame cases.
  // Getting the checksum kind shows that damage later in the log is reported ahead of it.
  EXPECT_EQ(format_error(replay(log)).kind, FormatError::Kind::BadSegmentPayloadChecksum);
}

TEST(LogReplay, WritesMergeIntoTheStoredRowAndDeletesOfAbsentKeysChangeNothing) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  log.txn(2, {seg(SegmentKind::Record, user(1, "a"))});
  // Key 1 is already stored with the name "a", so this update has a row to merge into and turns
  // the name into "b".
  log.txn(3,
          {seg(SegmentKind::Record,
               user_record(1, {{"name", RowValue(ScalarValue::string("b"))}}, RecordOp::Update))});
  log.txn(4,
          {seg(SegmentKind::Record,
               user_record(2, {{"name", RowValue(ScalarValue::string("c"))}}, RecordOp::Update))});
  // Key 9 was never written. The delete must not fail, and the count of two rows below shows that
  // it neither removed nor added one.
  log.txn(5, {seg(SegmentKind::Record, user_delete(9))});
  auto s = replay(log);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(user_name(*s, 1), "b");
  EXPECT_EQ(user_name(*s, 2), "c");  // an update of an absent key creates the row
  EXPECT_EQ(s->rows.size(), 2u);

  // The same builder grows by one transaction and is replayed from the start, so row 1 is
  // inserted, updated and then deleted within a single replay.
  log.txn(6, {seg(SegmentKind::Record, user_delete(1))});
  s = replay(log);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(find_user(*s, 1).has_value());
}

TEST(LogReplay, ARecordOfANewerSchemaVersionIsRefused) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  // The record claims schema version 2 while the catalog has only reached version 1, so there is
  // no layout to judge it by.
  log.txn(2,
          {seg(SegmentKind::Record, user_record(1, {{"name", RowValue(ScalarValue::string("a"))}},
                                                RecordOp::Insert, 2))});
  auto s = replay(log);
  ASSERT_FALSE(s.has_value());
  const auto* e = s.error().get_if<SchemaError>();
  ASSERT_NE(e, nullptr) << s.error().display();
  // The error carries both versions: 1 from the catalog, then 2 from the record.
  EXPECT_EQ(*e, SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, 1, 2));
}

// A forced schema version that adds a required field, then a backfill of it: the records written
// before the change fail the new version's validation, so they must be judged by their own.
TEST(LogReplay, AForcedSchemaChangeFollowedByABackfillReopens) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  // Written under version 1, so the row has no age. Judged by version 2 it would be refused for
  // the missing required field, and the log could not be replayed at all.
  log.txn(2, {seg(SegmentKind::Index, name_index(1, "a")), seg(SegmentKind::Record, user(1, "a"))});
  log.txn(3, {seg(SegmentKind::CatalogChange, users_v2())});
  // The backfill is an update under version 2 that supplies the age, so from here on the row
  // satisfies the newer schema.
  log.txn(4, {seg(SegmentKind::Record, user_record(1,
                                                   {{"name", RowValue(ScalarValue::string("a"))},
                                                    {"age", RowValue(ScalarValue::int64(30))}},
                                                   RecordOp::Update, 2))});
  auto s = replay(log);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  const std::optional<Row> row = find_user(*s, 1);
  ASSERT_TRUE(row.has_value());
  // Asserted before the next line dereferences the result, since find gives a null pointer for a
  // field the row lacks.
  ASSERT_NE(row->find("age"), nullptr);
  EXPECT_EQ(*row->find("age"), RowValue(ScalarValue::int64(30)));
}

TEST(LogReplay, ARowThatFailsItsOwnVersionIsStillRefused) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  log.txn(2, {seg(SegmentKind::CatalogChange, users_v2())});
  // The counterpart of the backfill case: this record is itself of version 2 and still lacks the
  // required age, so judging it by its own version must refuse it. Only the refusal is checked,
  // not which error it is.
  log.txn(3,
          {seg(SegmentKind::Record, user_record(1, {{"name", RowValue(ScalarValue::string("a"))}},
                                                RecordOp::Insert, 2))});
  EXPECT_FALSE(replay(log).has_value());
}

TEST(LogReplay, AStaleRecordCarryingMoreValuesThanTheCurrentLayoutIsRefusedButItsDeleteApplied) {
  // Version 1 has name and nick; version 2 keeps only name. A version-1 record met after the
  // change (a shape this system never writes) carries two values.
  auto v1 = users_v1_fields();
  v1.push_back(field("nick", FieldType::string()));
  const Bytes create = encode_catalog_entry(CatalogEntry::CreateCollection{.collection_id = 1,
                                                                           .name = "users",
                                                                           .schema_version = 1,
                                                                           .fields = v1,
                                                                           .indexes = {},
                                                                           .primary_field = "id"});
  const Bytes v2 = encode_catalog_entry(CatalogEntry::CreateSchemaVersion{
      .collection_id = 1, .schema_version = 2, .fields = users_v1_fields(), .indexes = {}});
  // Two values, name and nick, against a current layout with room for one beside the key. Placing
  // them by position would leave nick without a field.
  const Bytes stale = user_record(
      1,
      {{"name", RowValue(ScalarValue::string("a"))}, {"nick", RowValue(ScalarValue::string("b"))}},
      RecordOp::Insert, 1);
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create)});
  log.txn(2, {seg(SegmentKind::CatalogChange, v2)});
  // Taken before the stale record is laid, so this second log holds both catalog changes and can
  // go on with a delete in that record's place.
  LogBuilder del(log.bytes());
  log.txn(3, {seg(SegmentKind::Record, stale)});
  EXPECT_EQ(format_error(replay(log)),
            FormatError::with_message(
                FormatError::Kind::InvalidCatalogPayload,
                "stale record schema_version 1 layout incompatible with catalog version 2"));
  del.txn(3, {seg(SegmentKind::Record, user_delete(1))});
  // No row 1 was ever stored in this log, so what is checked is that the delete is accepted, not
  // that it removes something.
  EXPECT_TRUE(replay(del).has_value());
}

TEST(LogReplay, OlderMinorsApplyEveryDataSegmentWhateverMarkersSurroundIt) {
  LogBuilder log;
  log.set_minor(5);
  log.catalog(create_users());
  // Begin 1 followed by commit 7 is the mismatch that minor 6 refuses. Under minor 5 the markers
  // decide nothing, so the record between them is applied all the same.
  log.begin(1);
  log.record(user(1, "a"));  // no TxnCommit
  log.commit(7);             // an orphan, meaningless here
  auto s = replay(log, 5);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(user_name(*s, 1), "a");
}

TEST(LogReplay, ReplayFromAPointInsideASegmentFailsWithTheHeaderFoundThere) {
  LogBuilder log;
  log.txn(1, {seg(SegmentKind::CatalogChange, create_users())});
  VecStore store = log.store();
  DatabaseState s;
  // Sixty bytes in falls inside the first segment and not on a boundary, so the bytes read as a
  // header there do not start with the magic. The state is passed in by the caller, and the result
  // carries only success or the error.
  auto r = replay_log_from(store, kLogStart + 60, 6, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<FormatError>()->kind, FormatError::Kind::BadSegmentMagic);
}

// A record of a new row that the collection's write plan takes goes into the table straight from
// the record; every other one takes `apply_record_segment`. Either way the replay must give the
// rows and the errors that `apply_record_segment` alone gives: valid rows, broken constraints, an
// Enum name no variant has, values of the wrong type, Null where a value is required, an optional
// value, a second insert of a present key (merged into its row) and records of another version.
TEST(LogReplay, RecordsOfNewRowsGiveTheRowsAndErrorsOfTheOrdinaryApply) {
  const auto spec = [](const char* name, FieldType type, std::vector<Constraint> constraints = {}) {
    return FieldSpec{FieldPath{name}, std::move(type), std::move(constraints)};
  };
  // The limits are set so that one value can break each: "ab" has two characters where name needs
  // three, and 150 exceeds the maximum score of 100.
  const Bytes create = encode_catalog_entry(CatalogEntry::CreateCollection{
      .collection_id = 1,
      .name = "items",
      .schema_version = 1,
      .fields = {spec("id", FieldType::int64()),
                 spec("name", FieldType::string(), {Constraint::min_length(3)}),
                 spec("kind", FieldType::enumeration({"a", "b"})),
                 spec("note", FieldType::optional(FieldType::string())),
                 spec("score", FieldType::float64(), {Constraint::max_f64(100)})},
      .indexes = {},
      .primary_field = "id"});
  const auto text = [](const char* v) { return RowValue(ScalarValue::string(v)); };
  // One record of `id`: name, kind, note, score in schema order, each value typed as given.
  const auto record = [&](int64_t id, RowValue name, RowValue kind, RowValue note, RowValue score,
                          FieldType name_type = FieldType::string(), uint32_t version = 1) {
    // These specs carry no constraints, so a value that breaks the catalog's limits is not held
    // back here. The primary key is not among them; it is passed to the encoder on its own.
    const std::vector<RecordFieldValue> values = {
        {spec("name", std::move(name_type)), std::move(name)},
        {spec("kind", FieldType::enumeration({"a", "b"})), std::move(kind)},
        {spec("note", FieldType::optional(FieldType::string())), std::move(note)},
        {spec("score", FieldType::float64()), std::move(score)}};
    auto r = encode_record_payload_positional(1, version, RecordOp::Insert, ScalarValue::int64(id),
                                              FieldType::int64(), values);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a lambda
    // that returns Bytes. The id tells which record failed to encode.
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().display());
    return r.value_or(Bytes{});
  };
  const RowValue score(ScalarValue::float64(5.5));
  const RowValue null = RowValue::null();
  const Bytes good = record(1, text("alpha"), text("a"), null, score);
  const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
      {"a valid row", {good}},
      {"an optional value", {record(2, text("beta"), text("b"), text("x"), score)}},
      {"a name too short", {record(3, text("ab"), text("a"), null, score)}},
      {"a kind no variant names", {record(4, text("gamma"), text("z"), null, score)}},
      {"a score over its maximum",
       {record(5, text("delta"), text("a"), null, RowValue(ScalarValue::float64(150)))}},
      {"a name of another type",
       {record(6, RowValue(ScalarValue::int64(7)), text("a"), null, score, FieldType::int64())}},
      {"a required name as Null",
       {record(7, null, text("a"), null, score, FieldType::optional(FieldType::string()))}},
      {"a present key inserted again",
       {good, record(1, text("omega"), text("b"), text("y"), score)}},
      {"a record of a newer version",
       {record(8, text("eta"), text("a"), null, score, FieldType::string(), 2)}},
  };
  for (const auto& [what, records] : cases) {
    // The reference state comes from replaying only the catalog change and then handing the
    // records straight to apply_record_segment, so both sides start from the same catalog.
    LogBuilder created;
    created.txn(1, {seg(SegmentKind::CatalogChange, create)});
    auto expected = replay(created);
    ASSERT_TRUE(expected.has_value()) << what;
    Result<void> applied;
    for (const Bytes& r : records) {
      // Stops at the first failure, as a replay does, so the error kept is the one the replay is
      // expected to report.
      if (applied) applied = apply_record_segment(r, expected->catalog, expected->rows);
    }
    LogBuilder log;
    log.txn(1, {seg(SegmentKind::CatalogChange, create)});
    uint64_t txn = 2;
    // Each record gets a transaction of its own, numbered from 2 because the catalog change took
    // 1.
    for (const Bytes& r : records) log.txn(txn++, {seg(SegmentKind::Record, r)});
    auto s = replay(log);
    // When the two disagree, exactly one side holds an error, and the message picks that side;
    // asking the successful one for its error would be invalid.
    ASSERT_EQ(s.has_value(), applied.has_value())
        << what << ": " << (s ? applied.error().display() : s.error().display());
    if (!s) {
      EXPECT_EQ(s.error().display(), applied.error().display()) << what;
      continue;
    }
    std::vector<Row> got, want;
    // Rows are compared after decoding, so the two paths have to agree on the values and may
    // differ in how they store them.
    s->rows.for_each_in_collection(1, [&](std::span<const uint8_t>, const StoredRow& row) {
      got.push_back(row.decode());
      return true;
    });
    expected->rows.for_each_in_collection(1, [&](std::span<const uint8_t>, const StoredRow& row) {
      want.push_back(row.decode());
      return true;
    });
    EXPECT_EQ(got, want) << what;
    // Each case that succeeds uses a single key, and the repeated insert of key 1 must merge into
    // its row instead of adding a second. The count also keeps two empty lists from passing as
    // equal.
    EXPECT_EQ(got.size(), 1u) << what;
  }
}

TEST(LogReplay, ApplyRecordSegmentRefusesWhatTheCatalogCannotPlace) {
  Catalog catalog;
  RowTable rows;
  // The catalog is empty here as well, yet the error is about the truncated payload: the record's
  // shape is judged before its collection is looked up.
  EXPECT_EQ(format_error(apply_record_segment(Bytes{2, 0, 1, 0, 0}, catalog, rows)).kind,
            FormatError::Kind::TruncatedRecordPayload);
  // A well-formed record this time, so the only thing wrong is that the catalog has no collection
  // 1.
  auto r = apply_record_segment(user(1, "a"), catalog, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().get_if<SchemaError>(), SchemaError::unknown_collection(1));
}

}  // namespace
}  // namespace tarnwick
