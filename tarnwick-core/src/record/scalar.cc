/*
 * Converts scalar values between their in-memory form and several byte forms, and compares them.
 * Decoding pulls a tag and payload through a RecordCursor, whose read position moves with each
 * field, and yields an owning ScalarValue. Encoding, key building and ordering run on ScalarView,
 * so the ScalarValue overloads first wrap the value with ScalarView::of and then share one
 * implementation. Record bytes, key bytes and sort keys are separate encodings that cannot be
 * swapped for each other, and compare_sort_keys has to stay in step with the bytes append_sort_key
 * writes.
 */
#include "record/scalar.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "format/decode_limits.h"
#include "util/ignore_result.h"

namespace tarnwick {

namespace {

EngineError format_error(FormatError::Kind k) { return FormatError::simple(k); }
EngineError truncated() { return format_error(FormatError::Kind::TruncatedRecordPayload); }
EngineError type_mismatch() { return format_error(FormatError::Kind::RecordPayloadTypeMismatch); }

// The next n bytes as a view into the payload, under the same checks as `record_read_bytes`.
Result<std::span<const uint8_t>> read_field_body(RecordCursor& c, uint64_t n) {
  // The limit is tested before the bytes are taken, so an oversized length reports the
  // field-length error even when the payload is also too short to hold it.
  if (auto ok = check_field_length(n); !ok) return fail(std::move(ok.error()));
  auto body = c.reader().take(n);
  if (!body) return fail(truncated());
  return *body;
}

// Expects the tag to be consumed already: decode_scalar and decode_enum_string each check it in
// their own way and then share this length, bounds and UTF-8 sequence.
Result<std::string> read_string_body(RecordCursor& c) {
  auto len = record_read_u32(c);
  if (!len) return fail(std::move(len.error()));
  auto body = read_field_body(c, *len);
  if (!body) return fail(std::move(body.error()));
  // Validation runs on the view into the payload, so text that is rejected is never copied.
  if (!is_valid_utf8(*body)) return fail(format_error(FormatError::Kind::InvalidRecordUtf8));
  return std::string(reinterpret_cast<const char*>(body->data()), body->size());
}

// Most significant byte first, so that comparing the output bytewise gives the numeric order of
// the words: 258 becomes six zero bytes, then 01 02, and sorts after 255, which ends 00 FF.
void put_be64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// -0.0 and 0.0 are one value wherever a value stands for itself (keys, sort keys).
uint64_t key_float_bits(double d) { return d == 0.0 ? 0 : std::bit_cast<uint64_t>(d); }

void append_byte_list(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  out.push_back(']');
}

// The shortest decimal digits that read back as the same double, positional for magnitudes in
// [1e-4, 1e16) and for zero, exponent notation otherwise.
void append_float(std::string& out, double d) {
  // NaN and infinities must leave here, since their text has no exponent for the parsing below to
  // find. The sign and payload bits of a NaN do not show in the output.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Scientific shortest form: [-]D[.DDD]e(+|-)XX.
  char buf[64];
  // The longest shortest-form double takes 24 characters, such as a sign, 17 digits, a point and
  // e-308, so the buffer always suffices and the error code need not be consulted.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  // With a fraction present, s[1] is the point and is skipped: 1.25e+01 has e at 4, so digits
  // becomes 125. For 1e+16, e is 1 and digits stays 1.
  if (e > 1) digits.append(s.substr(2, e - 2));
  std::string_view exp_text = s.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // the sign, always present
  int exp = 0;
  // from_chars does not accept a leading plus, which is why the sign was stripped and is applied
  // separately. Leading zeros, as in 05, parse normally.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  const double magnitude = std::fabs(d);
  // Zero needs its own test because it lies below 1e-4 and would otherwise be printed with an
  // exponent.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    if (exp >= 0) {
      // The count of digits left of the point. For 1500.0, digits is 15 and exp is 3, so int_len
      // is 4: two zeros are padded and .0 is added. For 12.5, digits is 125 and int_len is 2,
      // which splits it into 12 and 5.
      const size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // An exponent of -1 puts the first digit right after the point, so one zero fewer than the
      // exponent is needed: 0.0015 has digits 15 and exp -3, giving two zeros and then 15.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  // The exponent is printed as a plain integer, without a plus sign or zero padding: 1.5e20, 1e-7.
  out += fmt::format("e{}", exp);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ScalarValue

bool operator==(const ScalarValue& a, const ScalarValue& b) {
  // Equal indexes are what make the dereference of b's double below valid.
  if (a.v_.index() != b.v_.index()) return false;
  // The variant's own comparison would use floating-point equality, under which a NaN differs from
  // itself and -0.0 equals 0.0, so doubles are compared by their bits instead.
  if (const double* x = a.get_if<double>()) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.get_if<double>());
  }
  return a.v_ == b.v_;
}

void ScalarValue::fmt_debug(std::string& out) const {
  switch (tag()) {
    case ScalarTag::Bool: out += *get_if<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case ScalarTag::Int64: out += fmt::format("Int64({})", *get_if<int64_t>()); return;
    case ScalarTag::Uint64: out += fmt::format("Uint64({})", *get_if<uint64_t>()); return;
    case ScalarTag::Float64:
      out += "Float64(";
      append_float(out, *get_if<double>());
      out.push_back(')');
      return;
    case ScalarTag::String:
      out += "String(";
      out += quote_name(*get_if<std::string>());
      out.push_back(')');
      return;
    case ScalarTag::Bytes:
      out += "Bytes(";
      append_byte_list(out, *get_if<Bytes>());
      out.push_back(')');
      return;
    case ScalarTag::Uuid:
      out += "Uuid(";
      // A uuid prints as sixteen decimal numbers in brackets, not in the hyphenated hex form.
      append_byte_list(out, get_if<Uuid>()->bytes);
      out.push_back(')');
      return;
    case ScalarTag::Timestamp:
      out += fmt::format("Timestamp({})", get_if<Timestamp>()->micros);
      return;
  }
}

std::string ScalarValue::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record cursor

EngineError record_value_count_error(uint64_t budget) {
  return FormatError::over_limit(FormatError::Limit::RecordValueCount,
                                 fmt::format("record value count exceeds maximum {}", budget));
}

RecordCursor::RecordCursor(std::span<const uint8_t> payload, uint64_t start)
    : reader_(payload), budget_(record_value_budget(payload.size())), values_left_(budget_) {
  // A start past the end is clamped to the payload size, leaving the cursor at its end. The budget
  // is still computed from the whole payload, including the bytes skipped here.
  ignore_result(
      reader_.skip(std::min<uint64_t>(start, payload.size())));  // within the payload: cannot fail
}

Result<uint8_t> record_read_u8(RecordCursor& c) {
  if (auto v = c.reader().u8()) return *v;
  return fail(truncated());
}

Result<uint16_t> record_read_u16(RecordCursor& c) {
  if (auto v = c.reader().u16()) return *v;
  return fail(truncated());
}

Result<uint32_t> record_read_u32(RecordCursor& c) {
  if (auto v = c.reader().u32()) return *v;
  return fail(truncated());
}

Result<int64_t> record_read_i64(RecordCursor& c) {
  if (auto v = c.reader().i64()) return *v;
  return fail(truncated());
}

Result<uint64_t> record_read_u64(RecordCursor& c) {
  if (auto v = c.reader().u64()) return *v;
  return fail(truncated());
}

Result<Bytes> record_read_bytes(RecordCursor& c, uint64_t n) {
  // Length limit and available bytes are both checked on the view before the copy, so a large
  // claimed length in a short payload allocates nothing for it.
  auto body = read_field_body(c, n);
  if (!body) return fail(std::move(body.error()));
  return Bytes(body->begin(), body->end());
}

// ---------------------------------------------------------------------------------------------
// Record codec

Result<void> encode_scalar(ByteWriter& out, const ScalarValue& value, uint8_t expected_tag) {
  // Checked before the view overload writes the tag, so a value of the wrong type leaves the
  // writer untouched.
  if (value.tag_byte() != expected_tag) return fail(type_mismatch());
  return encode_scalar(out, ScalarView::of(value));
}

Result<void> encode_scalar(ByteWriter& out, ScalarView value) {
  switch (value.tag()) {
    case ScalarTag::Bool:
      out.u8(static_cast<uint8_t>(value.tag()));
      out.u8(value.as_bool() ? 1 : 0);
      return {};
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Float64:
    case ScalarTag::Timestamp:
      out.u8(static_cast<uint8_t>(value.tag()));
      // Signed values go out as their two's complement word, which decode_scalar reads back with
      // record_read_i64.
      out.u64(value.as_uint64());
      return {};
    case ScalarTag::String:
    case ScalarTag::Bytes:
      // This check has to precede both the tag, so that nothing is written on failure, and the
      // cast to u32, which is lossless only because the limit fits in 32 bits.
      if (auto ok = check_field_length(value.as_bytes().size()); !ok) return ok;
      out.u8(static_cast<uint8_t>(value.tag()));
      out.u32(static_cast<uint32_t>(value.as_bytes().size()));
      out.raw(value.as_bytes());
      return {};
    case ScalarTag::Uuid:
      // No length is stored for a uuid and decode_scalar takes 16 bytes unconditionally, so any
      // other size would shift every field that follows.
      if (value.as_bytes().size() != std::tuple_size_v<UuidBytes>) return fail(type_mismatch());
      out.u8(static_cast<uint8_t>(value.tag()));
      out.raw(value.as_bytes());
      return {};
  }
  return fail(type_mismatch());
}

Result<ScalarValue> decode_scalar(RecordCursor& c, const FieldType& type) {
  // The tag is read before the type is examined, so an exhausted payload reports truncation even
  // under a non-scalar type. Nothing in this function draws on the cursor's value budget.
  auto tag = record_read_u8(c);
  if (!tag) return fail(std::move(tag.error()));
  if (!type.is_scalar()) return fail(format_error(FormatError::Kind::RecordPayloadUnsupportedType));
  if (*tag != type.tag_byte()) return fail(type_mismatch());
  switch (static_cast<ScalarTag>(*tag)) {
    case ScalarTag::Bool: {
      auto b = record_read_u8(c);
      if (!b) return fail(std::move(b.error()));
      // Any nonzero byte reads as true but is encoded as 1, so a stored 7 does not come back as
      // the same byte when the value is written again.
      return ScalarValue::boolean(*b != 0);
    }
    case ScalarTag::Int64: {
      auto v = record_read_i64(c);
      if (!v) return fail(std::move(v.error()));
      return ScalarValue::int64(*v);
    }
    case ScalarTag::Uint64: {
      auto v = record_read_u64(c);
      if (!v) return fail(std::move(v.error()));
      return ScalarValue::uint64(*v);
    }
    case ScalarTag::Float64: {
      auto v = record_read_u64(c);
      if (!v) return fail(std::move(v.error()));
      return ScalarValue::float64(std::bit_cast<double>(*v));
    }
    case ScalarTag::String: {
      auto s = read_string_body(c);
      if (!s) return fail(std::move(s.error()));
      return ScalarValue::string(std::move(*s));
    }
    case ScalarTag::Bytes: {
      auto len = record_read_u32(c);
      if (!len) return fail(std::move(len.error()));
      auto body = record_read_bytes(c, *len);
      if (!body) return fail(std::move(body.error()));
      return ScalarValue::bytes(std::move(*body));
    }
    case ScalarTag::Uuid: {
      // Must equal the size of UuidBytes, since the memcpy below copies u.size() bytes out of this
      // view.
      auto body = c.reader().take(16);
      if (!body) return fail(truncated());
      UuidBytes u;
      std::memcpy(u.data(), body->data(), u.size());
      return ScalarValue::uuid(u);
    }
    case ScalarTag::Timestamp: {
      auto v = record_read_i64(c);
      if (!v) return fail(std::move(v.error()));
      return ScalarValue::timestamp(*v);
    }
  }
  return fail(type_mismatch());  // unreachable: the tag equals a scalar type's tag
}

Result<std::string> decode_enum_string(RecordCursor& c) {
  auto tag = record_read_u8(c);
  if (!tag) return fail(std::move(tag.error()));
  // Compared with the String tag rather than an enum's type tag, because enum values are stored as
  // plain strings. Whether the text is one of an enum's values is not checked here.
  if (*tag != static_cast<uint8_t>(ScalarTag::String)) return fail(type_mismatch());
  return read_string_body(c);
}

// ---------------------------------------------------------------------------------------------
// Keys and order

ScalarView ScalarView::of(const ScalarValue& value) {
  const auto as_span = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The tag is the variant's index, so each case below can dereference get_if without a null test.
  // String, Bytes and Uuid views point into value itself and dangle once it is changed or
  // destroyed.
  const ScalarTag tag = value.tag();
  switch (tag) {
    case ScalarTag::Bool: return number(tag, *value.get_if<bool>() ? 1 : 0);
    case ScalarTag::Int64: return number(tag, static_cast<uint64_t>(*value.get_if<int64_t>()));
    case ScalarTag::Uint64: return number(tag, *value.get_if<uint64_t>());
    case ScalarTag::Float64: return number(tag, std::bit_cast<uint64_t>(*value.get_if<double>()));
    case ScalarTag::String: return bytes_of(tag, as_span(*value.get_if<std::string>()));
    case ScalarTag::Bytes: return bytes_of(tag, *value.get_if<Bytes>());
    case ScalarTag::Uuid: return bytes_of(tag, value.get_if<Uuid>()->bytes);
    case ScalarTag::Timestamp:
      return number(tag, static_cast<uint64_t>(value.get_if<Timestamp>()->micros));
  }
  return {};
}

ScalarValue ScalarView::to_value() const {
  switch (tag_) {
    case ScalarTag::Bool: return ScalarValue::boolean(as_bool());
    case ScalarTag::Int64: return ScalarValue::int64(as_int64());
    case ScalarTag::Uint64: return ScalarValue::uint64(bits_);
    case ScalarTag::Float64: return ScalarValue::float64(as_float64());
    case ScalarTag::String: return ScalarValue::string(std::string(as_string()));
    case ScalarTag::Bytes: return ScalarValue::bytes(Bytes(bytes_.begin(), bytes_.end()));
    case ScalarTag::Uuid: {
      // A view does not enforce the uuid size, so the copy is bounded on both sides: a shorter
      // view leaves trailing zeros and a longer one is cut to 16 bytes.
      UuidBytes u{};
      std::copy_n(bytes_.begin(), std::min(bytes_.size(), u.size()), u.begin());
      return ScalarValue::uuid(u);
    }
    case ScalarTag::Timestamp: return ScalarValue::timestamp(as_int64());
  }
  return {};
}

Bytes scalar_key_bytes(const ScalarValue& value) { return scalar_key_bytes(ScalarView::of(value)); }

namespace {

// The key bytes of `value` appended to `out`, a byte container of either kind.
template <class Out>
void append_key_bytes(ScalarView value, Out& out) {
  // Least significant byte first: 258 gives 02 01 and then six zeros. The cast to value_type lets
  // one body serve both std::string and Bytes.
  const auto word = [&out](uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8)
      out.push_back(static_cast<typename Out::value_type>(v >> shift));
  };
  switch (value.tag()) {
    case ScalarTag::Bool:
      // A Bool key is two bytes, a zero and then the value, so true is 00 01. Keys already stored
      // or compared depend on this width.
      out.push_back(0x00);
      out.push_back(static_cast<typename Out::value_type>(value.as_bool() ? 1 : 0));
      break;
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Timestamp: word(value.as_uint64()); break;
    // Both zeros give one key, while NaNs with different bit patterns keep different keys.
    case ScalarTag::Float64: word(key_float_bits(value.as_float64())); break;
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid:
      // Neither tag nor length is written, so the String a and the Bytes holding 0x61 give
      // identical keys. Key equality is meaningful only between values of one known type.
      out.insert(out.end(), value.as_bytes().begin(), value.as_bytes().end());
      break;
  }
}

}  // namespace

