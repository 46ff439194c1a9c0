// The commit path: how every change reaches a store as a framed transaction, how a publish names
// it in a superblock slot, and how an older image is raised to the current format minor.
//
// One commit appends, at the end of the store, in one write for a transaction of up to about a
// megabyte (a larger one is written in its staged blocks, in order, the last with the marker):
//
//   offset           bytes       content
//   ---------------  ----------  ---------------------------------------------
//   L                32 + 24     TxnBegin (id)
//   L + 56           32 + a      first staged segment (a payload bytes)
//   ...                          further staged segments, in write order
//   E - 56           32 + 24     TxnCommit (same id)
//   E                32 + 18     publish marker naming E
//
// then syncs once: THE COMMIT POINT. From that sync on the transaction is durable, because every
// open reads the log on past the published end to the end of the store and counts a transaction
// as committed once its TxnCommit is whole. Then the superblock slot that does not hold the
// current superblock is overwritten with generation + 1 and marker offset E, with no sync of its
// own: one sync per commit, whatever its size.
//
// Who makes that slot durable, and why that is enough:
//   - the next commit's commit point: a sync covers every byte written before it, so the slot
//     reaches the disk at the latest together with the next transaction;
//   - a checkpoint, which syncs again after its own slot write before it returns: a checkpoint
//     reference must be durable before anything relies on it (a later open replaying from it, a
//     compaction or export that copies the image);
//   - the first publish of a new image and the rewrite of an oldest-format header-only image
//     (`publish_superblock`), which sync their slot as a checkpoint does; format upgrades sync
//     their header writes, and compaction and export sync the files they write;
//   - the release of the writer's database object, which syncs a slot still pending.
// A crash before any of these loses at most the latest slot (or tears it: its checksum fails and
// the other slot is read, invariant 2); the other slot, older and durable, is then current and the
// open replays the log after it, which holds the durable transactions the lost slot would have
// named. Nothing a slot names is ever lost with it.
//
// Group commit: transactions appended one after another without a publish
// (`append_unpublished_transaction`) share one commit point (`publish_appended`), whose one sync
// covers them all and whose slot names the last marker; each is acknowledged only after that
// sync. A crash before it may keep any subset of their writes: the open keeps the whole
// transactions up to the first one that is not whole, and none of them had been acknowledged.
//
// A commit point whose sync fails reports every transaction it covers failed, so it first cuts
// them back off the store (`cut_back_unacknowledged`): a reopen on a machine that kept running
// must not find writes their callers were told had failed. The cut is best effort, and the store
// is broken (invariant 4) whatever it does: a failed sync says nothing of what reached the disk,
// so after a power loss the next open may still find those transactions, whole, in the log.
//
// A checkpoint publish is the same with one checkpoint segment in place of the transaction. An
// older image is first raised to minor 6, one synced header write per step.
//
// Invariants, and the crash each one guards against:
//  1. Everything up to the end of the publish marker that a superblock names is durable before
//     that superblock is written (the commit point is the barrier). A crash at any point therefore
//     leaves every byte below the current superblock's published end intact, whichever slot is
//     current after it; the tail scan treats damage below that end as corruption and damage above
//     it as a torn tail.
//  2. Only the slot that is not current is overwritten, so a slot write torn or lost by a crash
//     leaves the previous superblock readable; `read_current_superblock` then falls back to it.
//  3. A transaction counts as committed once its TxnCommit segment is in the store (the log is what
//     every open trusts); the superblock only names the last publish and the checkpoint in force.
//  4. A failed append never leaves bytes that could poison a later commit: the store is cut back
//     to its length before the append and synced. If that is impossible, or the failure came
//     after the transaction was complete in the store, the result says the store is broken and
//     the caller refuses every later write until the database is reopened, so the live state it
//     holds never diverges from a log it keeps appending to. Of the failures after the
//     transactions are complete, the commit point's sync still cuts them back (above), since no
//     superblock names them yet; a failed slot write leaves them, as a slot may name them.
//
// State machine of one store as its owner sees it:
//   usable --(commit ok / failure RolledBack)--> usable
//   usable --(failure Broken)--> broken: every later write is refused with the kept error; only a
//                                reopen (which re-reads the log) leaves this state.
//
// Every operation here is a template over the `Store` concept; the store is borrowed for the call.
// Nothing here holds a lock or any state between calls: the caller has exclusive use of the store
// for the whole call (the handle's write lock) and keeps the current superblock, the format minor
// and the transaction counter.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.h"
#include "format/crc32c.h"
#include "format/file_header.h"
#include "format/image_layout.h"
#include "format/markers.h"
#include "format/segment.h"
#include "format/superblock.h"
#include "store/store.h"
#include "util/bytes.h"
#include "util/ignore_result.h"

