// The log walk and the tail verdict: where the sound part of a log ends, and why the rest is not
// sound.
//
// Every open runs `scan_log` once, from the log start (or from the end of the checkpoint in force)
// to the end of the store, before it applies the recovery mode: the walk judges the tail and feeds
// the replayer every sound segment that lies below the verdict, so each payload is read once. The
// scan only reports; the open's recovery mode decides (strict refuses an unclean tail,
// auto-truncate cuts the store at `safe_end`). The same file holds the one reader of segments
// (`SegmentReader`), the strict walk that replay uses after a cut, and the readers of one segment
// payload and of a publish marker.
//
// What the scan trusts:
//  - The log's own bytes decide what is committed: a transaction counts once its TxnCommit is in
//    the store, whether or not the publish after it completed.
//  - The current superblock decides only where durable data ends: everything up to the end of the
//    publish marker it names was synced before it was written (commit.h, invariant 1). Below that
//    "published end", damage cannot come from a crash: it is corruption, and the scan returns the
//    checksum or header error (the open fails in either mode) instead of letting a recovery cut
//    away the committed transactions behind it. At or above it, damage is what a crash in the
//    middle of an append leaves, and it ends the sound prefix as a torn tail.
//
// Kinds of damage the walk meets at a segment boundary p, and the crash each one stands for when
// p lies at or above the published end:
//  - fewer than 32 bytes left: the writer died inside a header;
//  - a header that does not decode (zero-filled, half-written): the file was extended but the
//    header's sector never reached the disk;
//  - a payload running past the end of the store: the writer died inside the payload;
//  - a payload checksum mismatch: part of the payload's pages never reached the disk. The whole
//    rest of the log is dropped, because nothing after a torn segment was acknowledged.
// Checkpoint (4) and spill (9) payloads are neither read nor checksummed by the walks: a
// checkpoint is verified when it is loaded, and its payload may be large.
//
// All operations read the store only; none writes, truncates or syncs. They keep no state between
// calls and borrow the store for the call; the caller serialises them with every other use of it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "format/crc32c.h"
#include "format/decode_limits.h"
#include "format/file_header.h"
#include "format/markers.h"
#include "format/segment.h"
#include "format/superblock.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

// Why a log is not clean. The texts travel in UncleanLogTail and in the open's recovery info.
enum class TailReason : uint8_t {
  UncommittedTransaction,  // "uncommitted_transaction": the log ends, or a TxnBegin comes, inside a
                           // transaction
  TxnIdMismatch,    // "txn_id_mismatch": a TxnCommit closes another id than its TxnBegin opened
  OrphanTxnCommit,  // "orphan_txn_commit": a TxnCommit with no transaction open
  TornTail,         // "torn_tail": damage after the last safe point
  TornTailPreV6,    // "torn_tail_pre_v6": damage at the end of a log of format minor 5 or older
};

[[nodiscard]] std::string_view tail_reason_text(TailReason r);

// The scan's verdict. Invariant: `reason` is empty exactly when `safe_end` equals the store length
// at the start of the scan; otherwise `safe_end` is below it. `safe_end` is always a segment
// boundary of the log (or the scan's start offset).
struct LogTail {
  uint64_t safe_end = 0;
  std::optional<TailReason> reason;
  friend bool operator==(const LogTail&, const LogTail&) = default;
};

// One segment of the sound prefix, as the walks record it.
struct SegmentEntry {
  uint64_t offset = 0;  // of the 32-byte header
  uint64_t payload_length = 0;
  uint32_t payload_checksum = 0;  // as stored in the header
  SegmentKind kind = SegmentKind::Record;

  [[nodiscard]] uint64_t end() const { return offset + kSegmentHeaderSize + payload_length; }
  friend bool operator==(const SegmentEntry&, const SegmentEntry&) = default;
};

// The end of the durable part of the log as `current` vouches for it: the end of the publish
// marker it names, never below `start`; `start` when it names none.
[[nodiscard]] uint64_t published_log_end(const Superblock& current, uint64_t start);

// The published end (`published_log_end`) of a store `length` bytes long. A store that ends before
// it has lost synced bytes (an outside truncation, or a disk that lost them), which no recovery
// may pass over: TruncatedSegmentHeader with got = the store length and expected = the published
// end.
[[nodiscard]] Result<uint64_t> present_published_end(const Superblock& current, uint64_t start,
                                                     uint64_t length);

[[nodiscard]] inline bool is_txn_marker(SegmentKind k) {
  return k == SegmentKind::TxnBegin || k == SegmentKind::TxnCommit || k == SegmentKind::TxnDiscard;
}