Bytes scalar_key_bytes(ScalarView value) {
  Bytes out;
  append_scalar_key_bytes(value, out);
  return out;
}

void append_scalar_key_bytes(ScalarView value, std::string& out) { append_key_bytes(value, out); }

void append_scalar_key_bytes(ScalarView value, Bytes& out) {
  // The four fixed-width kinds are one little-endian word, written into a buffer of its size.
  if (const ScalarTag tag = value.tag(); tag == ScalarTag::Int64 || tag == ScalarTag::Uint64 ||
                                         tag == ScalarTag::Float64 || tag == ScalarTag::Timestamp) {
    out.reserve(out.size() + 8);
  }
  append_key_bytes(value, out);
}

std::partial_ordering compare_scalars(const ScalarValue& a, const ScalarValue& b) {
  return compare_scalars(ScalarView::of(a), ScalarView::of(b));
}

std::partial_ordering compare_scalars(ScalarView a, ScalarView b) {
  // No conversion between numeric types takes place: Int64 5 and Uint64 5 are unordered, not
  // equal.
  if (a.tag() != b.tag()) return std::partial_ordering::unordered;
  switch (a.tag()) {
    case ScalarTag::Bool: return a.as_bool() <=> b.as_bool();
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: return a.as_int64() <=> b.as_int64();
    case ScalarTag::Uint64: return a.as_uint64() <=> b.as_uint64();
    case ScalarTag::Float64:
      // IEEE comparison: NaN is unordered with everything, -0.0 equals 0.0.
      return a.as_float64() <=> b.as_float64();
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: {
      // By unsigned bytes, a prefix first.
      const auto x = a.as_bytes();
      const auto y = b.as_bytes();
      const size_t n = std::min(x.size(), y.size());
      // An empty span may hold a null pointer, which memcmp must not be given even for a length of
      // zero.
      if (n > 0) {
        if (const int c = std::memcmp(x.data(), y.data(), n); c != 0) return c <=> 0;
      }
      return x.size() <=> y.size();
    }
  }
  return std::partial_ordering::unordered;
}