namespace tarnwick {

// One segment waiting to be committed: kind CatalogChange, Record or Index, and its payload.
struct StagedSegment {
  SegmentKind kind = SegmentKind::Record;
  Bytes payload;
};

// A checkpoint segment as a superblock names it.
struct CheckpointRef {
  uint64_t offset = 0;
  uint32_t payload_length = 0;
};

enum class SuperblockSlot : uint8_t { A, B };

[[nodiscard]] constexpr uint64_t superblock_slot_offset(SuperblockSlot s) {
  return s == SuperblockSlot::A ? kSuperblockSlotA : kSuperblockSlotB;
}
[[nodiscard]] constexpr SuperblockSlot other_superblock_slot(SuperblockSlot s) {
  return s == SuperblockSlot::A ? SuperblockSlot::B : SuperblockSlot::A;
}

// The superblock in force and the slot that holds it. The owner of a writable database keeps the
// one its open read (or its last publish returned) and passes it to the next publish, which
// overwrites the other slot; nothing re-reads the slots between commits.
struct CurrentSuperblock {
  Superblock superblock;
  SuperblockSlot slot = SuperblockSlot::A;
  friend bool operator==(const CurrentSuperblock&, const CurrentSuperblock&) = default;
};

// What a failed write left behind.
enum class AfterFailure : uint8_t {
  // Nothing the log relies on changed: the store is back at its length before the call (synced).
  // Later writes may go ahead.
  RolledBack,
  // The store's content is unknown, or holds the transaction although the caller was told it
  // failed. The caller must keep `error` and refuse every later write with it until reopened.
  Broken,
};

struct WriteFailure {
  EngineError error;
  AfterFailure after = AfterFailure::RolledBack;
};

template <class T>
using WriteResult = std::expected<T, WriteFailure>;

// ---------------------------------------------------------------------------------------------
// Non-template pieces (commit.cc)

// Appends one framed segment (header, payload) to `out`.
void frame_segment(Bytes& out, SegmentKind kind, std::span<const uint8_t> payload);

// One transaction's bytes as a commit appends them, built up segment by segment: its TxnBegin,
// then each segment framed (header and payload) in write order, in blocks of 64 KiB that are
// filled in turn (a segment is never split; a larger one has a block of its own). An open
// transaction keeps its writes here, so a row write allocates nothing of its own for the log,
// nothing staged is ever copied (the blocks are written as they are), and the end of a large
// transaction frees a few thousand blocks rather than one per segment (millions of small blocks
// freed at once leave the allocator's free lists scattered over the whole heap, and every later
// allocation that misses its cache walks them).
//
// The blocks are small enough that the allocator takes them from the heap rather than mapping
// each one on its own (glibc maps a block of 128 KiB or more until the process has freed such a
// mapping). So the memory of a large transaction's log, freed by its commit, stays with the
// process, already faulted in, and serves the nodes the next transactions copy into the state: a
// megabyte block was unmapped at the commit, and the inserts that followed a load of 1,000,000
// rows in a new process took about three times as long, each faulting in fresh pages.
class StagedLog {
 public:
  explicit StagedLog(uint64_t txn_id);

  void append(SegmentKind kind, std::span<const uint8_t> payload);
  // The same for a payload of `payload_size` bytes that `write(std::span<uint8_t>)` writes into
  // its place in the log, which it fills whole: no buffer of its own, no copy.
  template <class Write>
  void append_written(SegmentKind kind, size_t payload_size, Write&& write);

