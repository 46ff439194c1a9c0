#include "db/compaction.h"

#include <algorithm>
#include <optional>
#include <set>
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
#include "log/stored_rows.h"
#include "util/ignore_result.h"

namespace tarnwick {
namespace {

// Bytes are handed to the store in pieces of about this size.
constexpr size_t kFlushBytes = size_t{4} << 20;

template <class S>
class ImageStream {
 public:
  explicit ImageStream(S& out) : out_(out) {}

  [[nodiscard]] uint64_t position() const { return flushed_ + buffer_.size(); }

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
      if (auto it = unconfirmed_.find(key); it != unconfirmed_.end())
        return fail(violation(e, it->second));
      const auto held = source_.indexes.unique_get(collection_id, e.index_name, e.key);
      if (held && std::ranges::equal(*held, pk)) continue;
      if (held && RowKeyLess::pk_less(*held, pk) && derives(collection_id, *held, e))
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
    const StoredRow* row = source_.rows.find(collection_id, pk);
    const CollectionDef* c = source_.catalog.find(collection_id);
    if (row == nullptr || c == nullptr || !c->primary_field) return false;
    const std::optional<ValueView> pk_value = row->find_named(std::span(&*c->primary_field, 1));
    if (!pk_value || !pk_value->is_scalar()) return false;
    const ScalarValue scalar = pk_value->scalar().to_value();
    for (const IndexEntry& other :
         index_entries_for_row(collection_id, scalar, c->indexes, *row, IndexOp::Insert))
      if (other.kind == IndexKind::Unique && other.index_name == e.index_name && other.key == e.key)
        return true;
    return false;
  }

