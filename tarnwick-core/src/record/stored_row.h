// The stored form of a row: one immutable, reference-counted allocation holding a compact,
// self-describing encoding of the row's values, read in place through views; and `RowPtr`, the
// counted pointer to one, which the row table, snapshots and query results share.
//
// Why. A `Row` is a tree of heap objects (a vector per map, a string per name and per text value),
// about ten times the bytes of the row's record. A stored row is the same values in one block of
// about the record's size, which a filter, a sort key or a conversion to Python reads without
// allocating and without chasing pointers.
//
// Encoding (all integers are unsigned LEB128 varints unless noted; "zigzag" maps a signed value
// v to (v << 1) ^ (v >> 63) first):
//
//   row      := count, count x entry               entries in ascending byte order of their names
//   entry    := name id, value                     id from `FieldNames` (record/field_names.h)
//   value    := tag u8, then by tag:
//     0 Bool       u8 0 or 1
//     1 Int64      zigzag          7 Timestamp   zigzag of the microseconds
//     2 Uint64     varint          3 Float64     u64 LE, the IEEE bits exactly as held
//     4 String     length, UTF-8 bytes           5 Bytes   length, bytes
//     6 Uuid       16 bytes
//     8 Null       nothing
//     9 List       count, body length, count x value
//    10 Object     count, body length, count x entry (ascending names, as in a row)
//
// The tags are the row values' own (RowValue::tag). A body length lets a reader step over a nested
// value without walking it. The encoding is made in this process only, by `StoredRow::encode` from
// a `Row` or by `RecordTranscoder` (record/record_transcoder.h) from a record it has checked in
// full or from the values of a row write it checks against its layout, and is never written to a
// file or read from anywhere else, so readers trust it: there is deliberately no way to make a
// stored row from unchecked bytes.
//
// Reading. `find` walks the entries of the row (then of each Object on a path) comparing name ids;
// a name that has no id is on no stored row. `ResolvedPath` turns a path's names into ids once, so
// that a query reads the same path in many rows without looking a name up each time. Views point
// into the row and are valid while a `RowPtr` to it lives. `decode` gives the `Row` back, equal to
// the one encoded; the paths that change rows (merges, backfills, rebuilds, images) use it.
//
// Thread safety: a stored row never changes after `encode`, so any number of threads may read it;
// the reference count is atomic, so `RowPtr`s to one row may be copied and dropped on any thread.
//
// Memory. A row made one at a time (a write, a replay, a merge) is one heap allocation of its own.
// The rows of a checkpoint load, a million at a time on several threads, are made in the blocks
// of a `StoredRowSlab` instead: each loading thread carves its rows one after another out of large
// blocks (util/large_block.h), which fault in once per large page and make one allocation for tens
// of thousands of rows; so are the new rows of a transaction past its first thousand row writes (a
// bulk load, db/database.h). Such a row is still freed on its own, by whichever reference goes
// last, on any thread: it finds its block by its `block_offset_`, and the block, which counts its
// live rows, is freed with the last of them. The cost: a block outlives its rows until the last one
// goes, so rows replaced or deleted after a load give back no memory while another row of their
// block lives. A workload that replaces the loaded rows one by one holds their blocks, besides the
// new rows, until nearly all of them are replaced: at most the loaded rows' memory again, once.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "util/ignore_result.h"

namespace tarnwick {

namespace stored_row_detail {

inline uint64_t read_varint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80u) == 0) return v;
  }
}

// The first byte after the value at `p`.
const uint8_t* skip_value(const uint8_t* p);

inline size_t varint_size(uint64_t v) { return static_cast<size_t>(std::bit_width(v | 1) + 6) / 7; }

inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// The bytes of a scalar's stored form (its tag byte included), and the writing of it.
size_t scalar_size(ScalarView v);
uint8_t* put_scalar(uint8_t* p, ScalarView v);

}  // namespace stored_row_detail

class ValueView;

