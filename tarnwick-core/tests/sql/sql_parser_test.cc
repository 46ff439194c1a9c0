/*
 * Tests parse_sql and tokenize_sql by comparing whole results: a text must give exactly the
 * expected SelectStatement or exactly the expected QueryError message. Small builders make the
 * expected trees, starting from select_all and adding a where clause, columns, an order or a
 * limit. The last tests pin down token boundaries and the nesting depth beyond which parsing is
 * refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"

namespace tarnwick {
namespace {

// Builds a comparison leaf. `parameter` is the zero-based position of its '?' in the text, counted
// from the left across the whole where clause.
SqlExpr cmp(std::string path, Filter::Kind op, uint64_t parameter) {
  return SqlExpr{.kind = SqlExpr::Kind::Compare,
                 .op = op,
                 .parameter_index = parameter,
                 .path = FieldPath::from_dotted(path),
                 .members = {}};
}
// And and Or carry their operands in `members`. The other fields get fixed values, so two nodes
// built here differ only in kind and members.
SqlExpr node(SqlExpr::Kind kind, std::vector<SqlExpr> members) {
  return SqlExpr{.kind = kind,
                 .op = Filter::Kind::Eq,
                 .parameter_index = 0,
                 .path = {},
                 .members = std::move(members)};
}
SqlExpr and_of(std::vector<SqlExpr> m) { return node(SqlExpr::Kind::And, std::move(m)); }
SqlExpr or_of(std::vector<SqlExpr> m) { return node(SqlExpr::Kind::Or, std::move(m)); }

// Leaves the remaining fields at their defaults, which is what a bare "SELECT * FROM name" must
// parse to.
SelectStatement select_all(std::string collection) {
  SelectStatement s;
  s.collection = std::move(collection);
  return s;
}

struct ParseCase {
  const char* sql;
  SelectStatement want;
};

// `count` is the number of '?' in the text, one more than the highest parameter index. It is
// passed by hand and not derived from `where`, so the two must be kept in step.
SelectStatement with_where(SelectStatement s, SqlExpr where, uint64_t count) {
  s.where_clause = std::move(where);
  s.parameter_count = count;
  return s;
}
SelectStatement with_columns(SelectStatement s, std::vector<FieldPath> columns) {
  s.columns = std::move(columns);
  return s;
}
// `desc` is false both for an explicit ASC and for no direction at all.
SelectStatement with_order(SelectStatement s, std::string path, bool desc) {
  s.order_by = SqlOrderBy{.path = FieldPath::from_dotted(path), .descending = desc};
  return s;
}
SelectStatement with_limit(SelectStatement s, uint64_t limit) {
  s.limit = limit;
  return s;
}

// Keywords match in any case and are recognised by position, so "select", "from" and "limit" also
// work as names, while names keep their case. The ideographic space U+3000 and the no-break space
// U+00A0 separate tokens as ordinary blanks do.
TEST(SqlParser, TextsBecomeStatements) {
  using K = Filter::Kind;
  // AND binds tighter than OR, and a run of ANDs becomes one node: three comparisons give three
  // members, not a nested pair. Parentheses add no node of their own, so ((a = ?)) is a plain
  // comparison, but a parenthesised OR inside an OR stays a separate member and is not merged into
  // its parent.
  const ParseCase cases[] = {
      {"SELECT * FROM t", select_all("t")},
      {"select * from T", select_all("T")},
      {"\tSELECT\u3000*\nFROM\u00a0t  ", select_all("t")},
      {"SELECT select FROM from", with_columns(select_all("from"), {FieldPath{"select"}})},
      {"SELECT a, b.c, a FROM t",
       with_columns(select_all("t"), {FieldPath{"a"}, FieldPath{"b", "c"}, FieldPath{"a"}})},
      {"SELECT Meta . Size FROM t", with_columns(select_all("t"), {FieldPath{"Meta", "Size"}})},
      {"SELECT * FROM t WHERE a = ? AND b > ? OR (c <= ? OR d = ?)",
       with_where(select_all("t"),
                  or_of({and_of({cmp("a", K::Eq, 0), cmp("b", K::Gt, 1)}),
                         or_of({cmp("c", K::Lte, 2), cmp("d", K::Eq, 3)})}),
                  4)},
      {"SELECT * FROM t WHERE a < ? AND b >= ? AND c=?",
       with_where(select_all("t"),
                  and_of({cmp("a", K::Lt, 0), cmp("b", K::Gte, 1), cmp("c", K::Eq, 2)}), 3)},
      {"SELECT * FROM t WHERE a.b.c >= ?", with_where(select_all("t"), cmp("a.b.c", K::Gte, 0), 1)},
      {"SELECT * FROM t WHERE ((a = ?))", with_where(select_all("t"), cmp("a", K::Eq, 0), 1)},
      {"SELECT * FROM t WHERE limit = ?", with_where(select_all("t"), cmp("limit", K::Eq, 0), 1)},
      {"SELECT * FROM t ORDER BY a desc", with_order(select_all("t"), "a", true)},
      {"SELECT * FROM t ORDER BY a DeSc", with_order(select_all("t"), "a", true)},
      {"SELECT * FROM t ORDER BY a.b", with_order(select_all("t"), "a.b", false)},
      {"SELECT * FROM t ORDER BY a ASC LIMIT 10",
       with_limit(with_order(select_all("t"), "a", false), 10)},
      {"SELECT * FROM t LIMIT 1048576", with_limit(select_all("t"), 1048576)},
      {"SELECT * FROM t LIMIT 0", with_limit(select_all("t"), 0)},
      {"SELECT * FROM t LIMIT 007", with_limit(select_all("t"), 7)},
      {"SELECT * FROM t WHERE x<?ORDER BY y LIMIT 3",
       with_limit(with_order(with_where(select_all("t"), cmp("x", K::Lt, 0), 1), "y", false), 3)},
  };
  for (const ParseCase& c : cases) {
    auto got = parse_sql(c.sql);
    // This must be an ASSERT, since reading *got below is not valid when parsing failed.
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
}

TEST(SqlParser, TextsFailWithExactMessages) {
  // This is 2^64, one more than a uint64_t holds. It fails while the number is being read, so its
  // message differs from that of 1048577, which is read well and then exceeds the LIMIT maximum.
  const std::string too_big = "SELECT * FROM t LIMIT 18446744073709551616";
  // `sql` is a std::string because one case holds a NUL byte: 15 characters of text plus the NUL
  // make the length 16, and a plain C string would end before it.
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"", "expected keyword \"select\""},
      {"  \n ", "expected keyword \"select\""},
      {"SELEC * FROM t", "expected keyword \"select\""},
      {"SELECT a, FROM t", "expected keyword \"from\""},
      {"SELECT *, a FROM t", "expected keyword \"from\""},
      {"SELECT * t", "expected keyword \"from\""},
      {"SELECT 5 FROM t", "expected '*' or column list after SELECT"},
      {"SELECT", "expected '*' or column list after SELECT"},
      {"SELECT * FROM", "expected identifier"},
      {"SELECT * FROM 5", "expected identifier"},
      {"SELECT a. * FROM t", "expected identifier"},
      {"SELECT * FROM t;", "unsupported character in SQL: ';'"},
      {"SELEC * FROM t;", "unsupported character in SQL: ';'"},
      {"SELECT * FROM t WHERE a = -1", "unsupported character in SQL: '-'"},
      {"SELECT * FROM t WHERE a = \"x\"", "unsupported character in SQL: '\"'"},
      {"SELECT * FROM t WHERE a = 'x'", "unsupported character in SQL: '\\''"},
      {"SELECT * FROM t WHERE a = \\", "unsupported character in SQL: '\\\\'"},
      {std::string("SELECT * FROM t\0", 16), "unsupported character in SQL: '\\0'"},
      {"SELECT * FROM t \x7f", "unsupported character in SQL: '\\u{7f}'"},
      {"SELECT * FROM t\u0301", "unsupported character in SQL: '\\u{301}'"},
      {"SELECT * FROM \u00e9", "unsupported character in SQL: '\u00e9'"},
      {"SELECT * FROM t \xff", "unsupported character in SQL: '\\u{fffd}'"},
      {"SELECT * FROM t WHERE a ! ?", "unsupported character in SQL: '!'"},
      {"SELECT * FROM t WHERE a. = ?", "expected identifier"},
      {"SELECT * FROM t WHERE a", "expected comparison operator"},
      {"SELECT * FROM t WHERE a = 5", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a =", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a <> ?", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a , ?", "expected one of '=', '<', '<=', '>', '>='"},
      {"SELECT * FROM t WHERE ? = a", "expected predicate"},
      {"SELECT * FROM t WHERE", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? AND", "expected predicate"},
      {"SELECT * FROM t WHERE (a = ?", "expected ')'"},
      {"SELECT * FROM t WHERE (a = ? b", "expected ')'"},
      {"SELECT * FROM t ORDER a", "expected keyword \"by\""},
      {"SELECT * FROM t ORDER BY", "expected identifier"},
      {"SELECT * FROM t LIMIT 1048577", "LIMIT 1048577 exceeds maximum 1048576"},
      {too_big, "invalid integer literal"},
      {"SELECT * FROM t LIMIT x", "LIMIT must be an integer"},
      {"SELECT * FROM t LIMIT ?", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT 1.5", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT 5 WHERE a = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a DESC ASC", "trailing tokens after SQL statement"},
      {"SELECT * FROM t u", "trailing tokens after SQL statement"},
      {"SELECT * FROM t 5abc", "trailing tokens after SQL statement"},
  };
  // Unsupported characters are reported ahead of grammar errors, so "SELEC * FROM t;" complains of
  // the ';' and not of the keyword. In "SELECT a, FROM t" the word FROM is taken as the second
  // column, which leaves t where the keyword should be. "a <> ?" reads as '<' followed by a stray
  // '>', so the parameter is what is missing.
  for (const auto& c : cases) {
    auto got = parse_sql(c.sql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    // get_if gives null when the error holds another alternative, so an error of the wrong type
    // fails the test before its message is read.
    const auto* q = std::get_if<QueryError>(&got.error().value());
    ASSERT_NE(q, nullptr) << c.sql;
    EXPECT_EQ(q->message, c.message) << c.sql;
  }
}

TEST(SqlParser, DigitsThenLettersAreTwoTokens) {
  // No space is needed between a number and a name. '<' joins only a following '=', so "<>="
  // splits into '<' and '>='.
  auto tokens = tokenize_sql("12ab <>=");
  ASSERT_TRUE(tokens.has_value());
  using K = SqlToken::Kind;
  ASSERT_EQ(tokens->size(), 4u);
  EXPECT_EQ((*tokens)[0], (SqlToken{.kind = K::Integer, .text = {}, .integer = 12}));
  EXPECT_EQ((*tokens)[1], (SqlToken{.kind = K::Ident, .text = "ab", .integer = 0}));
  EXPECT_EQ((*tokens)[2].kind, K::Lt);
  EXPECT_EQ((*tokens)[3].kind, K::Gte);
  // The largest uint64_t is a good token even though it is far above the LIMIT maximum, because
  // that maximum is the parser's check and not the tokenizer's.
  auto max = tokenize_sql("18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ((*max)[0].integer, UINT64_MAX);
}

// Two levels give "((a = ?))". These parentheses leave no trace in the tree, yet they count
// towards the depth.
std::string nested_parens(size_t levels) {
  return "SELECT * FROM t WHERE " + std::string(levels, '(') + "a = ?" + std::string(levels, ')');
}

// (a = ? OR (a = ? OR ( ... ))): every level adds one Or.
std::string nested_ors(size_t levels) {
  std::string sql = "SELECT * FROM t WHERE ";
  // For levels = 3 the loop runs twice and the text becomes a = ? OR (a = ? OR (a = ?)), with the
  // innermost comparison as the third level.
  for (size_t i = 1; i < levels; ++i) sql += "a = ? OR (";
  sql += "a = ?";
  // `levels` must be at least 1, as 0 would wrap round to a huge count.
  sql += std::string(levels - 1, ')');
  return sql;
}

// Both shapes are tried at exactly kMaxFilterDepth and one level beyond, so the limit cannot shift
// by one unnoticed.
TEST(SqlParser, NestingBeyondTheFilterDepthIsRefused) {
  EXPECT_TRUE(parse_sql(nested_parens(kMaxFilterDepth)).has_value());
  EXPECT_TRUE(parse_sql(nested_ors(kMaxFilterDepth)).has_value());
  // The 20000-level text must end in the same ordinary error, which requires the depth check to
  // act while the parser descends and not after the tree is built.
  for (const std::string& sql : {nested_parens(kMaxFilterDepth + 1),
                                 nested_ors(kMaxFilterDepth + 1), nested_parens(20000)}) {
    auto got = parse_sql(sql);
    ASSERT_FALSE(got.has_value());
    const auto* q = std::get_if<QueryError>(&got.error().value());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->message, kFilterDepthMessage);
  }
}

}  // namespace
}  // namespace tarnwick
