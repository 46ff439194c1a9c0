// Scalar values: the eight typed leaves of every row, with their record codec, key bytes, order,
// order-preserving sort key and diagnostic text; and the record cursor every record decoder reads
// through.
//
// Record layout of one scalar (little-endian, fixed width):
//
//   +-----+--------------------------------------------------------------+
//   | tag | payload                                                      |
//   +-----+--------------------------------------------------------------+
//     u8    Bool: u8 (0 false, anything else true on reading)
//           Int64, Timestamp: i64        Uint64: u64
//           Float64: u64 IEEE 754 bits exactly as held (-0.0 and NaN payloads kept)
//           String, Bytes: u32 length (<= 16777216), then the bytes (String: UTF-8)
//           Uuid: 16 bytes
//
// Which of the three byte forms to use:
//   - record bytes (`encode_scalar`): the stored form inside record payloads.
//   - `scalar_key_bytes`: the primary-key and index-key form. Untagged and little-endian, so its
//     memcmp order is NOT the value order; only equality of keys is meaningful.
//   - `encode_sort_key`: tagged and order-preserving. Within one variant, memcmp of two sort keys
//     agrees with `compare_scalars` for every pair that `compare_scalars` orders; keep anything
//     that must stay ordered by value (query ordering, ordered index structures) on these bytes. It
//     is not self-delimiting (strings carry no length), so pair it with further keys as a tuple,
//     never by concatenation.
// `compare_scalars` is the one definition of scalar order; query conditions and index ranges use
// it.
//
// Every function here is pure; nothing is shared or cached.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.h"
#include "schema/schema.h"
#include "util/bytes.h"

