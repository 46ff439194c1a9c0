// The bytes of a checkpoint (log/checkpoint.h gives the payload formats), made as a stream: the
// items of its three lists (catalog entries, records, index entries) are handed over one at a time
// in list order, twice. The first time only their sizes count: `CheckpointLayout` works out from
// them whether the checkpoint fits in one segment (payload version 0) or where each part of
// several (version 1) ends, as the format's greedy rule has it: each part filled in item order up
// to the limits. The second time `CheckpointEncoder` lays them down, with every head, count and
// length that the layout fixed in front of them, into a sink: the store, in blocks of a bounded
// size each written as soon as it is full (`CheckpointStoreSink`), or memory, one buffer a part
// (`CheckpointMemorySink`).
//
// So the image is never held whole: what a checkpoint adds to memory is one block, beside what
// making one item takes; and its bytes are those of encoding the whole lists and then splitting
// them, as the layout fixes every length and boundary before the first byte is written. A part's
// segment header carries the checksum of its payload, which is known only once the payload is
// written: the header is written after it, in the gap left for it. Nothing is published before
// every byte is written and synced (log/commit.h), so the order of these writes is no concern of
// a crash.
//
// Not thread-safe; one of each per checkpoint being written.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "format/crc32c.h"
#include "format/decode_limits.h"
#include "format/segment.h"
#include "index/payload.h"
#include "index/state.h"
#include "record/record_transcoder.h"
#include "record/stored_row.h"
#include "store/store.h"
#include "util/bytes.h"
#include "util/ignore_result.h"
#include "util/parallel.h"

namespace tarnwick {

inline constexpr uint16_t kCheckpointPayloadVersion = 0;      // a checkpoint in one segment
inline constexpr uint16_t kCheckpointPartPayloadVersion = 1;  // one part of several
// The bytes of a part's head: version, replay_from_offset, part index, part count.
inline constexpr size_t kCheckpointPartHeadSize = 2 + 8 + 4 + 4;

// The limits a checkpoint's writer holds each payload to: the format's, unless a test lowers them
// to write checkpoints of several parts from small states. Never above the format's.
struct CheckpointLimits {
  uint64_t entries_per_list = kMaxDecodeEntryCount;  // catalog entries, records, index entries
  uint64_t bytes_per_payload = kMaxSegmentPayloadLength;
};

// Refuses a payload beyond `limits`: a list of the three over `limits.entries_per_list` entries
// ("decode entry count {} exceeds maximum {}") or an encoded payload over
// `limits.bytes_per_payload` ("segment payload length {} exceeds maximum {}"), both
// InvalidCatalogPayload. `encoded_length` is the payload's length.
[[nodiscard]] Result<void> check_checkpoint_limits(std::span<const uint64_t> counts,
                                                   uint64_t encoded_length,
                                                   const CheckpointLimits& limits);

// The three lists, in the order a payload holds them.
enum class CheckpointList : uint8_t { Catalog = 0, Records = 1, Index = 2 };
inline constexpr size_t kCheckpointLists = 3;

// One record of the list: made from a stored row by a transcoder (record/record_transcoder.h), or
// bytes made beforehand.
struct CheckpointRecord {
  size_t size = 0;
  const RecordTranscoder* transcoder = nullptr;
  const StoredRow* row = nullptr;
  std::span<const uint8_t> bytes;

  void write(uint8_t* out) const {
    if (transcoder != nullptr) {
      transcoder->write_record(*row, out);
    } else if (size != 0) {
      std::memcpy(out, bytes.data(), size);
    }
  }
};

// One entry of the index list: a pair of the index state (an Insert), or an entry of a payload
// built in memory.
struct CheckpointIndexEntry {
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::Unique;
  IndexOp op = IndexOp::Insert;
  std::string_view index_name;
  std::string_view key;
  std::string_view pk;
};

// What the walks of a checkpoint's items hand them to, in list order.
class CheckpointItems {
 public:
  virtual ~CheckpointItems() = default;
  [[nodiscard]] virtual Result<void> catalog_entry(std::span<const uint8_t> encoded) = 0;
  [[nodiscard]] virtual Result<void> record(const CheckpointRecord& record) = 0;
  [[nodiscard]] virtual Result<void> index_entry(const CheckpointIndexEntry& entry) = 0;
};

// The bytes of an index entry in an index payload (index/payload.h).
[[nodiscard]] inline uint64_t encoded_index_entry_size(const CheckpointIndexEntry& e) {
  return 4 + 1 + 1 + 4 + e.index_name.size() + 4 + e.key.size() + 4 + e.pk.size();
}

// Where the items go, from their sizes in order (see the top of this file).
class CheckpointLayout final : public CheckpointItems {
 public:
  // How the items are laid out: by the limits (one segment when all fit, else parts), always in
  // one segment, or always in parts (the encoders of one payload of either version).
  enum class Form : uint8_t { ByLimits, Single, Parts };
  // One payload: the items of each list it holds, the bytes of its index entries, its length.
  struct Part {
    std::array<uint64_t, kCheckpointLists> counts{};
    uint64_t index_bytes = 0;
    uint64_t length = 0;
  };

