// Log replay: turning the segments of a log into the catalog, rows and index entries of a
// `DatabaseState`.
//
// Replay runs inside an open. The open's one walk of the log (`scan_log`, tail_scan.h) judges the
// tail and feeds a `LogReplayer` every sound segment below its verdict; `replay_log_from` walks
// strictly, for the rarer opens that replay a range the scan did not feed. Either way the range
// replayed must be sound: every shape a sound log cannot have (a partial segment, a checksum
// mismatch, a transaction left open, a malformed frame) is an error that fails the open.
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
// The walks are templates over the Store concept and behave the same on either store; they
// only read it. The state being replayed into is owned by the caller and touched by nobody else
// during replay (the open runs before the database is visible to any other thread).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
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
#include "record/record_transcoder.h"
#include "state/row_table.h"
#include "state/state.h"
#include "store/store.h"
#include "util/bytes.h"

namespace tarnwick {

// The top-level field named `name`, the primary field of a collection, or nullptr.
[[nodiscard]] const FieldSpec* primary_field_spec(const std::vector<FieldSpec>& fields,
                                                  std::string_view name);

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
[[nodiscard]] Result<CatalogRecord> decode_catalog_record(std::span<const uint8_t> payload,
                                                          const Catalog& catalog);

// Applies one record payload of the log to `rows` (the catalog is only read). Insert and Update
// merge the record's values into the stored row (or an empty one), and the result is validated
// against the fields of the record's own schema version; Delete removes the key's row (an absent
// key is no error). A record of an older schema version that carries more values than the current
// version has positional fields fails with InvalidCatalogPayload "stale record schema_version {}
// layout incompatible with catalog version {}". On error `rows` is unchanged.
[[nodiscard]] Result<void> apply_record_segment(std::span<const uint8_t> payload,
                                                const Catalog& catalog, RowTable& rows);

// A checkpoint's record payload as the change it makes to the row table: the whole row, its values
// moved out of the decoded record, under its table key; a null row for a Delete. A checkpoint
// writes each row under the version whose layout it fills, so an older record is read with that
// version's own fields, and it was validated when written, so it is not validated again. Errors:
// those of `decode_catalog_record`.
[[nodiscard]] Result<RowTable::Change> decode_record_row(std::span<const uint8_t> payload,
                                                         const Catalog& catalog);

// `decode_record_row` for many records against one catalog, which must not change while the reader
// lives. A record of a flat layout (its collection's current version, or an older one the
// collection keeps) is transcoded straight into its stored row (record/record_transcoder.h), the
// layout's transcoder prepared on its first record; every other record, and every record the
// transcoder does not take, is read by `decode_record_row`. The changes and the errors are those
// of `decode_record_row`. One reader is used by one thread at a time.
class RecordRowReader {
 public:
  explicit RecordRowReader(const Catalog& catalog) : catalog_(catalog) {}

  // Records of about `bytes` more bytes are coming, many at once (a load): the rows transcoded
  // from them are made in the blocks of a slab (record/stored_row.h) rather than one by one.
  void expect(size_t bytes) { slab_.expect(bytes); }

  [[nodiscard]] Result<RowTable::Change> read(std::span<const uint8_t> payload);

 private:
  [[nodiscard]] const RecordTranscoder* transcoder(uint32_t collection_id, uint32_t version);

  const Catalog& catalog_;
  // By collection id (high half) and schema version; none for a layout left to the decoder.
  std::unordered_map<uint64_t, std::optional<RecordTranscoder>> transcoders_;
  StoredRowSlab slab_;
};

// Applies the segments of one replayed range to a state, fed one sound segment at a time in log
// order. Borrows the state, which must outlive it.
class LogReplayer {
 public:
  LogReplayer(DatabaseState& state, uint16_t format_minor)
      : state_(state), framed_log_(format_minor >= kCurrentFormatMinor) {}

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
  // Puts the non-unique index entries gathered while a committed transaction was applied into the
  // index state.
  void catch_up();
  // A record of a new row that its collection's write plan takes (catalog/write_plan.h): its
  // stored row, read from the record by the checks a write makes, goes into the table as
  // `apply_record_segment` would put it there. False, having changed nothing, for any other
  // record, which `apply_record_segment` then applies or refuses.
  [[nodiscard]] bool apply_new_row_record(std::span<const uint8_t> payload);

  DatabaseState& state_;
  bool framed_log_;  // format minor 6 or above: frames carry meaning
  bool in_transaction_ = false;
  bool framed_ = false;  // a TxnBegin or TxnDiscard has been met in this range
  uint64_t open_txn_id_ = 0;
  std::vector<Pending> buffer_;  // data segments of the open transaction, in log order
  // While a committed transaction is applied, its non-unique index inserts are gathered here and
  // go into the index state together, in key order, before any other non-unique change and at the
  // transaction's end: the state is then the one applying them one by one gives (nothing else a
  // replay applies reads the non-unique trees, and an insert there cannot fail).
  bool gathering_ = false;
  IndexState::NonUniqueBatch gathered_;
  std::optional<EngineError> framing_error_;
  std::optional<EngineError> apply_error_;
};

// Replays the log from `from` (a checkpoint's replay point, or the log start) strictly onto
// `state` (the state the checkpoint loaded, or an empty one). On error the state may have been
// changed in part; the open then fails and drops it.
template <Store S>
[[nodiscard]] Result<void> replay_log_from(S& store, uint64_t from, uint16_t format_minor,
                                           DatabaseState& state) {
  LogReplayer replayer(state, format_minor);
  auto walked = walk_log_strict(
      store, from, [&](SegmentKind k) { return replayer.wants_payload(k); },
      [&](const SegmentEntry& e, std::span<const uint8_t> payload) {
        replayer.visit(e.kind, payload);
      });
  if (!walked) return fail(std::move(walked.error()));
  return replayer.finish();
}

}  // namespace tarnwick