  [[nodiscard]] uint64_t txn_id() const { return txn_id_; }
  [[nodiscard]] size_t segment_count() const { return segments_; }
  [[nodiscard]] bool empty() const { return segments_ == 0; }
  // The framed bytes so far: TxnBegin and the segments.
  [[nodiscard]] uint64_t size() const { return size_; }

  // A point to cut back to: a failed change inside a transaction takes its segments back.
  struct Mark {
    size_t bytes = 0;
    size_t segments = 0;
  };
  [[nodiscard]] Mark mark() const { return Mark{size_, segments_}; }
  void cut_back(Mark m);

  // Refuses, before anything is written, a log with a segment that no reader would accept (over
  // 64 MiB: InvalidCatalogPayload "segment payload length {} exceeds maximum {}"), naming the
  // first such segment.
  [[nodiscard]] Result<void> check() const;

  // The whole transaction, its blocks in order: the bytes so far, then TxnCommit at the end of the
  // last block, which has room for the publish marker.
  [[nodiscard]] std::vector<Bytes> finish() &&;

 private:
  static constexpr size_t kBlockBytes = size_t{64} << 10;
  // The block a segment of `framed_length` bytes goes to the end of.
  Bytes& block_for(size_t framed_length);
  // Counts a segment whose framed bytes were just added.
  void count_segment(uint64_t payload_size);

