#include "query/external_sort.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "format/crc32c.h"
#include "format/decode_limits.h"
#include "format/segment.h"
#include "platform/temp_file.h"
#include "store/pager.h"

namespace tarnwick {

namespace sort_detail {

EngineError truncated_run() { return EngineError::query("external sort spill segment truncated"); }

// The text the field-length check makes, with the bound of the field at hand.
std::string field_length_text(uint64_t n, uint64_t max) {
  return format_error_text(
      FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                fmt::format("field length {} exceeds maximum {}", n, max)));
}

EngineError key_too_long(uint64_t n) {
  return EngineError::query(
      fmt::format("external sort spill key: {}", field_length_text(n, kMaxSortKeyLength)));
}

EngineError pk_too_long(uint64_t n) {
  return EngineError::query(
      fmt::format("external sort spill pk: {}", field_length_text(n, kMaxFieldLength)));
}

}  // namespace sort_detail

namespace {

EngineError missing_row(uint32_t collection_id) {
  return SchemaError::index_row_missing(collection_id, "");
}

// The entries of a sort that never spilled, already in order.
class BufferSource final : public RowSource {
 public:
  BufferSource(std::vector<SortEntry> entries, const RowTable& rows, uint32_t collection_id)
      : entries_(std::move(entries)), rows_(rows), collection_id_(collection_id) {}

  Result<std::optional<SourceRow>> next() override {
    if (next_ == entries_.size()) return std::optional<SourceRow>();
    const SortEntry& e = entries_[next_++];
    RowPtr row = rows_.find_shared(collection_id_, e.pk);
    if (!row) return fail(missing_row(collection_id_));
    return SourceRow{.pk = e.pk, .row = std::move(row)};
  }

 private:
  std::vector<SortEntry> entries_;
  size_t next_ = 0;
  const RowTable& rows_;
  uint32_t collection_id_;
};

}  // namespace

bool sort_entry_before(const SortEntry& a, const SortEntry& b, bool descending) {
  // Byte vectors compare by unsigned byte, a proper prefix first.
  std::strong_ordering c = a.missing <=> b.missing;
  if (c == 0) c = a.key <=> b.key;
  if (c == 0) c = a.pk <=> b.pk;
  return descending ? c > 0 : c < 0;
}

void append_sort_entry(ByteWriter& payload, const SortEntry& entry) {
  payload.u8(entry.missing ? 1 : 0);
  payload.u32(static_cast<uint32_t>(entry.key.size()));
  payload.raw(entry.key);
  payload.u32(static_cast<uint32_t>(entry.pk.size()));
  payload.raw(entry.pk);
}

// The spill file and the runs in it, in writing order.
struct ExternalSorter::Spill {
  struct Run {
    uint64_t offset = 0;  // of the segment header
    uint64_t length = 0;  // of the payload
  };
  explicit Spill(PlatformFile file) : pager(std::move(file)) {}

  Result<void> read_payload(const Run& run, uint64_t at, std::span<uint8_t> out) const {
    return pager.read_at(run.offset + kSegmentHeaderSize + at, out);
  }

  Pager pager;
  uint64_t end = 0;
  std::vector<Run> runs;
};

namespace {

// The merge of the runs: one entry per run on a heap, the next entry of a run read when its last
// one is handed out. Owns the spill file, which goes with it.
class MergeSource final : public RowSource {
 public:
  MergeSource(std::unique_ptr<ExternalSorter::Spill> spill, const RowTable& rows,
              uint32_t collection_id, bool descending)
      : spill_(std::move(spill)),
        cursors_(spill_->runs.size(), 0),
        windows_(spill_->runs.size()),
        order_{descending},
        rows_(rows),
        collection_id_(collection_id) {}

  // Puts the first entry of every run on the heap.
  Result<void> start() {
    for (size_t i = 0; i < spill_->runs.size(); ++i) {
      if (auto r = advance(i); !r) return r;
    }
    return {};
  }

  Result<std::optional<SourceRow>> next() override {
    if (heap_.empty()) return std::optional<SourceRow>();
    // The top is taken out before the pop; its run's next entry then takes its place.
    std::pop_heap(heap_.begin(), heap_.end(), order_);
    spare_ = std::move(last_);  // its buffers take the run's next entry
    last_ = std::move(heap_.back());
    heap_.pop_back();
    if (auto r = advance(last_.run); !r) return fail(std::move(r.error()));
    RowPtr row = rows_.find_shared(collection_id_, last_.entry.pk);
    if (!row) return fail(missing_row(collection_id_));
    return SourceRow{.pk = last_.entry.pk, .row = std::move(row)};
  }

 private:
  struct Item {
    SortEntry entry;
    size_t run = 0;
  };
  struct HeapOrder {
    bool descending;
    // A heap keeps the greatest on top: "greater" is "comes later".
    bool operator()(const Item& a, const Item& b) const {
      return sort_entry_before(b.entry, a.entry, descending);
    }
  };

