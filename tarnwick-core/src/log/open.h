// Opening a database image: create a new one in an empty store, or check an existing one, judge
// its log tail under the recovery mode, load its checkpoint and replay the log after it.
//
// Steps of an open, and the crash each tolerant branch stands for:
//  1. An empty store becomes a new image (header, both superblock slots, one publish). A file is
//     never written in place for it: the image is built in memory and put under the path whole,
//     through a synced file without a name that is then renamed over it (store/file_install.h),
//     so that a power loss leaves either what the path held before or the whole image. A memory
//     store, which loses nothing, takes it in place.
//  2. An image that is a true prefix of a new empty image (before or after its publish: what a
//     creation in place cut short between its writes left) opens, in auto-truncate mode, as a new
//     database: no commit can have been acknowledged on it. It is replaced by a new image as an
//     empty store is. Anything else, zeros included, is judged as the image it claims to be, and
//     fails as such.
//  3. Header and superblocks are checked. A slot that does not decode (a publish torn in its slot
//     write) is passed over for the other one (commit.h, invariant 2).
//  4. Everything up to the end of the publish marker the current superblock names was synced
//     before that superblock was written (commit.h, invariant 1): a store shorter than that end,
//     or a segment header there that does not decode, is damage of durable data and fails the
//     open in either mode. Only the marker's content (its kind, its payload) is passed over by
//     auto-truncate mode; strict mode refuses it too.
//  5. One walk to the end of the log judges the tail and replays it: from the end of the
//     checkpoint in force, whose load stands for the log before it (that part is neither read nor
//     checksummed), or from the log start when there is none. Every payload is read once. Damage
//     below the end of the marker the current superblock names is corruption and fails the open in
//     either mode; damage past it is a torn tail, which strict mode refuses and auto-truncate mode
//     cuts off (and syncs).
//  6. The state is the loaded checkpoint with the replayed log applied, or the replayed log alone.
//
// Failures leave behind what was written (a created image, a rewritten minor-2 header, a cut
// tail); the store is released with the failed result. Everything here is a template over the
// Store concept and behaves the same for both stores, except that a memory store has no sync and
// no directory, and takes a new image in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "format/file_header.h"
#include "format/image_layout.h"
#include "format/markers.h"
#include "format/segment.h"
#include "log/checkpoint.h"
#include "log/checkpoint_impl.h"
#include "log/commit.h"
#include "log/replay.h"
#include "log/tail_scan.h"
#include "platform/file_swap.h"
#include "state/state.h"
#include "store/pager.h"
#include "store/store.h"
#include "store/vec_store.h"
#include "util/bytes.h"

