// The value budget of a record, end to end: a database whose log holds a small record that claims
// millions of values that take no bytes does not open, and a row write that would make such a
// record is refused before anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "engine_testing.h"
#include "record/payload_v2.h"

namespace tarnwick {
namespace {

using namespace enginetest;
using MemDb = CoreDatabase<VecStore>;

const FieldType kGrid = FieldType::list(FieldType::list(FieldType::object({})));

class RecordValueBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = MemDb::open_in_memory();
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    auto id = db_->register_collection(
        "grids", {field("id", FieldType::int64()), field("grid", kGrid)}, {}, "id");
    ASSERT_TRUE(id) << id.error().display();
    grids_ = id->first;
  }

  static Row grid_row(int64_t id, std::vector<size_t> widths) {
    RowValue::List rows;
    for (size_t w : widths) rows.push_back(RowValue::list(RowValue::List(w, RowValue::object({}))));
    Row row;
    row.insert("id", ScalarValue::int64(id));
    row.insert("grid", RowValue::list(std::move(rows)));
    return row;
  }

  std::optional<MemDb> db_;
  uint32_t grids_ = 0;
};

TEST_F(RecordValueBudgetTest, ASmallRecordOfAMillionEmptyObjectsPerListDoesNotOpen) {
  // A true record of the row {id: 1, grid: []}, its empty list then claimed to hold 2000 lists of
  // 1048576 empty objects each: 8 KB of bytes for two billion values.
  const std::vector<RecordFieldValue> values = {{field("grid", kGrid), RowValue::list({})}};
  auto record = encode_record_payload_positional(grids_, 1, RecordOp::Insert, ScalarValue::int64(1),
                                                 FieldType::int64(), values);
  ASSERT_TRUE(record) << record.error().display();
  Bytes payload = std::move(*record);
  payload.resize(payload.size() - 4);  // the outer count
  ByteWriter claims(std::move(payload));
  claims.u32(2000);
  for (int i = 0; i < 2000; ++i) claims.u32(1048576);
  payload = std::move(claims).take();
  const uint64_t budget = payload.size() + kRecordValueAllowance;

  const StagedSegment segment{.kind = SegmentKind::Record, .payload = std::move(payload)};
  ASSERT_TRUE(db_->commit_own_transaction(std::span(&segment, 1)));
  const Bytes image = db_->snapshot_bytes();
  EXPECT_LT(image.size(), 20000u);
  auto reopened = MemDb::open_snapshot_bytes(image);
  ASSERT_FALSE(reopened);
  const FormatError* e = reopened.error().get_if<FormatError>();
  ASSERT_NE(e, nullptr) << reopened.error().display();
  EXPECT_NE(e->message.find("record value count exceeds maximum " + std::to_string(budget)),
            std::string::npos)
      << reopened.error().display();
}

TEST_F(RecordValueBudgetTest, ARowWriteOverTheBudgetIsRefusedAndOneWithinItReadsBack) {
  const uint64_t length = *db_->store().len();
  auto over = db_->insert(grids_, grid_row(1, {600, 600}));
  ASSERT_FALSE(over);
  const FormatError* e = over.error().get_if<FormatError>();
  ASSERT_NE(e, nullptr) << over.error().display();
  EXPECT_TRUE(e->message.starts_with("record value count exceeds maximum ")) << e->message;
  EXPECT_EQ(*db_->store().len(), length);
  EXPECT_EQ(*db_->get(grids_, ScalarValue::int64(1)), nullptr);

  ASSERT_TRUE(db_->insert(grids_, grid_row(2, {500, 500})));
  auto reopened = MemDb::open_snapshot_bytes(db_->snapshot_bytes());
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto back = reopened->get(grids_, ScalarValue::int64(2));
  auto written = db_->get(grids_, ScalarValue::int64(2));
  ASSERT_TRUE(back && *back && written && *written);
  EXPECT_EQ(**back, **written);
}

}  // namespace
}  // namespace tarnwick
