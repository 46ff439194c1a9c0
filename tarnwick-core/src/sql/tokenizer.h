// The lexical half of the SELECT dialect that the DB-API adapter accepts: SQL text to tokens.
//
//   Ident     an ASCII letter or underscore, then ASCII letters, digits and underscores (case kept)
//   Integer   one or more ASCII digits, read as an unsigned 64-bit value (leading zeros allowed)
//   * , . ( ) ? = < <= > >=
//
// Keywords are identifiers the parser recognises where the grammar allows them; there are no
// string literals, quoted identifiers, comments or statement terminators. Unicode white space
// separates tokens. The whole text is tokenized before parsing starts, so a lexical error anywhere
// wins over any syntax error.
//
// Errors (Query): "unsupported character in SQL: {}" with the character as a quoted character
// literal ('-', '\'', '\\', '\0', '\u{7f}'), and "invalid integer literal" for a digit run above
// the 64-bit range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace tarnwick {

struct SqlToken {
  enum class Kind : uint8_t {
    Ident,
    Integer,
    Star,
    Comma,
    Dot,
    LParen,
    RParen,
    Question,
    Eq,
    Lt,
    Lte,
    Gt,
    Gte
  };
  Kind kind = Kind::Ident;
  std::string text;      // Ident only
  uint64_t integer = 0;  // Integer only

  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

[[nodiscard]] Result<std::vector<SqlToken>> tokenize_sql(std::string_view text);

}  // namespace tarnwick