  explicit CheckpointLayout(const CheckpointLimits& limits = {}, Form form = Form::ByLimits)
      : limits_(limits), form_(form) {}

  Result<void> catalog_entry(std::span<const uint8_t> encoded) override {
    add(CheckpointList::Catalog, 4 + encoded.size());
    return {};
  }
  Result<void> record(const CheckpointRecord& r) override {
    add(CheckpointList::Records, 4 + r.size);
    return {};
  }
  Result<void> index_entry(const CheckpointIndexEntry& e) override {
    add(CheckpointList::Index, encoded_index_entry_size(e));
    return {};
  }

  // One more item of `list` of `size` bytes in the payload (its length prefix included).
  void add(CheckpointList list, uint64_t size);

  // After the last item. A checkpoint of several parts with an item too large for a part of its
  // own is refused with the message of the limit it breaks (InvalidCatalogPayload).
  [[nodiscard]] Result<void> finish();

  // Valid after `finish`.
  [[nodiscard]] bool single() const { return single_; }
  [[nodiscard]] const std::vector<Part>& parts() const { return parts_; }
  // The bytes of every segment, headers included.
  [[nodiscard]] uint64_t framed_length() const;

 private:
  CheckpointLimits limits_;
  Form form_;
  Part whole_;                              // every item, as one payload of version 0
  std::vector<Part> parts_;                 // the parts being filled; `whole_` alone after a finish
  std::optional<EngineError> split_error_;  // the first item that fits in no part
  bool single_ = false;
};

// Lays items down as a layout placed them, into a sink that takes the bytes of each part:
//   Result<void> begin_part(uint64_t payload_length);
//   Result<std::span<uint8_t>> room(size_t n);   // n bytes to fill now; n <= kBlockBytes
//   Result<void> append(std::span<const uint8_t>);
//   Result<void> end_part(bool last);           // `last`: the checkpoint's last part
// `replay_from` is the offset each head names; `first_index` and `count` the part numbers its
// heads give (the layout's own, unless one part of a known sequence is encoded alone).
template <class Sink>
class CheckpointEncoder final : public CheckpointItems {
 public:
  CheckpointEncoder(const CheckpointLayout& layout, uint64_t replay_from, Sink& sink,
                    uint32_t first_index = 0, std::optional<uint32_t> count = std::nullopt)
      : layout_(layout),
        replay_from_(replay_from),
        sink_(sink),
        first_index_(first_index),
        count_(count.value_or(static_cast<uint32_t>(layout.parts().size()))) {}

  Result<void> catalog_entry(std::span<const uint8_t> encoded) override {
    return put(CheckpointList::Catalog, 4 + encoded.size(), [&](uint8_t* p) {
      p = put_little_endian(p, static_cast<uint32_t>(encoded.size()));
      if (!encoded.empty()) std::memcpy(p, encoded.data(), encoded.size());
    });
  }
  Result<void> record(const CheckpointRecord& r) override {
    return put(CheckpointList::Records, 4 + r.size,
               [&](uint8_t* p) { r.write(put_little_endian(p, static_cast<uint32_t>(r.size))); });
  }
  Result<void> index_entry(const CheckpointIndexEntry& e) override {
    return put(CheckpointList::Index, encoded_index_entry_size(e), [&](uint8_t* p) {
      p = put_little_endian(p, e.collection_id);
      *p++ = e.kind == IndexKind::Unique ? 1 : 2;
      *p++ = e.op == IndexOp::Insert ? 1 : 2;
      for (std::string_view s : {e.index_name, e.key, e.pk}) {
        p = put_little_endian(p, static_cast<uint32_t>(s.size()));
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
      }
    });
  }