namespace tarnwick {

// What an open does with an unclean log tail.
enum class RecoveryMode : uint8_t {
  AutoTruncate = 0,  // "auto_truncate": cut the tail at its safe end and go on
  Strict = 1,        // "strict": refuse it with UncleanLogTail
};

[[nodiscard]] std::string_view recovery_mode_text(RecoveryMode mode);
// The mode of a Python text, or none for any other text.
[[nodiscard]] std::optional<RecoveryMode> recovery_mode_from_text(std::string_view text);

// What an open does with an empty store. A writable file open and a new in-memory database make a
// new image there; every open that only reads an image it was given (a read-only open, a snapshot,
// the source of a restore) refuses it as the truncated header it is ("truncated header: got 0
// bytes, expected 32"): an empty file is no database, and must not open as an empty one.
enum class EmptyStore : uint8_t { CreateImage, Refuse };

// What the open's recovery did; kept unchanged for the life of the database object.
struct RecoveryInfo {
  uint64_t truncated_bytes = 0;  // bytes the cut removed: store length before it minus the safe end
  std::optional<std::string> truncate_reason;  // the tail reason's text; none when nothing was cut
  friend bool operator==(const RecoveryInfo&, const RecoveryInfo&) = default;
};

// A new image is this long: header, two slots, one publish-marker segment.
inline constexpr uint64_t kNewImageLength = kLogStart + kPublishMarkerSegmentLength;  // 8274

// The exact bytes of a new empty image of format minor 6: slot A generation 1 naming nothing,
// slot B generation 2 naming the publish marker at 8224.
[[nodiscard]] Bytes new_image_bytes();

// Whether `image` is a true prefix of a new empty image, before its publish (slot B still at
// generation 0, the marker segment perhaps written) or after it: what a creation cut short leaves.
[[nodiscard]] bool is_new_image_prefix(std::span<const uint8_t> image);

// The initial content of a database object. The database object adds what belongs to it alone
// (staging, writer registration, shared state, read-only flag; all empty or false after an open).
template <Store S>
struct OpenedDatabase {
  S store;
  std::string path;  // as passed to the open
  RecoveryInfo recovery_info;
  DatabaseState live;
  uint64_t log_start = kLogStart;  // the minimum log offset of every commit
  uint64_t last_txn_id = 0;        // the first transaction after an open gets id 1
  uint16_t format_minor = kCurrentFormatMinor;
  CurrentSuperblock superblock;  // the superblock in force; the next commit publishes after it
};

namespace open_detail {

// A new empty image of format minor `minor` (6, or 3 for the rewrite of a minor-2 header) and the
// superblock in force in it: slot B, generation 2, naming the publish marker at 8224.
struct EmptyImage {
  Bytes bytes;
  CurrentSuperblock superblock;
};
[[nodiscard]] const EmptyImage& empty_image(uint16_t minor);

// The creation of a store that takes its new image in place: written at offset 0 over what the
// store holds (nothing, or a piece of an image no longer than it), then `made_durable` (the
// store's own sync, and whatever else must follow it).
template <class MadeDurable>
[[nodiscard]] auto in_place(MadeDurable made_durable) {
  return [made_durable = std::move(made_durable)]<Store S>(
             S& store, std::span<const uint8_t> image) mutable -> Result<void> {
    if (auto r = store.write_at(0, image); !r) return r;
    return made_durable(store);
  };
}

[[nodiscard]] inline bool is_invalid_checkpoint_payload(const EngineError& e) {
  const auto* f = e.get_if<FormatError>();
  return f != nullptr && f->kind == FormatError::Kind::InvalidCheckpointPayload;
}

// Steps 3 to 6 of the open (see the top of this file) on an image of at least 32 bytes whose
// header decoded with a minor of 3 to 6.
template <Store S>
[[nodiscard]] Result<OpenedDatabase<S>> open_existing(OpenedDatabase<S>& db, uint64_t length,
                                                      RecoveryMode mode) {
  S& store = db.store;
  const bool strict = mode == RecoveryMode::Strict;
  if (length < kLogStart)
    return fail(FormatError::truncated(FormatError::Kind::TruncatedSuperblock, length, kLogStart));
  auto current = read_current_superblock(store);
  if (!current) return fail(std::move(current.error()));
  db.superblock = *current;

  const Superblock& vouching = current->superblock;
  if (auto r = present_published_end(vouching, kLogStart, length); !r)
    return fail(std::move(r.error()));
  if (vouching.marker_offset != 0) {
    auto header = read_segment_header(store, vouching.marker_offset);
    if (!header) return fail(std::move(header.error()));
    if (auto r = read_publish_marker(store, vouching.marker_offset); !r && strict)
      return fail(std::move(r.error()));
  }

  // The checkpoint is loaded before the walk so that the walk knows where replay begins. Its
  // errors come after the tail's verdict, as they would if it were loaded after the recovery.
  std::optional<LoadedCheckpoint> checkpoint;
  std::optional<EngineError> checkpoint_error;
  {
    auto loaded = load_checkpoint_at(store, current->superblock.checkpoint_offset,
                                     current->superblock.checkpoint_payload_length);
    if (loaded) {
      checkpoint = std::move(*loaded);
    } else if (strict || is_invalid_checkpoint_payload(loaded.error())) {
      checkpoint_error = std::move(loaded.error());
    }
    // Otherwise auto-truncate passes over the checkpoint and replays the whole log.
  }
  const uint64_t replay_from = checkpoint ? checkpoint->replay_from_offset : kLogStart;
  // The checkpoint holds all of the log before it: the walk starts at its end, and those bytes are
  // neither read nor checksummed again. Without one, or past one, the walk starts at the log start.
  const uint64_t walk_from = checkpoint ? checkpoint->segment_end : kLogStart;
  db.live = checkpoint ? std::move(checkpoint->state) : DatabaseState{};
  LogReplayer replayer(db.live, db.format_minor);

  auto verdict = scan_log(store, walk_from, db.format_minor, vouching,
                          checkpoint_error ? nullptr : &replayer, replay_from);
  if (!verdict) return fail(std::move(verdict.error()));

  auto length_now = store.len();
  if (!length_now) return fail(std::move(length_now.error()));
  const LogTail& tail = verdict->tail;
  bool cut = false;
  if (tail.safe_end < *length_now) {
    const std::string reason(tail.reason ? tail_reason_text(*tail.reason)
                                         : tail_reason_text(TailReason::TornTail));
    if (strict) {
      if (tail.reason) return fail(FormatError::unclean_log_tail(tail.safe_end, reason));
    } else {
      if (auto r = store.truncate(tail.safe_end); !r) return fail(std::move(r.error()));
      if (auto r = store.sync(); !r) return fail(std::move(r.error()));
      db.recovery_info = RecoveryInfo{*length_now - tail.safe_end, reason};
      cut = true;
    }
  }
  if (checkpoint_error) return fail(std::move(*checkpoint_error));
  if (cut) replayer.drop_open_transaction();

  // The cut never reaches below the walk's start, so the checkpoint stays in force.
  if (checkpoint && !verdict->feed_start_met && replay_from < tail.safe_end) {
    // The replay point is not a segment boundary of the log: the walk from it reports what it
    // finds.
    if (auto r = replay_log_from(store, replay_from, db.format_minor, db.live); !r)
      return fail(std::move(r.error()));
  } else if (auto r = replayer.finish(); !r) {
    return fail(std::move(r.error()));
  }
  return std::move(db);
}

// The whole open over a store. `install(store, image)` puts a new image in place of what the
// store holds, durably, for a creation (step 1 at the top of this file).
template <Store S, class Install>
[[nodiscard]] Result<OpenedDatabase<S>> open_store_installing(
    std::string path, S store, RecoveryMode mode, Install&& install,
    EmptyStore empty = EmptyStore::CreateImage) {
  OpenedDatabase<S> db{.store = std::move(store), .path = std::move(path)};
  auto create = [&](uint16_t minor) -> Result<OpenedDatabase<S>> {
    const EmptyImage& image = empty_image(minor);
    if (auto r = install(db.store, std::span<const uint8_t>(image.bytes)); !r)
      return fail(std::move(r.error()));
    db.live = DatabaseState{};
    db.recovery_info = RecoveryInfo{};
    db.superblock = image.superblock;
    db.format_minor = minor;
    return std::move(db);
  };

  auto length = db.store.len();
  if (!length) return fail(std::move(length.error()));
  if (*length == 0 && empty == EmptyStore::CreateImage) return create(kCurrentFormatMinor);

  auto opened = [&]() -> Result<OpenedDatabase<S>> {
    if (*length < kFileHeaderSize)
      return fail(
          FormatError::truncated(FormatError::Kind::TruncatedHeader, *length, kFileHeaderSize));
    std::array<uint8_t, kFileHeaderSize> raw{};
    if (auto r = db.store.read_at(0, raw); !r) return fail(std::move(r.error()));
    auto header = decode_file_header(raw);
    if (!header) return fail(std::move(header.error()));
    if (header->minor == 2) {
      // A header and nothing else: the oldest format's empty database, rewritten as minor 3.
      if (*length != kFileHeaderSize)
        return fail(FormatError::unsupported_version(header->major, 2));
      return create(3);
    }
    db.format_minor = header->minor;
    return open_existing(db, *length, mode);
  }();
  if (opened || mode == RecoveryMode::Strict || *length == 0 || *length > kNewImageLength)
    return opened;

  // A creation cut short between its writes. Nothing but the failed open has touched the store,
  // and nothing acknowledged was there: a new image takes its place, no shorter than it.
  Bytes image(static_cast<size_t>(*length));
  if (auto r = db.store.read_at(0, image); !r || !is_new_image_prefix(image)) return opened;
  return create(kCurrentFormatMinor);
}

// The same with a creation in place, made durable by `made_durable` (see `in_place`).
template <Store S, class MadeDurable>
[[nodiscard]] Result<OpenedDatabase<S>> open_store(std::string path, S store, RecoveryMode mode,
                                                   MadeDurable&& made_durable,
                                                   EmptyStore empty = EmptyStore::CreateImage) {
  return open_store_installing(std::move(path), std::move(store), mode,
                               in_place(std::forward<MadeDurable>(made_durable)), empty);
}

}  // namespace open_detail

// Opens or creates the database in the file behind `pager` (opened, and locked, by the storage
// open). On success the path and the pager move into the result; on failure both are released,
// which closes the file and drops its locks. A new image replaces the file under the path through
// `files` (store/file_install.h), which only a writable storage open's pager can do.
[[nodiscard]] Result<OpenedDatabase<Pager>> open_database_file(
    std::string path, Pager pager, RecoveryMode mode, EmptyStore empty = EmptyStore::CreateImage,
    FileOps& files = os_file_ops());

// The same over an in-memory image (empty for a new database, or the bytes of a snapshot).
[[nodiscard]] Result<OpenedDatabase<VecStore>> open_vec_store_database(
    std::string path, Bytes bytes, RecoveryMode mode, EmptyStore empty = EmptyStore::CreateImage);

}  // namespace tarnwick
