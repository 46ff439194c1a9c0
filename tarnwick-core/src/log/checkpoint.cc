#include "log/checkpoint.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "format/decode_limits.h"
#include "log/replay.h"
#include "log/stored_rows.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/record_transcoder.h"
#include "record/row_materialize.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "util/ignore_result.h"
#include "util/parallel.h"

namespace tarnwick {
namespace {

// Lists read from a count in the file grow as entries arrive; a damaged count reserves no more
// than this by itself.
constexpr size_t kMaxReserveAhead = 1024;

EngineError payload_error(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}

// What every row of one collection needs for its record, worked out once per collection.
struct RecordShape {
  const CollectionDef* def = nullptr;
  const FieldSpec* primary = nullptr;
  std::optional<StoredRowVersions> versions;
  // The records of rows that fill the current flat layout, made from their stored form.
  std::optional<RecordTranscoder> current;
};

Result<RecordShape> record_shape(const Catalog& catalog, uint32_t collection_id) {
  RecordShape shape;
  shape.def = catalog.find(collection_id);
  if (shape.def == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!shape.def->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const std::string& name = *shape.def->primary_field;
  shape.primary = primary_field_spec(shape.def->fields, name);
  if (shape.primary == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, name));
  shape.versions.emplace(*shape.def);
  const uint32_t version = shape.def->current_version;
  if (!shape.versions->layout(version).nested)
    shape.current = RecordTranscoder::prepare(collection_id, version, name, shape.primary->type,
                                              version_fields(*shape.def, version));
  return shape;
}

// The row as a record of the version whose layout it fills (stored_rows.h), so that the load
// gives back the same row; a row that fills none is written as the current version has it.
Result<Bytes> encode_row_record(RecordShape& shape, const Row& row) {
  const std::string& name = *shape.def->primary_field;
  const RowValue* pk_value = row.find(name);
  if (pk_value == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, name));
  auto key = row_value_to_scalar(*pk_value);
  if (!key) return fail(std::move(key.error()));
  const uint32_t id = shape.def->collection_id;
  const uint32_t version = shape.versions->version_of(row).value_or(shape.def->current_version);
  const StoredRowVersions::Layout& layout = shape.versions->layout(version);
  auto values = materialize_row(row, layout.value_fields);
  if (!values) return fail(std::move(values.error()));
  auto record = layout.nested
                    ? encode_record_payload_paths(id, version, RecordOp::Insert, *key,
                                                  shape.primary->type, *values)
                    : encode_record_payload_positional(id, version, RecordOp::Insert, *key,
                                                       shape.primary->type, *values);
  // A record the open could not read back is never written.
  if (record && count_row_values(row) > record_value_budget(record->size()))
    return fail(record_value_count_error(record_value_budget(record->size())));
  return record;
}

class PayloadCursor {
 public:
  explicit PayloadCursor(std::span<const uint8_t> bytes) : r_(bytes) {}

  [[nodiscard]] Result<uint32_t> u32() {
    auto v = r_.u32();
    if (!v) return fail(payload_error("unexpected eof"));
    return *v;
  }
  // A u32 length under the 64 MiB limit, then that many bytes.
  [[nodiscard]] Result<std::span<const uint8_t>> part() {
    auto n = u32();
    if (!n) return fail(std::move(n.error()));
    if (auto r = check_segment_payload_length(*n); !r) return fail(std::move(r.error()));
    auto bytes = r_.take(*n);
    if (!bytes) return fail(payload_error("unexpected eof"));
    return *bytes;
  }
  [[nodiscard]] Result<uint32_t> count() {
    auto n = u32();
    if (!n) return fail(std::move(n.error()));
    if (auto r = check_entry_count(*n); !r) return fail(std::move(r.error()));
    return *n;
  }
  ByteReader& reader() { return r_; }

 private:
  ByteReader r_;
};

}  // namespace

