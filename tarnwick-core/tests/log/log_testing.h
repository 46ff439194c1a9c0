// Helpers of the replay, checkpoint and open tests: a small "users" collection, its records and
// index entries, and a log builder that lays segments down byte for byte, framed or not.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/codec.h"
#include "error/error.h"
#include "format/markers.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/commit.h"
#include "log/open.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/scalar.h"
#include "state/state.h"
#include "store/vec_store.h"
#include "util/bytes.h"

namespace tarnwick::logtest {

inline FieldSpec field(std::string name, FieldType type) {
  return FieldSpec{FieldPath{std::move(name)}, std::move(type), {}};
}

// users v1: id (Int64, primary), name (String); unique index "by_name" on name.
inline std::vector<FieldSpec> users_v1_fields() {
  return {field("id", FieldType::int64()), field("name", FieldType::string())};
}
inline std::vector<IndexDef> users_indexes() {
  return {IndexDef{"by_name", FieldPath{"name"}, IndexKind::Unique}};
}

inline Bytes create_users() {
  return encode_catalog_entry(CatalogEntry::CreateCollection{.collection_id = 1,
                                                             .name = "users",
                                                             .schema_version = 1,
                                                             .fields = users_v1_fields(),
                                                             .indexes = users_indexes(),
                                                             .primary_field = "id"});
}

// users v2: a required Int64 "age" added (a forced change: v1 rows lack it until backfilled).
inline Bytes users_v2() {
  auto fields = users_v1_fields();
  fields.push_back(field("age", FieldType::int64()));
  return encode_catalog_entry(CatalogEntry::CreateSchemaVersion{
      .collection_id = 1, .schema_version = 2, .fields = fields, .indexes = users_indexes()});
}

// A positional record of users under `version`; `values` are the non-key fields in schema order.
inline Bytes user_record(int64_t id, std::vector<std::pair<std::string, RowValue>> values,
                         RecordOp op = RecordOp::Insert, uint32_t version = 1) {
  std::vector<RecordFieldValue> fv;
  for (auto& [name, v] : values) {
    FieldType t = name == "age" ? FieldType::int64() : FieldType::string();
    fv.emplace_back(field(name, t), v);
  }
  auto r = encode_record_payload_positional(1, version, op, ScalarValue::int64(id),
                                            FieldType::int64(), fv);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Bytes{});
}
inline Bytes user(int64_t id, std::string name) {
  return user_record(id, {{"name", RowValue(ScalarValue::string(name))}});
}
inline Bytes user_delete(int64_t id) { return user_record(id, {}, RecordOp::Delete); }

inline Bytes name_index(int64_t id, std::string name, IndexOp op = IndexOp::Insert) {
  IndexEntry e{.collection_id = 1,
               .kind = IndexKind::Unique,
               .op = op,
               .index_name = "by_name",
               .key = scalar_key_bytes(ScalarValue::string(name)),
               .pk_key = scalar_key_bytes(ScalarValue::int64(id))};
  return encode_index_payload(std::vector<IndexEntry>{e});
}

// The stored row of user `id`, decoded, or none.
inline std::optional<Row> find_user(const DatabaseState& s, int64_t id) {
  const StoredRow* row = s.rows.find(1, scalar_key_bytes(ScalarValue::int64(id)));
  if (row == nullptr) return std::nullopt;
  return row->decode();
}
inline std::string user_name(const DatabaseState& s, int64_t id) {
  const std::optional<Row> r = find_user(s, id);
  if (!r) return "<none>";
  const RowValue* v = r->find("name");
  if (v == nullptr || v->as_scalar() == nullptr || v->as_scalar()->get_if<std::string>() == nullptr)
    return "<no name>";
  return *v->as_scalar()->get_if<std::string>();
}

// Lays segments down at the end of an image, as a writer would (or as no writer should).
class LogBuilder {
 public:
  // A new empty minor-6 image.
  LogBuilder() : image_(new_image_bytes()) {}
  explicit LogBuilder(Bytes image) : image_(std::move(image)) {}

  // Returns the offset of the segment's header.
  uint64_t segment(SegmentKind kind, std::span<const uint8_t> payload) {
    const uint64_t at = image_.size();
    frame_segment(image_, kind, payload);
    return at;
  }
  uint64_t begin(uint64_t id) { return segment(SegmentKind::TxnBegin, encode_txn_marker(id)); }
  uint64_t commit(uint64_t id) { return segment(SegmentKind::TxnCommit, encode_txn_marker(id)); }
  uint64_t discard(uint64_t id) { return segment(SegmentKind::TxnDiscard, encode_txn_marker(id)); }
  uint64_t catalog(const Bytes& p) { return segment(SegmentKind::CatalogChange, p); }
  uint64_t record(const Bytes& p) { return segment(SegmentKind::Record, p); }
  uint64_t index(const Bytes& p) { return segment(SegmentKind::Index, p); }
  uint64_t publish() {
    const uint64_t at = image_.size();
    return segment(SegmentKind::Publish, encode_publish_marker(at, kPublishMarkerSegmentLength));
  }
  // A whole framed transaction of the given segments; returns the end of its TxnCommit.
  uint64_t txn(uint64_t id, std::vector<StagedSegment> segs) {
    begin(id);
    for (auto& s : segs) segment(s.kind, s.payload);
    commit(id);
    return image_.size();
  }
  void raw(std::span<const uint8_t> bytes) {
    image_.insert(image_.end(), bytes.begin(), bytes.end());
  }
  void set_minor(uint16_t minor) {
    image_[6] = static_cast<uint8_t>(minor);
    image_[7] = static_cast<uint8_t>(minor >> 8);
  }

  [[nodiscard]] uint64_t size() const { return image_.size(); }
  [[nodiscard]] Bytes& bytes() { return image_; }
  [[nodiscard]] VecStore store() const { return VecStore(image_); }

 private:
  Bytes image_;
};

// A store that notes the range of every read.
struct ReadRecordingStore {
  VecStore inner;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length

  Result<void> read_at(uint64_t off, std::span<uint8_t> buf) {
    reads.emplace_back(off, buf.size());
    return inner.read_at(off, buf);
  }
  Result<void> write_at(uint64_t off, std::span<const uint8_t> bytes) {
    return inner.write_at(off, bytes);
  }
  Result<uint64_t> len() const { return inner.len(); }
  Result<void> sync() { return inner.sync(); }
  Result<void> truncate(uint64_t n) { return inner.truncate(n); }
};
static_assert(Store<ReadRecordingStore>);

inline StagedSegment seg(SegmentKind k, Bytes p) { return StagedSegment{k, std::move(p)}; }

inline std::string error_text(const EngineError& e) { return e.display(); }

// The format error of a failed result, or a failing test.
template <class T>
FormatError format_error(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  const auto* f = r.error().template get_if<FormatError>();
  EXPECT_NE(f, nullptr) << r.error().display();
  return f ? *f : FormatError{};
}

}  // namespace tarnwick::logtest