// The names of a field path as name ids, looked up once. A path with a segment no stored row uses
// (no id yet) stays unresolved and is found in no row.
class ResolvedPath {
 public:
  ResolvedPath() = default;
  explicit ResolvedPath(std::span<const std::string> segments);
  explicit ResolvedPath(const FieldPath& path)
      : ResolvedPath(std::span<const std::string>(path.segments)) {}

  [[nodiscard]] bool resolved() const { return resolved_; }
  [[nodiscard]] std::span<const uint32_t> ids() const { return ids_; }

 private:
  std::vector<uint32_t> ids_;
  bool resolved_ = false;
};

// The elements of a List, or the entries of an Object or a row, one at a time:
//   for (ItemCursor c = view.items(); c.next();) use(c.name_id(), c.value());
class ItemCursor {
 public:
  ItemCursor() = default;
  // The next item; false after the last.
  bool next();
  // Of the current item; `name_id` only for entries (0 for list elements).
  [[nodiscard]] uint32_t name_id() const { return name_id_; }
  [[nodiscard]] ValueView value() const;

 private:
  friend class ValueView;
  friend class StoredRow;
  ItemCursor(const uint8_t* at, uint64_t count, bool entries)
      : at_(at), left_(count), entries_(entries) {}
  const uint8_t* at_ = nullptr;
  const uint8_t* value_ = nullptr;
  uint64_t left_ = 0;
  uint32_t name_id_ = 0;
  bool entries_ = false;
};

// One value inside a stored row.
class ValueView {
 public:
  // 0 to 7 a scalar's tag, 8 Null, 9 List, 10 Object (RowValue::tag).
  [[nodiscard]] uint8_t tag() const { return *at_; }
  [[nodiscard]] bool is_scalar() const { return tag() < RowValue::kNullTag; }
  [[nodiscard]] bool is_null() const { return tag() == RowValue::kNullTag; }
  [[nodiscard]] bool is_list() const { return tag() == RowValue::kListTag; }
  [[nodiscard]] bool is_object() const { return tag() == RowValue::kObjectTag; }

  // The scalar in place. Precondition: `is_scalar()`.
  [[nodiscard]] ScalarView scalar() const;
  // The scalar, or none for Null, a List or an Object.
  [[nodiscard]] std::optional<ScalarView> as_scalar() const {
    if (!is_scalar()) return std::nullopt;
    return scalar();
  }
  // Elements of a List, entries of an Object (precondition: one of the two).
  [[nodiscard]] uint64_t count() const;
  [[nodiscard]] ItemCursor items() const;
  // The member of an Object; none when absent or when this is no Object.
  [[nodiscard]] std::optional<ValueView> member(uint32_t name_id) const;

  // An owned copy as a row value.
  [[nodiscard]] RowValue decode() const;

 private:
  friend class ItemCursor;
  friend class RecordTranscoder;
  friend class StoredRow;
  explicit ValueView(const uint8_t* at) : at_(at) {}
  const uint8_t* at_;
};

class RowPtr;
class RecordTranscoder;
class StoredRow;

// Stored rows made many at a time on one thread, for a bulk load: told how many bytes of rows to
// expect (`expect`), it carves rows one after another out of blocks of up to `kBlockBytes`, each
// block sized by what is still expected. Rows beyond what it expects, and rows too large to share a
// block, get allocations of their own. One slab is used by one thread at a time; the rows it made
// are shared and freed like any other, on any thread, and outlive the slab. A block's head counts
// its live rows plus one while its slab carves it; whoever drops the count to zero frees it.
//
// Under AddressSanitizer a row that dies in a block has its bytes poisoned, so that a use after
// its last reference is still reported, as it would be for a row of its own in the heap.
class StoredRowSlab {
 public:
  static constexpr size_t kBlockBytes = size_t{4} << 20;

  StoredRowSlab() = default;
  StoredRowSlab(const StoredRowSlab&) = delete;
  StoredRowSlab& operator=(const StoredRowSlab&) = delete;
  ~StoredRowSlab();

