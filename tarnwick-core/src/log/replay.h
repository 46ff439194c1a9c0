// Log replay: turning the segments of a log into the catalog, rows and index entries of a
// `DatabaseState`.
//
// Replay runs inside an open, after the tail has been judged (tail_scan.h) and the recovery mode
// applied, on a log that must therefore be sound: every shape a sound log cannot have (a partial
// segment, a checksum mismatch, a transaction left open, a malformed frame) is an error that fails
// the open.
//
// What is applied, and when. Data segments (CatalogChange, Index, Record) take effect in log order,
// one committed unit at a time, exactly as the database applied them when they were written:
//  - format minor 6 and above: a transaction's data segments are buffered from its TxnBegin and
//    applied when its TxnCommit arrives (a TxnDiscard drops them). Data segments before the first
//    frame of the replayed range were written unframed under an older minor and are applied at
//    once; after the first frame, unframed data is an error.
//  - format minors below 6: transaction markers carry no meaning; every data segment is applied
//    at once.
// Applying in log order is what lets a record be validated against the schema version it was
// written under: a forced schema change followed by a backfill leaves records that only the
// earlier version accepts, and a committed log must always reopen. It also bounds memory: only
// the open transaction's payloads are held, never the whole log's.
//
// Error precedence follows the reading order of the checks, not the order the bytes are met: a
// damaged segment anywhere in the range beats a framing error, and a framing error beats an error
// of applying data. So after the first framing error nothing more is applied or framed, and after
// the first apply error nothing more is applied, but the walk goes on to the end of the range.
//
// Both entry points are templates over the Store concept and behave the same on either store; they
// only read it. The state being replayed into is owned by the caller and touched by nobody else
// during replay (the open runs before the database is visible to any other thread).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "error/error.h"
#include "format/file_header.h"
#include "format/segment.h"
#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
#include "log/tail_scan.h"
#include "record/payload.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

// The top-level field named `name`, the primary field of a collection, or nullptr.
[[nodiscard]] const FieldSpec* primary_field_spec(const std::vector<FieldSpec>& fields, std::string_view name);

// A record payload read against the catalog: its collection, the collection's primary field, and
// the record decoded with the field list of the schema version it was written under. Fails with
// UnknownCollection, NoPrimaryKey, PrimaryFieldNotFound, the decoder's errors, and
// InvalidSchemaVersion for a version newer than the collection's.
struct CatalogRecord {
  uint32_t collection_id = 0;
  const CollectionDef* def = nullptr;
  const std::string* primary_name = nullptr;
  RecordPayload record;
};
[[nodiscard]] Result<CatalogRecord> decode_catalog_record(std::span<const uint8_t> payload, const Catalog& catalog);

// Applies one record payload to `rows` (the catalog is only read). Delete removes the key's row (an
// absent key is no error); Insert and Update merge the record's values into the stored row (or an
// empty one), validate the result against the fields of the record's own schema version, and
// store it. On error `rows` is unchanged.
[[nodiscard]] Result<void> apply_record_segment(std::span<const uint8_t> payload, const Catalog& catalog,
                                                RowTable& rows);

// Applies the segments of one replayed range to a state, fed one sound segment at a time in log
// order. Borrows the state, which must outlive it.
class LogReplayer {
 public:
  LogReplayer(DatabaseState& state, uint16_t format_minor) : state_(state), framed_log_(format_minor >= kCurrentFormatMinor) {}

  // Whether `visit` reads the payload of a segment of `kind`; for other kinds it may be given an
  // empty span.
  [[nodiscard]] bool wants_payload(SegmentKind kind) const;

  // The next segment of the range, sound (whole, checksum matched). Never fails: errors are kept
  // for `finish` (see the precedence rules at the top of this file).
  void visit(SegmentKind kind, std::span<const uint8_t> payload);

  // The range was cut at the open transaction's TxnBegin (an auto-truncating open): its buffered
  // segments are no longer part of the log.
  void drop_open_transaction();

  [[nodiscard]] bool in_transaction() const { return in_transaction_; }

  // The first framing error, else "unclosed transaction at end of log", else the first apply error.
  [[nodiscard]] Result<void> finish() const;

 private:
  struct Pending {
    SegmentKind kind;
    Bytes payload;
  };

  void framing_error(const char* message);
  void apply(SegmentKind kind, std::span<const uint8_t> payload);