Result<std::vector<CatalogEntry>> checkpoint_catalog_entries(const Catalog& catalog) {
  std::vector<CatalogEntry> out;
  std::vector<const CollectionDef*> defs;
  defs.reserve(catalog.size());
  for (const auto& [id, def] : catalog.collections()) defs.push_back(def.get());
  std::sort(defs.begin(), defs.end(), [](const CollectionDef* a, const CollectionDef* b) {
    return a->collection_id < b->collection_id;
  });
  for (const CollectionDef* def : defs) {
    if (!def->primary_field)
      return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, def->collection_id));
    // Every version with its own fields, so that a row still stored as an earlier version wrote
    // it is read back by that version's layout. Index definitions of earlier versions are not
    // kept: every entry carries the current ones.
    out.push_back(CatalogEntry::CreateCollection{.collection_id = def->collection_id,
                                                 .name = def->name,
                                                 .schema_version = 1,
                                                 .fields = version_fields(*def, 1),
                                                 .indexes = def->indexes,
                                                 .primary_field = def->primary_field});
    for (uint32_t v = 2; v <= def->current_version && v != 0; ++v) {
      out.push_back(CatalogEntry::CreateSchemaVersion{.collection_id = def->collection_id,
                                                      .schema_version = v,
                                                      .fields = version_fields(*def, v),
                                                      .indexes = def->indexes});
    }
  }
  return out;
}

namespace {

// What a walk of the rows does with their sizes: finds them, and keeps them in a log, or reads
// them from the log of an earlier walk.
enum class SizeLogUse : uint8_t { None, Put, Read };

// The first two lists of `walk_checkpoint_items`.
Result<void> walk_catalog_and_records(const Catalog& catalog, const RowTable& rows,
                                      std::span<const Bytes> catalog_entries, CheckpointItems& out,
                                      RecordSizeLog* log = nullptr,
                                      SizeLogUse use = SizeLogUse::None) {
  for (const Bytes& e : catalog_entries)
    if (auto r = out.catalog_entry(e); !r) return r;

  std::optional<uint32_t> shape_of;
  RecordShape shape;
  Bytes made;  // the record of a row that takes the ordinary way
  const auto end = rows.tree().end();
  // A row's bytes are an allocation of their own: `ahead` runs a few rows before `it` and asks
  // for each row it passes early (as the table's own walks do).
  auto ahead = rows.tree().begin();
  for (int i = 0; i < RowTable::kPrefetchDistance && ahead != end; ++i) ++ahead;
  for (auto it = rows.tree().begin(); it != end; ++it) {
    if (ahead != end) {
      const auto* row = reinterpret_cast<const char*>(ahead.value().get());
      __builtin_prefetch(row);
      __builtin_prefetch(row + 64);
      ++ahead;
    }
    const uint32_t id = RowTable::collection_of_key(it.key());
    // Rows of one collection are contiguous in the table, so this runs once per collection.
    if (shape_of != id) {
      auto s = record_shape(catalog, id);
      if (!s) return fail(std::move(s.error()));
      shape = std::move(*s);
      shape_of = id;
    }
    const StoredRow& row = *it.value();
    std::optional<size_t> size;
    if (use == SizeLogUse::Read) {
      const auto [logged, from_stored_row] = log->next();
      if (from_stored_row) size = logged;
    } else if (shape.current) {
      size = shape.current->record_size(row);
    }
    if (size) {
      if (use == SizeLogUse::Put) log->put(*size, true);
      if (auto r = out.record(
              CheckpointRecord{.size = *size, .transcoder = &*shape.current, .row = &row});
          !r)
        return r;
      continue;
    }
    auto record = encode_row_record(shape, row.decode());
    if (!record) return fail(std::move(record.error()));
    made = std::move(*record);
    if (use == SizeLogUse::Put) log->put(made.size(), false);
    if (auto r = out.record(CheckpointRecord{.size = made.size(), .bytes = made}); !r) return r;
  }
  return {};
}

// The last list. `sizes_only`: the items' sizes are all that counts, and the primary keys of one
// index key may come in any order where they all have one size (a collection keyed by a 64-bit
// type), which the walk takes as the trees hold them rather than sorting them by bytes.
Result<void> walk_index_entries(const Catalog& catalog, const IndexState& indexes,
                                CheckpointItems& out, bool sizes_only) {
  const auto fixed_width_keys = [&](uint32_t collection_id) {
    const CollectionDef* def = catalog.find(collection_id);
    if (def == nullptr || !def->primary_field) return false;
    const FieldSpec* primary = primary_field_spec(def->fields, *def->primary_field);
    if (primary == nullptr) return false;
    switch (primary->type.tag()) {
      case FieldTypeTag::Int64:
      case FieldTypeTag::Uint64:
      case FieldTypeTag::Float64:
      case FieldTypeTag::Timestamp: return true;
      default: return false;
    }
  };
  Result<void> result;
  indexes.for_each_entry(
      [&](const IndexState::EntryView& e) {
        if (result)
          result = out.index_entry(CheckpointIndexEntry{.collection_id = e.collection_id,
                                                        .kind = e.kind,
                                                        .index_name = e.index_name,
                                                        .key = e.key,
                                                        .pk = e.pk});
      },
      [&](uint32_t collection_id) {
        return sizes_only && fixed_width_keys(collection_id) ? IndexState::TieOrder::Table
                                                             : IndexState::TieOrder::Bytes;
      });
  return result;
}

// The sizes of index entries, kept as they come and handed to a layout later: the walk of the index
// runs beside that of the rows, whose sizes a layout must have first.
class IndexEntrySizes final : public CheckpointItems {
 public:
  Result<void> catalog_entry(std::span<const uint8_t>) override { return {}; }
  Result<void> record(const CheckpointRecord&) override { return {}; }
  Result<void> index_entry(const CheckpointIndexEntry& e) override {
    sizes_.put(encoded_index_entry_size(e));
    return {};
  }
  void replay(CheckpointLayout& layout) {
    while (!sizes_.at_end()) layout.add(CheckpointList::Index, sizes_.next());
  }

