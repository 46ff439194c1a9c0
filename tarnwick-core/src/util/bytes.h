// Little-endian byte writing and bounds-checked reading, shared by every payload codec.
//
// `ByteReader` never reads past its buffer: each read returns std::nullopt (`skip`: false) when
// fewer bytes remain than the item needs and then leaves the position unchanged. It reports only
// that something was short; each codec turns that into its own error with its own message.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/unicode.h"

namespace tarnwick {

using Bytes = std::vector<uint8_t>;

// The four and the eight bytes at `p` read as little-endian integers, the order every length and
// number of the file's formats is stored in.
[[nodiscard]] inline uint32_t little_endian_u32(const void* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
[[nodiscard]] inline uint64_t little_endian_u64(const void* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Writes `v` at `p` in little-endian order, for writers that put a format's bytes straight where
// they go; returns the first byte after it.
template <class T>
uint8_t* put_little_endian(uint8_t* p, T v) noexcept {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(T));
  return p + sizeof(T);
}

// The eight bytes at `p` as a big-endian word: their byte order is the word's integer order.
[[nodiscard]] inline uint64_t big_endian_word(const void* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes initial) : buf_(std::move(initial)) {}

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { put_le(v); }
  void u32(uint32_t v) { put_le(v); }
  void u64(uint64_t v) { put_le(v); }
  void i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le(bits);
  }
  void raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }

  [[nodiscard]] size_t size() const { return buf_.size(); }
  [[nodiscard]] const Bytes& bytes() const& { return buf_; }
  [[nodiscard]] Bytes take() && { return std::move(buf_); }

 private:
  // One append of the value's bytes in little-endian order (one capacity check, not one a byte).
  template <class T>
  void put_le(T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    buf_.insert(buf_.end(), bytes, bytes + sizeof(T));
  }
  Bytes buf_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  [[nodiscard]] size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }

  [[nodiscard]] std::optional<uint8_t> u8() { return get_le<uint8_t>(); }
  [[nodiscard]] std::optional<uint16_t> u16() { return get_le<uint16_t>(); }
  [[nodiscard]] std::optional<uint32_t> u32() { return get_le<uint32_t>(); }
  [[nodiscard]] std::optional<uint64_t> u64() { return get_le<uint64_t>(); }
  [[nodiscard]] std::optional<int64_t> i64() {
    auto v = get_le<uint64_t>();
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  [[nodiscard]] std::optional<double> f64() {
    auto v = get_le<uint64_t>();
    if (!v) return std::nullopt;
    double d;
    std::memcpy(&d, &*v, sizeof d);
    return d;
  }
  // The next n bytes, or nullopt when fewer remain.
  [[nodiscard]] std::optional<std::span<const uint8_t>> take(uint64_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  [[nodiscard]] bool skip(uint64_t n) { return take(n).has_value(); }

 private:
  template <class T>
  std::optional<T> get_le() {
    if (sizeof(T) > remaining()) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Writes fields one after another, little-endian, into memory sized for them beforehand: for
// layouts whose size is known before they are written, which need no growing buffer.
class FieldWriter {
 public:
  explicit FieldWriter(uint8_t* at) : at_(at) {}
  void u8(uint8_t v) { *at_++ = v; }
  template <class T>
  void le(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) *at_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void raw(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  // A u32 length, then the bytes.
  void field(const void* data, size_t size) {
    le(static_cast<uint32_t>(size));
    raw(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  }
  [[nodiscard]] const uint8_t* at() const { return at_; }

 private:
  uint8_t* at_;
};

// Room for `more` items beyond those `list` holds, growing it geometrically: a list that several
// payloads append to is copied O(1) times per item, however many payloads there are.
template <class T, class Allocator>
void reserve_for_more(std::vector<T, Allocator>& list, size_t more) {
  if (list.capacity() - list.size() < more)
    list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

// The bytes are well-formed UTF-8 (the rule of `is_valid_utf8(std::string_view)` in
// util/unicode.h).
[[nodiscard]] inline bool is_valid_utf8(std::span<const uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace tarnwick
