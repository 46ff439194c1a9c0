// The bytes of one key or primary key as the index trees (index/state.h) hold them: up to
// `kInlineCapacity` bytes inside the object itself, a longer string in a heap block of its own.
//
// Why. Index keys and primary keys are mostly short (an 8-byte word, a name, an e-mail address),
// and a tree descent compares a key with several keys of every node on its way. Held in place,
// those compares read only the node, where a string on the heap costs a cache miss each in a large
// tree; and copying a node, which path copying does for every shared node a change passes, copies
// them without allocating.
//
// Order: bytewise, a shorter prefix first (the order of std::string and of `Bytes`). The unused
// inline bytes are kept zero, so two inline keys, read as big-endian words of eight bytes, order
// by their first differing word; the first decides alone when either key is within it.
//
// A plain value: not thread-safe to change, safe to read from any number of threads.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "record/primary_key_order.h"
#include "util/bytes.h"

namespace tarnwick {

class KeyBytes {
 public:
  static constexpr size_t kInlineCapacity = 31;

  KeyBytes() noexcept = default;
  // Implicit, like std::string's: a key is made from whatever holds its bytes.
  KeyBytes(std::string_view bytes) { assign(bytes); }  // NOLINT(google-explicit-constructor)
  KeyBytes(const std::string& bytes) : KeyBytes(std::string_view(bytes)) {}  // NOLINT
  KeyBytes(const char* bytes) : KeyBytes(std::string_view(bytes)) {}         // NOLINT
  KeyBytes(std::span<const uint8_t> bytes)                                   // NOLINT
      : KeyBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

  KeyBytes(const KeyBytes& other) {
    if (other.on_heap()) {
      assign(other.view());
    } else {
      std::memcpy(buf_, other.buf_, sizeof buf_);
      size_ = other.size_;
    }
  }
  KeyBytes(KeyBytes&& other) noexcept : size_(other.size_) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    other.reset_empty();
  }
  KeyBytes& operator=(const KeyBytes& other) {
    if (this != &other) {
      KeyBytes copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  KeyBytes& operator=(KeyBytes&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(buf_, other.buf_, sizeof buf_);
      size_ = other.size_;
      other.reset_empty();
    }
    return *this;
  }
  ~KeyBytes() { release(); }

  [[nodiscard]] size_t size() const noexcept { return on_heap() ? heap_size() : size_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const char* data() const noexcept { return on_heap() ? heap_data() : buf_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept {
    return view();
  }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::span<const uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const uint8_t*>(data()), size()};
  }

  friend bool operator==(const KeyBytes& a, const KeyBytes& b) noexcept {
    if (!a.on_heap() && !b.on_heap())
      return a.size_ == b.size_ && std::memcmp(a.buf_, b.buf_, a.size_) == 0;
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const KeyBytes& a, const KeyBytes& b) noexcept {
    if (!a.on_heap() && !b.on_heap()) {
      const uint64_t x = a.word(0), y = b.word(0);
      if (x != y) return x <=> y;
      // Equal heads with either key within them: the shorter is a prefix of the other.
      if (a.size_ <= 8 || b.size_ <= 8) return a.size_ <=> b.size_;
      // The rest word by word; the last word ends with the size, which orders keys equal up to
      // the shorter one's end (and zero after it) as a prefix before the longer.
      for (size_t i = 1; i < sizeof(KeyBytes) / 8; ++i) {
        const uint64_t p = a.word(i), q = b.word(i);
        if (p != q) return p <=> q;
      }
      return std::strong_ordering::equal;
    }
    return a.view().compare(b.view()) <=> 0;
  }

 private:
  static constexpr uint8_t kOnHeap = 0xFF;

  [[nodiscard]] bool on_heap() const noexcept { return size_ == kOnHeap; }
  [[nodiscard]] char* heap_data() const noexcept {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  [[nodiscard]] size_t heap_size() const noexcept {
    size_t n;
    std::memcpy(&n, buf_ + sizeof(char*), sizeof n);
    return n;
  }
  // Inline bytes 8i to 8i+7 as a big-endian word: their byte order as integer order. The last
  // word's last byte is the size.
  static_assert(kInlineCapacity == 31, "four words: the inline bytes, then the size");
  [[nodiscard]] uint64_t word(size_t i) const noexcept {
    char bytes[8];
    if (8 * i + 8 <= sizeof buf_) {
      std::memcpy(bytes, buf_ + 8 * i, 8);
    } else {
      std::memcpy(bytes, buf_ + 8 * i, 7);
      bytes[7] = static_cast<char>(size_);
    }
    return big_endian_word(bytes);
  }

  // Precondition: holds nothing of its own (new, released or moved from).
  void assign(std::string_view bytes) {
    if (bytes.size() <= kInlineCapacity) {
      std::memset(buf_, 0, sizeof buf_);
      if (!bytes.empty()) std::memcpy(buf_, bytes.data(), bytes.size());
      size_ = static_cast<uint8_t>(bytes.size());
      return;
    }
    char* p = new char[bytes.size()];
    std::memcpy(p, bytes.data(), bytes.size());
    const size_t n = bytes.size();
    std::memcpy(buf_, &p, sizeof p);
    std::memcpy(buf_ + sizeof p, &n, sizeof n);
    size_ = kOnHeap;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }
  // Only the bytes a head reads need clearing: the rest of an empty key is never read.
  void reset_empty() noexcept {
    std::memset(buf_, 0, 8);
    size_ = 0;
  }

  // Inline: the bytes, zero after the last. On the heap: the block's pointer, then its size.
  char buf_[kInlineCapacity] = {};
  uint8_t size_ = 0;  // the inline byte count, or kOnHeap
};

static_assert(sizeof(KeyBytes) == 32);

// The order of the primary keys filed under one key of a non-unique index: `PrimaryKeyOrder`, the
// table's order of their rows, so that rows inserted in ascending order of integer primary keys
// file their entries side by side at the end of each key's run rather than all over it.
[[nodiscard]] inline std::strong_ordering pk_order(const KeyBytes& a, const KeyBytes& b) noexcept {
  if (a.size() == 8 && b.size() == 8)
    return PrimaryKeyOrder::value_word(a.data()) <=> PrimaryKeyOrder::value_word(b.data());
  return PrimaryKeyOrder::compare(a.view(), b.view());
}

}  // namespace tarnwick
