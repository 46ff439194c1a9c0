// Catalog entries and their payload codec: every change of the catalog is one entry, stored as the
// payload of a catalog segment and as an item of a checkpoint's catalog part. Version 4 is
// written; versions 1 to 4 are read.
//
// Basic encodings: integers little-endian, fixed width; a string is a u32 byte length and that many
// UTF-8 bytes; a path is a u32 segment count and each segment as a string.
//
// Version 4 layout:
//
//   CreateCollection (kind 1)              CreateSchemaVersion (kind 2)
//   -------------------------------        -------------------------------
//   u16 version = 4                        u16 version = 4
//   u16 kind = 1                           u16 kind = 2
//   u32 collection_id                      u32 collection_id
//   string name (1..1023 bytes)            u32 schema_version
//   u32 schema_version                     field list
//   field list                             index definition list
//   index definition list
//   u32 primary field length (0 = absent), then its bytes
//
//   field list   u32 count (<= 4096); per field: path, type, constraint list
//   type         u8 tag; Optional/List: the inner type; Object: u32 member count, per member path
//                and type (no constraints); Enum: u32 count, each variant name as a string
//   constraints  u32 count (<= 1048576); per constraint u8 tag (kind + 1) and its value: 8 bytes
//                for tags 1..8 (i64, u64 or f64 bits), a string for Regex, nothing for 10..12
//   index defs   u32 count (<= 1048576); per definition: u8 kind (1 Unique, 2 NonUnique), path,
//                name as a string (1..1023 bytes)
//
// Older versions leave items out, keeping the order of the rest:
//
//   version | constraint lists | index definition list | primary field (kind 1)
//   --------+------------------+-----------------------+-----------------------
//      1    |      absent      |        absent         |        absent
//      2    |      absent      |        absent         |        present
//      3    |      present     |        absent         |        present
//      4    |      present     |        present        |        present
//
// The codec checks only the shape of the bytes; whether an entry fits the catalog is checked when
// it is applied. Every decoded count is checked before use and memory is reserved only for what
// the remaining bytes could hold (and never more than a small fixed amount), so a forged count
// ends in UnexpectedEof rather than a large allocation. Type nesting is checked before each step
// down, so no input can recurse deeper than 33 type levels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error/error.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

inline constexpr uint16_t kCatalogPayloadVersion = 4;  // written
inline constexpr uint16_t kOldestCatalogPayloadVersion = 1;
inline constexpr size_t kMaxSchemaFields = 4096;

// One catalog change. Entries own all their strings and lists. An entry read from an older
// payload version has defaults for what that version lacks (no constraints, no index definitions,
// and for version 1 no primary field).
struct CatalogEntry {
  struct CreateCollection {
    uint32_t collection_id = 0;
    std::string name;
    uint32_t schema_version = 0;
    std::vector<FieldSpec> fields;
    std::vector<IndexDef> indexes;
    std::optional<std::string> primary_field;
    friend bool operator==(const CreateCollection&, const CreateCollection&) = default;
  };
  // A new schema version of an existing collection; it keeps its own name and primary field.
  struct CreateSchemaVersion {
    uint32_t collection_id = 0;
    uint32_t schema_version = 0;
    std::vector<FieldSpec> fields;
    std::vector<IndexDef> indexes;
    friend bool operator==(const CreateSchemaVersion&, const CreateSchemaVersion&) = default;
  };

  std::variant<CreateCollection, CreateSchemaVersion> value;

  CatalogEntry() : value(CreateCollection{}) {}                 // an empty CreateCollection
  CatalogEntry(CreateCollection e) : value(std::move(e)) {}     // NOLINT: implicit by design
  CatalogEntry(CreateSchemaVersion e) : value(std::move(e)) {}  // NOLINT

  // 1 for CreateCollection, 2 for CreateSchemaVersion.
  [[nodiscard]] uint16_t kind() const { return static_cast<uint16_t>(value.index() + 1); }
  [[nodiscard]] const CreateCollection* as_create_collection() const {
    return std::get_if<0>(&value);
  }
  [[nodiscard]] const CreateSchemaVersion* as_create_schema_version() const {
    return std::get_if<1>(&value);
  }
  [[nodiscard]] uint32_t collection_id() const;
  [[nodiscard]] uint32_t schema_version() const;
  [[nodiscard]] const std::vector<FieldSpec>& fields() const;
  [[nodiscard]] const std::vector<IndexDef>& indexes() const;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The payload bytes of an entry, always version 4. It writes what it is given and checks nothing
// (callers check entries against the catalog first); constraints of Object members are not
// written, so they come back empty.
[[nodiscard]] Bytes encode_catalog_entry(const CatalogEntry& entry);

// Reads exactly one entry from all of `payload` (versions 1 to 4). Codec faults are Format /
// InvalidCatalogPayload carrying a CatalogCodecError diagnostic or a limit text; a path without
// segments or with an empty segment is Schema / InvalidFieldPath. The first fault met in layout
// order decides the error.
[[nodiscard]] Result<CatalogEntry> decode_catalog_entry(std::span<const uint8_t> payload);

// ---------------------------------------------------------------------------------------------
// Inner steps of the codec, in layout order.

// A read position over a catalog payload; a read that needs more than remains is UnexpectedEof.
// The viewed bytes must outlive the cursor.
class CatalogCursor {
 public:
  explicit CatalogCursor(std::span<const uint8_t> payload) : reader_(payload) {}
  [[nodiscard]] uint64_t remaining() const { return reader_.remaining(); }
  [[nodiscard]] bool at_end() const { return reader_.at_end(); }
  [[nodiscard]] ByteReader& reader() { return reader_; }

 private:
  ByteReader reader_;
};

[[nodiscard]] Result<uint8_t> catalog_read_u8(CatalogCursor& c);
[[nodiscard]] Result<uint16_t> catalog_read_u16(CatalogCursor& c);
[[nodiscard]] Result<uint32_t> catalog_read_u32(CatalogCursor& c);
[[nodiscard]] Result<uint64_t> catalog_read_u64(CatalogCursor& c);
// A view of the next n bytes (valid as long as the payload).
[[nodiscard]] Result<std::span<const uint8_t>> catalog_read_bytes(CatalogCursor& c, uint64_t n);

void encode_field_specs(ByteWriter& out, const std::vector<FieldSpec>& fields);
void encode_field_type(ByteWriter& out, const FieldType& type);
void encode_index_defs(ByteWriter& out, const std::vector<IndexDef>& indexes);

// `version` decides whether constraint lists are present (3 and later).
[[nodiscard]] Result<std::vector<FieldSpec>> decode_field_specs(CatalogCursor& c, uint16_t version);
// `depth` is the nesting depth of the type to read (0 for a field's own type).
[[nodiscard]] Result<FieldType> decode_field_type(CatalogCursor& c, uint32_t depth);
[[nodiscard]] Result<std::vector<IndexDef>> decode_index_defs(CatalogCursor& c);
[[nodiscard]] Result<FieldPath> decode_field_path(CatalogCursor& c);
// The primary field of a version 2+ CreateCollection: a length of 0 means absent.
[[nodiscard]] Result<std::optional<std::string>> decode_primary_field(CatalogCursor& c);

}  // namespace tarnwick