 private:
  VarintLog sizes_;
};

}  // namespace

Result<void> walk_checkpoint_items(const Catalog& catalog, const RowTable& rows,
                                   const IndexState& indexes,
                                   std::span<const Bytes> catalog_entries, CheckpointItems& out) {
  if (auto r = walk_catalog_and_records(catalog, rows, catalog_entries, out); !r) return r;
  return walk_index_entries(catalog, indexes, out, false);
}

Result<void> lay_out_checkpoint(const Catalog& catalog, const RowTable& rows,
                                const IndexState& indexes, std::span<const Bytes> catalog_entries,
                                CheckpointLayout& layout, RecordSizeLog& sizes) {
  Result<void> records;
  IndexEntrySizes entry_sizes;
  run_concurrently(
      [&] {
        records = walk_catalog_and_records(catalog, rows, catalog_entries, layout, &sizes,
                                           SizeLogUse::Put);
      },
      [&] { ignore_result(walk_index_entries(catalog, indexes, entry_sizes, true)); });  // all
  if (!records) return records;
  entry_sizes.replay(layout);
  return layout.finish();
}

Result<void> walk_laid_out_items(const Catalog& catalog, const RowTable& rows,
                                 const IndexState& indexes, std::span<const Bytes> catalog_entries,
                                 RecordSizeLog& sizes, CheckpointItems& out) {
  sizes.rewind();
  if (auto r =
          walk_catalog_and_records(catalog, rows, catalog_entries, out, &sizes, SizeLogUse::Read);
      !r)
    return r;
  return walk_index_entries(catalog, indexes, out, false);
}

void VarintLog::put(uint64_t v) {
  for (; v >= 0x80; v >>= 7) bytes_.push_back(static_cast<uint8_t>(v | 0x80));
  bytes_.push_back(static_cast<uint8_t>(v));
}