  DatabaseState& state_;
  bool framed_log_;            // format minor 6 or above: frames carry meaning
  bool in_transaction_ = false;
  bool framed_ = false;        // a TxnBegin or TxnDiscard has been met in this range
  uint64_t open_txn_id_ = 0;
  std::vector<Pending> buffer_;  // data segments of the open transaction, in log order
  std::optional<EngineError> framing_error_;
  std::optional<EngineError> apply_error_;
};

namespace replay_detail {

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

  SegmentReader(S& store, uint64_t from, uint64_t length) : store_(store), p_(from), length_(length) {}

  [[nodiscard]] bool at_end() const { return p_ >= length_; }
  [[nodiscard]] uint64_t position() const { return p_; }
  [[nodiscard]] uint64_t remaining() const { return length_ - p_; }

  // The segment at the current boundary, advancing past it when it is sound. `want(kind)` says
  // whether its payload is wanted; then `payload()` holds it until the next call. Store read
  // errors are the only errors; a damaged segment is a defect for the caller to judge.
  template <class Want>
  [[nodiscard]] Result<tail_detail::Step> next(Want&& want) {
    tail_detail::Step step;
    step.entry.offset = p_;
    payload_ = {};
    if (remaining() < kSegmentHeaderSize) {
      step.defect = tail_detail::Defect::ShortHeader;
      return step;
    }
    auto raw = view(p_, kSegmentHeaderSize);
    if (!raw) return fail(std::move(raw.error()));
    auto header = decode_segment_header(*raw);
    if (!header) {
      step.defect = tail_detail::Defect::BadHeader;
      step.header_error = std::move(header.error());
      return step;
    }
    const uint64_t n = header->payload_length;  // at most 64 MiB: the header decoder checked it
    step.entry.payload_length = n;
    step.entry.payload_checksum = header->payload_checksum;
    step.entry.kind = header->kind;
    if (n > remaining() - kSegmentHeaderSize) {
      step.defect = tail_detail::Defect::PayloadPastEnd;
      return step;
    }
    if (header->kind != SegmentKind::Checkpoint && header->kind != SegmentKind::Spill) {
      auto payload = view(p_ + kSegmentHeaderSize, n);
      if (!payload) return fail(std::move(payload.error()));
      if (crc32c(*payload) != header->payload_checksum) {
        // Part of the payload never reached the disk, or it was damaged since; either way its
        // length may be all that is left of it, so nothing after it can be trusted either.
        step.defect = tail_detail::Defect::PayloadChecksum;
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
    return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(off - window_start_), static_cast<size_t>(n));
  }

  S& store_;
  uint64_t p_;
  uint64_t length_;
  Bytes window_;
  uint64_t window_start_ = 0;
  std::span<const uint8_t> payload_;
};

// Replays [from, end of store) strictly into `state`.
template <Store S>
[[nodiscard]] Result<void> replay_range(S& store, uint64_t from, uint16_t format_minor, DatabaseState& state) {
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  LogReplayer replayer(state, format_minor);
  SegmentReader<S> reader(store, from, *length);
  while (!reader.at_end()) {
    auto step = reader.next([&](SegmentKind k) { return replayer.wants_payload(k); });
    if (!step) return fail(std::move(step.error()));
    if (step->defect != tail_detail::Defect::None)
      return fail(tail_detail::defect_error(std::move(*step), reader.remaining()));
    replayer.visit(step->entry.kind, reader.payload());
  }
  return replayer.finish();
}

}  // namespace replay_detail

// Replays the whole log from `from` (the open passes the log start) into a new, empty state.
template <Store S>
[[nodiscard]] Result<DatabaseState> replay_full_log(S& store, uint64_t from, uint16_t format_minor) {
  DatabaseState state;
  if (auto r = replay_detail::replay_range(store, from, format_minor, state); !r) return fail(std::move(r.error()));
  return state;
}

// Replays the log from `from` (a checkpoint's replay point) onto the state the checkpoint loaded.
// On error the state may have been changed in part; the open then fails and drops it.
template <Store S>
[[nodiscard]] Result<void> replay_log_from(S& store, uint64_t from, uint16_t format_minor, Catalog& catalog,
                                           RowTable& rows, IndexState& indexes) {
  DatabaseState state{std::move(catalog), std::move(rows), std::move(indexes)};
  auto r = replay_detail::replay_range(store, from, format_minor, state);
  catalog = std::move(state.catalog);
  rows = std::move(state.rows);
  indexes = std::move(state.indexes);
  return r;
}

}  // namespace tarnwick
