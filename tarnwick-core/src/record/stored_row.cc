#include "record/stored_row.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <new>

#include "record/field_names.h"
#include "util/ignore_result.h"
#include "util/large_block.h"

namespace tarnwick {

namespace stored_row_detail {

const uint8_t* skip_value(const uint8_t* p) {
  const uint8_t tag = *p++;
  switch (tag) {
    case 0: return p + 1;
    case 1:
    case 2:
    case 7: ignore_result(read_varint(p)); return p;  // the value, passed over
    case 3: return p + 8;
    case 4:
    case 5: {
      const uint64_t n = read_varint(p);
      return p + n;
    }
    case 6: return p + 16;
    case RowValue::kListTag:
    case RowValue::kObjectTag: {
      ignore_result(read_varint(p));  // count, passed over
      const uint64_t body = read_varint(p);
      return p + body;
    }
    default: return p;  // Null
  }
}

size_t scalar_size(ScalarView v) {
  switch (v.tag()) {
    case ScalarTag::Bool: return 2;
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: return 1 + varint_size(zigzag(v.as_int64()));
    case ScalarTag::Uint64: return 1 + varint_size(v.as_uint64());
    case ScalarTag::Float64: return 9;
    case ScalarTag::String:
    case ScalarTag::Bytes: return 1 + varint_size(v.as_bytes().size()) + v.as_bytes().size();
    case ScalarTag::Uuid: return 17;
  }
  return 1;  // unreachable: every tag is listed above
}

uint8_t* put_scalar(uint8_t* p, ScalarView v) {
  *p++ = static_cast<uint8_t>(v.tag());
  switch (v.tag()) {
    case ScalarTag::Bool: *p++ = v.as_bool() ? 1 : 0; return p;
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: return put_varint(p, zigzag(v.as_int64()));
    case ScalarTag::Uint64: return put_varint(p, v.as_uint64());
    case ScalarTag::Float64: {
      const uint64_t bits = v.as_uint64();
      std::memcpy(p, &bits, 8);
      return p + 8;
    }
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: {
      const std::span<const uint8_t> b = v.as_bytes();
      if (v.tag() != ScalarTag::Uuid) p = put_varint(p, b.size());
      if (!b.empty()) std::memcpy(p, b.data(), b.size());
      return p + b.size();
    }
  }
  return p;  // unreachable: every tag is listed above
}

}  // namespace stored_row_detail

namespace {

using stored_row_detail::put_scalar;
using stored_row_detail::put_varint;
using stored_row_detail::read_varint;
using stored_row_detail::scalar_size;
using stored_row_detail::varint_size;
using stored_row_detail::zigzag;

// An encoding in two passes over the row: `measure` takes the name id of every entry and the body
// length of every container, in the order `put` writes them, so that `put` looks nothing up twice
// and writes straight into the final allocation.
class Encoder {
 public:
  size_t measure_row(const Row& row) {
    ids_.clear();
    bodies_.clear();
    return varint_size(row.size()) + measure_entries(row);
  }
  void put_row(uint8_t* p, const Row& row) {
    next_id_ = 0;
    next_body_ = 0;
    p = put_varint(p, row.size());
    put_entries(p, row);
  }
  // Whether a rare large row left buffers that are not worth keeping.
  [[nodiscard]] bool oversized() const { return ids_.capacity() + bodies_.capacity() > 4096; }

 private:
  size_t measure_entries(const ValueMap& map) {
    size_t n = 0;
    for (const auto& [name, member] : map) {
      const uint32_t id = FieldNames::intern(name);
      ids_.push_back(id);
      n += varint_size(id) + measure(member);
    }
    return n;
  }

  size_t measure(const RowValue& value) {
    if (value.is_null()) return 1;
    if (const ScalarValue* s = value.as_scalar()) return scalar_size(ScalarView::of(*s));
    const size_t slot = bodies_.size();
    bodies_.push_back(0);
    size_t body = 0;
    size_t count = 0;
    if (const RowValue::List* items = value.as_list()) {
      count = items->size();
      for (const RowValue& item : *items) body += measure(item);
    } else {
      count = value.as_object()->size();
      body = measure_entries(*value.as_object());
    }
    bodies_[slot] = body;
    return 1 + varint_size(count) + varint_size(body) + body;
  }

  uint8_t* put_entries(uint8_t* p, const ValueMap& map) {
    for (const auto& [name, member] : map) {
      p = put_varint(p, ids_[next_id_++]);
      p = put(p, member);
    }
    return p;
  }

  uint8_t* put(uint8_t* p, const RowValue& value) {
    if (const ScalarValue* s = value.as_scalar()) return put_scalar(p, ScalarView::of(*s));
    *p++ = value.tag();
    if (value.is_null()) return p;
    const uint64_t body = bodies_[next_body_++];
    if (const RowValue::List* items = value.as_list()) {
      p = put_varint(p, items->size());
      p = put_varint(p, body);
      for (const RowValue& item : *items) p = put(p, item);
      return p;
    }
    const ValueMap& object = *value.as_object();
    p = put_varint(p, object.size());
    p = put_varint(p, body);
    return put_entries(p, object);
  }

