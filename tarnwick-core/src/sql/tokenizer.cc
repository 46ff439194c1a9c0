/*
 * Turns SQL text into a token vector in one left-to-right pass without backtracking. Each turn of
 * the loop tries the byte at pos as a digit run, an identifier, then a symbol; what is left is
 * decoded as UTF-8 and either skipped as white space or reported. Every branch that continues has
 * moved pos forward, which is what ends the loop. An error returns at once and drops the tokens
 * gathered so far.
 */
#include "sql/tokenizer.h"

#include <fmt/format.h>

#include "schema/schema.h"
#include "util/unicode.h"

namespace tarnwick {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_ascii_digit(c); }

// The character as a quoted character literal: printable characters unchanged, a quote and a
// backslash escaped, NUL as \0, anything else (and a byte that begins no UTF-8 sequence, shown as
// U+FFFD) as \u{hex}.
std::string char_literal(std::string_view text, const Utf8Step& step, size_t pos) {
  std::string out = "'";
  const char32_t cp = step.code_point;
  if (!step.valid) {
    out += "\\u{fffd}";
  } else if (cp == '\'' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp == 0) {
    out += "\\0";
  } else if (!is_printable(cp) || is_grapheme_extend(cp)) {
    // A grapheme extender is escaped even if printable, since shown raw it would combine with the
    // opening quote. Doubled braces are fmt's escape for literal ones.
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  } else {
    out.append(text.substr(pos, step.length));
  }
  out += '\'';
  return out;
}

std::unexpected<EngineError> sql_error(std::string message) {
  return fail(EngineError::query(std::move(message)));
}

}  // namespace

Result<std::vector<SqlToken>> tokenize_sql(std::string_view text) {
  using Kind = SqlToken::Kind;
  std::vector<SqlToken> tokens;
  auto push = [&](Kind kind) {
    tokens.push_back(SqlToken{.kind = kind, .text = {}, .integer = 0});
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_ascii_digit(c)) {
      uint64_t value = 0;
      bool overflow = false;
      for (; pos < text.size() && is_ascii_digit(text[pos]); ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        // Tested before multiplying, because the unsigned product wraps silently. With value
        // 1844674407370955161 the bound for digit 5 is that same number, so 18446744073709551615
        // passes; for digit 6 the bound is one less and overflow is set. The flag stays set while
        // the rest of the run is scanned.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
      }
      if (overflow) return sql_error("invalid integer literal");
      // No separator is needed after the digits: 12ab gives Integer 12, then Ident ab.
      tokens.push_back(SqlToken{.kind = Kind::Integer, .text = {}, .integer = value});
      continue;
    }
    if (is_ident_start(c)) {
      const size_t start = pos;
      while (pos < text.size() && is_ident_char(text[pos])) ++pos;
      tokens.push_back(SqlToken{
          .kind = Kind::Ident, .text = std::string(text.substr(start, pos - start)), .integer = 0});
      continue;
    }
    // False at the end of the text, so a final < is plain Lt. Only < and > consult it: == becomes
    // two Eq tokens.
    const bool next_is_eq = pos + 1 < text.size() && text[pos + 1] == '=';
    switch (c) {
      case '(':
        push(Kind::LParen);
        ++pos;
        continue;
      case ')':
        push(Kind::RParen);
        ++pos;
        continue;
      case '*':
        push(Kind::Star);
        ++pos;
        continue;
      case ',':
        push(Kind::Comma);
        ++pos;
        continue;
      case '.':
        push(Kind::Dot);
        ++pos;
        continue;
      case '?':
        push(Kind::Question);
        ++pos;
        continue;
      case '=':
        push(Kind::Eq);
        ++pos;
        continue;
      case '<':
        push(next_is_eq ? Kind::Lte : Kind::Lt);
        pos += next_is_eq ? 2 : 1;
        continue;
      case '>':
        push(next_is_eq ? Kind::Gte : Kind::Gt);
        pos += next_is_eq ? 2 : 1;
        continue;
      default: break;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    // A single character that trims away entirely is white space.
    if (step.valid && trim_white_space(text.substr(pos, step.length)).empty()) {
      pos += step.length;
      continue;
    }
    return sql_error(
        fmt::format("unsupported character in SQL: {}", char_literal(text, step, pos)));
  }
  return tokens;
}

}  // namespace tarnwick