namespace tail_detail {

// How the segment at a boundary fails to be sound.
enum class Defect : uint8_t { None, ShortHeader, BadHeader, PayloadPastEnd, PayloadChecksum };

struct Step {
  SegmentEntry entry;  // meaningful for None (and PayloadChecksum)
  Defect defect = Defect::None;
  std::optional<EngineError> header_error;  // BadHeader: what the decoder said
};

// The error the strict walk reports for a defect at a boundary with `remaining` bytes after it.
[[nodiscard]] EngineError defect_error(Step step, uint64_t remaining);

// Reads the segments of a log one at a time. The log is read in large windows, each byte once
// (a store read costs a call and, for a file, a length check: one per segment would dominate an
// open); a segment larger than a window is read whole into a window of its own, so the window
// never exceeds the largest payload (64 MiB). Payloads are checksummed in the window; checkpoint
// and spill payloads are neither read nor checksummed (a checkpoint is verified when it is
// loaded). Borrows the store.
template <Store S>
class SegmentReader {
 public:
  static constexpr uint64_t kWindow = 1 << 20;

  SegmentReader(S& store, uint64_t from, uint64_t length)
      : store_(store), p_(from), length_(length) {}

  [[nodiscard]] bool at_end() const { return p_ >= length_; }
  [[nodiscard]] uint64_t position() const { return p_; }
  [[nodiscard]] uint64_t remaining() const { return length_ - p_; }

  // The segment at the current boundary, advancing past it when it is sound. `want(kind)` says
  // whether its payload is wanted; then `payload()` holds it until the next call. Store read
  // errors are the only errors; a damaged segment is a defect for the caller to judge.
  template <class Want>
  [[nodiscard]] Result<Step> next(Want&& want) {
    Step step;
    step.entry.offset = p_;
    payload_ = {};
    if (remaining() < kSegmentHeaderSize) {
      step.defect = Defect::ShortHeader;
      return step;
    }
    auto raw = view(p_, kSegmentHeaderSize);
    if (!raw) return fail(std::move(raw.error()));
    auto header = decode_segment_header(*raw);
    if (!header) {
      step.defect = Defect::BadHeader;
      step.header_error = std::move(header.error());
      return step;
    }
    const uint64_t n = header->payload_length;  // at most 64 MiB: the header decoder checked it
    step.entry.payload_length = n;
    step.entry.payload_checksum = header->payload_checksum;
    step.entry.kind = header->kind;
    if (n > remaining() - kSegmentHeaderSize) {
      step.defect = Defect::PayloadPastEnd;
      return step;
    }
    if (header->kind != SegmentKind::Checkpoint && header->kind != SegmentKind::Spill) {
      auto payload = view(p_ + kSegmentHeaderSize, n);
      if (!payload) return fail(std::move(payload.error()));
      if (crc32c(*payload) != header->payload_checksum) {
        // Part of the payload never reached the disk, or it was damaged since; either way its
        // length may be all that is left of it, so nothing after it can be trusted either.
        step.defect = Defect::PayloadChecksum;
        return step;
      }
      if (want(header->kind)) payload_ = *payload;
    }
    p_ = step.entry.end();
    return step;
  }

  [[nodiscard]] std::span<const uint8_t> payload() const { return payload_; }

 private:
  // The bytes [off, off + n), n at most what is left of the store. Valid until the next call.
  [[nodiscard]] Result<std::span<const uint8_t>> view(uint64_t off, uint64_t n) {
    const bool inside = off >= window_start_ && off - window_start_ <= window_.size() &&
                        n <= window_.size() - (off - window_start_);
    if (!inside) {
      const uint64_t size = std::min(std::max(n, kWindow), length_ - off);
      window_.resize(static_cast<size_t>(size));
      window_start_ = off;
      if (auto r = store_.read_at(off, window_); !r) {
        window_.clear();
        return fail(std::move(r.error()));
      }
    }
    return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(off - window_start_),
                                                     static_cast<size_t>(n));
  }

  S& store_;
  uint64_t p_;
  uint64_t length_;
  Bytes window_;
  uint64_t window_start_ = 0;
  std::span<const uint8_t> payload_;
};

// Follows the transaction frames of a minor-6 log and remembers the first verdict it reaches.
class Framing {
 public:
  explicit Framing(uint64_t start) : safe_(start) {}

  [[nodiscard]] bool decided() const { return verdict_.has_value(); }

