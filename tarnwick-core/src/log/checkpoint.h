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
// the same on either store; their bodies are in checkpoint_impl.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "error/error.h"
#include "format/decode_limits.h"
#include "format/image_layout.h"
#include "format/segment.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/checkpoint_image.h"
#include "log/commit.h"
#include "platform/heap.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

struct CheckpointPayload {
  uint64_t replay_from_offset = 0;
  std::vector<CatalogEntry> catalog_entries;  // rebuild the catalog from empty, in order
  std::vector<Bytes> records;                 // one encoded record payload per row
  std::vector<IndexEntry> index_entries;      // every entry of the index state, op Insert
};

// The catalog entries of the checkpoint of a state, in order: collections by ascending id, each as
// CreateCollection (version 1) and CreateSchemaVersion 2 .. current, each version with its own
// fields and all with the current indexes. Errors: NoPrimaryKey.
[[nodiscard]] Result<std::vector<CatalogEntry>> checkpoint_catalog_entries(const Catalog& catalog);

// Hands the items of the checkpoint of a state to `out`, in list order (log/checkpoint_image.h):
// the encoded catalog entries given, then each row's record, then each index entry. Every row
// goes as an Insert record of the version whose layout it fills (log/stored_rows.h), so that the
// load gives back every row as it is stored: written from its stored form where it fills its
// collection's current flat layout, else encoded anew. Errors: NoPrimaryKey, UnknownCollection,
// PrimaryFieldNotFound, RowMissingPrimary, RecordPayloadTypeMismatch, and for a row that fills no
// version's layout, RowMissingField and the record encoder's errors.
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
                                                                         uint32_t payload_length);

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
                                                              const CheckpointLimits& limits = {});

}  // namespace tarnwick