uint64_t VarintLog::next() {
  const uint8_t* p = bytes_.data() + at_;
  const uint64_t v = stored_row_detail::read_varint(p);
  at_ = static_cast<size_t>(p - bytes_.data());
  return v;
}

namespace {

// The lists of a payload, from the catalog entry count to the end.
Result<void> read_lists(PayloadCursor& c, CheckpointLists& out) {
  auto n = c.count();
  if (!n) return fail(std::move(n.error()));
  reserve_for_more(out.catalog_entries, std::min<size_t>(*n, kMaxReserveAhead));
  for (uint32_t i = 0; i < *n; ++i) {
    auto part = c.part();
    if (!part) return fail(std::move(part.error()));
    auto entry = decode_catalog_entry(*part);
    if (!entry) return fail(std::move(entry.error()));
    out.catalog_entries.push_back(std::move(*entry));
  }

  auto m = c.count();
  if (!m) return fail(std::move(m.error()));
  // Each record takes at least its 4-byte length: no more can follow than that allows.
  reserve_for_more(out.records, std::min<size_t>(*m, c.reader().remaining() / 4));
  for (uint32_t i = 0; i < *m; ++i) {
    auto part = c.part();
    if (!part) return fail(std::move(part.error()));
    out.records.push_back(*part);
  }

  auto index_part = c.part();
  if (!index_part) return fail(std::move(index_part.error()));
  if (auto r = read_index_payload_refs(*index_part, out.index_entries); !r)
    return fail(std::move(r.error()));
  if (!c.reader().at_end()) return fail(payload_error("trailing bytes in checkpoint payload"));
  return {};
}

// The head of a payload of either version, version 0 as part 0 of 1: up to its lists.
Result<void> read_part_head(PayloadCursor& c, uint32_t& index, uint32_t& count,
                            uint64_t& replay_from_offset) {
  auto version = c.reader().u16();
  if (!version) return fail(payload_error("unexpected eof"));
  if (*version != kCheckpointPayloadVersion && *version != kCheckpointPartPayloadVersion)
    return fail(FormatError::unsupported_version(0, *version));
  auto replay_from = c.reader().u64();
  if (!replay_from) return fail(payload_error("unexpected eof"));
  replay_from_offset = *replay_from;
  index = 0;
  count = 1;
  if (*version == kCheckpointPartPayloadVersion) {
    auto at = c.u32();
    if (!at) return fail(std::move(at.error()));
    auto of = c.u32();
    if (!of) return fail(std::move(of.error()));
    if (*of == 0) return fail(payload_error("checkpoint part count 0"));
    if (*at >= *of)
      return fail(payload_error(
          fmt::format("checkpoint part index {} is not below part count {}", *at, *of)));
    index = *at;
    count = *of;
  }
  return {};
}

// The owned form of lists read in place.
CheckpointPayload owned(CheckpointLists lists) {
  CheckpointPayload out;
  out.replay_from_offset = lists.replay_from_offset;
  out.catalog_entries = std::move(lists.catalog_entries);
  out.records.reserve(lists.records.size());
  for (std::span<const uint8_t> r : lists.records) out.records.emplace_back(r.begin(), r.end());
  out.index_entries.reserve(lists.index_entries.size());
  for (const IndexEntryRef& e : lists.index_entries) out.index_entries.push_back(e.owned());
  return out;
}

// The version-0 lists of `bytes`.
Result<CheckpointLists> read_checkpoint_payload(std::span<const uint8_t> bytes) {
  // Only the form of one segment: a part of several is not a checkpoint by itself.
  if (bytes.size() >= 2 && (bytes[0] | bytes[1] << 8) != kCheckpointPayloadVersion)
    return fail(
        FormatError::unsupported_version(0, static_cast<uint16_t>(bytes[0] | bytes[1] << 8)));
  auto part = read_checkpoint_part(bytes);
  if (!part) return fail(std::move(part.error()));
  return std::move(part->lists);
}

// The bytes of some records: about those of the stored rows made from them, which a reader is
// told to expect so that it makes them in blocks (record/stored_row.h).
size_t record_bytes(std::span<const std::span<const uint8_t>> records) {
  size_t total = 0;
  for (std::span<const uint8_t> r : records) total += r.size();
  return total;
}

// Below this many records a thread costs more than it saves.
constexpr size_t kRecordsPerChunk = 16384;

// Moves sorted runs rows[starts[i], starts[i + 1]) into one sorted run, stably (of equal keys, the
// one of the earlier run first), by rounds that merge the runs two by two; each merge is cut into
// pieces at keys of its first run, merged side by side. `starts` ends with rows.size().
void merge_sorted_runs(std::vector<RowTable::Change>& rows, std::vector<size_t> starts) {
  std::vector<RowTable::Change> merged(rows.size());
  struct Piece {
    size_t a, a_end, b, b_end, out;
  };
  while (starts.size() > 2) {
    const size_t runs = starts.size() - 1;
    const size_t cuts = std::max<size_t>(1, worker_threads() / ((runs + 1) / 2));
    std::vector<Piece> pieces;
    for (size_t run = 0; run < runs; run += 2) {
      const size_t a = starts[run], b = starts[run + 1],
                   b_end = run + 1 < runs ? starts[run + 2] : b;
      size_t from_a = a, from_b = b;
      for (size_t cut = 1; cut <= cuts; ++cut) {
        size_t to_a = b, to_b = b_end;
        if (cut < cuts) {
          to_a = a + (b - a) * cut / cuts;
          if (to_a == b) continue;
          // B's entries below A's at the cut go before it: equal keys stay with the later piece,
          // after A's.
          const auto row_at = [&](size_t i) { return rows.begin() + static_cast<ptrdiff_t>(i); };
          to_b = static_cast<size_t>(
              std::lower_bound(row_at(from_b), row_at(b_end), rows[to_a], RowTable::key_order) -
              rows.begin());
        }
        pieces.push_back({from_a, to_a, from_b, to_b, from_a + (from_b - b)});
        from_a = to_a;
        from_b = to_b;
      }
    }
    for_each_chunk(pieces.size(), pieces.size(), [&](size_t, size_t begin, size_t end) {
      const auto at = [&](size_t i) {
        return std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(i));
      };
      for (size_t k = begin; k < end; ++k) {
        const Piece& p = pieces[k];
        std::merge(at(p.a), at(p.a_end), at(p.b), at(p.b_end),
                   merged.begin() + static_cast<ptrdiff_t>(p.out), RowTable::key_order);
      }
    });
    std::vector<size_t> next;
    for (size_t run = 0; run < runs; run += 2) next.push_back(starts[run]);
    next.push_back(rows.size());
    rows.swap(merged);
    starts = std::move(next);
  }
}