  std::vector<Bytes> blocks_;
  size_t size_ = 0;  // bytes in all blocks
  size_t segments_ = 0;
  uint64_t txn_id_ = 0;
  // The first segment over the format's limit: its index and payload length.
  std::optional<std::pair<size_t, uint64_t>> oversized_;
};

template <class Write>
void StagedLog::append_written(SegmentKind kind, size_t payload_size, Write&& write) {
  Bytes& block = block_for(kSegmentHeaderSize + payload_size);
  const size_t at = block.size();
  // The header, which covers the payload's checksum, goes in once the payload is there.
  block.resize(at + kSegmentHeaderSize + payload_size);
  const std::span<uint8_t> payload(block.data() + at + kSegmentHeaderSize, payload_size);
  write(payload);
  const auto header = encode_segment_header(kind, payload_size, crc32c(payload));
  std::copy(header.begin(), header.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  count_segment(payload_size);
}

// The log of `segments` as one transaction `txn_id`.
[[nodiscard]] StagedLog staged_log_of(uint64_t txn_id, std::span<const StagedSegment> segments);

// The superblock a publish writes after `current`: generation + 1 (saturating), the marker at
// `marker_offset`, the checkpoint reference carried over unless `checkpoint` replaces it.
[[nodiscard]] Superblock next_superblock(const Superblock& current, uint64_t marker_offset,
                                         std::optional<CheckpointRef> checkpoint);

// The current superblock from the raw bytes of both slots. A slot that does not decode is passed
// over in favour of the other valid one, whatever generation its damaged bytes claim: a publish
// torn in the middle of its slot write leaves exactly that, and by invariant 1 the log below the
// older slot's published end is intact. BadSuperblockChecksum when neither slot decodes.
[[nodiscard]] Result<CurrentSuperblock> current_superblock_of(std::span<const uint8_t> slot_a,
                                                              std::span<const uint8_t> slot_b);

// Takes transactions that were appended but will never be acknowledged back off the store: cuts
// it to `length`, its length before the first of them, and syncs the cut. Best effort: whatever
// fails here, the caller reports the store broken anyway (see the top of this file). No
// superblock slot names anything at or past `length`.
template <Store S>
void cut_back_unacknowledged(S& store, uint64_t length) {
  // The cut's own errors add nothing to the failure being reported.
  if (store.truncate(length).has_value()) ignore_result(store.sync());
}

namespace commit_detail {

// Cuts the store back to `old_length` after a failed append and makes the cut durable. Anything
// that fails on the way leaves the store broken.
template <Store S>
[[nodiscard]] WriteFailure roll_back(S& store, uint64_t old_length, EngineError cause) {
  if (store.truncate(old_length).has_value() && store.sync().has_value())
    return WriteFailure{std::move(cause), AfterFailure::RolledBack};
  return WriteFailure{std::move(cause), AfterFailure::Broken};
}

[[nodiscard]] inline std::unexpected<WriteFailure> refused(EngineError e) {
  return std::unexpected(WriteFailure{std::move(e), AfterFailure::RolledBack});
}
[[nodiscard]] inline std::unexpected<WriteFailure> broken(EngineError e) {
  return std::unexpected(WriteFailure{std::move(e), AfterFailure::Broken});
}

// Rewrites the header with minor `target`, then syncs.
template <Store S>
[[nodiscard]] WriteResult<void> raise_format_minor(S& store, uint16_t& minor, uint16_t target) {
  std::array<uint8_t, kFileHeaderSize> raw{};
  if (auto r = store.read_at(0, raw); !r) return refused(std::move(r.error()));
  auto header = decode_file_header(raw);
  if (!header) return refused(std::move(header.error()));
  header->minor = target;
  // A failed write is not fatal: the old and the new header differ in the minor's low byte only,
  // so whatever part of the write landed, the header is valid at one of the two minors, and a
  // framed transaction is appended only once the caller's copy says 6.
  if (auto r = store.write_at(0, encode_file_header(*header)); !r)
    return refused(std::move(r.error()));
  minor = target;
  // A failed sync is: the header may silently stay at the old minor while framed transactions
  // follow it, and an older minor's reader would take a torn transaction at the end for data.
  if (auto r = store.sync(); !r) return broken(std::move(r.error()));
  return {};
}

// Whether a publish syncs its superblock slot before it returns (see the top of this file).
enum class SlotSync : uint8_t {
  WithNextSync,  // a commit: the slot rides on whatever syncs the store next
  BeforeReturn,  // a checkpoint, a new image's first publish
};

// Appends `log` (framed segments, or nothing) and a publish marker at `at`, with no sync. Returns
// the marker's offset. `old_length` is the store's length before the call; the cut-back target on
// failure.
template <Store S>
[[nodiscard]] WriteResult<uint64_t> append_with_marker(S& store, uint64_t old_length, uint64_t at,
                                                       Bytes log) {
  if (at > std::numeric_limits<uint64_t>::max() - kPublishMarkerSegmentLength ||
      log.size() > std::numeric_limits<uint64_t>::max() - kPublishMarkerSegmentLength - at)
    return refused(EngineError::io("overflow", IoErrorKind::InvalidInput));
  const uint64_t marker_at = at + log.size();
  frame_segment(log, SegmentKind::Publish,
                encode_publish_marker(marker_at, kPublishMarkerSegmentLength));
  if (auto r = store.write_at(at, log); !r)
    return std::unexpected(roll_back(store, old_length, std::move(r.error())));
  return marker_at;
}

// Publishes everything appended so far, the last publish marker at `marker_at`: the commit point,
// then the next superblock slot. `unacknowledged_from`, for transactions, is the store's length
// before the first of them: a failed commit point cuts them back to it.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> publish_at_commit_point(
    S& store, uint64_t marker_at, const CurrentSuperblock& current,
    std::optional<CheckpointRef> checkpoint, SlotSync slot_sync,
    std::optional<uint64_t> unacknowledged_from = std::nullopt) {
  // THE COMMIT POINT, and the barrier of invariant 1: the transaction and its marker are durable
  // before any superblock names them. From here on the transaction is complete in the store and
  // counts as committed for the next open, so no failure below may be reported as a clean rollback.
  if (auto r = store.sync(); !r) {
    if (unacknowledged_from) cut_back_unacknowledged(store, *unacknowledged_from);
    return broken(std::move(r.error()));
  }

  const CurrentSuperblock next{next_superblock(current.superblock, marker_at, checkpoint),
                               other_superblock_slot(current.slot)};
  // Invariant 2: the current slot stays untouched; a torn write here damages only the other one.
  if (auto r =
          store.write_at(superblock_slot_offset(next.slot), encode_superblock(next.superblock));
      !r)
    return broken(std::move(r.error()));
  if (slot_sync == SlotSync::WithNextSync) return next;
  // Makes the publish durable. Before it completes, a crash leaves the previous superblock current,
  // which names an earlier, equally durable end of the log.
  if (auto r = store.sync(); !r) return broken(std::move(r.error()));
  return next;
}

// Both: appends `log` and its marker at `at`, and publishes them.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> append_and_publish(
    S& store, uint64_t old_length, uint64_t at, Bytes log, const CurrentSuperblock& current,
    std::optional<CheckpointRef> checkpoint, SlotSync slot_sync) {
  auto marker_at = append_with_marker(store, old_length, at, std::move(log));
  if (!marker_at) return std::unexpected(std::move(marker_at.error()));
  return publish_at_commit_point(store, *marker_at, current, checkpoint, slot_sync);
}

}  // namespace commit_detail

