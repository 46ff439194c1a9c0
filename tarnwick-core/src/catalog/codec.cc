/*
 * Converts catalog entries to their stored payload and back. The payload is a u16 payload version,
 * a u16 entry kind and a u32 collection id, followed by the parts of that kind with no padding or
 * field markers, so the order of the write calls is the format and the read calls must mirror it.
 * Encoding appends to one `ByteWriter` and uses only the current payload version. Decoding moves
 * one `CatalogCursor` forward through every helper, leaves out the parts that older versions lack,
 * and passes the first error up instead of a partial entry. Only the shape of the bytes is judged
 * here; rules that need the existing catalog belong to `apply_catalog_entry`.
 */
#include "catalog/codec.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "format/decode_limits.h"

namespace tarnwick {

namespace {

// Before a list's items are read its count is only a claim; room is reserved for no more items
// than these, and never for more than the remaining bytes could hold.
constexpr uint64_t kReserveFields = 1024;
// These caps bound the first allocation, not the list: a longer list that really is in the payload
// still decodes, with the vector growing as items arrive.
constexpr uint64_t kReserveConstraints = 4096;
constexpr uint64_t kReserveIndexes = 1024;
constexpr uint64_t kReserveMembers = 1024;
constexpr uint64_t kReserveVariants = 1024;
constexpr uint64_t kReserveSegments = 64;

// The smallest encoded sizes of one item, so that a count is compared with what could be there.
constexpr uint64_t kMinStringBytes = 4;
constexpr uint64_t kMinPathBytes = 4 + kMinStringBytes + 1;  // one segment of one byte
// 9 + 1 = 10 bytes. It leaves out the constraint count that version 3 added, so it stays a true
// minimum for older payloads and for Object members, which have no such count.
constexpr uint64_t kMinFieldBytes = kMinPathBytes + 1;       // path, type tag

// Takes the smallest of the three bounds. A claimed count of 4294967295 fields with 500 bytes left
// reserves min(4294967295, 1024, 500 / 10) = 50 items; the read loop then runs out of bytes and
// fails. `min_item_bytes` must not be zero.
size_t reserve_for(uint64_t count, uint64_t cap, uint64_t remaining, uint64_t min_item_bytes) {
  return static_cast<size_t>(std::min({count, cap, remaining / min_item_bytes}));
}

EngineError codec_error(CatalogCodecError::Kind kind, uint64_t value = 0) {
  return catalog_codec_error(CatalogCodecError{.kind = kind, .value = value});
}

EngineError eof() { return codec_error(CatalogCodecError::Kind::UnexpectedEof); }

EngineError invalid_payload(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}

EngineError invalid_field_path() {
  return SchemaError::simple(SchemaError::Kind::InvalidFieldPath);
}

// n bytes that must be UTF-8.
Result<std::string> read_text(CatalogCursor& c, uint64_t n) {
  // The length is tested against the remaining bytes before the string is built, so a false length
  // ends as `UnexpectedEof` and not as a huge allocation.
  auto bytes = catalog_read_bytes(c, n);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(codec_error(CatalogCodecError::Kind::InvalidUtf8));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A u32 length and that many UTF-8 bytes.
Result<std::string> read_string(CatalogCursor& c) {
  // A length of 0 is accepted and gives an empty string. Callers for which empty is wrong test it
  // themselves, as `decode_field_path` does; enum variants and regex patterns may be empty.
  auto len = catalog_read_u32(c);
  if (!len) return fail(std::move(len.error()));
  return read_text(c, *len);
}

// A name: a u32 length of 1 to kMaxNameBytes (else the error `empty` or `too_long`, with the
// length), then that many UTF-8 bytes.
Result<std::string> read_name(CatalogCursor& c, CatalogCodecError::Kind empty,
                              CatalogCodecError::Kind too_long) {
  auto len = catalog_read_u32(c);
  if (!len) return fail(std::move(len.error()));
  // The length is judged before the bytes are touched, so a length over the limit is reported as
  // too long even when the payload is also cut short.
  if (*len == 0) return fail(codec_error(empty));
  if (*len > kMaxNameBytes) return fail(codec_error(too_long, *len));
  return read_text(c, *len);
}

void write_string(ByteWriter& out, std::string_view s) {
  // The size must fit in a u32, since the cast drops higher bits. Neither the length nor UTF-8 is
  // checked on writing, while the reader refuses bad text; `check_registration_limits` has to run
  // before an entry is encoded for storage.
  out.u32(static_cast<uint32_t>(s.size()));
  out.raw(s);
}

void write_path(ByteWriter& out, const FieldPath& path) {
  out.u32(static_cast<uint32_t>(path.segments.size()));
  for (const auto& seg : path.segments) write_string(out, seg);
}

// A tag byte, then an operand whose size follows from the kind alone: eight bytes for the numeric
// bounds, a string for Regex, nothing for the last three. `read_constraint` depends on exactly
// these sizes to find the next item.
void write_constraint(ByteWriter& out, const Constraint& k) {
  out.u8(k.catalog_tag());
  switch (k.kind) {
    case Constraint::Kind::MinI64:
    case Constraint::Kind::MaxI64: out.i64(k.i64_value); break;
    case Constraint::Kind::MinU64:
    case Constraint::Kind::MaxU64:
    case Constraint::Kind::MinLength:
    case Constraint::Kind::MaxLength: out.u64(k.u64_value); break;
    case Constraint::Kind::MinF64:
    // Stored as the raw bit pattern, so the bound comes back bit for bit, -0.0 included.
    case Constraint::Kind::MaxF64: out.u64(std::bit_cast<uint64_t>(k.f64_value)); break;
    case Constraint::Kind::Regex: write_string(out, k.pattern); break;
    case Constraint::Kind::Email:
    case Constraint::Kind::Url:
    case Constraint::Kind::NonEmpty: break;
  }
}

Result<Constraint> read_constraint(CatalogCursor& c) {
  auto tag = catalog_read_u8(c);
  if (!tag) return fail(std::move(tag.error()));
  // Tags 1 to 8 all have an eight-byte operand, so it is read once as raw bits and interpreted by
  // kind afterwards.
  if (*tag >= 1 && *tag <= 8) {
    auto bits = catalog_read_u64(c);
    if (!bits) return fail(std::move(bits.error()));
    // Tag 1 becomes enumerator value 0 and tag 8 value 7. The first eight enumerators of
    // `Constraint::Kind` must therefore keep their order, or stored constraints would change
    // meaning.
    Constraint k{.kind = static_cast<Constraint::Kind>(*tag - 1)};
    switch (k.kind) {
      case Constraint::Kind::MinI64:
      // The same 64 bits reread as signed: all bits set gives -1.
      case Constraint::Kind::MaxI64: k.i64_value = static_cast<int64_t>(*bits); break;
      case Constraint::Kind::MinF64:
      case Constraint::Kind::MaxF64: k.f64_value = std::bit_cast<double>(*bits); break;
      default: k.u64_value = *bits; break;
    }
    return k;
  }
  switch (*tag) {
    case 9: {
      auto pattern = read_string(c);
      if (!pattern) return fail(std::move(pattern.error()));
      return Constraint::regex(std::move(*pattern));
    }
    case 10: return Constraint::email();
    case 11: return Constraint::url();
    case 12: return Constraint::non_empty();
    default: return fail(invalid_payload(fmt::format("unknown constraint tag {}", *tag)));
  }
}

Result<std::vector<Constraint>> read_constraints(CatalogCursor& c) {
  auto count = catalog_read_u32(c);
  if (!count) return fail(std::move(count.error()));
  // Checked before room is reserved and before the loop, so an excessive count is refused without
  // reading an item.
  if (auto ok = check_entry_count(*count); !ok) return fail(std::move(ok.error()));
  std::vector<Constraint> out;
  // The minimum is 1 because tags 10 to 12 are a whole constraint in one byte.
  out.reserve(reserve_for(*count, kReserveConstraints, c.remaining(), 1));
  for (uint32_t i = 0; i < *count; ++i) {
    auto k = read_constraint(c);
    if (!k) return fail(std::move(k.error()));
    out.push_back(std::move(*k));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CatalogEntry

uint32_t CatalogEntry::collection_id() const {
  // One generic lambda serves both entry kinds because they use the same member names; a further
  // kind must have them too, or these accessors do not compile.
  return std::visit([](const auto& e) { return e.collection_id; }, value);
}
uint32_t CatalogEntry::schema_version() const {
  return std::visit([](const auto& e) { return e.schema_version; }, value);
}
const std::vector<FieldSpec>& CatalogEntry::fields() const {
  // The explicit return type matters: with plain `auto` deduction the lambda would return a copy,
  // and the reference handed to the caller would dangle.
  return std::visit([](const auto& e) -> const std::vector<FieldSpec>& { return e.fields; }, value);
}
const std::vector<IndexDef>& CatalogEntry::indexes() const {
  return std::visit([](const auto& e) -> const std::vector<IndexDef>& { return e.indexes; }, value);
}

// ---------------------------------------------------------------------------------------------
// Cursor reads

Result<uint8_t> catalog_read_u8(CatalogCursor& c) {
  if (auto v = c.reader().u8()) return *v;
  return fail(eof());
}
Result<uint16_t> catalog_read_u16(CatalogCursor& c) {
  if (auto v = c.reader().u16()) return *v;
  return fail(eof());
}
Result<uint32_t> catalog_read_u32(CatalogCursor& c) {
  if (auto v = c.reader().u32()) return *v;
  return fail(eof());
}
Result<uint64_t> catalog_read_u64(CatalogCursor& c) {
  if (auto v = c.reader().u64()) return *v;
  return fail(eof());
}
// The span is a view and owns nothing, so a caller that keeps the bytes must copy them, as
// `read_text` does.
Result<std::span<const uint8_t>> catalog_read_bytes(CatalogCursor& c, uint64_t n) {
  if (auto v = c.reader().take(n)) return *v;
  return fail(eof());
}

// ---------------------------------------------------------------------------------------------
// Encoding

void encode_field_type(ByteWriter& out, const FieldType& type) {
  // Types are written in prefix order, each wrapper's tag before its content: an Optional of a
  // List of a scalar is just three tag bytes. Nesting is not limited here, but `decode_field_type`
  // refuses types that are too deep.
  out.u8(type.tag_byte());
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: encode_field_type(out, type.inner()); break;
    case FieldTypeTag::Object:
      out.u32(static_cast<uint32_t>(type.members().size()));
      // Members are written as path and type only. Their constraints are dropped without an error,
      // which is why the catalog keeps none on Object members.
      for (const FieldSpec& m : type.members()) {
        write_path(out, m.path);
        encode_field_type(out, m.type);
      }
      break;
    case FieldTypeTag::Enum:
      out.u32(static_cast<uint32_t>(type.variants().size()));
      for (const auto& v : type.variants()) write_string(out, v);
      break;
    // A new type with content needs its own case above; here its content would be left out and the
    // payload could not be read back.
    default: break;  // scalar types: the tag alone
  }
}

void encode_field_specs(ByteWriter& out, const std::vector<FieldSpec>& fields) {
  out.u32(static_cast<uint32_t>(fields.size()));
  for (const FieldSpec& f : fields) {
    write_path(out, f.path);
    encode_field_type(out, f.type);
    // The count is written even when it is 0, since from version 3 on the reader expects one after
    // every field.
    out.u32(static_cast<uint32_t>(f.constraints.size()));
    for (const Constraint& k : f.constraints) write_constraint(out, k);
  }
}

void encode_index_defs(ByteWriter& out, const std::vector<IndexDef>& indexes) {
  out.u32(static_cast<uint32_t>(indexes.size()));
  for (const IndexDef& d : indexes) {
    // 1 stands for Unique and 2 for any other kind; `decode_index_defs` refuses other bytes.
    out.u8(d.kind == IndexKind::Unique ? 1 : 2);
    write_path(out, d.path);
    write_string(out, d.name);
  }
}

Bytes encode_catalog_entry(const CatalogEntry& entry) {
  ByteWriter out;
  // The current version is written whatever version the entry was decoded from, so every part
  // below is written unconditionally.
  out.u16(kCatalogPayloadVersion);
  out.u16(entry.kind());
  if (const auto* e = entry.as_create_collection()) {
    out.u32(e->collection_id);
    write_string(out, e->name);
    out.u32(e->schema_version);
    encode_field_specs(out, e->fields);
    encode_index_defs(out, e->indexes);
    // The primary field comes last, after the indexes. An absent one is written as length 0, which
    // makes it the same as an empty name; both decode as absent.
    write_string(out, e->primary_field.value_or(std::string()));
  } else {
    // Relies on an entry being one of exactly two kinds: a third would give a null pointer here.
    const auto* v = entry.as_create_schema_version();
    out.u32(v->collection_id);
    out.u32(v->schema_version);
    encode_field_specs(out, v->fields);
    encode_index_defs(out, v->indexes);
  }
  return std::move(out).take();
}

// ---------------------------------------------------------------------------------------------
// Decoding

Result<FieldPath> decode_field_path(CatalogCursor& c) {
  auto count = catalog_read_u32(c);
  if (!count) return fail(std::move(count.error()));
  // A path needs at least one segment, and no segment may be empty. Both cases give the schema
  // error `InvalidFieldPath` rather than a codec error.
  if (*count == 0) return fail(invalid_field_path());
  FieldPath path;
  path.segments.reserve(reserve_for(*count, kReserveSegments, c.remaining(), kMinStringBytes));
  for (uint32_t i = 0; i < *count; ++i) {
    auto seg = read_string(c);
    if (!seg) return fail(std::move(seg.error()));
    if (seg->empty()) return fail(invalid_field_path());
    path.segments.push_back(std::move(*seg));
  }
  return path;
}

// `depth` counts the levels below the field's own type, which is 0; each Optional, List or Object
// around a type adds one. A type exactly at `kMaxTypeNestingDepth` is still read, and one level
// deeper is refused.
Result<FieldType> decode_field_type(CatalogCursor& c, uint32_t depth) {
  // Checked before anything is read, so the recursion below never runs deeper than the limit.
  if (depth > kMaxTypeNestingDepth) {
    return fail(codec_error(CatalogCodecError::Kind::TypeNestingTooDeep, kMaxTypeNestingDepth));
  }
  auto tag = catalog_read_u8(c);
  if (!tag) return fail(std::move(tag.error()));
  // One comparison covers all scalars, which relies on their tags running from 0 up to Timestamp
  // with no composite type among them.
  if (*tag <= static_cast<uint8_t>(FieldTypeTag::Timestamp)) {
    return FieldType::scalar(static_cast<FieldTypeTag>(*tag));
  }
  switch (static_cast<FieldTypeTag>(*tag)) {
    case FieldTypeTag::Optional: {
      auto inner = decode_field_type(c, depth + 1);
      if (!inner) return fail(std::move(inner.error()));
      return FieldType::optional(std::move(*inner));
    }
    case FieldTypeTag::List: {
      auto inner = decode_field_type(c, depth + 1);
      if (!inner) return fail(std::move(inner.error()));
      return FieldType::list(std::move(*inner));
    }
    case FieldTypeTag::Object: {
      // The member count has no maximum of its own. The payload bounds the loop, because each
      // member takes at least 10 bytes.
      auto count = catalog_read_u32(c);
      if (!count) return fail(std::move(count.error()));
      std::vector<FieldSpec> members;
      members.reserve(reserve_for(*count, kReserveMembers, c.remaining(), kMinFieldBytes));
      for (uint32_t i = 0; i < *count; ++i) {
        auto path = decode_field_path(c);
        if (!path) return fail(std::move(path.error()));
        auto type = decode_field_type(c, depth + 1);
        if (!type) return fail(std::move(type.error()));
        members.push_back(
            FieldSpec{.path = std::move(*path), .type = std::move(*type), .constraints = {}});
      }
      return FieldType::object(std::move(members));
    }
    case FieldTypeTag::Enum: {
      auto count = catalog_read_u32(c);
      if (!count) return fail(std::move(count.error()));
      std::vector<std::string> variants;
      variants.reserve(reserve_for(*count, kReserveVariants, c.remaining(), kMinStringBytes));
      // Only the text of each variant is checked in this loop; empty and repeated names are
      // collected as they stand, in stored order.
      for (uint32_t i = 0; i < *count; ++i) {
        auto name = read_string(c);
        if (!name) return fail(std::move(name.error()));
        variants.push_back(std::move(*name));
      }
      return FieldType::enumeration(std::move(variants));
    }
    default: return fail(invalid_payload(fmt::format("unknown type tag {}", *tag)));
  }
}

Result<std::vector<FieldSpec>> decode_field_specs(CatalogCursor& c, uint16_t version) {
  auto count = catalog_read_u32(c);
  if (!count) return fail(std::move(count.error()));
  // A count equal to the maximum passes. The test comes before any field is read.
  if (*count > kMaxSchemaFields) {
    return fail(invalid_payload(
        fmt::format("field count {} exceeds maximum {}", *count, kMaxSchemaFields)));
  }
  std::vector<FieldSpec> fields;
  fields.reserve(reserve_for(*count, kReserveFields, c.remaining(), kMinFieldBytes));
  for (uint32_t i = 0; i < *count; ++i) {
    FieldSpec f;
    auto path = decode_field_path(c);
    if (!path) return fail(std::move(path.error()));
    f.path = std::move(*path);
    auto type = decode_field_type(c, 0);
    if (!type) return fail(std::move(type.error()));
    f.type = std::move(*type);
    // Before version 3 the next field follows the type directly. Reading a constraint count there
    // would consume the start of the next field's path, so such fields keep an empty list.
    if (version >= 3) {
      auto constraints = read_constraints(c);
      if (!constraints) return fail(std::move(constraints.error()));
      f.constraints = std::move(*constraints);
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

Result<std::vector<IndexDef>> decode_index_defs(CatalogCursor& c) {
  auto count = catalog_read_u32(c);
  if (!count) return fail(std::move(count.error()));
  if (auto ok = check_entry_count(*count); !ok) return fail(std::move(ok.error()));
  std::vector<IndexDef> out;
  // kind, a one-segment path, an empty-bodied name length: the least one definition takes.
  out.reserve(
      reserve_for(*count, kReserveIndexes, c.remaining(), 1 + kMinPathBytes + kMinStringBytes));
  for (uint32_t i = 0; i < *count; ++i) {
    IndexDef d;
    auto kind = catalog_read_u8(c);
    if (!kind) return fail(std::move(kind.error()));
    // The byte is matched explicitly instead of cast, so a 0 or 3 is reported with its value and
    // never becomes an `IndexKind`.
    if (*kind == 1) {
      d.kind = IndexKind::Unique;
    } else if (*kind == 2) {
      d.kind = IndexKind::NonUnique;
    } else {
      return fail(codec_error(CatalogCodecError::Kind::UnknownIndexKind, *kind));
    }
    auto path = decode_field_path(c);
    if (!path) return fail(std::move(path.error()));
    d.path = std::move(*path);
    auto name = read_name(c, CatalogCodecError::Kind::EmptyIndexName,
                          CatalogCodecError::Kind::IndexNameTooLong);
    if (!name) return fail(std::move(name.error()));
    d.name = std::move(*name);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::optional<std::string>> decode_primary_field(CatalogCursor& c) {
  auto len = catalog_read_u32(c);
  if (!len) return fail(std::move(len.error()));
  // Length 0 is how the encoder writes an absent primary field, so it is a result here and not an
  // error, unlike in `read_name`.
  if (*len == 0) return std::optional<std::string>();
  // The primary field shares the length limit of names and reports an excess with the collection
  // name's error kind.
  if (*len > kMaxNameBytes)
    return fail(codec_error(CatalogCodecError::Kind::CollectionNameTooLong, *len));
  auto name = read_text(c, *len);
  if (!name) return fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

namespace {

// What both entry kinds hold from the schema version on: the fields, and from payload version 4
// the indexes.
template <class Entry>
Result<void> decode_version_part(CatalogCursor& c, uint16_t version, Entry& e) {
  // The caller has already read whatever precedes the schema version. `e` may be partly filled
  // when this fails, so callers return the error and drop it.
  auto schema_version = catalog_read_u32(c);
  if (!schema_version) return fail(std::move(schema_version.error()));
  e.schema_version = *schema_version;
  auto fields = decode_field_specs(c, version);
  if (!fields) return fail(std::move(fields.error()));
  e.fields = std::move(*fields);
  // Older payloads have no index count at all, not a count of 0, so reading one would take bytes
  // of the next part or run past the end.
  if (version >= 4) {
    auto indexes = decode_index_defs(c);
    if (!indexes) return fail(std::move(indexes.error()));
    e.indexes = std::move(*indexes);
  }
  return {};
}

Result<CatalogEntry> decode_create_collection(CatalogCursor& c, uint16_t version,
                                              uint32_t collection_id) {
  CatalogEntry::CreateCollection e{.collection_id = collection_id};
  auto name = read_name(c, CatalogCodecError::Kind::EmptyCollectionName,
                        CatalogCodecError::Kind::CollectionNameTooLong);
  if (!name) return fail(std::move(name.error()));
  e.name = std::move(*name);
  if (auto r = decode_version_part(c, version, e); !r) return fail(std::move(r.error()));
  // In a version 2 or 3 payload the primary field follows the fields directly, and from version 4
  // on it follows the indexes. A version 1 payload ends after its fields, leaving `primary_field`
  // absent.
  if (version >= 2) {
    auto primary = decode_primary_field(c);
    if (!primary) return fail(std::move(primary.error()));
    e.primary_field = std::move(*primary);
  }
  return CatalogEntry(std::move(e));
}

Result<CatalogEntry> decode_create_schema_version(CatalogCursor& c, uint16_t version,
                                                  uint32_t collection_id) {
  CatalogEntry::CreateSchemaVersion e{.collection_id = collection_id};
  if (auto r = decode_version_part(c, version, e); !r) return fail(std::move(r.error()));
  return CatalogEntry(std::move(e));
}

}  // namespace

Result<CatalogEntry> decode_catalog_entry(std::span<const uint8_t> payload) {
  CatalogCursor c(payload);
  auto version = catalog_read_u16(c);
  if (!version) return fail(std::move(version.error()));
  // The version decides which parts are present, so it is settled before anything else is read.
  // Both ends of the accepted range are included.
  if (*version < kOldestCatalogPayloadVersion || *version > kCatalogPayloadVersion) {
    return fail(codec_error(CatalogCodecError::Kind::UnknownCatalogPayloadVersion, *version));
  }
  auto kind = catalog_read_u16(c);
  if (!kind) return fail(std::move(kind.error()));
  // This check lets the choice below treat everything other than 1 as kind 2.
  if (*kind != 1 && *kind != 2)
    return fail(codec_error(CatalogCodecError::Kind::UnknownEntryKind, *kind));
  auto id = catalog_read_u32(c);
  if (!id) return fail(std::move(id.error()));
  auto entry = *kind == 1 ? decode_create_collection(c, *version, *id)
                          : decode_create_schema_version(c, *version, *id);
  if (!entry) return fail(std::move(entry.error()));
  // The payload must be used up exactly. A single byte left over refuses the whole entry, even
  // though every part of it decoded.
  if (!c.at_end()) return fail(codec_error(CatalogCodecError::Kind::TrailingBytes));
  return entry;
}

}  // namespace tarnwick