  // The image split in two stretches that two encoders lay down side by side: one from the start
  // to the end of the records of part `part` (`finish_before_index`), one from that part's index
  // list on (`resume_at_index`, then its items and `finish`).
  void resume_at_index(size_t part) {
    part_ = part;
    list_ = static_cast<int>(CheckpointList::Records);
    left_ = 0;
  }
  [[nodiscard]] Result<void> finish_before_index(size_t part) {
    while (part_ < part || list_ != static_cast<int>(CheckpointList::Records) || left_ != 0)
      if (auto r = step(); !r) return r;
    return {};
  }

  // After the last item: the end of the last part.
  [[nodiscard]] Result<void> finish() {
    while (part_ < layout_.parts().size())
      if (auto r = step(); !r) return r;
    return {};
  }

 private:
  // Items larger than this are made beside the sink's blocks and copied in.
  static constexpr size_t kBlockBytes = Sink::kBlockBytes;

  template <class Fill>
  Result<void> put(CheckpointList list, uint64_t size, Fill&& fill) {
    const auto l = static_cast<int>(list);
    while (list_ != l || left_ == 0)
      if (auto r = step(); !r) return r;
    --left_;
    const auto n = static_cast<size_t>(size);
    if (n <= kBlockBytes) {
      auto room = sink_.room(n);
      if (!room) return fail(std::move(room.error()));
      fill(room->data());
      return {};
    }
    scratch_.resize(n);
    fill(scratch_.data());
    Result<void> r = sink_.append(scratch_);
    Bytes().swap(scratch_);
    return r;
  }

  // Writes `n` bytes that `fill` makes.
  template <class Fill>
  Result<void> raw(size_t n, Fill&& fill) {
    auto room = sink_.room(n);
    if (!room) return fail(std::move(room.error()));
    fill(room->data());
    return {};
  }

  // Moves on to the next list of the part, or the next part (its head and first list's count).
  Result<void> step() {
    assert(part_ < layout_.parts().size());
    const CheckpointLayout::Part& part = layout_.parts()[part_];
    if (list_ < 0) {
      if (auto r = sink_.begin_part(part.length); !r) return r;
      const bool single = layout_.single();
      const size_t head = single ? 2 + 8 : kCheckpointPartHeadSize;
      auto r = raw(head + 4, [&](uint8_t* p) {
        p = put_little_endian(p,
                              single ? kCheckpointPayloadVersion : kCheckpointPartPayloadVersion);
        p = put_little_endian(p, replay_from_);
        if (!single) {
          p = put_little_endian(p, first_index_ + static_cast<uint32_t>(part_));
          p = put_little_endian(p, count_);
        }
        put_little_endian(p, static_cast<uint32_t>(part.counts[0]));
      });
      list_ = 0;
      left_ = part.counts[0];
      return r;
    }
    if (list_ == static_cast<int>(CheckpointList::Catalog)) {
      list_ = static_cast<int>(CheckpointList::Records);
      left_ = part.counts[1];
      return raw(4, [&](uint8_t* p) { put_little_endian(p, static_cast<uint32_t>(left_)); });
    }
    if (list_ == static_cast<int>(CheckpointList::Records)) {
      list_ = static_cast<int>(CheckpointList::Index);
      left_ = part.counts[2];
      return raw(4 + 2 + 4, [&](uint8_t* p) {
        p = put_little_endian(p, static_cast<uint32_t>(kIndexPayloadHeadSize + part.index_bytes));
        p = put_little_endian(p, kIndexPayloadVersion);
        put_little_endian(p, static_cast<uint32_t>(left_));
      });
    }
    list_ = -1;
    ++part_;
    return sink_.end_part(part_ == layout_.parts().size());
  }