// Where the next segment goes: the end of the store, but never below the minimum log offset.
template <Store S>
[[nodiscard]] Result<uint64_t> log_append_offset(S& store, uint64_t min_log_offset) {
  auto len = store.len();
  if (!len) return fail(std::move(len.error()));
  return std::max(*len, min_log_offset);
}

// Raises the header of an older image to minor 5 (before its first row write). Nothing is read or
// written when `minor` is already 5 or more. `minor` is the caller's copy of the header's minor and
// follows every header write.
template <Store S>
[[nodiscard]] WriteResult<void> ensure_format_minor_5(S& store, uint16_t& minor) {
  if (minor >= 5) return {};
  return commit_detail::raise_format_minor(store, minor, 5);
}

// Raises the header to minor 6 (before the first framed transaction or checkpoint) by the steps
// 4, 5 and 6, each written and synced; the header keeps the last minor that was written.
template <Store S>
[[nodiscard]] WriteResult<void> ensure_format_minor_6(S& store, uint16_t& minor) {
  if (minor < 4) {
    if (auto r = commit_detail::raise_format_minor(store, minor, 4); !r) return r;
  }
  if (auto r = ensure_format_minor_5(store, minor); !r) return r;
  if (minor > 5) return {};
  return commit_detail::raise_format_minor(store, minor, 6);
}

// Writes both superblock slots of a new image (A: generation 1, B: generation 0, nothing named),
// which also makes the image at least 8224 bytes long. One write, no sync: the publish that
// creation performs next is the barrier. Returns slot A as current.
template <Store S>
[[nodiscard]] Result<CurrentSuperblock> init_superblocks(S& store) {
  const Superblock a{.generation = 1};
  const Superblock b{.generation = 0};
  Bytes slots;
  slots.reserve(2 * kSuperblockSize);
  const auto ea = encode_superblock(a);
  const auto eb = encode_superblock(b);
  slots.insert(slots.end(), ea.begin(), ea.end());
  slots.insert(slots.end(), eb.begin(), eb.end());
  if (auto r = store.write_at(kSuperblockSlotA, slots); !r) return fail(std::move(r.error()));
  return CurrentSuperblock{a, SuperblockSlot::A};
}

// Reads both slots and picks the current superblock (see `current_superblock_of`). An image
// shorter than 8224 bytes fails with the store's read error.
template <Store S>
[[nodiscard]] Result<CurrentSuperblock> read_current_superblock(S& store) {
  std::array<uint8_t, 2 * kSuperblockSize> slots{};
  if (auto r = store.read_at(kSuperblockSlotA, slots); !r) return fail(std::move(r.error()));
  return current_superblock_of(std::span(slots).first(kSuperblockSize),
                               std::span(slots).last(kSuperblockSize));
}

