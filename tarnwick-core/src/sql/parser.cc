/*
 * Turns a list of SQL tokens into a SelectStatement by recursive descent, in one pass from left to
 * right without backtracking. The clauses are tried once each in a fixed order, and whatever
 * remains afterwards is an error. A WHERE condition goes down through OR, AND and single
 * comparisons, and its tree is built on the way back up together with its depth. All steps share
 * one cursor over the tokens and one parameter counter. The first error ends the parse.
 */
#include "sql/parser.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarnwick {

namespace {

using Kind = SqlToken::Kind;

std::unexpected<EngineError> sql_error(std::string message) {
  return fail(EngineError::query(std::move(message)));
}

// True when `text` is `keyword` (given in lower case) ignoring ASCII case.
bool keyword_matches(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

// A parsed condition with its depth as a filter would count it (a comparison is 1).
struct ParsedExpr {
  SqlExpr expr;
  size_t depth = 1;
};

// Serves one statement: the cursor and the parameter count are never reset. The cursor moves only
// past a token known to exist, so it stays within tokens_.
class SqlParser {
 public:
  explicit SqlParser(std::vector<SqlToken> tokens) : tokens_(std::move(tokens)) {}

  Result<SelectStatement> parse_statement() {
    SelectStatement statement;
    if (auto r = expect_keyword("select"); !r) return fail(std::move(r.error()));
    if (const SqlToken* t = peek(); t != nullptr && t->kind == Kind::Star) {
      ++pos_;
    } else if (t != nullptr && t->kind == Kind::Ident) {
      std::vector<FieldPath> columns;
      // A path must follow each comma. In "select a, from t" the word from is taken as a second
      // column, and the parse then fails at t, where it expects the keyword from.
      do {
        auto path = parse_column_path();
        if (!path) return fail(std::move(path.error()));
        columns.push_back(std::move(*path));
      } while (consume_if(Kind::Comma));
      statement.columns = std::move(columns);
    } else {
      return sql_error("expected '*' or column list after SELECT");
    }
    if (auto r = expect_keyword("from"); !r) return fail(std::move(r.error()));
    const SqlToken* name = next_token();
    if (name == nullptr || name->kind != Kind::Ident) return sql_error("expected identifier");
    statement.collection = name->text;

    // Each optional clause is tested once and in this order, so in "limit 5 where a = ?" the WHERE
    // comes too late and falls to the trailing-token check below.
    if (peek_keyword("where")) {
      ++pos_;
      auto where = parse_or_expr(0);
      if (!where) return fail(std::move(where.error()));
      statement.where_clause = std::move(where->expr);
    }
    if (peek_keyword("order")) {
      ++pos_;
      if (auto r = expect_keyword("by"); !r) return fail(std::move(r.error()));
      auto path = parse_column_path();
      if (!path) return fail(std::move(path.error()));
      bool descending = false;
      if (peek_keyword("desc")) {
        ++pos_;
        descending = true;
      } else if (peek_keyword("asc")) {
        ++pos_;
      }
      statement.order_by = SqlOrderBy{.path = std::move(*path), .descending = descending};
    }
    if (peek_keyword("limit")) {
      ++pos_;
      const SqlToken* operand = next_token();
      // A word gets its own message; a missing operand, a ? or another kind of token gets the next
      // one.
      if (operand != nullptr && operand->kind == Kind::Ident)
        return sql_error("LIMIT must be an integer");
      if (operand == nullptr || operand->kind != Kind::Integer)
        return sql_error("expected integer after LIMIT");
      // 1048576 passes and 1048577 does not; zero is accepted.
      if (operand->integer > kMaxSqlLimit) {
        return sql_error(
            fmt::format("LIMIT {} exceeds maximum {}", operand->integer, kMaxSqlLimit));
      }
      statement.limit = operand->integer;
    }
    if (pos_ < tokens_.size()) return sql_error("trailing tokens after SQL statement");
    statement.parameter_count = parameters_;
    return statement;
  }

 private:
  const SqlToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const SqlToken* next_token() {
    const SqlToken* t = peek();
    if (t != nullptr) ++pos_;
    return t;
  }
  bool consume_if(Kind kind) {
    if (const SqlToken* t = peek(); t != nullptr && t->kind == kind) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek_keyword(std::string_view keyword) const {
    const SqlToken* t = peek();
    return t != nullptr && t->kind == Kind::Ident && keyword_matches(t->text, keyword);
  }

  // Consumes the next token whatever it is.
  Result<void> expect_keyword(std::string_view keyword) {
    // Advancing on a mismatch does no harm, as every caller returns the error at once. Optional
    // keywords go through peek_keyword, which leaves the cursor alone.
    const SqlToken* t = next_token();
    if (t == nullptr || t->kind != Kind::Ident || !keyword_matches(t->text, keyword)) {
      return sql_error(fmt::format("expected keyword \"{}\"", keyword));
    }
    return {};
  }

  Result<FieldPath> parse_column_path() {
    std::vector<std::string> segments;
    do {
      const SqlToken* t = next_token();
      if (t == nullptr || t->kind != Kind::Ident) return sql_error("expected identifier");
      segments.push_back(t->text);
    } while (consume_if(Kind::Dot));
    return FieldPath(std::move(segments));
  }

  // `nesting` counts the parentheses around this expression.
  Result<ParsedExpr> parse_or_expr(size_t nesting) {
    // Operands are whole AND chains, which makes AND bind tighter: "a = ? or b = ? and c = ?"
    // becomes Or{a, And{b, c}} with depth 3.
    return parse_chain(nesting, "or", SqlExpr::Kind::Or,
                       [this](size_t n) { return parse_and_expr(n); });
  }
  Result<ParsedExpr> parse_and_expr(size_t nesting) {
    return parse_chain(nesting, "and", SqlExpr::Kind::And,
                       [this](size_t n) { return parse_predicate(n); });
  }

  // operand {keyword operand}: one operand unchanged, several one flat node.
  template <class Operand>
  Result<ParsedExpr> parse_chain(size_t nesting, std::string_view keyword, SqlExpr::Kind kind,
                                 Operand operand) {
    auto first = operand(nesting);
    if (!first) return first;
    if (!peek_keyword(keyword)) return first;
    ParsedExpr chain{.expr = SqlExpr{.kind = kind,
                                     .op = Filter::Kind::Eq,
                                     .parameter_index = 0,
                                     .path = {},
                                     .members = {}},
                     .depth = first->depth + 1};
    chain.expr.members.push_back(std::move(first->expr));
    // The keyword was already seen after the first operand, so the loop runs at least once and the
    // node gets two or more members. A parenthesised chain stays a node of its own: "(a = ? or b =
    // ?) or c = ?" gives Or{Or{a, b}, c}, depth 3.
    while (peek_keyword(keyword)) {
      ++pos_;
      auto next = operand(nesting);
      if (!next) return next;
      chain.depth = std::max(chain.depth, next->depth + 1);
      chain.expr.members.push_back(std::move(next->expr));
    }
    if (chain.depth > kMaxFilterDepth) return sql_error(std::string(kFilterDepthMessage));
    return chain;
  }

  Result<ParsedExpr> parse_predicate(size_t nesting) {
    const SqlToken* t = peek();
    if (t != nullptr && t->kind == Kind::Ident) {
      auto path = parse_column_path();
      if (!path) return fail(std::move(path.error()));
      const SqlToken* op = next_token();
      if (op == nullptr) return sql_error("expected comparison operator");
      // The parameter is read before the operator is judged, so when both are wrong the message is
      // the one about the missing ?.
      const SqlToken* parameter = next_token();
      if (parameter == nullptr || parameter->kind != Kind::Question)
        return sql_error("expected parameter '?'");
      // Takes the count before adding one: "a = ? and b > ?" gets indexes 0 and 1 and leaves the
      // count at 2, which the statement reports.
      const uint64_t index = parameters_++;
      Filter::Kind op_kind = Filter::Kind::Eq;
      switch (op->kind) {
        case Kind::Eq: op_kind = Filter::Kind::Eq; break;
        case Kind::Lt: op_kind = Filter::Kind::Lt; break;
        case Kind::Lte: op_kind = Filter::Kind::Lte; break;
        case Kind::Gt: op_kind = Filter::Kind::Gt; break;
        case Kind::Gte: op_kind = Filter::Kind::Gte; break;
        default: return sql_error("expected one of '=', '<', '<=', '>', '>='");
      }
      return ParsedExpr{.expr = SqlExpr{.kind = SqlExpr::Kind::Compare,
                                        .op = op_kind,
                                        .parameter_index = index,
                                        .path = std::move(*path),
                                        .members = {}},
                        .depth = 1};
    }
    if (t != nullptr && t->kind == Kind::LParen) {
      ++pos_;
      // Each parenthesis is one more level of recursion: bound it as deeply nested filters are.
      if (nesting + 1 > kMaxFilterDepth) return sql_error(std::string(kFilterDepthMessage));
      // The nesting limit is needed beside the depth limit: ((a = ?)) has depth 1 however many
      // parentheses surround it. Parentheses side by side do not add up, since nesting is passed
      // by value.
      auto inner = parse_or_expr(nesting + 1);
      if (!inner) return inner;
      const SqlToken* close = next_token();
      if (close == nullptr || close->kind != Kind::RParen) return sql_error("expected ')'");
      return inner;
    }
    return sql_error("expected predicate");
  }

  // Must not change while parsing, because the steps hold pointers into it across further reads.
  std::vector<SqlToken> tokens_;
  size_t pos_ = 0;
  uint64_t parameters_ = 0;
};

}  // namespace

Result<SelectStatement> parse_select(std::vector<SqlToken> tokens) {
  return SqlParser(std::move(tokens)).parse_statement();
}

Result<SelectStatement> parse_sql(std::string_view text) {
  auto tokens = tokenize_sql(text);
  if (!tokens) return fail(std::move(tokens.error()));
  return parse_select(std::move(*tokens));
}

}  // namespace tarnwick