  const CheckpointLayout& layout_;
  uint64_t replay_from_;
  Sink& sink_;
  uint32_t first_index_;
  uint32_t count_;
  size_t part_ = 0;    // the part being written
  int list_ = -1;      // its list being written; -1 before its head
  uint64_t left_ = 0;  // items of that list still to come
  Bytes scratch_;
};

// The parts' payloads, each in a buffer of its own.
class CheckpointMemorySink {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  Result<void> begin_part(uint64_t payload_length) {
    payloads_.emplace_back().reserve(static_cast<size_t>(payload_length));
    return {};
  }
  Result<std::span<uint8_t>> room(size_t n) {
    Bytes& out = payloads_.back();
    out.resize(out.size() + n);
    return std::span<uint8_t>(out.data() + out.size() - n, n);
  }
  Result<void> append(std::span<const uint8_t> bytes) {
    payloads_.back().insert(payloads_.back().end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> end_part(bool) { return {}; }

  [[nodiscard]] std::vector<Bytes> take() && { return std::move(payloads_); }

 private:
  std::vector<Bytes> payloads_;
};

// The parts as segments in a store, back to back from `at`: each part's header and payload
// written in blocks of `kBlockBytes` as they fill, the header in front of the payload once the
// payload's checksum is known (in the part's first block when the part fits in it, else over the
// place left for it), and the checkpoint's last block kept back (`take_tail`), for the publish to
// write it together with its marker. The writes, and the checksums, are made in order on a thread
// of their own, so that the making of the next blocks goes on while the store takes the last ones;
// a few blocks are in flight at most, and the maker waits for one to come back when all are.
// After the first failed write nothing more is written, and the failure is returned to the maker
// at its next block and by `wait`, which returns once every write has been made. Until then the
// store is the sink's.
template <Store S>
class CheckpointStoreSink {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  CheckpointStoreSink(S& store, uint64_t at) : store_(store), next_(at), block_at_(at) {
    for (size_t i = 0; i < kBlocksInFlight; ++i) free_.emplace_back().reserve(kBlockBytes);
    block_ = take_free();
    handed_ = at;
  }
  // A sink that takes over a part another sink began (the second stretch of `CheckpointEncoder`):
  // its segment header at `part_at`, a payload of `payload_length` bytes, of which those before
  // `from` are the other's. That part's header is left to the caller, with `shared_checksum`.
  CheckpointStoreSink(S& store, uint64_t part_at, uint64_t payload_length, uint64_t from)
      : CheckpointStoreSink(store, from) {
    next_ = part_at + kSegmentHeaderSize + payload_length;
    queue([this, part_at, payload_length] {
      part_at_ = part_at;
      length_ = payload_length;
      crc_ = 0;
      shared_ = true;
    });
  }
  ~CheckpointStoreSink() { ignore_result(wait()); }  // a sink left early still ends its writes
  CheckpointStoreSink(const CheckpointStoreSink&) = delete;
  CheckpointStoreSink& operator=(const CheckpointStoreSink&) = delete;

  Result<void> begin_part(uint64_t payload_length) {
    // A part begins a block (the last one ended with the part before): its header's place first.
    assert(block_.empty() && block_at_ == next_);
    const uint64_t at = next_;
    next_ = at + kSegmentHeaderSize + payload_length;
    block_.resize(kSegmentHeaderSize);
    header_in_block_ = true;
    queue([this, at, payload_length] {
      part_at_ = at;
      length_ = payload_length;
      crc_ = 0;
    });
    return {};
  }
  Result<std::span<uint8_t>> room(size_t n) {
    if (block_.size() + n > kBlockBytes)
      if (auto r = flush(); !r) return fail(std::move(r.error()));
    block_.resize(block_.size() + n);
    return std::span<uint8_t>(block_.data() + block_.size() - n, n);
  }
  Result<void> append(std::span<const uint8_t> bytes) {
    if (auto r = flush(); !r) return r;
    write_block(Bytes(bytes.begin(), bytes.end()), Ending::None, false);
    return first_error();
  }
  Result<void> end_part(bool last) {
    write_block(std::move(block_), last ? Ending::Tail : Ending::Part, true);
    block_ = last ? Bytes() : take_free();
    return first_error();
  }

  // Stops in the middle of a part, which another sink goes on with: every write made, and then
  // the checksum of this sink's share of the part's payload.
  [[nodiscard]] Result<uint32_t> leave_part() {
    if (auto r = flush(); !r) return fail(std::move(r.error()));
    if (auto r = wait(); !r) return fail(std::move(r.error()));
    return crc_;
  }
  // After `wait`: of a sink that took over a part, the checksum of its share of the part's
  // payload; and of the sink that ended the last part, its last block and where it goes.
  [[nodiscard]] uint32_t shared_checksum() const { return shared_checksum_; }
  [[nodiscard]] std::pair<uint64_t, Bytes> take_tail() && { return {tail_at_, std::move(tail_)}; }

  // Every write made; the first failure, if any.
  [[nodiscard]] Result<void> wait() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return pending_ == 0; });
    if (error_) return fail(*error_);
    return {};
  }

