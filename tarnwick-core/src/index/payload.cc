#include "index/payload.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick {

namespace {

// The smallest entry: id, kind, (op,) a one-byte name and two empty byte strings. A count is
// only a claim until its entries are read, so room is reserved for no more than could fit.
constexpr uint64_t kMinEntryBytesV1 = 4 + 1 + 4 + 1 + 4 + 4;
constexpr uint64_t kMinEntryBytesV2 = kMinEntryBytesV1 + 1;

EngineError invalid(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}
EngineError unexpected_eof() { return invalid("unexpected eof"); }

template <class T>
Result<T> read_fixed(std::optional<T> v) {
  if (!v) return fail(unexpected_eof());
  return *v;
}

Result<std::span<const uint8_t>> read_field(ByteReader& r) {
  auto len = read_fixed(r.u32());
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > kMaxIndexFieldLength) {
    return fail(invalid(fmt::format("field length {} exceeds maximum {}", *len, kMaxIndexFieldLength)));
  }
  auto body = r.take(*len);
  if (!body) return fail(unexpected_eof());
  return *body;
}

Result<IndexEntry> read_entry(ByteReader& r, uint16_t version) {
  IndexEntry e;
  auto collection_id = read_fixed(r.u32());
  if (!collection_id) return std::unexpected(std::move(collection_id.error()));
  e.collection_id = *collection_id;

  auto kind = read_fixed(r.u8());
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == 1) {
    e.kind = IndexKind::Unique;
  } else if (*kind == 2) {
    e.kind = IndexKind::NonUnique;
  } else {
    return fail(invalid(fmt::format("unknown index kind tag {}", *kind)));
  }

  if (version >= 2) {
    auto op = read_fixed(r.u8());
    if (!op) return std::unexpected(std::move(op.error()));
    if (*op == 1) {
      e.op = IndexOp::Insert;
    } else if (*op == 2) {
      e.op = IndexOp::Delete;
    } else {
      return fail(invalid(fmt::format("unknown index op tag {}", *op)));
    }
  }

  // An empty name is refused from its length alone, before anything after it is looked at.
  auto name_len = read_fixed(r.u32());
  if (!name_len) return std::unexpected(std::move(name_len.error()));
  if (*name_len == 0) return fail(invalid("empty index name"));
  if (*name_len > kMaxIndexFieldLength) {
    return fail(invalid(fmt::format("field length {} exceeds maximum {}", *name_len, kMaxIndexFieldLength)));
  }
  auto name = r.take(*name_len);
  if (!name) return fail(unexpected_eof());
  if (!is_valid_utf8(*name)) return fail(invalid("invalid utf-8 in index name"));
  e.index_name.assign(name->begin(), name->end());

  auto key = read_field(r);
  if (!key) return std::unexpected(std::move(key.error()));
  e.key.assign(key->begin(), key->end());
  auto pk = read_field(r);
  if (!pk) return std::unexpected(std::move(pk.error()));
  e.pk_key.assign(pk->begin(), pk->end());
  return e;
}

}  // namespace

Bytes encode_index_payload(std::span<const IndexEntry> entries) {
  size_t size = 2 + 4;
  for (const IndexEntry& e : entries) size += 4 + 1 + 1 + 4 + e.index_name.size() + 4 + e.key.size() + 4 + e.pk_key.size();
  Bytes buffer;
  buffer.reserve(size);
  ByteWriter out(std::move(buffer));
  out.u16(kIndexPayloadVersion);
  out.u32(static_cast<uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    out.u32(e.collection_id);
    out.u8(e.kind == IndexKind::Unique ? 1 : 2);
    out.u8(e.op == IndexOp::Insert ? 1 : 2);
    out.u32(static_cast<uint32_t>(e.index_name.size()));
    out.raw(e.index_name);
    out.u32(static_cast<uint32_t>(e.key.size()));
    out.raw(e.key);
    out.u32(static_cast<uint32_t>(e.pk_key.size()));
    out.raw(e.pk_key);
  }
  return std::move(out).take();
}

Result<IndexPayload> decode_index_payload(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  auto version = read_fixed(r.u16());
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version == 0 || *version > kIndexPayloadVersion) return fail(FormatError::unsupported_version(0, *version));

  auto count = read_fixed(r.u32());
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kMaxIndexPayloadEntries) {
    return fail(invalid(fmt::format("decode entry count {} exceeds maximum {}", *count, kMaxIndexPayloadEntries)));
  }

  IndexPayload entries;
  uint64_t min_entry = *version == 1 ? kMinEntryBytesV1 : kMinEntryBytesV2;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(*count, r.remaining() / min_entry)));
  for (uint32_t i = 0; i < *count; ++i) {
    auto e = read_entry(r, *version);
    if (!e) return std::unexpected(std::move(e.error()));
    entries.push_back(std::move(*e));
  }
  if (!r.at_end()) return fail(invalid("trailing bytes in index payload"));
  return entries;
}

}  // namespace tarnwick
