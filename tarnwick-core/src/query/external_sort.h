// The external sort of ordered row streams: sort entries gathered in a bounded buffer, full
// buffers sorted and written as runs to a private spill file, runs merged with a heap while the
// stream is read.
//
// Spill file: an unnamed temporary file (platform/temp_file.h) wrapped in a `Pager`, made only
// when the first run must be written; a sort whose entries fit one buffer never touches a file.
// Each run is one segment of kind Spill (format/segment.h) whose payload is the run's entries in
// sorted order, back to back, with no count or padding:
//
//   field       width            meaning
//   ----------  ---------------  ------------------------------------------------------
//   missing     u8               1 when the row has no scalar at the ORDER BY path, else 0
//   key length  u32 LE           at most kMaxSortKeyLength
//   key         key length       `encode_sort_key` of the value (empty when missing)
//   pk length   u32 LE           at most kMaxFieldLength
//   pk          pk length        the primary-key bytes
//
// The file is written and read only by the stream that made it, so its segment headers are never
// read back; a payload that ends inside an entry or holds a length over its maximum is still
// refused (Query errors "external sort spill segment truncated", "external sort spill key: {}",
// "external sort spill pk: {}"), never trusted. The file is never synced and goes when the source
// is dropped.
//
// Memory: the buffer (at most kSortBufferEntries entries and kSortBufferBytes bytes), then for the
// merge one entry and a 16 KiB read window per run.
//
// Order: `missing` clear before set, then the key bytewise, then the pk bytewise (a shorter prefix
// first); descending reverses all of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error/error.h"
#include "format/decode_limits.h"
#include "query/row_source.h"
#include "state/row_table.h"
#include "util/bytes.h"

namespace tarnwick {

// A sort key is a tag byte and at most a maximum-length string.
inline constexpr uint64_t kMaxSortKeyLength = kMaxFieldLength + 1;

// The buffer is written as a run before it would hold more than this many entries, or more than
// this many payload bytes. A run is therefore at most this many bytes, or one entry alone, which is
// at most 9 + kMaxSortKeyLength + kMaxFieldLength bytes: never past the segment payload limit.
inline constexpr size_t kSortBufferEntries = 2048;
inline constexpr uint64_t kSortBufferBytes = 32ull << 20;
static_assert(kSortBufferBytes <= kMaxSegmentPayloadLength);
static_assert(9 + kMaxSortKeyLength + kMaxFieldLength <= kMaxSegmentPayloadLength);

struct SortEntry {
  Bytes key;
  Bytes pk;
  bool missing = false;

  // Bytes of the entry in a run's payload.
  [[nodiscard]] uint64_t encoded_size() const { return 9 + key.size() + pk.size(); }
  friend bool operator==(const SortEntry&, const SortEntry&) = default;
};

// True when `a` comes before `b` in the order of the direction.
[[nodiscard]] bool sort_entry_before(const SortEntry& a, const SortEntry& b, bool descending);

// Appends the entry in the run format.
void append_sort_entry(ByteWriter& payload, const SortEntry& entry);

// Reads the entry at `*cursor` of a run's payload through `read(offset_in_payload, buffer)` into
// `out` (whose buffers are reused) and advances the cursor; false at the run's end. For a run of
// `length` bytes. On failure the cursor stays and `out` is unspecified.
template <class Read>
[[nodiscard]] Result<bool> read_sort_entry(Read&& read, uint64_t length, uint64_t* cursor,
                                           SortEntry& out);

// Gathers entries and sorts them, spilling runs as the bounds say; `finish` hands back the source
// that yields their rows from `rows` (which the caller keeps alive and unchanged as long as the
// source lives). Single use.
class ExternalSorter {
 public:
  ExternalSorter(bool descending, uint32_t collection_id);
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  [[nodiscard]] Result<void> add(SortEntry entry);
  [[nodiscard]] Result<std::unique_ptr<RowSource>> finish(const RowTable& rows);
  // Runs written so far (a sort that fits one buffer writes none).
  [[nodiscard]] size_t run_count() const;

  struct Spill;  // the spill file and its runs; query/external_sort.cc

 private:
  void sort_buffer();
  [[nodiscard]] Result<void> spill_buffer();

  std::vector<SortEntry> buffer_;
  uint64_t buffer_bytes_ = 0;
  std::unique_ptr<Spill> spill_;  // made with the first run
  size_t runs_written_ = 0;
  bool descending_;
  uint32_t collection_id_;
};

// ---------------------------------------------------------------------------------------------

namespace sort_detail {
[[nodiscard]] EngineError truncated_run();
[[nodiscard]] EngineError key_too_long(uint64_t n);
[[nodiscard]] EngineError pk_too_long(uint64_t n);
}  // namespace sort_detail

template <class Read>
Result<bool> read_sort_entry(Read&& read, uint64_t length, uint64_t* cursor, SortEntry& entry) {
  uint64_t at = *cursor;
  if (at >= length) return false;
  uint8_t missing = 0;
  if (auto r = read(at, std::span<uint8_t>(&missing, 1)); !r) return fail(std::move(r.error()));
  at += 1;
  entry.missing = missing != 0;
  // Each length is checked against what is left of the run before anything is sized from it.
  auto read_field = [&](uint64_t max, EngineError (*too_long)(uint64_t),
                        Bytes& out) -> Result<void> {
    uint8_t raw[4];
    if (length - at < 4) return fail(sort_detail::truncated_run());
    if (auto r = read(at, std::span<uint8_t>(raw, 4)); !r) return fail(std::move(r.error()));
    at += 4;
    const uint64_t n = *ByteReader(std::span<const uint8_t>(raw, 4)).u32();
    if (n > max) return fail(too_long(n));
    if (length - at < n) return fail(sort_detail::truncated_run());
    out.resize(n);
    if (n > 0) {
      if (auto r = read(at, std::span<uint8_t>(out)); !r) return fail(std::move(r.error()));
    }
    at += n;
    return {};
  };
  if (auto r = read_field(kMaxSortKeyLength, &sort_detail::key_too_long, entry.key); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = read_field(kMaxFieldLength, &sort_detail::pk_too_long, entry.pk); !r)
    return fail(std::move(r.error()));
  *cursor = at;
  return true;
}

}  // namespace tarnwick