namespace commit_detail {

// `append_unpublished_transaction` on a store of `old_length` bytes.
template <Store S>
[[nodiscard]] WriteResult<uint64_t> append_unpublished_at(S& store, uint64_t old_length,
                                                          uint64_t min_log_offset, uint16_t& minor,
                                                          StagedLog log) {
  if (auto r = log.check(); !r) return refused(std::move(r.error()));
  const uint64_t at = std::max(old_length, min_log_offset);
  // The log in memory is far below 2^63 bytes, so the sum cannot overflow.
  const uint64_t framed_size = log.size() + kSegmentHeaderSize + kTxnMarkerSize;
  if (framed_size > std::numeric_limits<uint64_t>::max() - kPublishMarkerSegmentLength - at)
    return refused(EngineError::io("overflow", IoErrorKind::InvalidInput));

  if (auto r = ensure_format_minor_6(store, minor); !r)
    return std::unexpected(std::move(r.error()));
  std::vector<Bytes> blocks = std::move(log).finish();
  uint64_t next = at;
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (auto r = store.write_at(next, blocks[i]); !r)
      return std::unexpected(roll_back(store, old_length, std::move(r.error())));
    next += blocks[i].size();
    Bytes().swap(blocks[i]);  // freed once written
  }
  return append_with_marker(store, old_length, next, std::move(blocks.back()));
}

}  // namespace commit_detail

// Appends one transaction without publishing it: raises the image to minor 6 if needed, appends
// the log's TxnBegin and segments in order, TxnCommit (same id) and a publish marker at
// max(store length, min_log_offset). Returns the marker's offset. A log of one block (up to
// 64 KiB) is one write; the blocks before the last of a larger one are written one by one, the
// last together with the marker. Nothing is synced: the transaction is committed at the next
// commit point (`publish_appended`), which a group of such appends shares.
//
// Refused before any byte is written: a segment over 64 MiB, an append whose end would not fit in
// 64 bits. On failure, `after` says whether later writes may go ahead (see AfterFailure); a
// rolled-back failure cuts the store back to its length before this append only.
template <Store S>
[[nodiscard]] WriteResult<uint64_t> append_unpublished_transaction(S& store,
                                                                   uint64_t min_log_offset,
                                                                   uint16_t& minor, StagedLog log) {
  auto old_length = store.len();
  if (!old_length) return commit_detail::refused(std::move(old_length.error()));
  return commit_detail::append_unpublished_at(store, *old_length, min_log_offset, minor,
                                              std::move(log));
}

// The commit point of every transaction appended since the last one, the first of them at
// `appended_from` (the store's length before it), the last publish marker at `marker_at`: one
// sync, then the next superblock slot naming that marker, left for the next sync (see the top of
// this file). Returns the new current superblock. When the sync fails, the transactions are cut
// back off the store before the failure is returned (broken).
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> publish_appended(S& store, uint64_t appended_from,
                                                              uint64_t marker_at,
                                                              const CurrentSuperblock& current) {
  return commit_detail::publish_at_commit_point(store, marker_at, current, std::nullopt,
                                                commit_detail::SlotSync::WithNextSync,
                                                appended_from);
}

// Commits one transaction: `append_unpublished_transaction`, then `publish_appended`. Returns the
// new current superblock; the caller keeps it for its next commit, and syncs the store when it
// lets go of it without another commit.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> append_transaction(S& store, uint64_t min_log_offset,
                                                                uint16_t& minor,
                                                                const CurrentSuperblock& current,
                                                                StagedLog log) {
  auto old_length = store.len();
  if (!old_length) return commit_detail::refused(std::move(old_length.error()));
  auto marker_at = commit_detail::append_unpublished_at(store, *old_length, min_log_offset, minor,
                                                        std::move(log));
  if (!marker_at) return std::unexpected(std::move(marker_at.error()));
  return publish_appended(store, *old_length, *marker_at, current);
}

// The same for the segments of transaction `txn_id`, listed.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> append_transaction(
    S& store, uint64_t min_log_offset, uint16_t& minor, const CurrentSuperblock& current,
    uint64_t txn_id, std::span<const StagedSegment> segments) {
  return append_transaction(store, min_log_offset, minor, current, staged_log_of(txn_id, segments));
}

// A publish without a transaction: a publish marker at the end of the log and the next superblock,
// optionally naming a new checkpoint, synced before it returns. Creation uses it for the image's
// first publish.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> publish_superblock(
    S& store, uint64_t min_log_offset, const CurrentSuperblock& current,
    std::optional<CheckpointRef> checkpoint) {
  auto old_length = store.len();
  if (!old_length) return commit_detail::refused(std::move(old_length.error()));
  return commit_detail::append_and_publish(store, *old_length,
                                           std::max(*old_length, min_log_offset), Bytes{}, current,
                                           checkpoint, commit_detail::SlotSync::BeforeReturn);
}

