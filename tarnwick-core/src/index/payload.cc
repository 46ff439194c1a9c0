#include "index/payload.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "format/decode_limits.h"
#include "util/ignore_result.h"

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

// Steps over one u32-length byte string of at most kMaxIndexFieldLength bytes.
Result<void> skip_field(ByteReader& r) {
  auto len = read_fixed(r.u32());
  if (!len) return fail(std::move(len.error()));
  if (*len > kMaxIndexFieldLength) {
    return fail(
        invalid(fmt::format("field length {} exceeds maximum {}", *len, kMaxIndexFieldLength)));
  }
  if (!r.skip(*len)) return fail(unexpected_eof());
  return {};
}

// Reads the entries of one payload in order, remembering the last name found valid: the entries
// of one index repeat its name, which is then checked once per run.
class EntryReader {
 public:
  EntryReader(std::span<const uint8_t> payload, uint16_t version)
      : payload_(payload), version_(version) {}

  Result<IndexEntryRef> read(ByteReader& r) {
    if (std::optional<IndexEntryRef> e = read_next_of_run(r)) return *e;
    IndexEntryRef e;
    auto collection_id = read_fixed(r.u32());
    if (!collection_id) return fail(std::move(collection_id.error()));
    e.collection_id = *collection_id;

    auto kind = read_fixed(r.u8());
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == 1) {
      e.kind = IndexKind::Unique;
    } else if (*kind == 2) {
      e.kind = IndexKind::NonUnique;
    } else {
      return fail(invalid(fmt::format("unknown index kind tag {}", *kind)));
    }

    if (version_ >= 2) {
      auto op = read_fixed(r.u8());
      if (!op) return fail(std::move(op.error()));
      if (*op == 1) {
        e.op = IndexOp::Insert;
      } else if (*op == 2) {
        e.op = IndexOp::Delete;
      } else {
        return fail(invalid(fmt::format("unknown index op tag {}", *op)));
      }
    }

    e.strings = payload_.data() + r.position();
    // An empty name is refused from its length alone, before anything after it is looked at.
    auto name_len = read_fixed(r.u32());
    if (!name_len) return fail(std::move(name_len.error()));
    if (*name_len == 0) return fail(invalid("empty index name"));
    if (*name_len > kMaxIndexFieldLength) {
      return fail(invalid(
          fmt::format("field length {} exceeds maximum {}", *name_len, kMaxIndexFieldLength)));
    }
    auto name = r.take(*name_len);
    if (!name) return fail(unexpected_eof());
    if (!std::ranges::equal(*name, valid_name_)) {
      if (!is_valid_utf8(*name)) return fail(invalid("invalid utf-8 in index name"));
      valid_name_ = *name;
    }

    if (auto key = skip_field(r); !key) return fail(std::move(key.error()));
    if (auto pk = skip_field(r); !pk) return fail(std::move(pk.error()));
    return e;
  }

 private:
  // The entry at the reader's position when it is a well-formed version-2 entry of the index named
  // last: most entries, read here with one check of each length and no other. None for any other
  // entry, leaving the reader where it was, for `read` to take it field by field.
  std::optional<IndexEntryRef> read_next_of_run(ByteReader& r) const {
    constexpr size_t kHead = 4 + 1 + 1 + 4;  // collection id, kind, op, name length
    const uint8_t* p = payload_.data() + r.position();
    const size_t left = r.remaining();
    if (version_ < 2 || valid_name_.empty() || left < kHead) return std::nullopt;
    const uint8_t kind = p[4], op = p[5];
    if ((kind != 1 && kind != 2) || (op != 1 && op != 2)) return std::nullopt;
    const size_t name_len = little_endian_u32(p + 6);
    if (name_len != valid_name_.size() || name_len > left - kHead) return std::nullopt;
    if (std::memcmp(p + kHead, valid_name_.data(), name_len) != 0) return std::nullopt;
    size_t at = kHead + name_len;
    // The key, then the primary key: a length within the limit, then that many bytes.
    for (int field = 0; field < 2; ++field) {
      if (left - at < 4) return std::nullopt;
      const size_t n = little_endian_u32(p + at);
      if (n > kMaxIndexFieldLength || n > left - at - 4) return std::nullopt;
      at += 4 + n;
    }
    ignore_result(r.skip(at));  // `at` bytes were found above: cannot fail
    return IndexEntryRef{.collection_id = little_endian_u32(p),
                         .kind = kind == 1 ? IndexKind::Unique : IndexKind::NonUnique,
                         .op = op == 1 ? IndexOp::Insert : IndexOp::Delete,
                         .strings = p + 6};
  }

  std::span<const uint8_t> payload_;
  uint16_t version_;
  std::span<const uint8_t> valid_name_;
};

}  // namespace

