// The write plan of one collection version: what a row write needs to know about the schema,
// worked out once when the version is applied and kept with its definition, so that a row
// becomes its record, its stored form and its index entries in one walk over the schema's value
// fields, without copying any part of the schema per row.
//
// A row write through the plan checks, in this order of precedence (steps 1 to 3, the collection
// and its primary field, are the caller's; see db/row_write.h):
//   4. the primary field is of a scalar type (Validation), 5. the row holds a value for it
//   (RowMissingPrimary), 6. the value fits the field, 7. a Float64 key is finite, 8. the row's
//   own entries are all fields' (flat or nested form), 9. each value field in schema order fits
//   its field (missing, null, type, constraints; `RowValidator`).
// Only then does an error of the record encoding count (a string or list beyond what a record can
// hold, a path a record cannot carry), and last the value budget of the record: a row with
// several faults reports the first of that list, whatever the walk met first.
//
// Immutable after `build`; one plan serves every thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "index/payload.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/record_transcoder.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"
#include "record/value_walk.h"
#include "schema/schema.h"
#include "util/bytes.h"
#include "validation/validation.h"

namespace tarnwick {

struct PreparedRowWrite {
  Bytes record_payload;                   // op Insert, ready to be a record segment
  Bytes pk_key;                           // scalar_key_bytes of the primary-key value
  RowPtr row;                             // the stored row
  std::vector<IndexEntry> index_entries;  // the stored row's entries, op Insert, definition order
  ScalarValue pk_value;
};

class RowWritePlan {
 public:
  // The plan of the version whose fields `validator` holds (it keeps them alive), with that
  // version's index definitions (copied).
  [[nodiscard]] static std::shared_ptr<const RowWritePlan> build(
      uint32_t collection_id, uint32_t schema_version,
      std::shared_ptr<const RowValidator> validator, const std::vector<IndexDef>& indexes);

  // Steps 4 to 9 and the products of a write of `row`, which is used up: the stored row is made
  // from its values. Precondition: the validator has a primary field spec (steps 1 to 3 passed).
  // The index entries are made in `entries` (what it held is overwritten, its buffers used again),
  // which a writer may hand back from one write to the next.
  [[nodiscard]] Result<PreparedRowWrite> prepare(Row row,
                                                 std::vector<IndexEntry> entries = {}) const;

  // Whether `prepare_record` can take records of this version: its layout is flat, one the
  // transcoder covers (record/record_transcoder.h).
  [[nodiscard]] bool takes_records() const { return transcoder_.has_value(); }

  // The primary field; null when the version has none (no row of it can be written).
  [[nodiscard]] const FieldSpec* primary_field() const { return primary_; }
  // The value fields of a record of this version, in record order. They live as long as the plan.
  [[nodiscard]] std::span<const FieldSpec* const> record_fields() const { return record_fields_; }

  // The record of inserting a row whose values `reader` reads (record/value_walk.h): `key` the
  // primary key's, `values` one per record field in record order (the reader's Null for an absent
  // field). The record is that of this version (its tag, collection, version, op Insert), written
  // into a buffer of `reserve` bytes at first. Nothing of the row is checked but what a record
  // needs: a key that is no scalar of the primary field's type is RecordPayloadTypeMismatch, and a
  // value that does not fit its field's type fails as in `encode_value`. `prepare` writes its
  // record through this after its checks; a writer that makes a record from values of its own
  // makes the same bytes, for `prepare_record` to check. Precondition: the version has a primary
  // field.
  template <ValueReader R>
  [[nodiscard]] Result<Bytes> write_record(const R& reader, typename R::Value key,
                                           std::span<const typename R::Value> values,
                                           size_t reserve) const;

  // The products of `prepare` for a row its caller has already written as a record (by
  // `write_record`), which is used up: the stored row is the record's, read back by the
  // transcoder. Every check of `prepare` is made, on the values the record holds. None when the
  // record is not one that a row passing all of them makes: one that the transcoder does not take,
  // or whose values fail a check. The caller then writes the row through `prepare`, which reports
  // the fault in its order of precedence, so this path has no errors of its own.
  // The stored row is made in a block of `slab` where one is given and has room.
  [[nodiscard]] std::optional<PreparedRowWrite> prepare_record(Bytes payload,
                                                               std::vector<IndexEntry> entries = {},
                                                               StoredRowSlab* slab = nullptr) const;
  // The primary-key value and the stored row of a record `prepare_record` takes, by the same
  // checks, without the index entries; none where it gives none.
  [[nodiscard]] std::optional<std::pair<ScalarValue, RowPtr>> record_row(
      std::span<const uint8_t> payload, StoredRowSlab* slab = nullptr) const;

 private:
  RowWritePlan() = default;

  uint32_t collection_id_ = 0;
  uint32_t schema_version_ = 0;
  std::shared_ptr<const RowValidator> validator_;
  const FieldSpec* primary_ = nullptr;  // the validator's primary field spec
  std::vector<IndexDef> indexes_;
  // With the transcoder: the path of each of `indexes_`, resolved to name ids.
  std::vector<ResolvedPath> index_paths_;
  // The fields other than the primary field, as indices into the validator's fields, in schema
  // order: the values of a record, one each.
  std::vector<uint32_t> value_fields_;
  std::vector<const FieldSpec*> record_fields_;  // the same fields' specs
  uint16_t record_tag_ = 0;
  // A first guess of a record's size, so that most records are written without growing.
  size_t record_reserve_ = 0;
  // Of a flat layout the transcoder covers: the stored row is made from the values in the layout
  // the transcoder knows, with no lookup of a name. Otherwise the stored row is encoded from the
  // row.
  std::optional<RecordTranscoder> transcoder_;
  // With the transcoder: every field's name in ascending byte order, with the place of its value
  // in the record (kPrimarySlot for the primary field).
  static constexpr uint32_t kPrimarySlot = UINT32_MAX;
  std::vector<std::pair<std::string, uint32_t>> names_;
  // With the transcoder: the value fields whose values a record's types alone do not make valid
  // (a constraint or an Enum at any depth), each as its field's index and its name's id, and
  // whether the primary field has constraints.
  std::vector<std::pair<uint32_t, uint32_t>> checked_fields_;
  bool check_primary_ = false;
};

template <ValueReader R>
Result<Bytes> RowWritePlan::write_record(const R& reader, typename R::Value key,
                                         std::span<const typename R::Value> values,
                                         size_t reserve) const {
  assert(values.size() == record_fields_.size());
  const FieldSpec& primary = *primary_;
  const std::optional<ScalarTag> key_tag = scalar_tag_of(primary.type.tag());
  const std::optional<ScalarView> key_view =
      key_tag ? reader.scalar(key, *key_tag) : std::optional<ScalarView>();
  if (!key_view) return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
  auto writer =
      RecordWriter::begin(record_tag_, collection_id_, schema_version_, RecordOp::Insert, *key_view,
                          primary.type, static_cast<uint32_t>(record_fields_.size()), reserve);
  if (!writer) return fail(std::move(writer.error()));
  for (size_t k = 0; k < record_fields_.size(); ++k) {
    if (auto r = writer->value(*record_fields_[k], reader, values[k]); !r)
      return fail(std::move(r.error()));
  }
  return std::move(*writer).take();
}

}  // namespace tarnwick