  // About `bytes` more bytes of rows are coming.
  void expect(size_t bytes) { expected_ += bytes; }
  // At least `bytes` more bytes of rows are coming, for a maker that does not know how many rows
  // it will make: told so before each row, it carves whole blocks.
  void expect_at_least(size_t bytes) { expected_ = std::max(expected_, bytes); }

 private:
  friend class StoredRow;
  friend struct EngineTesting;  // the tests' door to private state (tests/test_entry_points.h)
  // Bytes of the blocks of every slab that are not yet freed (held by a row or by their slab).
  [[nodiscard]] static size_t bytes_held() noexcept;
  struct Block;
  // Room for a row whose allocation takes `bytes`; null when it is to get its own.
  [[nodiscard]] void* place(size_t bytes);

  Block* block_ = nullptr;  // the block rows are carved from; the slab holds it
  size_t used_ = 0;         // its bytes taken, head included
  size_t expected_ = 0;     // bytes of rows expected and not yet made
};

class StoredRow {
 public:
  StoredRow(const StoredRow&) = delete;
  StoredRow& operator=(const StoredRow&) = delete;

  // The stored form of `row`; interns the names it uses.
  [[nodiscard]] static RowPtr encode(const Row& row);
  // The row, equal to the one encoded.
  [[nodiscard]] Row decode() const;

  [[nodiscard]] uint64_t field_count() const;
  [[nodiscard]] ItemCursor entries() const;
  // The top-level value of a name id.
  [[nodiscard]] std::optional<ValueView> find(uint32_t name_id) const;
  // The value at a path: the top-level value of the first id, then a member of an Object for each
  // further id. None when a step is missing or not an Object, for an empty path and for an
  // unresolved one (as find_value_at_path over the decoded row).
  [[nodiscard]] std::optional<ValueView> find(const ResolvedPath& path) const;
  // The same by names, looked up on every call: for callers that read one path once.
  [[nodiscard]] std::optional<ValueView> find_named(std::span<const std::string> path) const;

  // Equality of the rows held: a row has one encoding, so two stored rows are equal exactly when
  // their bytes are (and a stored row equals a `Row` when it decodes to it).
  friend bool operator==(const StoredRow& a, const StoredRow& b);
  friend bool operator==(const StoredRow& a, const Row& b) { return a.decode() == b; }

  // Bytes of the encoding, and of the whole allocation (the header included).
  [[nodiscard]] size_t encoded_size() const;
  [[nodiscard]] size_t allocation_size() const { return sizeof(StoredRow) + encoded_size(); }

 private:
  friend class RowPtr;
  friend class RecordTranscoder;
  friend class StoredRowSlab;
  StoredRow() = default;
  // A row of `encoded` bytes, to be written at `bytes()` before it is shared: in a block of
  // `slab` where it has room, else an allocation of its own.
  [[nodiscard]] static StoredRow* allocate(size_t encoded, StoredRowSlab* slab = nullptr);
  // Frees a row whose last reference went.
  static void free(StoredRow* row) noexcept;
  [[nodiscard]] const uint8_t* bytes() const {
    return reinterpret_cast<const uint8_t*>(this) + sizeof(StoredRow);
  }
  [[nodiscard]] uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this) + sizeof(StoredRow); }
  mutable std::atomic<uint32_t> refs_{1};
  // Of a row made in a slab's block: its distance in bytes from the block's head; 0 for a row of
  // its own.
  uint32_t block_offset_ = 0;
};

