// The SELECT dialect of the DB-API adapter: SQL text to a `SelectStatement`.
//
//   SELECT ( * | path {, path} ) FROM name
//     [WHERE or_expr] [ORDER BY path [ASC | DESC]] [LIMIT integer]
//   or_expr   := and_expr {OR and_expr}
//   and_expr  := predicate {AND predicate}
//   predicate := path (= | < | <= | > | >=) ? | ( or_expr )
//   path      := ident {. ident}
//
// Keywords match ignoring ASCII case and are not reserved: wherever a name is expected a keyword
// word is a name. Clauses come in the order above, each at most once; anything left over is
// "trailing tokens after SQL statement". Conditions compare a field path (left) with a positional
// parameter (right), numbered from 0 in text order. AND binds tighter than OR; chains are flat
// and a single operand stands for itself, so And and Or nodes always hold two or more members.
//
// Nothing here knows collections, schemas or values: binding parameters, resolving the
// collection and checking column paths belong to the caller.
//
// Depth. The parser recurses once per parenthesis, and the condition becomes a `Filter` whose
// builders refuse trees deeper than `kMaxFilterDepth`. So both a parenthesis nesting and a
// condition deeper than that are refused with the filters' Query error (`kFilterDepthMessage`),
// which bounds the stack the parse and every later walk of the tree can use.
//
// Every failure is a Query error with one of the messages of parser.cc; no partial statement is
// returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "query/filter.h"
#include "schema/schema.h"
#include "sql/tokenizer.h"

namespace tarnwick {

// The largest LIMIT the dialect accepts (the query engine's own maximum).
inline constexpr uint64_t kMaxSqlLimit = 1048576;

struct SqlExpr {
  enum class Kind : uint8_t { Compare, And, Or };
  Kind kind = Kind::Compare;
  // Compare only: one of the five comparison kinds of `Filter`, the parameter's position among all
  // `?` of the statement, and the field path.
  Filter::Kind op = Filter::Kind::Eq;
  uint64_t parameter_index = 0;
  FieldPath path;
  // And and Or only: two or more members in text order.
  std::vector<SqlExpr> members;

  friend bool operator==(const SqlExpr&, const SqlExpr&) = default;
};

struct SqlOrderBy {
  FieldPath path;
  bool descending = false;
  friend bool operator==(const SqlOrderBy&, const SqlOrderBy&) = default;
};

struct SelectStatement {
  std::optional<std::vector<FieldPath>> columns;  // none for *; else as written, duplicates kept
  std::string collection;                         // case kept
  std::optional<SqlExpr> where_clause;
  std::optional<SqlOrderBy> order_by;
  std::optional<uint64_t> limit;  // at most kMaxSqlLimit
  uint64_t parameter_count = 0;

  friend bool operator==(const SelectStatement&, const SelectStatement&) = default;
};

// Tokenizes (a lexical error is returned unchanged) and parses the text.
[[nodiscard]] Result<SelectStatement> parse_sql(std::string_view text);
[[nodiscard]] Result<SelectStatement> parse_select(std::vector<SqlToken> tokens);

}  // namespace tarnwick
