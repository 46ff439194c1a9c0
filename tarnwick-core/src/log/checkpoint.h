// Checkpoints: the whole database state written as one segment of kind 4, so that an open loads it
// and replays only the log after it.
//
// Payload (version 0, integers little-endian):
//
//   position  width   content
//   --------  ------  ------------------------------------------------------------------------
//          0       2  u16 payload version, 0
//          2       8  u64 replay_from_offset: the first byte after the checkpoint segment
//         10       4  u32 n, the number of catalog entries
//              n x    u32 length, then one catalog entry (catalog payload version 4)
//                  4  u32 m, the number of record payloads
//              m x    u32 length, then one record payload (tag 2 flat, tag 3 nested; op Insert)
//                  4  u32 length of the index part
//                     one index payload (version 2) with every index entry
//                     nothing may follow
//
// Limits the readers hold the format to: n, m and the index entries at most 1048576 each; each
// part and the whole payload at most 64 MiB. A state beyond them is refused before anything is
// written, since its checkpoint could never be loaded, and a checkpoint segment over 64 MiB would
// make the tail scan of every later open fail.
//
// Write order (the same barrier as a commit, commit.h invariant 1): the checkpoint segment and its
// publish marker, sync, then the superblock slot naming both, sync. A crash before the slot write
// leaves the previous superblock current and the new bytes past its published end, a torn tail at
// worst; after it, the checkpoint is durable before anything names it.
//
// The superblock in force names the checkpoint in force; earlier checkpoints stay in the log as
// dead bytes until a compaction. Load and write are templates over the Store concept and behave
// the same on either store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "error/error.h"
#include "format/crc32c.h"
#include "format/image_layout.h"
#include "format/segment.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/commit.h"
#include "log/tail_scan.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

inline constexpr uint16_t kCheckpointPayloadVersion = 0;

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
[[nodiscard]] Result<CheckpointPayload> build_checkpoint(const Catalog& catalog, const RowTable& rows,
                                                         const IndexState& indexes);

[[nodiscard]] Bytes encode_checkpoint_payload(const CheckpointPayload& payload);

// Refuses a checkpoint that the decoder would refuse: a list over 1048576 entries ("decode entry
// count {} exceeds maximum {}") or an encoded payload over 64 MiB ("segment payload length {}
// exceeds maximum {}"), both InvalidCatalogPayload. `encoded_length` is the payload's length.
[[nodiscard]] Result<void> check_checkpoint_limits(const CheckpointPayload& payload, uint64_t encoded_length);

// Errors: InvalidCatalogPayload ("unexpected eof", the two limit messages, "trailing bytes in
// checkpoint payload"), UnsupportedVersion {0, version}, and the catalog and index decoders' errors.
[[nodiscard]] Result<CheckpointPayload> decode_checkpoint_payload(std::span<const uint8_t> bytes);

struct LoadedCheckpoint {
  DatabaseState state;
  uint64_t replay_from_offset = 0;
  uint64_t segment_end = 0;  // the end of the checkpoint segment (`load_checkpoint_at` only)
};

// Decodes a payload and rebuilds its state. Never returns a partial state.
[[nodiscard]] Result<LoadedCheckpoint> load_checkpoint(std::span<const uint8_t> bytes);

// The checkpoint a superblock names (its offset and payload length). None when it names none, or
// when the reference does not lead to a checkpoint segment inside the log. Errors: read errors,
// the segment header's errors, BadSegmentPayloadChecksum, the load's errors, and
// InvalidCheckpointPayload "replay_from_offset {} is before checkpoint segment end {}".
template <Store S>
[[nodiscard]] Result<std::optional<LoadedCheckpoint>> load_checkpoint_at(S& store, uint64_t offset,
                                                                         uint32_t payload_length) {
  if (offset == 0 || payload_length == 0) return std::nullopt;
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  if (offset < kLogStart || offset >= *length) return std::nullopt;
  auto header = read_segment_header(store, offset);
  if (!header) return fail(std::move(header.error()));
  if (header->kind != SegmentKind::Checkpoint) return std::nullopt;
  // The header's length is the one that counts; the superblock's is only tested for zero.
  auto payload = read_segment_payload(
      store, SegmentEntry{.offset = offset, .payload_length = header->payload_length, .kind = header->kind});
  if (!payload) return fail(std::move(payload.error()));
  if (crc32c(*payload) != header->payload_checksum)
    return fail(FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum));
  auto loaded = load_checkpoint(*payload);
  if (!loaded) return fail(std::move(loaded.error()));
  const uint64_t segment_end = offset + kSegmentHeaderSize + header->payload_length;
  if (loaded->replay_from_offset < segment_end)
    return fail(FormatError::with_message(FormatError::Kind::InvalidCheckpointPayload,
                                          fmt::format("replay_from_offset {} is before checkpoint segment end {}",
                                                      loaded->replay_from_offset, segment_end)));
  loaded->segment_end = segment_end;
  return std::optional<LoadedCheckpoint>(std::move(*loaded));
}

// Writes a checkpoint of `live` at the end of the store and publishes it: built and checked
// against the limits first (a refusal writes nothing), then the image is raised to minor 6, then
// segment and publish marker, sync, superblock slot, sync (see the top of this file). Returns the
// new current superblock. `live` and the log start are not changed; `minor` follows the header.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> write_checkpoint(S& store, const DatabaseState& live,
                                                              uint64_t log_start, uint16_t& minor,
                                                              const CurrentSuperblock& current) {
  auto built = build_checkpoint(live.catalog, live.rows, live.indexes);
  if (!built) return commit_detail::refused(std::move(built.error()));
  // The payload's length does not depend on the replay point, which sits at a fixed place: encode
  // once and patch it in.
  Bytes payload = encode_checkpoint_payload(*built);
  if (auto r = check_checkpoint_limits(*built, payload.size()); !r) return commit_detail::refused(std::move(r.error()));
  built.value() = CheckpointPayload{};  // the encoded bytes are all that is needed from here on

  if (auto r = ensure_format_minor_6(store, minor); !r) return std::unexpected(std::move(r.error()));
  auto at = log_append_offset(store, log_start);
  if (!at) return commit_detail::refused(std::move(at.error()));
  if (*at > std::numeric_limits<uint64_t>::max() - kSegmentHeaderSize - payload.size())
    return commit_detail::refused(EngineError::io("overflow", IoErrorKind::InvalidInput));
  const uint64_t replay_from = *at + kSegmentHeaderSize + payload.size();
  for (int i = 0; i < 8; ++i) payload[2 + i] = static_cast<uint8_t>(replay_from >> (8 * i));
  return append_checkpoint(store, log_start, current, *at, payload);
}

}  // namespace tarnwick
