#include "util/unicode.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "util/unicode_tables.h"

namespace tarnwick {
namespace {

using unicode_tables::CodePointRange;

bool in_ranges(std::span<const CodePointRange> ranges, char32_t cp) {
  // The first range whose end is not below cp is the only one that can contain it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

constexpr Utf8Step kInvalid{.code_point = 0xFFFD, .length = 1, .valid = false};

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_printable(char32_t cp) {
  // ASCII is by far the common case in names; answer it without the search.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return in_ranges(unicode_tables::printable(), cp);
}

bool is_grapheme_extend(char32_t cp) {
  if (cp < 0x300) return false;  // the first combining mark is U+0300
  return in_ranges(unicode_tables::grapheme_extend(), cp);
}

Utf8Step decode_utf8_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {.code_point = b0, .length = 1, .valid = true};

  size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;  // a continuation byte or 0xF8..0xFF where a sequence should start
  }
  if (need > text.size() - pos - 1) return kInvalid;
  for (size_t i = 1; i <= need; ++i) {
    const uint8_t b = byte(pos + i);
    if (!is_continuation(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {.code_point = cp, .length = static_cast<uint8_t>(need + 1), .valid = true};
}

namespace {

// Whether every byte is ASCII, a word at a time: the last word overlaps the one before it rather
// than leaving bytes to go one by one.
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t bits = 0;
  if (n >= sizeof bits) {
    uint64_t word;
    for (size_t i = 0; i + sizeof word <= n; i += sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      bits |= word;
    }
    std::memcpy(&word, p + n - sizeof word, sizeof word);
    bits |= word;
  } else {
    for (size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  }
  return (bits & 0x8080808080808080u) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // ASCII alone, the usual text, is valid as a whole.
  if (is_ascii(text)) return true;
  for (size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, the usual text, eight bytes at a time.
    uint64_t word;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;  // an ASCII byte of a run shorter than a word
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string valid_utf8_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tarnwick
