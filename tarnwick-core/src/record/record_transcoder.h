// The stored row of a record made straight from the record's bytes, without building a `Row`: the
// load of a checkpoint reads every row of the database through it.
//
// A transcoder is prepared once for one layout (a collection's flat fields under one schema
// version): it resolves the names to ids and puts the entries in name order once. Each record is
// then read in two passes over its bytes: one that checks it under every rule of
// `decode_record_payload` (the same reads, the same value budget, list counts, field lengths,
// UTF-8, presence bytes, tags) and measures its stored form, noting the body length of each
// container and where each member of an object starts, and one that writes the stored form into
// the row's allocation, taking an object's members in name order from those notes. The result is
// byte for byte `StoredRow::encode` of the row the decoder would build, with the primary key under
// its name.
//
// It takes only what it is sure of: a tag-2 Insert or Update of exactly the prepared collection
// and version, with the prepared number of values, that passes every check. For anything else
// (another tag, a Delete, another version, a fault of any kind) it returns none and the caller
// reads the record the ordinary way, which takes it or reports its fault. A layout it does not
// cover (nested paths, a member without a one-segment name, a name given twice, a non-scalar
// primary type) gets no transcoder at all.
//
// A row write of such a layout makes its stored row through the same transcoder from the values it
// has just written its record from (`encode`), without reading the record back.
//
// A prepared transcoder holds copies of what it needs, not pointers into the schema. It is not
// changed by use; any number of threads may use one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"
#include "schema/schema.h"

namespace tarnwick {

class RecordTranscoder {
 public:
  // The transcoder of the records of `collection_id` written under `schema_version` with the
  // layout `fields`, keyed by the primary field `primary_name` of type `primary_type` (the
  // context of `decode_record_payload`), or none for a layout it leaves to the decoder.
  [[nodiscard]] static std::optional<RecordTranscoder> prepare(
      uint32_t collection_id, uint32_t schema_version, std::string_view primary_name,
      const FieldType& primary_type, const std::vector<FieldSpec>& fields);

  // The key and the stored row of one record, or none when the record is not one this transcoder
  // takes (see above). The row is made in a block of `slab` where one is given and has room.
  [[nodiscard]] std::optional<std::pair<ScalarValue, RowPtr>> transcode(
      std::span<const uint8_t> payload, StoredRowSlab* slab = nullptr) const;

  // The stored row `transcode` makes of the record a writer has just written from these values,
  // made from the values themselves: the key, then per value of the record, in record order, the
  // value it was written from (nullptr for an absent field, written as Null). None when a value is
  // not what a record of this layout reads back as at its place: a String that is no UTF-8, or a
  // shape or scalar unlike the type's, for the caller to read its record instead.
  [[nodiscard]] std::optional<RowPtr> encode(const ScalarValue& key,
                                             std::span<const RowValue* const> values) const;

  // The other way, for the writers of whole images: the record of a stored row, the tag-2 Insert of
  // this layout's collection and version that `transcode` reads back as the same row, byte for
  // byte what `encode_record_payload_positional` writes of the row's values. `record_size` is its
  // length, or none when the row does not fill the layout exactly (log/stored_rows.h: the key and,
  // for each value field, one value of the field's type at every depth, and nothing else) or when
  // the record encoder would refuse it (a text, a list or the count of values over the readers'
  // limits): the caller then writes that row the ordinary way, which takes it or reports its
  // fault. `write_record` puts the record of a row that `record_size` measured at `out`, which has
  // room for that many bytes, and returns the end.
  [[nodiscard]] std::optional<size_t> record_size(const StoredRow& row) const;
  uint8_t* write_record(const StoredRow& row, uint8_t* out) const;

 private:
  // One type of the layout, flattened: nodes refer to each other by index.
  struct Node {
    FieldTypeTag tag = FieldTypeTag::Bool;
    uint32_t inner = 0;         // Optional, List: the inner type's node
    uint32_t first_member = 0;  // Object: its members in `members_`, in the type's order
    uint32_t member_count = 0;
  };
  struct Member {
    uint32_t name_id = 0;
    uint32_t node = 0;
    uint32_t by_name = 0;   // the member (by its place in the type) that comes here in name order
    std::string_view name;  // the text of `name_id`, which the name table keeps for good
  };
  // A top-level entry of the stored row, in name order: a value field (its place in the record)
  // or the key.
  struct Entry {
    uint32_t name_id = 0;
    uint32_t node = 0;
    uint32_t value = 0;  // index of the value in the record; kKey for the primary key
  };
  static constexpr uint32_t kKey = UINT32_MAX;

  // What the check of a record leaves for its writing: per List its body length; per Object
  // `kObjectMarks` marks (its body length, the index of the first mark after its members' marks,
  // the record offset of its end), then per member in the type's order its record offset and the
  // index of its first mark. Offsets are from `base`, the record's first byte.
  struct Walk {
    const uint8_t* base = nullptr;
    std::vector<size_t>& marks;
  };
  static constexpr size_t kObjectMarks = 3;

  RecordTranscoder() = default;
  [[nodiscard]] std::optional<uint32_t> add_type(const FieldType& type);
  [[nodiscard]] bool check_value(RecordCursor& c, Walk& w, uint32_t node, size_t& size) const;
  uint8_t* put(uint8_t* p, const uint8_t*& r, const Walk& w, size_t& at, uint32_t node) const;
  // `encode`'s two passes: the size of a value's stored form, noting the body length of each
  // container in `bodies` in the order `put_value` writes them, and the writing of it.
  [[nodiscard]] std::optional<size_t> measure_value(const RowValue& v, uint32_t node,
                                                    std::vector<uint64_t>& bodies) const;
  uint8_t* put_value(uint8_t* p, const RowValue& v, uint32_t node, const uint64_t*& body) const;
  // `record_size`'s and `write_record`'s walks of one stored value: its record bytes and the number
  // of values it holds (false when it does not fill `node`), and the writing of them.
  [[nodiscard]] bool measure_stored(const ValueView& v, uint32_t node, size_t& size,
                                    uint64_t& values) const;
  uint8_t* put_stored(uint8_t* p, const ValueView& v, uint32_t node) const;

  uint32_t collection_id_ = 0;
  uint32_t schema_version_ = 0;
  FieldType primary_type_;
  uint32_t primary_node_ = 0;
  std::vector<Node> nodes_;
  std::vector<Member> members_;
  std::vector<uint32_t> value_nodes_;  // of the values, in record order
  std::vector<Entry> entries_;         // in name order
  size_t entries_size_ = 0;            // of the stored row's entry count and entry names
};

}  // namespace tarnwick