// The rows of the records, in list order, with the first record error, in any order of keys: each
// record read to its change, the changes applied as `RowTable::build` applies them. Records are
// read in chunks side by side, each chunk by its own reader; the first failed chunk holds the
// first error. Each chunk then sorts its changes by key, the sorted chunks are merged, and the
// table is built from the one sorted list: a checkpoint written in another order of keys (an
// older table's) loads at about the cost of one sort spread over the workers.
Result<RowTable> read_rows_in_any_order(const Catalog& catalog,
                                        std::span<const std::span<const uint8_t>> records) {
  const size_t chunks = std::clamp<size_t>(records.size() / kRecordsPerChunk, 1, worker_threads());
  std::vector<RowTable::Change> rows(records.size());
  std::vector<std::optional<EngineError>> errors(chunks);
  std::vector<size_t> starts(chunks + 1, records.size());
  for_each_chunk(records.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
    starts[chunk] = begin;
    RecordRowReader reader(catalog);
    reader.expect(record_bytes(records.subspan(begin, end - begin)));
    for (size_t i = begin; i < end; ++i) {
      auto row = reader.read(records[i]);
      if (!row) {
        errors[chunk] = std::move(row.error());
        return;
      }
      rows[i] = std::move(*row);
    }
    std::stable_sort(rows.begin() + static_cast<ptrdiff_t>(begin),
                     rows.begin() + static_cast<ptrdiff_t>(end), RowTable::key_order);
  });
  for (std::optional<EngineError>& e : errors)
    if (e) return fail(std::move(*e));
  merge_sorted_runs(rows, std::move(starts));
  return RowTable::build(std::move(rows));
}