  // `marker` yields the decoded TxnMarker of `e` (called only for marker kinds, and only when
  // needed: a TxnBegin inside an open transaction is judged without it).
  template <class DecodeMarker>
  void visit(const SegmentEntry& e, DecodeMarker&& marker) {
    switch (e.kind) {
      case SegmentKind::TxnBegin: {
        if (open_) return decide(LogTail{begin_, TailReason::UncommittedTransaction});
        auto id = marker();
        if (!id) return decide(fail(std::move(id.error())));
        open_ = true;
        begin_ = safe_ = e.offset;
        open_id_ = *id;
        return;
      }
      case SegmentKind::TxnCommit: {
        auto id = marker();
        if (!id) return decide(fail(std::move(id.error())));
        if (!open_) return decide(LogTail{e.offset, TailReason::OrphanTxnCommit});
        if (*id != open_id_) return decide(LogTail{begin_, TailReason::TxnIdMismatch});
        open_ = false;
        safe_ = e.end();
        return;
      }
      case SegmentKind::TxnDiscard: {
        // Never written by this system; accepted as the end of any transaction, or of none.
        auto id = marker();
        if (!id) return decide(fail(std::move(id.error())));
        open_ = false;
        safe_ = e.end();
        return;
      }
      default:
        // Data inside an open transaction is safe only once its TxnCommit is; anything outside one
        // (older unframed data, publish markers, checkpoints) is safe at once.
        if (!open_) safe_ = e.end();
        return;
    }
  }

  // The verdict for a log of `length` bytes whose sound prefix has been visited in full.
  [[nodiscard]] Result<LogTail> finish(uint64_t length) && {
    if (verdict_) return std::move(*verdict_);
    // Cutting at the open TxnBegin removes the whole unfinished transaction, never part of it.
    if (open_) return LogTail{begin_, TailReason::UncommittedTransaction};
    if (safe_ < length) return LogTail{safe_, TailReason::TornTail};
    return LogTail{length, std::nullopt};
  }

 private:
  void decide(Result<LogTail> v) { verdict_ = std::move(v); }

  bool open_ = false;
  uint64_t begin_ = 0;
  uint64_t open_id_ = 0;
  uint64_t safe_;
  std::optional<Result<LogTail>> verdict_;
};

// Where the entry's payload starts; refuses a length over 64 MiB, and an offset that overflows.
[[nodiscard]] inline Result<uint64_t> segment_payload_offset(const SegmentEntry& entry) {
  if (auto r = check_segment_payload_length(entry.payload_length); !r)
    return fail(std::move(r.error()));
  if (entry.offset > std::numeric_limits<uint64_t>::max() - kSegmentHeaderSize)
    return fail(EngineError::io("overflow", IoErrorKind::InvalidInput));
  return entry.offset + kSegmentHeaderSize;
}

}  // namespace tail_detail

// The entry's payload bytes (offset and payload length are all that is used); the checksum is not
// compared here. A length over 64 MiB is refused before anything is allocated. The bytes are read
// into a `Buffer` of the payload's length (`Bytes`, or a `ReadBuffer` for a bulk read).
template <class Buffer = Bytes, Store S>
[[nodiscard]] Result<Buffer> read_segment_payload(S& store, const SegmentEntry& entry) {
  auto at = tail_detail::segment_payload_offset(entry);
  if (!at) return fail(std::move(at.error()));
  Buffer out(static_cast<size_t>(entry.payload_length));
  if (auto r = store.read_at(*at, std::span<uint8_t>(out.data(), out.size())); !r)
    return fail(std::move(r.error()));
  return out;
}

// What a scan feeds its segments to (the open's replayer): `wants_payload(kind)` says whether
// `visit` reads the payload of a segment of that kind (for other kinds it gets an empty span), and
// `visit(kind, payload)` takes one sound segment.
template <class F>
concept SegmentFeed =
    requires(F& f, const F& cf, SegmentKind kind, std::span<const uint8_t> payload) {
      { cf.wants_payload(kind) } -> std::convertible_to<bool>;
      f.visit(kind, payload);
    };

// A feed that takes nothing: the scan alone.
struct NoFeed {
  [[nodiscard]] bool wants_payload(SegmentKind) const { return false; }
  void visit(SegmentKind, std::span<const uint8_t>) {}
};

struct LogScan {
  LogTail tail;
  bool feed_start_met = false;  // the walk met the feed's start offset on a segment boundary
};