  // The row write's own error for `e` against a state where `holder` holds its key.
  static EngineError violation(const IndexEntry& e, Bytes holder) {
    IndexState held;
    IndexEntry existing = e;
    existing.pk_key = std::move(holder);
    ignore_result(held.apply(std::move(existing)));  // into an empty state: cannot fail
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
  if (auto r = apply_catalog_entry(building, std::move(entry)); !r)
    return fail(std::move(r.error()));
  return payload;
}

// Calls fn(row) for every row of the collection in table order; the first error ends the walk.
template <class Fn>
Result<void> for_each_row_of(const RowTable& rows, uint32_t collection_id, Fn&& fn) {
  const std::string prefix = RowTable::make_key(collection_id, {});
  for (auto it = rows.tree().lower_bound(std::string_view(prefix)); it != rows.tree().end(); ++it) {
    if (it.key().compare(0, 4, prefix) != 0) break;
    if (auto r = fn(it.value()); !r) return r;
  }
  return {};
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
Result<CompactedImage> write_compacted_image(const DatabaseState& state, S& out,
                                             DatabaseState* reopened) {
  const Bytes fresh = new_image_bytes();
  auto current = current_superblock_of(std::span(fresh).subspan(kSuperblockSlotA, kSuperblockSize),
                                       std::span(fresh).subspan(kSuperblockSlotB, kSuperblockSize));
  if (!current) return fail(std::move(current.error()));

  ImageStream<S> stream(out);
  if (auto r = stream.append(fresh); !r) return fail(std::move(r.error()));
  uint64_t txn_id = 0;
  std::optional<uint64_t> last_marker_at;
  std::vector<StagedSegment> batch;
  uint64_t batch_bytes = 0;
  // One committed transaction framed as the commit path frames it: TxnBegin, the segments,
  // TxnCommit and a publish marker, so that the image has the shape of any log this engine
  // writes. Only the superblock write is saved for the end.
  const auto emit = [&]() -> Result<void> {
    if (batch.empty()) return {};
    StagedLog log = staged_log_of(++txn_id, batch);
    if (auto r = log.check(); !r) return r;
    std::vector<Bytes> blocks = std::move(log).finish();
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
      if (auto r = stream.append(std::move(blocks[i])); !r) return r;
    }
    Bytes& last = blocks.back();
    const uint64_t marker_at = stream.position() + last.size();
    frame_segment(last, SegmentKind::Publish,
                  encode_publish_marker(marker_at, kPublishMarkerSegmentLength));
    last_marker_at = marker_at;
    batch.clear();
    batch_bytes = 0;
    return stream.append(std::move(last));
  };

  // Each collection as the writes that built it: its versions in order, each registration its own
  // transaction, and after each version the rows that are stored as that version wrote them
  // (log/stored_rows.h), written while it is the current one. Replay then reads every row with
  // the layout it was written under and gives back the stored row, whatever forced versions
  // followed.
  Catalog building;
  UniqueCheck unique(state);
  size_t rows_written = 0;
  const auto write_row = [&](uint32_t collection_id, const RowPtr& stored) -> Result<void> {
    auto prepared = prepare_row_write(building, collection_id, stored->decode());
    if (!prepared) return fail(std::move(prepared.error()));
    if (auto r = unique.check(collection_id, prepared->pk_key, prepared->index_entries); !r)
      return fail(std::move(r.error()));
    if (reopened != nullptr) {
      // What replay of this row's segments does: its index entries applied in order, its record
      // stored (the same row a write stores, so a row the write leaves as it is stays shared).
      for (const IndexEntry& e : prepared->index_entries) {
        if (auto r = reopened->indexes.apply(e); !r) return fail(std::move(r.error()));
      }
      reopened->rows.insert_shared(collection_id, prepared->pk_key,
                                   *stored == *prepared->row ? stored : std::move(prepared->row));
    }
    if (!prepared->index_entries.empty()) {
      Bytes index_payload = encode_index_payload(prepared->index_entries);
      batch_bytes += index_payload.size();
      batch.push_back(
          StagedSegment{.kind = SegmentKind::Index, .payload = std::move(index_payload)});
    }
    batch_bytes += prepared->record_payload.size();
    batch.push_back(
        StagedSegment{.kind = SegmentKind::Record, .payload = std::move(prepared->record_payload)});
    ++rows_written;
    return batch_bytes >= kCompactionTransactionBytes ? emit() : Result<void>{};
  };

  for (const CollectionDef& def : sorted_collections(state.catalog)) {
    if (!def.primary_field)
      return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, def.collection_id));
    const uint32_t id = def.collection_id;
    StoredRowVersions versions(def);
    // A row that fills no version's layout is written as the current version would store it.
    const auto version_of = [&](const StoredRow& row) {
      return versions.version_of(row.decode()).value_or(def.current_version);
    };
    std::set<uint32_t> needed;
    // The visit never fails, so neither does the walk.
    ignore_result(for_each_row_of(state.rows, id, [&](const RowPtr& row) {
      needed.insert(version_of(*row));
      return Result<void>{};
    }));
    for (uint32_t v = 1; v <= def.current_version && v != 0; ++v) {
      const std::vector<FieldSpec>& fields = version_fields(def, v);
      CatalogEntry entry =
          v == 1 ? CatalogEntry{CatalogEntry::CreateCollection{.collection_id = id,
                                                               .name = def.name,
                                                               .schema_version = 1,
                                                               .fields = fields,
                                                               .indexes = def.indexes,
                                                               .primary_field = def.primary_field}}
                 : CatalogEntry{CatalogEntry::CreateSchemaVersion{.collection_id = id,
                                                                  .schema_version = v,
                                                                  .fields = fields,
                                                                  .indexes = def.indexes}};
      auto registered = register_entry(building, std::move(entry));
      if (!registered) return fail(std::move(registered.error()));
      batch.push_back(
          StagedSegment{.kind = SegmentKind::CatalogChange, .payload = std::move(*registered)});
      if (auto r = emit(); !r) return fail(std::move(r.error()));
      if (!needed.contains(v)) continue;
      auto rows = for_each_row_of(state.rows, id, [&](const RowPtr& row) {
        return version_of(*row) == v ? write_row(id, row) : Result<void>{};
      });
      if (!rows) return fail(std::move(rows.error()));
      if (auto r = emit(); !r) return fail(std::move(r.error()));
    }
  }
  // Rows of a collection that the catalog does not hold: refused as a write of them would be.
  if (rows_written != state.rows.size()) {
    for (auto it = state.rows.tree().begin(); it != state.rows.tree().end(); ++it) {
      const uint32_t id = RowTable::collection_of_key(it.key());
      if (state.catalog.find(id) == nullptr) return fail(SchemaError::unknown_collection(id));
    }
  }

  CurrentSuperblock in_force = *current;
  if (last_marker_at) {
    // One superblock for the whole log, naming the last marker, in the slot that the new image
    // does not use as current.
    in_force =
        CurrentSuperblock{next_superblock(current->superblock, *last_marker_at, std::nullopt),
                          other_superblock_slot(current->slot)};
    if (auto r = stream.flush(); !r) return fail(std::move(r.error()));
    if (auto r = out.write_at(superblock_slot_offset(in_force.slot),
                              encode_superblock(in_force.superblock));
        !r)
      return fail(std::move(r.error()));
  }
  if (auto r = stream.flush(); !r) return fail(std::move(r.error()));
  const uint64_t length = stream.position();
  if (auto r = out.truncate(length); !r) return fail(std::move(r.error()));
  if (reopened != nullptr) reopened->catalog = std::move(building);
  return CompactedImage{.length = length, .superblock = in_force};
}

template Result<CompactedImage> write_compacted_image<FileWriteStore>(const DatabaseState&,
                                                                      FileWriteStore&,
                                                                      DatabaseState*);
template Result<CompactedImage> write_compacted_image<VecStore>(const DatabaseState&, VecStore&,
                                                                DatabaseState*);

}  // namespace tarnwick