 private:
  static constexpr size_t kBlocksInFlight = 4;
  // Bytes written between two requests to start writing back.
  static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

  // What a block ends: nothing, a part, or the last part (a block kept back).
  enum class Ending : uint8_t { None, Part, Tail };

  Result<void> flush() {
    if (block_.empty()) return first_error();
    write_block(std::move(block_), Ending::None, true);
    block_ = take_free();
    return first_error();
  }

  // Queues the writing of `bytes` at `block_at_`: checksummed but for a header's place in front,
  // then, when it ends a part, that part's header put in that place or written over the place it
  // left earlier. A block of the pool goes back to it once written.
  void write_block(Bytes bytes, Ending ending, bool pooled) {
    const uint64_t at = block_at_;
    block_at_ += bytes.size();
    const size_t header = header_in_block_ ? kSegmentHeaderSize : 0;
    header_in_block_ = false;
    // Shared, so that the task stays copyable for the queue; only the writer touches it.
    auto held = std::make_shared<Bytes>(std::move(bytes));
    queue([this, held, at, header, ending, pooled] {
      write_now(*held, at, header, ending);
      if (pooled && ending != Ending::Tail) {
        held->clear();
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(*held));
      }
    });
  }

  void write_now(Bytes& bytes, uint64_t at, size_t header, Ending ending) {
    if (failed()) return;
    crc_ = crc32c_extend(crc_, std::span<const uint8_t>(bytes).subspan(header));
    std::optional<std::array<uint8_t, kSegmentHeaderSize>> late_header;
    if (ending != Ending::None) {
      assert(at + bytes.size() == part_at_ + kSegmentHeaderSize + length_);
      if (shared_) {
        // The caller joins the two checksums and writes the header.
        shared_ = false;
        shared_checksum_ = crc_;
      } else {
        const auto made = encode_segment_header(SegmentKind::Checkpoint, length_, crc_);
        if (header != 0) {
          std::copy(made.begin(), made.end(), bytes.begin());
        } else {
          late_header = made;
        }
      }
    }
    if (ending == Ending::Tail) {
      tail_at_ = at;
      tail_ = std::move(bytes);
    } else if (!note(store_.write_at(at, bytes))) {
      return;
    }
    if (late_header && !note(store_.write_at(part_at_, *late_header))) return;
    hand_to_disk(at + (ending == Ending::Tail ? 0 : bytes.size()));
  }

  // Runs `task` on the writer after every task queued before it; `wait` waits for it.
  template <class Task>
  void queue(Task&& task) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    writer_.push([this, task = std::forward<Task>(task)]() mutable {
      task();
      std::lock_guard lock(mutex_);
      --pending_;
      returned_.notify_all();
    });
  }

  Bytes take_free() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty(); });
    Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  // The bytes written up to `end` go to the disk while the rest is made, where the store can start
  // that: the sync that ends the checkpoint then waits for the last few blocks only, not for the
  // whole image, which the system would otherwise keep in memory until then.
  void hand_to_disk(uint64_t end) {
    if constexpr (requires { store_.start_writeback(uint64_t{}, uint64_t{}); }) {
      if (end < handed_ + kWritebackBytes) return;
      store_.start_writeback(handed_, end - handed_);
      handed_ = end;
    }
  }

  // Keeps the first failure; true for a success.
  [[nodiscard]] bool note(Result<void> r) {
    if (r) return true;
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(r.error());
    return false;
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }
  Result<void> first_error() {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return {};
  }

  S& store_;
  // The maker's: the block being filled, where it goes, whether it begins with a part's header's
  // place, and where the next part's header goes.
  Bytes block_;
  uint64_t next_;
  uint64_t block_at_;
  bool header_in_block_ = false;
  // The writer's: the part being written (its header's offset, payload length, checksum so far),
  // whether its header is another sink's, the bytes before `handed_` asked to go to the disk, and
  // what is left for the caller.
  uint64_t part_at_ = 0;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
  bool shared_ = false;
  uint32_t shared_checksum_ = 0;
  uint64_t handed_ = 0;
  uint64_t tail_at_ = 0;
  Bytes tail_;
  // Shared with the writer, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Bytes> free_;
  size_t pending_ = 0;
  std::optional<EngineError> error_;
  TaskQueue writer_{1};  // last: destroyed first, its queue drained
};

}  // namespace tarnwick