Bytes encode_sort_key(const ScalarValue& value) {
  Bytes out;
  out.reserve(17);  // tag byte and the largest fixed-width payload (a uuid)
  // Appends after whatever out already holds, so a caller reusing one buffer for separate keys has
  // to clear it between them.
  append_sort_key(value, out);
  return out;
}

void append_sort_key(const ScalarValue& value, Bytes& out) {
  append_sort_key(ScalarView::of(value), out);
}

namespace {

// XOR with this bit moves the signed range onto the unsigned one in order: -1 becomes
// 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// The word a Float64 sort key holds, big-endian: negative doubles order backwards by their bits,
// so all of them are flipped; positive ones only need to land above every negative one.
uint64_t float_sort_word(double d) {
  // Zero is normalized before the sign test; otherwise -0.0 would be flipped like a negative
  // number and sort just below 0.0.
  const uint64_t bits = key_float_bits(d);
  // For example -2.0, -1.0 and 1.0 have bits starting C000, BFF0 and 3FF0, which map to words
  // starting 3FFF, 400F and BFF0, now in ascending unsigned order.
  return (bits & kSignBit) ? ~bits : (bits | kSignBit);
}

template <class T>
int three_way(T a, T b) {
  // Returns 0 whenever neither side is smaller, so T needs a total order. Raw doubles would make a
  // NaN equal to everything, which is why floats arrive here as sort words.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compare_sort_keys(ScalarView a, ScalarView b) {
  // The tag is the first byte of a sort key, so it decides first. Unlike compare_scalars, this
  // function gives every pair a definite order, NaNs and mixed types included.
  if (a.tag() != b.tag())
    return three_way(static_cast<uint8_t>(a.tag()), static_cast<uint8_t>(b.tag()));
  switch (a.tag()) {
    case ScalarTag::Bool: return three_way(a.as_bool(), b.as_bool());
    case ScalarTag::Int64:
    case ScalarTag::Timestamp: return three_way(a.as_int64(), b.as_int64());
    case ScalarTag::Uint64: return three_way(a.as_uint64(), b.as_uint64());
    case ScalarTag::Float64:
      // Compares the same words append_sort_key writes, so a change to float_sort_word reaches
      // both sides together.
      return three_way(float_sort_word(a.as_float64()), float_sort_word(b.as_float64()));
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: break;
  }
  const std::span<const uint8_t> x = a.as_bytes();
  const std::span<const uint8_t> y = b.as_bytes();
  const size_t n = std::min(x.size(), y.size());
  if (n > 0) {
    if (const int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  // With the shared prefix equal, the shorter value comes first, as a key that is a proper prefix
  // does: ab sorts before abc.
  return three_way(x.size(), y.size());
}

void append_sort_key(ScalarView value, Bytes& out) {
  out.push_back(static_cast<uint8_t>(value.tag()));
  switch (value.tag()) {
    case ScalarTag::Bool: out.push_back(value.as_bool() ? 1 : 0); break;
    case ScalarTag::Int64:
    // The flipped sign bit puts negatives first: after the tag, Int64 -1 is 7F and seven FF bytes,
    // while 0 is 80 and seven zero bytes.
    case ScalarTag::Timestamp: put_be64(out, value.as_uint64() ^ kSignBit); break;
    case ScalarTag::Uint64: put_be64(out, value.as_uint64()); break;
    case ScalarTag::Float64: put_be64(out, float_sort_word(value.as_float64())); break;
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid:
      // Raw bytes with no terminator or length, so the key's end is known only from the size of
      // its buffer.
      out.insert(out.end(), value.as_bytes().begin(), value.as_bytes().end());
      break;
  }
}

}  // namespace tarnwick
