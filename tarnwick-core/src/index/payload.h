// Index entries and their payload codec. An entry is one change of one secondary index: in a given
// collection and index, a key now points (Insert) or no longer points (Delete) to the row with a
// given primary key. A list of entries is the payload of an index segment and the last part of a
// checkpoint. Version 2 is written; versions 1 and 2 are read.
//
// Version 2 layout (integers little-endian):
//
//   u16 version = 2
//   u32 entry count (<= 1048576)
//   per entry, back to back:
//     u32 collection_id
//     u8  kind   1 Unique, 2 NonUnique
//     u8  op     1 Insert, 2 Delete        (absent in version 1: every entry is an Insert)
//     u32 name length n (>= 1), n bytes of UTF-8 index name
//     u32 key length k, k key bytes        (scalar_key_bytes of the indexed value)
//     u32 pk length p, p primary-key bytes (scalar_key_bytes of the primary key)
//   (each of the three lengths <= 16777216)
//
// The decoder checks every length and count before it reads or reserves anything; the encoder
// writes what it is given, since its entries come from index definitions and key bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "schema/schema.h"
#include "util/bytes.h"
#include "util/large_block.h"

namespace tarnwick {

inline constexpr uint16_t kIndexPayloadVersion = 2;  // written
inline constexpr uint64_t kMaxIndexPayloadEntries = 1048576;
inline constexpr uint64_t kMaxIndexFieldLength = 16777216;

enum class IndexOp : uint8_t { Insert, Delete };

// One change of one index. Owns its name and byte strings.
struct IndexEntry {
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::NonUnique;  // which half of the index state it changes
  IndexOp op = IndexOp::Insert;
  std::string index_name;  // never empty when decoded
  Bytes key;               // the indexed value's key bytes
  Bytes pk_key;            // the row's primary-key bytes

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The decoded form of an index payload: its entries in payload order.
using IndexPayload = std::vector<IndexEntry>;

// One entry of a checked index payload, read in place: its fixed fields, and the place of its
// three byte strings (name, key, primary key: each a u32 length, then its bytes), which stay in
// the payload's bytes. Valid while those bytes live; the strings are not read again for checks.
struct IndexEntryRef {
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::NonUnique;
  IndexOp op = IndexOp::Insert;
  const uint8_t* strings = nullptr;

  [[nodiscard]] std::string_view index_name() const {
    return {reinterpret_cast<const char*>(strings + 4), length_at(strings)};
  }
  [[nodiscard]] std::span<const uint8_t> key() const { return field_after(strings); }
  [[nodiscard]] std::span<const uint8_t> pk_key() const {
    const std::span<const uint8_t> k = key();
    return {k.data() + k.size() + 4, length_at(k.data() + k.size())};
  }
  [[nodiscard]] IndexEntry owned() const;

 private:
  static uint32_t length_at(const uint8_t* p) { return little_endian_u32(p); }
  // The field after the one at `p`.
  static std::span<const uint8_t> field_after(const uint8_t* p) {
    const uint8_t* next = p + 4 + length_at(p);
    return {next + 4, length_at(next)};
  }
};

// The bytes one entry takes in a version-2 payload (after the payload's 6-byte head).
[[nodiscard]] inline uint64_t encoded_index_entry_size(const IndexEntry& e) {
  return 4 + 1 + 1 + 4 + e.index_name.size() + 4 + e.key.size() + 4 + e.pk_key.size();
}
inline constexpr uint64_t kIndexPayloadHeadSize = 6;  // u16 version, u32 entry count

// A version-2 payload of `entries`, in list order. Cannot fail.
[[nodiscard]] Bytes encode_index_payload(std::span<const IndexEntry> entries);
// The same written into `out`, of `index_payload_size(entries)` bytes, for a writer that puts the
// payload straight where it goes.
void write_index_payload(std::span<uint8_t> out, std::span<const IndexEntry> entries);
[[nodiscard]] uint64_t index_payload_size(std::span<const IndexEntry> entries);

// Reads every entry of a version-1 or version-2 payload. Version 0 or above 2 is Format
// UnsupportedVersion (major 0, minor the version); every other fault is Format
// InvalidCatalogPayload with one of the messages "unexpected eof", "decode entry count {} exceeds
// maximum {}", "unknown index kind tag {}", "unknown index op tag {}", "empty index name",
// "invalid utf-8 in index name", "field length {} exceeds maximum {}" and "trailing bytes in index
// payload". A failed decode returns no entries.
[[nodiscard]] Result<IndexPayload> decode_index_payload(std::span<const uint8_t> payload);
// The same checks, appending each entry to `out` as a view into `payload`, which must outlive
// them. A failed read leaves `out` as it found it.
[[nodiscard]] Result<void> read_index_payload_refs(std::span<const uint8_t> payload,
                                                   LargeVector<IndexEntryRef>& out);

}  // namespace tarnwick
