#include "db/compaction.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "catalog/codec.h"
#include "db/row_write.h"
#include "format/markers.h"
#include "format/superblock.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/commit.h"
#include "log/open.h"

namespace tarnwick {
namespace {

// Bytes are handed to the store in pieces of about this size.
constexpr size_t kFlushBytes = size_t{4} << 20;

template <class S>
class ImageStream {
 public:
  explicit ImageStream(S& out) : out_(out) {}

  [[nodiscard]] uint64_t position() const { return flushed_ + buffer_.size(); }
  [[nodiscard]] Bytes& buffer() { return buffer_; }

  [[nodiscard]] Result<void> append(Bytes bytes) {
    if (buffer_.empty()) {
      buffer_ = std::move(bytes);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    return buffer_.size() >= kFlushBytes ? flush() : Result<void>{};
  }

  [[nodiscard]] Result<void> flush() {
    if (buffer_.empty()) return {};
    if (auto r = out_.write_at(flushed_, buffer_); !r) return r;
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
  }

 private:
  S& out_;
  Bytes buffer_;
  uint64_t flushed_ = 0;
};

// The unique-index check of the row writes that the image stands for, without a second index
// state: in a sound database every unique entry a row derives is already in the source's index
// state under the row's own primary key ("confirmed"), and two rows cannot both be confirmed for
// one key. Only entries the source does not confirm (an index added by a forced schema version and
// not rebuilt yet) are remembered, so the memory used is that of the inconsistency alone.
class UniqueCheck {
 public:
  explicit UniqueCheck(const DatabaseState& source) : source_(source) {}

  // Entries of the row with primary-key bytes `pk`, written in table order. Fails with the error
  // of the row write that would have met an earlier row holding the same unique key.
  [[nodiscard]] Result<void> check(uint32_t collection_id, std::span<const uint8_t> pk,
                                   const std::vector<IndexEntry>& entries) {
    for (const IndexEntry& e : entries) {
      if (e.kind != IndexKind::Unique) continue;
      std::string key = extra_key(e);
      if (auto it = unconfirmed_.find(key); it != unconfirmed_.end()) return fail(violation(e, it->second));
      const auto held = source_.indexes.unique_get(collection_id, e.index_name, e.key);
      if (held && std::ranges::equal(*held, pk)) continue;
      if (held && std::ranges::lexicographical_compare(*held, pk) && derives(collection_id, *held, e))
        return fail(violation(e, Bytes(held->begin(), held->end())));
      unconfirmed_.emplace(std::move(key), Bytes(pk.begin(), pk.end()));
    }
    return {};
  }

 private:
  static std::string extra_key(const IndexEntry& e) {
    std::string k;
    k.reserve(8 + e.index_name.size() + e.key.size());
    for (int s = 0; s < 32; s += 8) k.push_back(static_cast<char>(e.collection_id >> s));
    const auto n = static_cast<uint32_t>(e.index_name.size());
    for (int s = 0; s < 32; s += 8) k.push_back(static_cast<char>(n >> s));
    k.append(e.index_name);
    k.append(reinterpret_cast<const char*>(e.key.data()), e.key.size());
    return k;
  }

  // Whether the stored row of `pk` gives `e`'s key in `e`'s index (rare path: the source's entry
  // points at a row written earlier in table order).
  bool derives(uint32_t collection_id, std::span<const uint8_t> pk, const IndexEntry& e) const {
    const Row* row = source_.rows.find(collection_id, pk);
    const CollectionDef* c = source_.catalog.find(collection_id);
    if (row == nullptr || c == nullptr || !c->primary_field) return false;
    const RowValue* pk_value = row->find(*c->primary_field);
    if (pk_value == nullptr) return false;
    auto scalar = row_value_to_scalar(*pk_value);
    if (!scalar) return false;
    for (const IndexEntry& other : index_entries_for_row(collection_id, *scalar, c->indexes, *row, IndexOp::Insert))
      if (other.kind == IndexKind::Unique && other.index_name == e.index_name && other.key == e.key) return true;
    return false;
  }

  // The row write's own error for `e` against a state where `holder` holds its key.
  static EngineError violation(const IndexEntry& e, Bytes holder) {
    IndexState held;
    IndexEntry existing = e;
    existing.pk_key = std::move(holder);
    (void)held.apply(std::move(existing));
    auto r = check_unique_entries(held, std::span(&e, 1));
    return r ? EngineError::io("unique index check inconsistent") : std::move(r.error());
  }