uint64_t index_payload_size(std::span<const IndexEntry> entries) {
  uint64_t size = kIndexPayloadHeadSize;
  for (const IndexEntry& e : entries) size += encoded_index_entry_size(e);
  return size;
}

Bytes encode_index_payload(std::span<const IndexEntry> entries) {
  Bytes out(static_cast<size_t>(index_payload_size(entries)));
  write_index_payload(out, entries);
  return out;
}

void write_index_payload(std::span<uint8_t> out, std::span<const IndexEntry> entries) {
  FieldWriter w(out.data());
  w.le(kIndexPayloadVersion);
  w.le(static_cast<uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    w.le(e.collection_id);
    w.u8(e.kind == IndexKind::Unique ? 1 : 2);
    w.u8(e.op == IndexOp::Insert ? 1 : 2);
    w.field(e.index_name.data(), e.index_name.size());
    w.field(e.key.data(), e.key.size());
    w.field(e.pk_key.data(), e.pk_key.size());
  }
  assert(w.at() == out.data() + out.size());
}

IndexEntry IndexEntryRef::owned() const {
  const std::string_view name = index_name();
  const std::span<const uint8_t> k = key(), pk = pk_key();
  return IndexEntry{.collection_id = collection_id,
                    .kind = kind,
                    .op = op,
                    .index_name = std::string(name),
                    .key = Bytes(k.begin(), k.end()),
                    .pk_key = Bytes(pk.begin(), pk.end())};
}

Result<void> read_index_payload_refs(std::span<const uint8_t> payload,
                                     LargeVector<IndexEntryRef>& out) {
  ByteReader r(payload);
  auto version = read_fixed(r.u16());
  if (!version) return fail(std::move(version.error()));
  if (*version == 0 || *version > kIndexPayloadVersion)
    return fail(FormatError::unsupported_version(0, *version));

  auto count = read_fixed(r.u32());
  if (!count) return fail(std::move(count.error()));
  if (auto r = check_entry_count(*count, kMaxIndexPayloadEntries); !r)
    return fail(std::move(r.error()));

  const size_t before = out.size();
  const uint64_t min_entry = *version == 1 ? kMinEntryBytesV1 : kMinEntryBytesV2;
  reserve_for_more(out, static_cast<size_t>(std::min<uint64_t>(*count, r.remaining() / min_entry)));
  EntryReader entries(payload, *version);
  for (uint32_t i = 0; i < *count; ++i) {
    auto e = entries.read(r);
    if (!e) {
      out.resize(before);
      return fail(std::move(e.error()));
    }
    out.push_back(*e);
  }
  if (!r.at_end()) {
    out.resize(before);
    return fail(invalid("trailing bytes in index payload"));
  }
  return {};
}

Result<IndexPayload> decode_index_payload(std::span<const uint8_t> payload) {
  LargeVector<IndexEntryRef> refs;
  if (auto r = read_index_payload_refs(payload, refs); !r) return fail(std::move(r.error()));
  IndexPayload entries;
  entries.reserve(refs.size());
  for (const IndexEntryRef& e : refs) entries.push_back(e.owned());
  return entries;
}

}  // namespace tarnwick