// The same table, and the same first error. The records a checkpoint lists (Inserts in strictly
// ascending key order) go straight into the table's leaves, made in chunks side by side, each
// chunk whole leaves but the last, and the tree is built over them. A chunk that meets a Delete or
// a key not above the one before it, or chunks whose keys overlap, leave the records to
// `read_rows_in_any_order`.
Result<RowTable> read_rows(const Catalog& catalog,
                           std::span<const std::span<const uint8_t>> records) {
  using Tree = RowTable::Tree;
  const size_t leaves = (records.size() + Tree::kLeafSlots - 1) / Tree::kLeafSlots;
  const size_t chunks =
      std::clamp<size_t>(leaves * Tree::kLeafSlots / kRecordsPerChunk, 1, worker_threads());
  struct Chunk {
    Tree::LeafChain chain;
    std::optional<EngineError> error;
    bool ascending = true;
  };
  std::vector<Chunk> made(chunks);
  for_each_chunk(leaves, chunks, [&](size_t chunk, size_t first_leaf, size_t end_leaf) {
    Chunk& c = made[chunk];
    RecordRowReader reader(catalog);
    const size_t begin = first_leaf * Tree::kLeafSlots,
                 end = std::min(records.size(), end_leaf * Tree::kLeafSlots);
    c.chain.expect(end - begin);
    reader.expect(record_bytes(records.subspan(begin, end - begin)));
    for (size_t i = begin; i < end; ++i) {
      auto row = reader.read(records[i]);
      if (!row) {
        c.error = std::move(row.error());
        return;
      }
      if (!row->second || !c.chain.append(std::move(row->first), std::move(row->second))) {
        c.ascending = false;
        return;
      }
    }
  });
  // A chunk that stopped at an order it does not take may hide an error before a later chunk's.
  bool ascending =
      std::all_of(made.begin(), made.end(), [](const Chunk& c) { return c.ascending; });
  if (ascending) {
    for (Chunk& c : made)
      if (c.error) return fail(std::move(*c.error));
  }
  for (size_t i = 1; ascending && i < made.size(); ++i) {
    const std::string* last = made[i - 1].chain.last_key();
    const std::string* first = made[i].chain.first_key();
    ascending = last == nullptr || first == nullptr || RowKeyLess{}(*last, *first);
  }
  if (!ascending) {
    made.clear();
    return read_rows_in_any_order(catalog, records);
  }
  Tree::Builder builder;
  for (Chunk& c : made) builder.append_chain(std::move(c.chain));
  return RowTable::of_tree(std::move(builder).finish());
}

EngineError join_error(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCheckpointPayload, std::move(message));
}

}  // namespace

Result<CheckpointPayload> decode_checkpoint_payload(std::span<const uint8_t> bytes) {
  auto lists = read_checkpoint_payload(bytes);
  if (!lists) return fail(std::move(lists.error()));
  return owned(std::move(*lists));
}

Result<CheckpointPart> decode_checkpoint_part(std::span<const uint8_t> bytes) {
  auto part = read_checkpoint_part(bytes);
  if (!part) return fail(std::move(part.error()));
  return CheckpointPart{
      .index = part->index, .count = part->count, .payload = owned(std::move(part->lists))};
}

