// Checkpoints: the whole database state written into the log as segments of kind 4, so that an
// open loads it and replays only the log after it. A state that fits in one segment is written as
// one segment (payload version 0); a larger one as several segments back to back, its parts
// (payload version 1), each within the readers' limits.
//
// Payload version 0, the checkpoint in one segment (integers little-endian):
//
//   position  width   content
//   --------  ------  ------------------------------------------------------------------------
//          0       2  u16 payload version, 0
//          2       8  u64 replay_from_offset: the first byte after the checkpoint segment
//         10       4  u32 n, the number of catalog entries
//              n x    u32 length, then one catalog entry (catalog payload version 4)
//                  4  u32 m, the number of record payloads
//              m x    u32 length, then one record payload (tag 2 flat, tag 3 nested; op Insert)
//                  4  u32 length of the index list
//                     one index payload (version 2) with every index entry
//                     nothing may follow
//
// Payload version 1, one part of a checkpoint in several segments:
//
//   position  width   content
//   --------  ------  ------------------------------------------------------------------------
//          0       2  u16 payload version, 1
//          2       8  u64 replay_from_offset: the first byte after the LAST part
//         10       4  u32 part index i, 0 for the first part
//         14       4  u32 part count c, at least 1 and above i
//         18          the three lists, laid out as in version 0 from its position 10 on
//
// The parts of one checkpoint are contiguous: part 0 is the segment the superblock names (its
// offset, and its payload length, which is only tested for zero), and part i + 1's segment header
// starts at the first byte after part i's payload. Joined in part order, the parts' lists are the
// checkpoint's lists: all catalog entries, then all records, then all index entries, each in
// order. The writer fills parts in that order, each up to the limits, so the catalog entries
// come before the first record. A checkpoint that fits in one segment is always written in
// version 0, whose bytes do not depend on this form.
//
// Limits the readers hold the format to, per payload: n, m and the index entries at most 1048576
// each; each list item and the whole payload at most 64 MiB (a segment over 64 MiB would also make
// the tail scan of every later open fail). The writer splits a state that does not fit in one
// payload into parts within them; only a state with a single catalog entry, record or index entry
// too large for a part of its own is refused, before anything is written.
//
// Checks of the load, and their errors (beyond those of each payload's decoder):
//   - part 0 not a kind-4 segment, or outside the log: no checkpoint (as for version 0);
//   - a part's segment header that does not decode, a read past the store: those errors;
//   - each part's payload checksum: BadSegmentPayloadChecksum;
//   - a version-1 part count of 0, a part index not below the count: InvalidCatalogPayload;
//   - a later part that is not a kind-4 segment, whose index is not the next in sequence (a
//     version-0 payload counts as index 0 of 1), or whose count or replay_from_offset differs
//     from part 0's: InvalidCheckpointPayload;
//   - replay_from_offset below the end of the last part: InvalidCheckpointPayload.
// The joined payload is then loaded as one; a load never returns a partial state.
//
// Write order (the same barrier as a commit, commit.h invariant 1): every segment of the
// checkpoint and its publish marker, sync, then the superblock slot naming both, sync. A crash
// before the slot write leaves the previous superblock current and the new bytes past its
// published end, a torn tail at worst; after it, the checkpoint is durable before anything names
// it.
//
// The superblock in force names the checkpoint in force; earlier checkpoints stay in the log as
// dead bytes until a compaction. Load and write are templates over the Store concept and behave
// the same on either store.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "error/error.h"
#include "format/crc32c.h"
#include "format/decode_limits.h"
#include "format/image_layout.h"
#include "format/segment.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/checkpoint_image.h"
#include "log/commit.h"
#include "log/tail_scan.h"
#include "platform/heap.h"
#include "platform/platform_file.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/store.h"
#include "store/vec_store.h"
#include "util/bytes.h"
#include "util/ignore_result.h"
#include "util/parallel.h"

