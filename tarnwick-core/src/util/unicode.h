// Unicode character properties and a strict UTF-8 decoder, for the texts the engine shows to
// people: the quoted form of names in error messages and in query explanations.
//
// The properties come from generated range tables (unicode_tables.cc, written by
// scripts/gen_unicode_tables.py from one Unicode version); every function here is a pure function
// of its arguments and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other than U+0020 SPACE;
// true for every other code point. Values above U+10FFFF are not printable.
[[nodiscard]] bool is_printable(char32_t cp);

// The Grapheme_Extend property: combining marks (Me, Mn) and the Other_Grapheme_Extend code points.
[[nodiscard]] bool is_grapheme_extend(char32_t cp);

// One step of strict UTF-8 decoding. `length` is how many bytes the step consumed (1 to 4). When
// `valid` is false the bytes at the position do not begin a well-formed sequence (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate, or a value above
// U+10FFFF); then `length` is 1 and `code_point` is U+FFFD, so a caller can step over the bad byte
// and resume at the next one.
struct Utf8Step {
  char32_t code_point;
  uint8_t length;
  bool valid;
};

// Decodes the sequence that begins at `pos`. Precondition: pos < text.size().
[[nodiscard]] Utf8Step decode_utf8_at(std::string_view text, size_t pos);

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not begin a well-formed sequence replaced by U+FFFD: valid
// UTF-8 whatever the input, and the input itself when it is valid.
[[nodiscard]] std::string valid_utf8_text(std::string_view text);

// Appends the UTF-8 encoding of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarnwick
