// The SQL tokenizer and parser of the DB-API adapter. The input is the statement text. Besides
// not crashing and staying within the depth bound: parsing the text is tokenizing then parsing the
// tokens (the same statement or the same error), a statement counts exactly the `?` tokens it was
// given, holds a limit the dialect allows, and the tokens of a text that tokenizes are the tokens
// of the same text spelt back with single spaces between them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "sql/parser.h"
#include "sql/tokenizer.h"

using namespace tarnwick;

namespace {

std::string spell(const SqlToken& t) {
  switch (t.kind) {
    case SqlToken::Kind::Ident: return t.text;
    case SqlToken::Kind::Integer: return fmt::format("{}", t.integer);
    case SqlToken::Kind::Star: return "*";
    case SqlToken::Kind::Comma: return ",";
    case SqlToken::Kind::Dot: return ".";
    case SqlToken::Kind::LParen: return "(";
    case SqlToken::Kind::RParen: return ")";
    case SqlToken::Kind::Question: return "?";
    case SqlToken::Kind::Eq: return "=";
    case SqlToken::Kind::Lt: return "<";
    case SqlToken::Kind::Lte: return "<=";
    case SqlToken::Kind::Gt: return ">";
    case SqlToken::Kind::Gte: return ">=";
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto statement = parse_sql(text);
  auto tokens = tokenize_sql(text);
  if (!tokens) {
    fuzz::check(!statement && statement.error() == tokens.error(),
                "a lexical error is the parse's error");
    return 0;
  }
  uint64_t questions = 0;
  std::string spelt;
  for (const SqlToken& t : *tokens) {
    if (t.kind == SqlToken::Kind::Question) ++questions;
    if (!spelt.empty()) spelt += ' ';
    spelt += spell(t);
  }
  auto respelt = tokenize_sql(spelt);
  fuzz::check(respelt && *respelt == *tokens, "tokens spelt back tokenize to the same tokens");

  auto from_tokens = parse_select(*tokens);
  fuzz::check(from_tokens.has_value() == statement.has_value(), "text and tokens parse alike");
  if (!statement) {
    fuzz::check(from_tokens.error() == statement.error(), "text and tokens fail alike");
    return 0;
  }
  fuzz::check(*from_tokens == *statement, "text and tokens give the same statement");
  fuzz::check(statement->parameter_count == questions, "one parameter per ?");
  fuzz::check(!statement->limit || *statement->limit <= kMaxSqlLimit,
              "limit within the dialect's bound");
  auto again = parse_sql(spelt);
  fuzz::check(again && *again == *statement, "the spelt-back text parses to the same statement");
  return 0;
}