// A counted reference to a stored row (null or one row). Copies share the row; the last one to go
// frees it.
class RowPtr {
 public:
  RowPtr() noexcept = default;
  RowPtr(std::nullptr_t) noexcept {}  // NOLINT: null converts
  RowPtr(const RowPtr& other) noexcept : row_(other.row_) {
    if (row_ != nullptr) row_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  RowPtr(RowPtr&& other) noexcept : row_(other.row_) { other.row_ = nullptr; }
  RowPtr& operator=(RowPtr other) noexcept {
    std::swap(row_, other.row_);
    return *this;
  }
  ~RowPtr() { release(); }

  [[nodiscard]] const StoredRow* get() const { return row_; }
  const StoredRow& operator*() const { return *row_; }
  const StoredRow* operator->() const { return row_; }
  explicit operator bool() const { return row_ != nullptr; }
  friend bool operator==(const RowPtr& a, std::nullptr_t) { return a.row_ == nullptr; }
  friend bool operator==(const RowPtr& a, const RowPtr& b) { return a.row_ == b.row_; }
  // Asks for the row's count, about to be changed by a copy or a release of this reference.
  friend void prefetch_for_change(const RowPtr& p) noexcept { p.prefetch_count(); }

 private:
  friend class StoredRow;
  friend class RecordTranscoder;
  explicit RowPtr(StoredRow* adopted) : row_(adopted) {}
  void release() noexcept;
  void prefetch_count() const noexcept {
    if (row_ != nullptr) __builtin_prefetch(&row_->refs_, 1);
  }
  StoredRow* row_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The hot reads, inline.

inline ValueView ItemCursor::value() const { return ValueView(value_); }

inline bool ItemCursor::next() {
  if (left_ == 0) return false;
  --left_;
  if (entries_) name_id_ = static_cast<uint32_t>(stored_row_detail::read_varint(at_));
  value_ = at_;
  at_ = stored_row_detail::skip_value(at_);
  return true;
}

inline ScalarView ValueView::scalar() const {
  const uint8_t* p = at_ + 1;
  const auto tag = static_cast<ScalarTag>(*at_);
  switch (tag) {
    case ScalarTag::Bool: return ScalarView::number(tag, *p != 0 ? 1 : 0);
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: {
      const uint64_t z = stored_row_detail::read_varint(p);
      return ScalarView::number(tag, (z >> 1) ^ (~(z & 1) + 1));
    }
    case ScalarTag::Uint64: return ScalarView::number(tag, stored_row_detail::read_varint(p));
    case ScalarTag::Float64: {
      uint64_t bits;
      std::memcpy(&bits, p, 8);
      return ScalarView::number(tag, bits);
    }
    case ScalarTag::String:
    case ScalarTag::Bytes: {
      const uint64_t n = stored_row_detail::read_varint(p);
      return ScalarView::bytes_of(tag, std::span<const uint8_t>(p, n));
    }
    case ScalarTag::Uuid: return ScalarView::bytes_of(tag, std::span<const uint8_t>(p, 16));
  }
  return {};
}

inline uint64_t ValueView::count() const {
  const uint8_t* p = at_ + 1;
  return stored_row_detail::read_varint(p);
}

inline ItemCursor ValueView::items() const {
  const uint8_t* p = at_ + 1;
  const uint64_t n = stored_row_detail::read_varint(p);
  ignore_result(stored_row_detail::read_varint(p));  // body length, passed over
  return ItemCursor(p, n, is_object());
}

inline std::optional<ValueView> ValueView::member(uint32_t name_id) const {
  if (!is_object()) return std::nullopt;
  for (ItemCursor c = items(); c.next();) {
    if (c.name_id() == name_id) return c.value();
  }
  return std::nullopt;
}

inline ItemCursor StoredRow::entries() const {
  const uint8_t* p = bytes();
  const uint64_t n = stored_row_detail::read_varint(p);
  return ItemCursor(p, n, true);
}

inline std::optional<ValueView> StoredRow::find(uint32_t name_id) const {
  for (ItemCursor c = entries(); c.next();) {
    if (c.name_id() == name_id) return c.value();
  }
  return std::nullopt;
}

inline std::optional<ValueView> StoredRow::find(const ResolvedPath& path) const {
  const std::span<const uint32_t> ids = path.ids();
  if (!path.resolved() || ids.empty()) return std::nullopt;
  std::optional<ValueView> at = find(ids.front());
  for (size_t i = 1; at && i < ids.size(); ++i) at = at->member(ids[i]);
  return at;
}

inline void RowPtr::release() noexcept {
  if (row_ != nullptr && row_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    StoredRow::free(row_);
  row_ = nullptr;
}

}  // namespace tarnwick