namespace tarnwick {

// The tag of a scalar value; equal to the FieldTypeTag of the same scalar type.
enum class ScalarTag : uint8_t {
  Bool = 0,
  Int64 = 1,
  Uint64 = 2,
  Float64 = 3,
  String = 4,
  Bytes = 5,
  Uuid = 6,
  Timestamp = 7,
};

// A scalar type's tag and its scalars' tag are one number: a record holds a value's scalar tag
// where the catalog holds its field type's, and a reader compares the two bytes.
static_assert(std::to_underlying(ScalarTag::Bool) == std::to_underlying(FieldTypeTag::Bool));
static_assert(std::to_underlying(ScalarTag::Int64) == std::to_underlying(FieldTypeTag::Int64));
static_assert(std::to_underlying(ScalarTag::Uint64) == std::to_underlying(FieldTypeTag::Uint64));
static_assert(std::to_underlying(ScalarTag::Float64) == std::to_underlying(FieldTypeTag::Float64));
static_assert(std::to_underlying(ScalarTag::String) == std::to_underlying(FieldTypeTag::String));
static_assert(std::to_underlying(ScalarTag::Bytes) == std::to_underlying(FieldTypeTag::Bytes));
static_assert(std::to_underlying(ScalarTag::Uuid) == std::to_underlying(FieldTypeTag::Uuid));
static_assert(std::to_underlying(ScalarTag::Timestamp) ==
              std::to_underlying(FieldTypeTag::Timestamp));

// The tag of the scalars of a scalar type; none for Optional, List, Object and Enum (an Enum's
// values are Strings, but an Enum is no scalar type: a key of it is refused).
[[nodiscard]] constexpr std::optional<ScalarTag> scalar_tag_of(FieldTypeTag tag) {
  if (tag > FieldTypeTag::Timestamp) return std::nullopt;  // as FieldType::is_scalar
  return static_cast<ScalarTag>(tag);
}
static_assert(scalar_tag_of(FieldTypeTag::Timestamp) == ScalarTag::Timestamp);
static_assert(!scalar_tag_of(FieldTypeTag::Optional) && !scalar_tag_of(FieldTypeTag::List) &&
              !scalar_tag_of(FieldTypeTag::Object) && !scalar_tag_of(FieldTypeTag::Enum));

using UuidBytes = std::array<uint8_t, 16>;

// A signed count of microseconds since the Unix epoch (UTC). Its own type so that it is a distinct
// alternative from Int64 in the value's variant.
struct Timestamp {
  int64_t micros = 0;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct Uuid {
  UuidBytes bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

class ScalarValue {
 public:
  // The alternative's index is the scalar tag.
  using Storage =
      std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp>;

  ScalarValue() = default;  // Bool false
  explicit ScalarValue(Storage v) : v_(std::move(v)) {}

  static ScalarValue boolean(bool v) { return ScalarValue(std::in_place_index<0>, v); }
  static ScalarValue int64(int64_t v) { return ScalarValue(std::in_place_index<1>, v); }
  static ScalarValue uint64(uint64_t v) { return ScalarValue(std::in_place_index<2>, v); }
  static ScalarValue float64(double v) { return ScalarValue(std::in_place_index<3>, v); }
  static ScalarValue string(std::string v) {
    return ScalarValue(std::in_place_index<4>, std::move(v));
  }
  static ScalarValue bytes(Bytes v) { return ScalarValue(std::in_place_index<5>, std::move(v)); }
  static ScalarValue uuid(UuidBytes v) { return ScalarValue(std::in_place_index<6>, Uuid{v}); }
  static ScalarValue timestamp(int64_t micros) {
    return ScalarValue(std::in_place_index<7>, Timestamp{micros});
  }

  [[nodiscard]] ScalarTag tag() const { return static_cast<ScalarTag>(v_.index()); }
  [[nodiscard]] uint8_t tag_byte() const { return static_cast<uint8_t>(v_.index()); }
  [[nodiscard]] const Storage& storage() const { return v_; }

  // The payload when the value holds that alternative, else nullptr. Int64 is `int64_t`,
  // Timestamp is `Timestamp`, Uuid is `Uuid`, Bytes is `Bytes`.
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The diagnostic text, appended to `out`: Int64(42), Float64(1e16), String("a\"b"), Bytes([1,
  // 2]).
  void fmt_debug(std::string& out) const;
  [[nodiscard]] std::string debug_text() const;

  // Identity of the stored value: same variant and same payload, Float64 by bit pattern (so a NaN
  // equals itself and -0.0 differs from 0.0). This is not the value order: use `compare_scalars`
  // for conditions and ranges, and key bytes for key equality.
  friend bool operator==(const ScalarValue& a, const ScalarValue& b);

 private:
  // Made in place by the named constructors, without a Storage to move from.
  template <size_t I, class T>
  ScalarValue(std::in_place_index_t<I> index, T&& v) : v_(index, std::forward<T>(v)) {}

  Storage v_;
};

// ---------------------------------------------------------------------------------------------
// Record cursor

// The values one record may produce: one per byte of its payload, plus this many. Most values take
// at least a byte, but an object with no members takes none, and a list may claim a million of
// them in four bytes: the budget keeps the work of decoding a record (and the memory its row
// holds) within a fixed multiple of its bytes. Writers are held to it too, so that every record
// written reads back.
inline constexpr uint64_t kRecordValueAllowance = 1024;
[[nodiscard]] inline uint64_t record_value_budget(uint64_t payload_bytes) {
  return payload_bytes + kRecordValueAllowance;
}
// Format / InvalidCatalogPayload "record value count exceeds maximum {budget}".
[[nodiscard]] EngineError record_value_count_error(uint64_t budget);

// A read-only view of a payload and a read position. Each successful read advances the position
// past what it read; after a failed read the position is unspecified (every caller abandons the
// payload on its first error). The viewed bytes must outlive the cursor.
//
// The cursor also holds the payload's value budget (`record_value_budget` of its size): each
// value a decoder makes from it is taken from the budget first.
class RecordCursor {
 public:
  // A start beyond the end is taken as the end.
  explicit RecordCursor(std::span<const uint8_t> payload, uint64_t start = 0);

  [[nodiscard]] uint64_t position() const { return reader_.position(); }
  [[nodiscard]] uint64_t remaining() const { return reader_.remaining(); }
  [[nodiscard]] bool at_end() const { return reader_.at_end(); }
  [[nodiscard]] ByteReader& reader() { return reader_; }

  // Takes one value from the budget; with none left, the value-count error.
  [[nodiscard]] Result<void> take_value() {
    if (values_left_ == 0) [[unlikely]]
      return fail(record_value_count_error(budget_));
    --values_left_;
    return {};
  }

 private:
  ByteReader reader_;
  uint64_t budget_;
  uint64_t values_left_;
};

// Fixed-width reads; too few bytes left is Format / TruncatedRecordPayload.
[[nodiscard]] Result<uint8_t> record_read_u8(RecordCursor& c);
[[nodiscard]] Result<uint16_t> record_read_u16(RecordCursor& c);
[[nodiscard]] Result<uint32_t> record_read_u32(RecordCursor& c);
[[nodiscard]] Result<int64_t> record_read_i64(RecordCursor& c);
[[nodiscard]] Result<uint64_t> record_read_u64(RecordCursor& c);
// An owned copy of the next n bytes. n above 16777216 fails first with InvalidCatalogPayload
// "field length {} exceeds maximum {}"; then too few bytes is TruncatedRecordPayload.
[[nodiscard]] Result<Bytes> record_read_bytes(RecordCursor& c, uint64_t n);

// ---------------------------------------------------------------------------------------------
// Record codec

// Appends the scalar's record bytes. A scalar whose tag differs from `expected_tag` (always so for
// an expected tag of 8 or more) fails with RecordPayloadTypeMismatch before anything is written;
// a String or Bytes longer than 16777216 bytes fails with the field-length error. On failure the
// buffer's contents are meaningless and the caller discards it.
[[nodiscard]] Result<void> encode_scalar(ByteWriter& out, const ScalarValue& value,
                                         uint8_t expected_tag);

// Reads one scalar under a field type. The tag byte is read first; then a non-scalar type gives
// RecordPayloadUnsupportedType, another tag RecordPayloadTypeMismatch, a String body that is not
// UTF-8 InvalidRecordUtf8, and a shortfall TruncatedRecordPayload.
[[nodiscard]] Result<ScalarValue> decode_scalar(RecordCursor& c, const FieldType& type);

// Reads an enum value, stored exactly as a String scalar (tag 4 required).
[[nodiscard]] Result<std::string> decode_enum_string(RecordCursor& c);

// ---------------------------------------------------------------------------------------------
// Scalar views

// A scalar read in place: its tag and payload, a String, Bytes or Uuid payload as a view of bytes
// held elsewhere (a `ScalarValue` or a stored row), which must outlive the view. Making one never
// allocates; the order, key and sort-key functions below take views, so a stored value is compared
// and keyed without being copied out first.
class ScalarView {
 public:
  ScalarView() = default;  // Bool false
  static ScalarView of(const ScalarValue& value);
  static ScalarView number(ScalarTag tag, uint64_t bits) { return ScalarView(tag, bits, {}); }
  static ScalarView bytes_of(ScalarTag tag, std::span<const uint8_t> bytes) {
    return ScalarView(tag, 0, bytes);
  }

  [[nodiscard]] ScalarTag tag() const { return tag_; }
  [[nodiscard]] bool as_bool() const { return bits_ != 0; }
  [[nodiscard]] int64_t as_int64() const {
    return static_cast<int64_t>(bits_);
  }  // Int64, Timestamp
  [[nodiscard]] uint64_t as_uint64() const { return bits_; }
  [[nodiscard]] double as_float64() const { return std::bit_cast<double>(bits_); }
  // String (UTF-8), Bytes and Uuid (16 bytes).
  [[nodiscard]] std::span<const uint8_t> as_bytes() const { return bytes_; }
  [[nodiscard]] std::string_view as_string() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // An owned copy of the value.
  [[nodiscard]] ScalarValue to_value() const;

 private:
  ScalarView(ScalarTag tag, uint64_t bits, std::span<const uint8_t> bytes)
      : tag_(tag), bits_(bits), bytes_(bytes) {}
  ScalarTag tag_ = ScalarTag::Bool;
  uint64_t bits_ = 0;  // Bool 0/1, Int64 and Timestamp as two's complement, Float64 as its bits
  std::span<const uint8_t> bytes_;
};

// Appends the record bytes of a scalar held in place: the one writer of the layout above, which
// `encode_scalar` of a value writes through, and the walk of a value of any form
// (record/value_walk.h) with the view its reader gives. A String or Bytes longer than 16777216
// bytes fails with the field-length error, a Uuid of other than 16 bytes (or a tag no scalar has)
// with RecordPayloadTypeMismatch, before anything is written.
[[nodiscard]] Result<void> encode_scalar(ByteWriter& out, ScalarView value);

// ---------------------------------------------------------------------------------------------
// Keys and order

// The primary-key and index-key bytes of a scalar (no tag; see the header comment). Never fails.
[[nodiscard]] Bytes scalar_key_bytes(const ScalarValue& value);
[[nodiscard]] Bytes scalar_key_bytes(ScalarView value);
// The same bytes appended to `out`, for a key made with other bytes before them.
void append_scalar_key_bytes(ScalarView value, std::string& out);
void append_scalar_key_bytes(ScalarView value, Bytes& out);

// The order of scalars: different variants, or a NaN on either side, are unordered; -0.0 equals
// 0.0; strings and byte strings compare by unsigned bytes, a prefix first.
[[nodiscard]] std::partial_ordering compare_scalars(const ScalarValue& a, const ScalarValue& b);
[[nodiscard]] std::partial_ordering compare_scalars(ScalarView a, ScalarView b);

// The order-preserving byte key of a scalar: the tag byte, then
//   Bool: 1 byte 0/1; Int64, Timestamp: 8 bytes big-endian of value XOR 2^63; Uint64: 8 bytes
//   big-endian; Float64: -0.0 taken as 0.0, then all bits flipped when the sign bit is set, else
//   the sign bit set, 8 bytes big-endian; String, Bytes: the raw bytes; Uuid: the 16 bytes.
// Keys compare bytewise, a proper prefix first. Values of different variants sort by tag; NaNs with
// the sign bit set sort before -inf, other NaNs after +inf.
[[nodiscard]] Bytes encode_sort_key(const ScalarValue& value);
// The same bytes appended to `out`, so that a caller can reuse one buffer.
void append_sort_key(const ScalarValue& value, Bytes& out);
void append_sort_key(ScalarView value, Bytes& out);
// The order of the two values' sort keys (negative, zero or positive, as memcmp of the keys with a
// proper prefix first), found without making either key.
[[nodiscard]] int compare_sort_keys(ScalarView a, ScalarView b);

}  // namespace tarnwick