  std::vector<uint32_t> ids_;     // of every entry, in writing order
  std::vector<uint64_t> bodies_;  // body length of every container, in writing order
  size_t next_id_ = 0;
  size_t next_body_ = 0;
};

ValueMap decode_entries(ItemCursor c, uint64_t count) {
  ValueMap out;
  out.reserve(count);
  while (c.next()) out.insert(std::string(FieldNames::name(c.name_id())), c.value().decode());
  return out;
}

}  // namespace

ResolvedPath::ResolvedPath(std::span<const std::string> segments) {
  ids_.reserve(segments.size());
  for (const std::string& segment : segments) {
    std::optional<uint32_t> id = FieldNames::find(segment);
    if (!id) return;
    ids_.push_back(*id);
  }
  resolved_ = true;
}

RowValue ValueView::decode() const {
  if (is_null()) return RowValue::null();
  if (is_scalar()) return RowValue(scalar().to_value());
  if (is_list()) {
    RowValue::List out;
    out.reserve(count());
    for (ItemCursor c = items(); c.next();) out.push_back(c.value().decode());
    return RowValue::list(std::move(out));
  }
  return RowValue::object(decode_entries(items(), count()));
}

RowPtr StoredRow::encode(const Row& row) {
  thread_local Encoder encoder;  // its buffers serve every row this thread encodes
  StoredRow* stored = allocate(encoder.measure_row(row));
  encoder.put_row(stored->bytes(), row);
  if (encoder.oversized()) encoder = Encoder();
  return RowPtr(stored);
}

// ---------------------------------------------------------------------------------------------
// Rows in blocks.

namespace {

// Rows in a block start on this boundary, so that each has the shadow granules of
// AddressSanitizer to itself and can be poisoned alone.
constexpr size_t kRowAlignment = 8;
static_assert(alignof(StoredRow) <= kRowAlignment);
// A row larger than this gets an allocation of its own rather than a block's tail.
constexpr size_t kMaxRowInBlock = StoredRowSlab::kBlockBytes / 16;

constexpr size_t aligned(size_t bytes) {
  return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

constinit std::atomic<size_t> g_block_bytes{0};

}  // namespace

struct StoredRowSlab::Block {
  std::atomic<size_t> live{1};  // rows alive in the block, plus the slab's hold while it carves
  size_t bytes = 0;             // the whole block, as allocated

  // Drops one row's (or the slab's) hold; the last one frees the block.
  void drop() noexcept {
    if (live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const size_t n = bytes;
    g_block_bytes.fetch_sub(n, std::memory_order_relaxed);
    this->~Block();
    ASAN_UNPOISON_MEMORY_REGION(this, n);
    free_large_block(this, n);
  }
};

StoredRowSlab::~StoredRowSlab() {
  if (block_ == nullptr) return;
  // No row is carved from the rest of the block: its part of a large page goes back now, rather
  // than when the block's last row goes.
  release_large_block_tail(block_, block_->bytes, used_);
  block_->drop();
}

size_t StoredRowSlab::bytes_held() noexcept {
  return g_block_bytes.load(std::memory_order_relaxed);
}

void* StoredRowSlab::place(size_t bytes) {
  const size_t need = aligned(bytes);
  constexpr size_t kHeadBytes = aligned(sizeof(Block));  // the rows follow the head
  if (block_ == nullptr || block_->bytes - used_ < need) {
    if (expected_ == 0 || need > kMaxRowInBlock) return nullptr;
    if (block_ != nullptr) block_->drop();
    block_ = nullptr;
    const size_t size = kHeadBytes + std::clamp(expected_, need, kBlockBytes - kHeadBytes);
    block_ = ::new (allocate_large_block(size)) Block;
    block_->bytes = size;
    used_ = kHeadBytes;
    g_block_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  void* at = reinterpret_cast<std::byte*>(block_) + used_;
  used_ += need;
  expected_ -= std::min(expected_, need);
  block_->live.fetch_add(1, std::memory_order_relaxed);
  return at;
}

StoredRow* StoredRow::allocate(size_t encoded, StoredRowSlab* slab) {
  const size_t bytes = sizeof(StoredRow) + encoded;
  if (void* at = slab != nullptr ? slab->place(bytes) : nullptr) {
    auto* row = ::new (at) StoredRow();
    // Below the block's size, which is at most `kBlockBytes`.
    row->block_offset_ = static_cast<uint32_t>(static_cast<std::byte*>(at) -
                                               reinterpret_cast<std::byte*>(slab->block_));
    return row;
  }
  return ::new (::operator new(bytes)) StoredRow();
}

void StoredRow::free(StoredRow* row) noexcept {
  const uint32_t offset = row->block_offset_;
  if (offset == 0) {
    row->~StoredRow();
    ::operator delete(static_cast<void*>(row));
    return;
  }
  auto* block = reinterpret_cast<StoredRowSlab::Block*>(reinterpret_cast<std::byte*>(row) - offset);
#if defined(__SANITIZE_ADDRESS__)
  const size_t size = aligned(row->allocation_size());
  row->~StoredRow();
  ASAN_POISON_MEMORY_REGION(row, size);
#else
  row->~StoredRow();
#endif
  block->drop();
}

Row StoredRow::decode() const { return decode_entries(entries(), field_count()); }

uint64_t StoredRow::field_count() const {
  const uint8_t* p = bytes();
  return read_varint(p);
}

std::optional<ValueView> StoredRow::find_named(std::span<const std::string> path) const {
  return find(ResolvedPath(path));
}

bool operator==(const StoredRow& a, const StoredRow& b) {
  const size_t n = a.encoded_size();
  return n == b.encoded_size() && std::memcmp(a.bytes(), b.bytes(), n) == 0;
}

size_t StoredRow::encoded_size() const {
  const uint8_t* p = bytes();
  uint64_t n = read_varint(p);
  for (; n > 0; --n) {
    ignore_result(read_varint(p));  // passed over
    p = stored_row_detail::skip_value(p);
  }
  return static_cast<size_t>(p - bytes());
}

}  // namespace tarnwick