// Judges the log from `start` to the end of the store, and feeds `feed` (when given) every sound
// segment from `feed_from` on until the verdict is reached, so that it sees exactly the segments
// of the log cut at the safe end. `format_minor` is the header's (2 to 6); `current` is the current
// superblock, which fixes the published end (see the top of this file).
//
// Errors (the open fails in either recovery mode): store read errors; a TxnMarker payload that
// does not decode (its segment checksum matched, so it was written that way); and everything that
// would cut the log below the published end: a damaged segment there (the header decoder's error,
// TruncatedSegmentHeader, SegmentPayloadPastEof or BadSegmentPayloadChecksum), a store that ends
// before it (`present_published_end`), and a tail verdict whose safe end lies below it
// (UncleanLogTail {safe_end, reason}, since recovery would have to cut committed data).
//
// One pass: a verdict reached early (say a nested TxnBegin) is held while the walk goes on, since
// damage of durable data further on must still fail the open.
template <Store S, SegmentFeed Feed>
[[nodiscard]] Result<LogScan> scan_log(S& store, uint64_t start, uint16_t format_minor,
                                       const Superblock& current, Feed* feed, uint64_t feed_from) {
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  auto published = present_published_end(current, start, *length);
  if (!published) return fail(std::move(published.error()));
  const uint64_t published_end = *published;
  const bool framed = format_minor >= kCurrentFormatMinor;

  tail_detail::SegmentReader<S> reader(store, start, *length);
  tail_detail::Framing framing(start);
  LogScan out;
  bool feeding = false;
  uint64_t sound_end = start;
  auto meet_feed_start = [&] {
    if (feed != nullptr && !feeding && reader.position() == feed_from)
      feeding = out.feed_start_met = true;
  };
  while (!reader.at_end()) {
    meet_feed_start();
    const bool feed_this = feeding && !framing.decided();
    auto step = reader.next([&](SegmentKind k) {
      return (framed && is_txn_marker(k) && !framing.decided()) ||
             (feed_this && feed->wants_payload(k));
    });
    if (!step) return fail(std::move(step.error()));
    if (step->defect != tail_detail::Defect::None) {
      // Below the published end nothing can be torn: those bytes were synced before the current
      // superblock was written, so this is damage of committed data, and cutting here would drop
      // every transaction behind it without a word.
      if (reader.position() < published_end)
        return fail(tail_detail::defect_error(std::move(*step), reader.remaining()));
      // At or past it, the writer died in the middle of an append: the end of the sound prefix.
      break;
    }
    const SegmentEntry& e = step->entry;
    sound_end = e.end();
    if (framed && !framing.decided())
      framing.visit(e, [&]() -> Result<uint64_t> { return decode_txn_marker(reader.payload()); });
    // The segment that decides the verdict lies past the safe end, and so does all that follows.
    if (feed_this && !framing.decided()) feed->visit(e.kind, reader.payload());
  }
  meet_feed_start();

  Result<LogTail> verdict = LogTail{*length, std::nullopt};
  if (framed) {
    verdict = std::move(framing).finish(*length);
  } else if (sound_end < *length) {
    // Minors 5 and older carry no frames: only a damaged end of the log is reported.
    verdict = LogTail{sound_end, TailReason::TornTailPreV6};
  }
  if (!verdict) return fail(std::move(verdict.error()));
  // A frame that does not pair up below the published end was written that way (its checksums
  // match) and then synced; it is no crash's residue. Cutting there would drop committed
  // transactions, so it fails the open in either mode, with the verdict as its detail.
  if (verdict->reason && verdict->safe_end < published_end)
    return fail(FormatError::unclean_log_tail(verdict->safe_end,
                                              std::string(tail_reason_text(*verdict->reason))));
  out.tail = *verdict;
  return out;
}

// The strict walk that replay uses after a cut: every segment from `from` to the end of the store,
// failing on anything unsound (TruncatedSegmentHeader {got, 32}, the header decoder's errors,
// SegmentPayloadPastEof, BadSegmentPayloadChecksum). `visit(entry, payload)` gets each segment in
// log order, with its payload when `want(kind)` asked for it (else an empty span).
template <Store S, class Want, class Visit>
[[nodiscard]] Result<void> walk_log_strict(S& store, uint64_t from, Want&& want, Visit&& visit) {
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  tail_detail::SegmentReader<S> reader(store, from, *length);
  while (!reader.at_end()) {
    auto step = reader.next(want);
    if (!step) return fail(std::move(step.error()));
    if (step->defect != tail_detail::Defect::None)
      return fail(tail_detail::defect_error(std::move(*step), reader.remaining()));
    visit(step->entry, reader.payload());
  }
  return {};
}

// Checks that a publish-marker segment can be read at `marker_offset`: its header decodes, its
// kind is Publish (else UnsupportedVersion {0, 0}), its payload can be read and decodes as a
// PublishMarker. Neither the payload checksum nor the offset inside the marker is compared.
template <Store S>
[[nodiscard]] Result<void> read_publish_marker(S& store, uint64_t marker_offset) {
  auto header = read_segment_header(store, marker_offset);
  if (!header) return fail(std::move(header.error()));
  if (header->kind != SegmentKind::Publish) return fail(FormatError::unsupported_version(0, 0));
  auto payload = read_segment_payload(store, SegmentEntry{.offset = marker_offset,
                                                          .payload_length = header->payload_length,
                                                          .kind = header->kind});
  if (!payload) return fail(std::move(payload.error()));
  if (auto m = decode_publish_marker(*payload); !m) return fail(std::move(m.error()));
  return {};
}

}  // namespace tarnwick