  const DatabaseState& source_;
  std::unordered_map<std::string, Bytes> unconfirmed_;
};

// The checks a registration runs on an entry it builds, against the catalog built so far, then
// the entry applied to it. Returns the entry's payload.
Result<Bytes> register_entry(Catalog& building, CatalogEntry entry) {
  if (auto r = check_registration_limits(entry); !r) return fail(std::move(r.error()));
  if (auto r = check_catalog_entry(building, entry); !r) return fail(std::move(r.error()));
  Bytes payload = encode_catalog_entry(entry);
  if (auto r = apply_catalog_entry(building, std::move(entry)); !r) return fail(std::move(r.error()));
  return payload;
}

}  // namespace

std::vector<CollectionDef> sorted_collections(const Catalog& catalog) {
  std::vector<CollectionDef> out;
  out.reserve(catalog.size());
  for (const auto& [id, def] : catalog.collections()) out.push_back(*def);
  std::ranges::sort(out, {}, &CollectionDef::collection_id);
  return out;
}

template <class S>
Result<CompactedImage> write_compacted_image(const DatabaseState& state, S& out, DatabaseState* reopened) {
  const Bytes fresh = new_image_bytes();
  auto current = current_superblock_of(std::span(fresh).subspan(kSuperblockSlotA, kSuperblockSize),
                                       std::span(fresh).subspan(kSuperblockSlotB, kSuperblockSize));
  if (!current) return fail(std::move(current.error()));

  ImageStream<S> stream(out);
  if (auto r = stream.append(fresh); !r) return fail(std::move(r.error()));
  uint64_t txn_id = 0;
  std::vector<StagedSegment> batch;
  uint64_t batch_bytes = 0;
  const auto emit = [&]() -> Result<void> {
    if (batch.empty()) return {};
    auto framed = framed_transaction_size(batch);
    if (!framed) return fail(std::move(framed.error()));
    ++txn_id;
    Bytes bytes = frame_transaction(txn_id, batch, *framed);
    batch.clear();
    batch_bytes = 0;
    return stream.append(std::move(bytes));
  };

  // The catalog: one transaction per entry, as the registrations that built it.
  Catalog building;
  for (const CollectionDef& def : sorted_collections(state.catalog)) {
    if (!def.primary_field) return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, def.collection_id));
    auto created = register_entry(building, CatalogEntry::CreateCollection{.collection_id = def.collection_id,
                                                                          .name = def.name,
                                                                          .schema_version = 1,
                                                                          .fields = def.fields,
                                                                          .indexes = def.indexes,
                                                                          .primary_field = def.primary_field});
    if (!created) return fail(std::move(created.error()));
    batch.push_back(StagedSegment{.kind = SegmentKind::CatalogChange, .payload = std::move(*created)});
    if (auto r = emit(); !r) return fail(std::move(r.error()));
    for (uint32_t v = 2; v <= def.current_version && v != 0; ++v) {
      auto version = register_entry(building, CatalogEntry::CreateSchemaVersion{.collection_id = def.collection_id,
                                                                               .schema_version = v,
                                                                               .fields = def.fields,
                                                                               .indexes = def.indexes});
      if (!version) return fail(std::move(version.error()));
      batch.push_back(StagedSegment{.kind = SegmentKind::CatalogChange, .payload = std::move(*version)});
      if (auto r = emit(); !r) return fail(std::move(r.error()));
    }
  }

  // The rows, each checked and encoded as its write would be, against the current schema.
  UniqueCheck unique(state);
  for (auto it = state.rows.tree().begin(); it != state.rows.tree().end(); ++it) {
    const uint32_t collection_id = RowTable::collection_of_key(it.key());
    auto prepared = prepare_row_write(state.catalog, collection_id, *it.value());
    if (!prepared) return fail(std::move(prepared.error()));
    if (auto r = unique.check(collection_id, prepared->pk_key, prepared->index_entries); !r)
      return fail(std::move(r.error()));
    if (reopened != nullptr) {
      // What replay of this row's segments does: its index entries applied in order, its record
      // stored (the same row a write stores, so a row the write leaves as it is stays shared).
      for (const IndexEntry& e : prepared->index_entries) {
        if (auto r = reopened->indexes.apply(e); !r) return fail(std::move(r.error()));
      }
      if (prepared->row == *it.value()) {
        reopened->rows.insert_shared(collection_id, prepared->pk_key, it.value());
      } else {
        reopened->rows.insert(collection_id, prepared->pk_key, std::move(prepared->row));
      }
    }
    if (!prepared->index_entries.empty()) {
      Bytes index_payload = encode_index_payload(prepared->index_entries);
      batch_bytes += index_payload.size();
      batch.push_back(StagedSegment{.kind = SegmentKind::Index, .payload = std::move(index_payload)});
    }
    batch_bytes += prepared->record_payload.size();
    batch.push_back(StagedSegment{.kind = SegmentKind::Record, .payload = std::move(prepared->record_payload)});
    if (batch_bytes >= kCompactionTransactionBytes) {
      if (auto r = emit(); !r) return fail(std::move(r.error()));
    }
  }
  if (auto r = emit(); !r) return fail(std::move(r.error()));

  CurrentSuperblock in_force = *current;
  if (txn_id > 0) {
    // One publish for the whole log, named by the slot that the new image does not use as current.
    const uint64_t marker_at = stream.position();
    frame_segment(stream.buffer(), SegmentKind::Publish, encode_publish_marker(marker_at, kPublishMarkerSegmentLength));
    in_force = CurrentSuperblock{next_superblock(current->superblock, marker_at, std::nullopt),
                                 other_superblock_slot(current->slot)};
    if (auto r = stream.flush(); !r) return fail(std::move(r.error()));
    if (auto r = out.write_at(superblock_slot_offset(in_force.slot), encode_superblock(in_force.superblock)); !r)
      return fail(std::move(r.error()));
  }
  if (auto r = stream.flush(); !r) return fail(std::move(r.error()));
  const uint64_t length = stream.position();
  if (auto r = out.truncate(length); !r) return fail(std::move(r.error()));
  if (reopened != nullptr) reopened->catalog = std::move(building);
  return CompactedImage{.length = length, .superblock = in_force};
}

template Result<CompactedImage> write_compacted_image<FileWriteStore>(const DatabaseState&, FileWriteStore&,
                                                                      DatabaseState*);
template Result<CompactedImage> write_compacted_image<VecStore>(const DatabaseState&, VecStore&, DatabaseState*);

}  // namespace tarnwick