Result<CheckpointPartLists> read_checkpoint_part(std::span<const uint8_t> bytes) {
  PayloadCursor c(bytes);
  CheckpointPartLists out;
  if (auto r = read_part_head(c, out.index, out.count, out.lists.replay_from_offset); !r)
    return fail(std::move(r.error()));
  if (auto r = read_lists(c, out.lists); !r) return fail(std::move(r.error()));
  return out;
}

uint32_t part_count_in_head(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  auto version = r.u16();
  if (!version || *version != kCheckpointPartPayloadVersion || !r.u64() || !r.u32()) return 1;
  return r.u32().value_or(1);
}

Result<void> CheckpointJoin::add(uint64_t offset, CheckpointPartLists part) {
  if (part.index != seen())
    return fail(join_error(fmt::format("checkpoint part at {} has index {} where {} was expected",
                                       offset, part.index, seen())));
  if (seen() == 0) {
    count_ = part.count;
  } else if (part.count != count_) {
    return fail(join_error(fmt::format("checkpoint part {} has part count {} where part 0 has {}",
                                       seen(), part.count, count_)));
  } else if (part.lists.replay_from_offset != parts_.front().replay_from_offset) {
    return fail(join_error(
        fmt::format("checkpoint part {} has replay_from_offset {} where part 0 has {}", seen(),
                    part.lists.replay_from_offset, parts_.front().replay_from_offset)));
  }
  parts_.push_back(std::move(part.lists));
  return {};
}

CheckpointLists CheckpointJoin::take() && {
  if (parts_.size() == 1) return std::move(parts_.front());
  CheckpointLists joined;
  if (parts_.empty()) return joined;
  joined.replay_from_offset = parts_.front().replay_from_offset;
  size_t records = 0, entries = 0;
  for (const CheckpointLists& p : parts_) {
    records += p.records.size();
    entries += p.index_entries.size();
  }
  joined.records.reserve(records);
  joined.index_entries.reserve(entries);
  for (CheckpointLists& p : parts_) {
    for (CatalogEntry& e : p.catalog_entries) joined.catalog_entries.push_back(std::move(e));
    joined.records.insert(joined.records.end(), p.records.begin(), p.records.end());
    joined.index_entries.insert(joined.index_entries.end(), p.index_entries.begin(),
                                p.index_entries.end());
    p = CheckpointLists{};
  }
  parts_.clear();
  return joined;
}

EngineError checkpoint_part_kind_error(uint32_t index, uint64_t offset, SegmentKind kind) {
  return join_error(fmt::format("checkpoint part {} at {} is a segment of kind {}", index, offset,
                                static_cast<int>(kind)));
}

Result<LoadedCheckpoint> load_checkpoint(std::span<const uint8_t> bytes) {
  auto lists = read_checkpoint_payload(bytes);
  if (!lists) return fail(std::move(lists.error()));
  return load_checkpoint_lists(std::move(*lists));
}

Result<LoadedCheckpoint> load_checkpoint_lists(CheckpointLists lists) {
  LoadedCheckpoint out;
  out.replay_from_offset = lists.replay_from_offset;
  for (CatalogEntry& e : lists.catalog_entries)
    if (auto r = apply_catalog_entry(out.state.catalog, std::move(e)); !r)
      return fail(std::move(r.error()));
  // The two tables share nothing but the catalog, which neither changes. Records come before
  // index entries in the lists, so a record's error is the first.
  Result<RowTable> rows;
  Result<IndexState> indexes;
  run_concurrently([&] { indexes = IndexState::from_entries(lists.index_entries); },
                   [&] { rows = read_rows(out.state.catalog, lists.records); });
  if (!rows) return fail(std::move(rows.error()));
  if (!indexes) return fail(std::move(indexes.error()));
  out.state.rows = std::move(*rows);
  out.state.indexes = std::move(*indexes);
  return out;
}

}  // namespace tarnwick