// The last bytes of a checkpoint's segments, which its publish writes together with its marker.
struct CheckpointTail {
  uint64_t at = 0;
  Bytes bytes;
};

// Appends the segments of a checkpoint (kind 4: one, or several parts back to back, `length` bytes
// in all, the first with a payload of `first_payload_length` bytes) and a publish marker, and
// publishes a superblock naming the first segment, with the same barrier and failure rules as a
// commit: every part is written before the sync that precedes the superblock write, and the slot
// is synced as well before the call returns. `write(at)` writes the segments from `at`, the end of
// the log, on (their payloads name their own replay point, `at + length`), in any order and in as
// many writes as it likes, but for their last bytes, which it returns as a `CheckpointTail` for
// the marker's write; a failure of it is rolled back as a failed append is. The caller raises the
// image to minor 6 first (`ensure_format_minor_6`).
template <Store S, class Write>
[[nodiscard]] WriteResult<CurrentSuperblock> append_checkpoint(S& store, uint64_t min_log_offset,
                                                               const CurrentSuperblock& current,
                                                               uint64_t length,
                                                               uint32_t first_payload_length,
                                                               Write&& write) {
  auto old_length = store.len();
  if (!old_length) return commit_detail::refused(std::move(old_length.error()));
  const uint64_t at = std::max(*old_length, min_log_offset);
  if (at > std::numeric_limits<uint64_t>::max() - length)
    return commit_detail::refused(EngineError::io("overflow", IoErrorKind::InvalidInput));
  Result<CheckpointTail> tail = write(at);
  if (!tail)
    return std::unexpected(commit_detail::roll_back(store, *old_length, std::move(tail.error())));
  assert(tail->at + tail->bytes.size() == at + length);
  const CheckpointRef ref{.offset = at, .payload_length = first_payload_length};
  return commit_detail::append_and_publish(store, *old_length, tail->at, std::move(tail->bytes),
                                           current, ref, commit_detail::SlotSync::BeforeReturn);
}

// The same for payloads made beforehand, for `segment_offset`, which must be `log_append_offset`
// of this store: anything else is refused before writing (Io, invalid input), as is a payload
// over 64 MiB. `parts` is never empty.
template <Store S>
[[nodiscard]] WriteResult<CurrentSuperblock> append_checkpoint_segments(
    S& store, uint64_t min_log_offset, const CurrentSuperblock& current, uint64_t segment_offset,
    std::span<const std::span<const uint8_t>> parts) {
  uint64_t framed = 0;
  for (const auto& p : parts) {
    if (auto r = check_segment_payload_length(p.size()); !r)
      return commit_detail::refused(std::move(r.error()));
    framed += kSegmentHeaderSize + p.size();  // cannot overflow: each term is under 2^27
  }
  auto at = log_append_offset(store, min_log_offset);
  if (!at) return commit_detail::refused(std::move(at.error()));
  if (*at != segment_offset)
    return commit_detail::refused(EngineError::io(
        fmt::format("checkpoint built for offset {} but the log ends at {}", segment_offset, *at),
        IoErrorKind::InvalidInput));
  // Parts before the last are written one by one, the last together with the marker.
  return append_checkpoint(
      store, min_log_offset, current, framed, static_cast<uint32_t>(parts.front().size()),
      [&](uint64_t next) -> Result<CheckpointTail> {
        Bytes log;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
          log.clear();
          frame_segment(log, SegmentKind::Checkpoint, parts[i]);
          if (auto r = store.write_at(next, log); !r) return fail(std::move(r.error()));
          next += log.size();
        }
        CheckpointTail tail{.at = next};
        tail.bytes.reserve(kSegmentHeaderSize + parts.back().size() + kPublishMarkerSegmentLength);
        frame_segment(tail.bytes, SegmentKind::Checkpoint, parts.back());
        return tail;
      });
}

}  // namespace tarnwick