  // Each run is read through a window of its next bytes, so that most entries cost no call into
  // the pager (each of which checks the file's length with the operating system).
  static constexpr uint64_t kWindowBytes = 16384;
  struct Window {
    Bytes bytes;
    uint64_t start = 0;  // position in the run's payload of bytes[0]
  };

  Result<void> read_run(size_t run, uint64_t at, std::span<uint8_t> out) {
    const ExternalSorter::Spill::Run& r = spill_->runs[run];
    Window& w = windows_[run];
    if (at < w.start || at - w.start > w.bytes.size() ||
        out.size() > w.bytes.size() - (at - w.start)) {
      if (out.size() > kWindowBytes) return spill_->read_payload(r, at, out);
      w.start = at;
      w.bytes.resize(std::min(kWindowBytes, r.length - at));  // at + out.size() <= r.length
      if (auto read = spill_->read_payload(r, at, w.bytes); !read) {
        w.bytes.clear();
        return read;
      }
    }
    std::memcpy(out.data(), w.bytes.data() + (at - w.start), out.size());
    return {};
  }

  Result<void> advance(size_t run) {
    const ExternalSorter::Spill::Run& r = spill_->runs[run];
    Item item = std::move(spare_);
    auto got =
        read_sort_entry([&](uint64_t at, std::span<uint8_t> out) { return read_run(run, at, out); },
                        r.length, &cursors_[run], item.entry);
    if (!got) return fail(std::move(got.error()));
    if (!*got) {
      spare_ = std::move(item);
      return {};
    }
    item.run = run;
    heap_.push_back(std::move(item));
    std::push_heap(heap_.begin(), heap_.end(), order_);
    return {};
  }

  std::unique_ptr<ExternalSorter::Spill> spill_;
  std::vector<uint64_t> cursors_;
  std::vector<Window> windows_;
  HeapOrder order_;
  std::vector<Item> heap_;  // a heap by `order_`: the next entry to hand out on top
  Item last_;               // the entry handed out last, whose pk the caller may still be reading
  Item spare_;              // an entry whose buffers the next read reuses
  const RowTable& rows_;
  uint32_t collection_id_;
};

}  // namespace

ExternalSorter::ExternalSorter(bool descending, uint32_t collection_id)
    : descending_(descending), collection_id_(collection_id) {
  buffer_.reserve(kSortBufferEntries);
}

ExternalSorter::~ExternalSorter() = default;

size_t ExternalSorter::run_count() const { return runs_written_; }

Result<void> ExternalSorter::add(SortEntry entry) {
  // A run is written only once one more entry would not fit, so a sort that ends with a full
  // buffer still needs no file.
  if (!buffer_.empty() && (buffer_.size() == kSortBufferEntries ||
                           buffer_bytes_ + entry.encoded_size() > kSortBufferBytes)) {
    if (auto r = spill_buffer(); !r) return r;
  }
  buffer_bytes_ += entry.encoded_size();
  buffer_.push_back(std::move(entry));
  return {};
}

void ExternalSorter::sort_buffer() {
  // Entries of one collection never tie (their pks differ), so any sort gives the same order.
  std::sort(buffer_.begin(), buffer_.end(), [&](const SortEntry& a, const SortEntry& b) {
    return sort_entry_before(a, b, descending_);
  });
}

Result<void> ExternalSorter::spill_buffer() {
  if (buffer_.empty()) return {};
  if (!spill_) {
    auto file = create_private_temp_file(temp_directory());
    if (!file) return fail(std::move(file.error()));
    spill_ = std::make_unique<Spill>(std::move(*file));
  }
  sort_buffer();
  ByteWriter payload;
  for (const SortEntry& e : buffer_) append_sort_entry(payload, e);
  // One run, one segment: its header, then its payload (never synced: the file is gone with us).
  if (auto r = check_segment_payload_length(payload.size()); !r) return fail(std::move(r.error()));
  const uint64_t offset = spill_->end;
  const auto header =
      encode_segment_header(SegmentKind::Spill, payload.size(), crc32c(payload.bytes()));
  if (auto r = spill_->pager.write_at(offset, header); !r) return fail(std::move(r.error()));
  if (auto r = spill_->pager.write_at(offset + kSegmentHeaderSize, payload.bytes()); !r)
    return fail(std::move(r.error()));
  spill_->end = offset + kSegmentHeaderSize + payload.size();
  spill_->runs.push_back(Spill::Run{.offset = offset, .length = payload.size()});
  ++runs_written_;
  buffer_.clear();
  buffer_bytes_ = 0;
  return {};
}

Result<std::unique_ptr<RowSource>> ExternalSorter::finish(const RowTable& rows) {
  if (!spill_) {
    sort_buffer();
    return std::unique_ptr<RowSource>(
        std::make_unique<BufferSource>(std::move(buffer_), rows, collection_id_));
  }
  if (auto r = spill_buffer(); !r) return fail(std::move(r.error()));
  buffer_ = {};
  auto merge = std::make_unique<MergeSource>(std::move(spill_), rows, collection_id_, descending_);
  if (auto r = merge->start(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<RowSource>(std::move(merge));
}

}  // namespace tarnwick