namespace tarnwick {

struct CheckpointPayload {
  uint64_t replay_from_offset = 0;
  std::vector<CatalogEntry> catalog_entries;  // rebuild the catalog from empty, in order
  std::vector<Bytes> records;                 // one encoded record payload per row
  std::vector<IndexEntry> index_entries;      // every entry of the index state, op Insert
};

// The checkpoint of a state: collections by ascending id, each as CreateCollection (version 1) and
// CreateSchemaVersion 2 .. current, each version with its own fields and all with the current
// indexes; every row as an Insert record of the version whose layout it fills (log/stored_rows.h),
// so that the load gives back every row as it is stored; every index entry. `replay_from_offset`
// is left 0. Errors: NoPrimaryKey, UnknownCollection, PrimaryFieldNotFound, RowMissingPrimary,
// RecordPayloadTypeMismatch, and for a row that fills no version's layout, RowMissingField and the
// record encoder's errors.
[[nodiscard]] Result<CheckpointPayload> build_checkpoint(const Catalog& catalog,
                                                         const RowTable& rows,
                                                         const IndexState& indexes);

// The catalog entries of that checkpoint, in order. Errors: NoPrimaryKey.
[[nodiscard]] Result<std::vector<CatalogEntry>> checkpoint_catalog_entries(const Catalog& catalog);

// Hands the items of the checkpoint of a state to `out`, in list order (log/checkpoint_image.h):
// the encoded catalog entries given, then each row's record, then each index entry. A row is
// written from its stored form where it fills its collection's current flat layout, else as
// `build_checkpoint` makes it, with the same errors.
[[nodiscard]] Result<void> walk_checkpoint_items(const Catalog& catalog, const RowTable& rows,
                                                 const IndexState& indexes,
                                                 std::span<const Bytes> catalog_entries,
                                                 CheckpointItems& out);
// Numbers kept one after another as varints (a byte or two for the sizes of list items), and read
// back in the same order.
class VarintLog {
 public:
  void put(uint64_t v);
  [[nodiscard]] uint64_t next();
  [[nodiscard]] bool at_end() const { return at_ == bytes_.size(); }
  void rewind() { at_ = 0; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// The size of each row's record as a first walk found it, and whether it is made from the stored
// row: a second walk over the same rows writes them without measuring them again.
class RecordSizeLog {
 public:
  void put(size_t size, bool from_stored_row) {
    log_.put(uint64_t{size} << 1 | (from_stored_row ? 1 : 0));
  }
  // The next row's, in the order they were put.
  [[nodiscard]] std::pair<size_t, bool> next() {
    const uint64_t v = log_.next();
    return {static_cast<size_t>(v >> 1), (v & 1) != 0};
  }
  void rewind() { log_.rewind(); }

 private:
  VarintLog log_;
};

// The layout of those items (`walk_checkpoint_items` into `layout`, then its `finish`), with the
// walks of the rows and of the index entries side by side, the rows' sizes kept in `sizes`. The
// same errors.
[[nodiscard]] Result<void> lay_out_checkpoint(const Catalog& catalog, const RowTable& rows,
                                              const IndexState& indexes,
                                              std::span<const Bytes> catalog_entries,
                                              CheckpointLayout& layout, RecordSizeLog& sizes);
// `walk_checkpoint_items` over the rows the layout walked, their sizes read from its `sizes`.
[[nodiscard]] Result<void> walk_laid_out_items(const Catalog& catalog, const RowTable& rows,
                                               const IndexState& indexes,
                                               std::span<const Bytes> catalog_entries,
                                               RecordSizeLog& sizes, CheckpointItems& out);

// One part of a checkpoint of several segments: its place in the sequence and its share of the
// lists (`payload.replay_from_offset` is the whole checkpoint's).
struct CheckpointPart {
  uint32_t index = 0;
  uint32_t count = 1;
  CheckpointPayload payload;
};

// The version-0 payload of a checkpoint in one segment.
[[nodiscard]] Bytes encode_checkpoint_payload(const CheckpointPayload& payload);
// Its length, without encoding the records and index entries.
[[nodiscard]] uint64_t checkpoint_payload_length(const CheckpointPayload& payload);
// The version-1 payload of one part.
[[nodiscard]] Bytes encode_checkpoint_part(const CheckpointPart& part);

// Refuses a checkpoint that does not fit in one segment: a list over `limits.entries_per_list`
// entries ("decode entry count {} exceeds maximum {}") or an encoded payload over
// `limits.bytes_per_payload` ("segment payload length {} exceeds maximum {}"), both
// InvalidCatalogPayload. `encoded_length` is the payload's length.
[[nodiscard]] Result<void> check_checkpoint_limits(const CheckpointPayload& payload,
                                                   uint64_t encoded_length,
                                                   const CheckpointLimits& limits = {});

// The parts of a checkpoint too large for one segment: its lists, moved in order into parts that
// each encode within `limits` (see the top of this file). Refuses, with the message of the limit
// it breaks, a list item that does not fit in a part of its own.
[[nodiscard]] Result<std::vector<CheckpointPart>> split_checkpoint(
    CheckpointPayload payload, const CheckpointLimits& limits = {});

// A checkpoint's lists as the load reads them: the catalog entries decoded, the records and the
// index entries checked and left in place, as views into the payload bytes they were read from,
// which must outlive them.
struct CheckpointLists {
  uint64_t replay_from_offset = 0;
  std::vector<CatalogEntry> catalog_entries;
  LargeVector<std::span<const uint8_t>> records;
  LargeVector<IndexEntryRef> index_entries;
};
struct CheckpointPartLists {
  uint32_t index = 0;
  uint32_t count = 1;
  CheckpointLists lists;
};

// A version-0 payload. Errors: InvalidCatalogPayload ("unexpected eof", the two limit messages,
// "trailing bytes in checkpoint payload"), UnsupportedVersion {0, version}, and the catalog and
// index decoders' errors.
[[nodiscard]] Result<CheckpointPayload> decode_checkpoint_payload(std::span<const uint8_t> bytes);
// A payload of either version, version 0 as part 0 of 1. Errors: those of
// `decode_checkpoint_payload` (UnsupportedVersion for versions above 1), and InvalidCatalogPayload
// "checkpoint part count 0" and "checkpoint part index {} is not below part count {}".
[[nodiscard]] Result<CheckpointPart> decode_checkpoint_part(std::span<const uint8_t> bytes);
// The same checks and errors, reading the lists in place.
[[nodiscard]] Result<CheckpointPartLists> read_checkpoint_part(std::span<const uint8_t> bytes);
// The part count that the head of a part's payload gives, before any check: 1 for a head that
// gives none (a version-0 payload, or bytes too short or of another version to say).
[[nodiscard]] uint32_t part_count_in_head(std::span<const uint8_t> bytes);

// Joins the parts of a checkpoint, read in log order, checking each against part 0 (see the top
// of this file for the InvalidCheckpointPayload errors). The parts' bytes must outlive the join
// and the lists it gives.
class CheckpointJoin {
 public:
  // Takes the lists of the part whose segment starts at `offset`, expected to be the next one,
  // with the join's checks. After an error the join is not used again.
  [[nodiscard]] Result<void> add(uint64_t offset, CheckpointPartLists part);
  [[nodiscard]] bool complete() const { return seen() > 0 && seen() == count_; }
  [[nodiscard]] uint32_t seen() const { return static_cast<uint32_t>(parts_.size()); }
  // The parts' lists one after another, in part order.
  [[nodiscard]] CheckpointLists take() &&;

 private:
  std::vector<CheckpointLists> parts_;
  uint32_t count_ = 0;
};

// InvalidCheckpointPayload "checkpoint part {} at {} is a segment of kind {}".
[[nodiscard]] EngineError checkpoint_part_kind_error(uint32_t index, uint64_t offset,
                                                     SegmentKind kind);

struct LoadedCheckpoint {
  DatabaseState state;
  uint64_t replay_from_offset = 0;
  uint64_t segment_end = 0;  // the end of the checkpoint's last segment (`load_checkpoint_at` only)
};

// Rebuilds the state of a payload's (or a join's) lists: the catalog first, then the row table
// and the index state side by side on worker threads (the rows themselves split over several),
// giving the state and the first error in list order that reading the lists one item at a time
// gives. Never returns a partial state.
[[nodiscard]] Result<LoadedCheckpoint> load_checkpoint_lists(CheckpointLists lists);
// Reads a version-0 payload and rebuilds its state.
[[nodiscard]] Result<LoadedCheckpoint> load_checkpoint(std::span<const uint8_t> bytes);

// The checkpoint a superblock names (the offset and payload length of its first segment). None
// when it names none, or when the reference does not lead to a checkpoint segment inside the log.
// Reads every part, in order (see the top of this file). Errors: read errors, the segment
// header's errors, BadSegmentPayloadChecksum, the decoders', the joins' and the load's errors, and
// InvalidCheckpointPayload "replay_from_offset {} is before checkpoint segment end {}" (the end of
// the last part).
template <Store S>
[[nodiscard]] Result<std::optional<LoadedCheckpoint>> load_checkpoint_at(S& store, uint64_t offset,
                                                                         uint32_t payload_length) {
  if (offset == 0 || payload_length == 0) return std::nullopt;
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  if (offset < kLogStart || offset >= *length) return std::nullopt;
  // The parts' segment headers are read here, one after another in log order, and each part's
  // payload is read, checksummed and read through on a worker while the walk goes on (read here
  // first where the store's reads may not run side by side). The errors are those, and in the
  // order, of reading, checking and joining one part after another: a part's own errors come
  // before those of any part after it, and the walk's error (a header that does not decode, a
  // read past the store, a later segment of another kind) after those of every part before it.
  //
  // On a store that maps (the file store) a large payload is mapped, its pages entered in one
  // call, rather than read: a read would have the system zero as much fresh memory first and then
  // copy every byte into it, and on a virtual machine the first touch of memory the process has
  // not held costs more than the whole read. The bytes of a published checkpoint are never cut
  // while a handle may read them, and the mapping goes with the load. Where the mapping is
  // refused the payload is read.
  struct Part {
    SegmentEntry entry;
    uint32_t checksum = 0;
    ReadBuffer payload{0};
    FileMapping mapped;
    std::span<const uint8_t> bytes;  // the payload's bytes, read or mapped
    Result<CheckpointPartLists> lists;
  };
  const auto check = [](Part& part) {
    const std::span<const uint8_t> bytes = part.bytes;
    if (crc32c(bytes) != part.checksum) {
      part.lists = fail(FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum));
    } else {
      part.lists = read_checkpoint_part(bytes);
    }
  };
  std::deque<Part> parts;  // their lists point into their payloads, which stay in place
  std::optional<EngineError> walk_error;
  {
    TaskQueue workers(worker_threads());
    uint64_t at = offset;
    // Part 0's count, as its head gives it before any check; the join checks it against the
    // parts read. At least 1: part 0 is read in any case, and its own errors tell the rest.
    uint32_t count = 1;
    while (parts.size() < count) {
      auto header = read_segment_header(store, at);
      if (!header) {
        walk_error = std::move(header.error());
        break;
      }
      if (header->kind != SegmentKind::Checkpoint) {
        if (parts.empty()) return std::nullopt;
        walk_error =
            checkpoint_part_kind_error(static_cast<uint32_t>(parts.size()), at, header->kind);
        break;
      }
      // The header's length is the one that counts; the superblock's is only tested for zero.
      const SegmentEntry entry{
          .offset = at, .payload_length = header->payload_length, .kind = header->kind};
      const auto payload_at = tail_detail::segment_payload_offset(entry);
      if (!payload_at) {
        walk_error = std::move(payload_at.error());
        break;
      }
      bool read_here = !ConcurrentReadStore<S>;
      if (parts.empty() && !read_here) {
        // Part 0's head says how many parts follow; a head that cannot be read leaves the whole
        // payload to be read here, where its read error is the walk's.
        std::array<uint8_t, kCheckpointPartHeadSize> head{};
        const auto got =
            std::span<uint8_t>(head).first(std::min<size_t>(head.size(), entry.payload_length));
        if (store.read_at(*payload_at, got)) {
          count = std::max<uint32_t>(1, part_count_in_head(got));
        } else {
          read_here = true;
        }
      }
      // A store that holds its bytes in memory (an image opened from bytes) is read in place:
      // the load holds no copy of the checkpoint beside the image.
      std::optional<std::span<const uint8_t>> in_place;
      if constexpr (std::same_as<S, VecStore>) {
        const auto& image = store.bytes();
        if (*payload_at <= image.size() && entry.payload_length <= image.size() - *payload_at)
          in_place = std::span<const uint8_t>(image).subspan(
              static_cast<size_t>(*payload_at), static_cast<size_t>(entry.payload_length));
      }
      if (in_place) {
        if (parts.empty()) count = std::max<uint32_t>(1, part_count_in_head(*in_place));
        Part& part = parts.emplace_back(
            Part{.entry = entry, .checksum = header->payload_checksum, .bytes = *in_place});
        workers.push([&part, &check] { check(part); });
      } else if (read_here) {
        auto payload = read_segment_payload<ReadBuffer>(store, entry);
        if (!payload) {
          walk_error = std::move(payload.error());
          break;
        }
        if (parts.empty()) count = std::max<uint32_t>(1, part_count_in_head(*payload));
        Part& part = parts.emplace_back(Part{
            .entry = entry, .checksum = header->payload_checksum, .payload = std::move(*payload)});
        part.bytes = std::span<const uint8_t>(part.payload.data(), part.payload.size());
        workers.push([&part, &check] { check(part); });
      } else if constexpr (ConcurrentReadStore<S>) {
        Part& part = parts.emplace_back(Part{.entry = entry, .checksum = header->payload_checksum});
        workers.push([&part, &check, &store, from = *payload_at] {
          const S& reader = store;
          const auto length = static_cast<size_t>(part.entry.payload_length);
          if constexpr (MappedReadStore<S>) {
            if (length >= kLargeBlockBytes) {
              if (auto mapped = reader.map_range(from, length)) {
                part.mapped = std::move(*mapped);
                part.bytes = part.mapped.bytes();
                check(part);
                return;
              }
            }
          }
          part.payload = ReadBuffer(length);
          part.bytes = std::span<const uint8_t>(part.payload.data(), part.payload.size());
          if (auto r = reader.read_at(from,
                                      std::span<uint8_t>(part.payload.data(), part.payload.size()));
              !r) {
            part.lists = fail(std::move(r.error()));
            return;
          }
          check(part);
        });
      }
      // Within the store, whose length bounds `at`; the payload is at most 64 MiB.
      at += kSegmentHeaderSize + header->payload_length;
    }
  }
  CheckpointJoin join;
  for (Part& part : parts) {
    if (!part.lists) return fail(std::move(part.lists.error()));
    if (auto r = join.add(part.entry.offset, std::move(*part.lists)); !r)
      return fail(std::move(r.error()));
  }
  if (walk_error) return fail(std::move(*walk_error));
  // The walk read as many parts as part 0 counts, and the join found each of them in sequence.
  assert(join.complete());
  const uint64_t segment_end =
      parts.back().entry.offset + kSegmentHeaderSize + parts.back().entry.payload_length;
  auto loaded = load_checkpoint_lists(std::move(join).take());
  if (!loaded) return fail(std::move(loaded.error()));
  if (loaded->replay_from_offset < segment_end)
    return fail(FormatError::with_message(
        FormatError::Kind::InvalidCheckpointPayload,
        fmt::format("replay_from_offset {} is before checkpoint segment end {}",
                    loaded->replay_from_offset, segment_end)));
  loaded->segment_end = segment_end;
  return std::optional<LoadedCheckpoint>(std::move(*loaded));
}

namespace checkpoint_detail {

// Where a checkpoint written from `at` parts in two stretches, the records' and the index
// entries': the part in which the index entries begin, its segment header's offset, its payload
// length and the offset of its index list. None when there are no index entries to write beside
// the records.
struct IndexSplit {
  size_t part = 0;
  uint64_t part_at = 0;
  uint64_t payload_length = 0;
  uint64_t index_at = 0;
};
[[nodiscard]] inline std::optional<IndexSplit> index_split(const CheckpointLayout& layout,
                                                           uint64_t at) {
  uint64_t part_at = at;
  for (size_t i = 0; i < layout.parts().size(); ++i) {
    const CheckpointLayout::Part& p = layout.parts()[i];
    if (p.counts[static_cast<size_t>(CheckpointList::Index)] != 0) {
      // The index list ends the payload: its length, its payload's head, its entries.
      const uint64_t index_list = 4 + kIndexPayloadHeadSize + p.index_bytes;
      return IndexSplit{.part = i,
                        .part_at = part_at,
                        .payload_length = p.length,
                        .index_at = part_at + kSegmentHeaderSize + p.length - index_list};
    }
    part_at += kSegmentHeaderSize + p.length;
  }
  return std::nullopt;
}

// Writes the two stretches of `split` side by side, each encoder with its own sink, and then the
// header of the part they share, its checksum joined from their two.
template <Store S>
[[nodiscard]] Result<CheckpointTail> write_split(S& store, const DatabaseState& live,
                                                 std::span<const Bytes> catalog,
                                                 const CheckpointLayout& layout,
                                                 RecordSizeLog& sizes, uint64_t at, uint64_t length,
                                                 const IndexSplit& split) {
  Result<uint32_t> records_checksum = 0u;
  Result<void> index_written;
  uint32_t index_checksum = 0;
  CheckpointTail tail;
  run_concurrently(
      [&] {
        CheckpointStoreSink<S> sink(store, split.part_at, split.payload_length, split.index_at);
        CheckpointEncoder encoder(layout, at + length, sink);
        encoder.resume_at_index(split.part);
        Result<void> r = walk_checkpoint_items(live.catalog, RowTable{}, live.indexes, {}, encoder);
        if (r) r = encoder.finish();
        Result<void> written = sink.wait();
        index_written = r ? written : r;
        index_checksum = sink.shared_checksum();
        std::tie(tail.at, tail.bytes) = std::move(sink).take_tail();
      },
      [&] {
        CheckpointStoreSink<S> sink(store, at);
        CheckpointEncoder encoder(layout, at + length, sink);
        Result<void> r =
            walk_laid_out_items(live.catalog, live.rows, IndexState{}, catalog, sizes, encoder);
        if (r) r = encoder.finish_before_index(split.part);
        if (r) {
          records_checksum = sink.leave_part();
        } else {
          ignore_result(sink.wait());  // ended before the cut back
          records_checksum = fail(std::move(r.error()));
        }
      });
  if (!records_checksum) return fail(std::move(records_checksum.error()));
  if (!index_written) return fail(std::move(index_written.error()));
  const uint64_t index_share =
      split.part_at + kSegmentHeaderSize + split.payload_length - split.index_at;
  const auto header =
      encode_segment_header(SegmentKind::Checkpoint, split.payload_length,
                            crc32c_combine(*records_checksum, index_checksum, index_share));
  if (auto r = store.write_at(split.part_at, header); !r) return fail(std::move(r.error()));
  return tail;
}

}  // namespace checkpoint_detail

// Writes a checkpoint of `live` at the end of the store and publishes it: laid out, checked
// against `limits` and split when it does not fit in one segment (a refusal writes nothing), then
// the image is raised to minor 6, then segments and publish marker, sync, superblock slot, sync
// (see the top of this file). The segments are streamed (log/checkpoint_image.h): the state is
// walked twice, once for the layout and once to write, and the image is never held in memory.
// Returns the new current superblock. `live` and the log start are not changed; `minor` follows
// the header.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> write_checkpoint(S& store, const DatabaseState& live,
                                                              uint64_t log_start, uint16_t& minor,
                                                              const CurrentSuperblock& current,
                                                              const CheckpointLimits& limits = {}) {
  auto entries = checkpoint_catalog_entries(live.catalog);
  if (!entries) return commit_detail::refused(std::move(entries.error()));
  std::vector<Bytes> catalog;
  catalog.reserve(entries->size());
  for (const CatalogEntry& e : *entries) catalog.push_back(encode_catalog_entry(e));
  CheckpointLayout layout(limits);
  RecordSizeLog sizes;
  if (auto r = lay_out_checkpoint(live.catalog, live.rows, live.indexes, catalog, layout, sizes);
      !r)
    return commit_detail::refused(std::move(r.error()));

  if (auto r = ensure_format_minor_6(store, minor); !r)
    return std::unexpected(std::move(r.error()));
  const uint64_t length = layout.framed_length();
  return append_checkpoint(
      store, log_start, current, length, static_cast<uint32_t>(layout.parts().front().length),
      [&](uint64_t at) -> Result<CheckpointTail> {
        if constexpr (ConcurrentWriteStore<S>) {
          if (const auto split = checkpoint_detail::index_split(layout, at))
            return checkpoint_detail::write_split(store, live, catalog, layout, sizes, at, length,
                                                  *split);
        }
        CheckpointStoreSink<S> sink(store, at);
        CheckpointEncoder encoder(layout, at + length, sink);
        Result<void> r =
            walk_laid_out_items(live.catalog, live.rows, live.indexes, catalog, sizes, encoder);
        if (r) r = encoder.finish();
        // Every write ended, whatever stopped the walk: a failed append is cut back after this.
        Result<void> written = sink.wait();
        if (!r) return fail(std::move(r.error()));
        if (!written) return fail(std::move(written.error()));
        auto [tail_at, tail] = std::move(sink).take_tail();
        return CheckpointTail{.at = tail_at, .bytes = std::move(tail)};
      });
}

}  // namespace tarnwick
