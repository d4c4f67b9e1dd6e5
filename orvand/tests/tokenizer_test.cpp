/*
 * Runs the tokenizer and the statement splitter over tables of SQL texts and compares the results
 * exactly. The first half checks token kinds, decoded values, byte offsets and the SQLSTATE and
 * message of each refusal. The second half checks where a text is cut into statements, then ties
 * the two together: the tokens the splitter hands on must equal those of tokenizing the cut-out
 * statement afresh. Table rows carry a name or their text as a trace, so a failure inside a loop
 * says which row it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/split.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

// `kinds` and `values` run in parallel, one entry per expected token, and must be equally long:
// the test checks the token count against `kinds` alone and then indexes both.
struct TokenCase {
  const char* name;
  std::string text;
  std::vector<TokenKind> kinds;
  std::vector<std::string> values;
};

// Whitespace and comments yield no token, and keywords such as SELECT count as identifiers. Values
// are decoded: quotes go, doubled quotes become one, and backslashes act only in E strings, so
// 'a\' is complete and holds a backslash. The B, X and U& forms instead keep their full spelling.
// In $a$x;'$$y$a$ the inner $$ doesn't close the string, as only the same tag does.
const TokenCase kTokens[] = {
    {"nested comment",
     "a /* x /* y */ z */ b",
     {TokenKind::Identifier, TokenKind::Identifier},
     {"a", "b"}},
    {"escape string with quote", "E'\\''", {TokenKind::String}, {"'"}},
    {"escape string with doubled quote", "e'a''b\\n'", {TokenKind::String}, {"a'b\n"}},
    {"standard string keeps backslash", "'a\\'", {TokenKind::String}, {"a\\"}},
    {"dollar quote with tag", "$a$x;'$$y$a$", {TokenKind::String}, {"x;'$$y"}},
    {"empty dollar tag", "$$ ; $$", {TokenKind::String}, {" ; "}},
    {"parameter",
     "$1 + $23",
     {TokenKind::Parameter, TokenKind::Operator, TokenKind::Parameter},
     {"$1", "+", "$23"}},
    {"doubled double quote", "\"a\"\"b\"", {TokenKind::QuotedIdentifier}, {"a\"b"}},
    {"dotted alias stays one token",
     "\"archive.tar\".public.t",
     {TokenKind::QuotedIdentifier, TokenKind::Punct, TokenKind::Identifier, TokenKind::Punct,
      TokenKind::Identifier},
     {"archive.tar", ".", "public", ".", "t"}},
    {"line comment at end",
     "SELECT 1 --",
     {TokenKind::Identifier, TokenKind::Number},
     {"SELECT", "1"}},
    {"numbers",
     "1e+300 .5 3.14 7",
     {TokenKind::Number, TokenKind::Number, TokenKind::Number, TokenKind::Number},
     {"1e+300", ".5", "3.14", "7"}},
    {"cast and named argument",
     "a::int => :=",
     {TokenKind::Identifier, TokenKind::Operator, TokenKind::Identifier, TokenKind::Operator,
      TokenKind::Operator},
     {"a", "::", "int", "=>", ":="}},
    {"json arrow",
     "j->>'k'",
     {TokenKind::Identifier, TokenKind::Operator, TokenKind::String},
     {"j", "->>", "k"}},
    {"operator stops before comment",
     "1+--x\n2",
     {TokenKind::Number, TokenKind::Operator, TokenKind::Number},
     {"1", "+", "2"}},
    {"unicode identifier", "größe", {TokenKind::Identifier}, {"größe"}},
    {"prefixed strings",
     "B'101' X'ff' U&'a'",
     {TokenKind::String, TokenKind::String, TokenKind::String},
     {"B'101'", "X'ff'", "U&'a'"}},
};

TEST(Tokenize, ReadsEachForm) {
  for (const auto& c : kTokens) {
    SCOPED_TRACE(c.name);
    auto tokens = tokenize(c.text);
    ASSERT_TRUE(tokens) << tokens.error().message;
    // Has to stop the test on a mismatch, since the loop below indexes the expected lists by token
    // number.
    ASSERT_EQ(tokens->size(), c.kinds.size());
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      EXPECT_EQ((*tokens)[i].kind, c.kinds[i]) << i;
      EXPECT_EQ((*tokens)[i].value, c.values[i]) << i;
      // Offsets cover the token's own bytes, so re-emission is verbatim.
      EXPECT_LE((*tokens)[i].end, c.text.size());
    }
  }
}

// Values can't serve to rebuild the text, because decoding loses the spelling: the value of "a""b"
// is a"b. The offsets must still cut out the quotes, the doubled quote and the E prefix.
TEST(Tokenize, OffsetsReproduceTheText) {
  const std::string text = "SELECT \"a\"\"b\", E'x\\'y' FROM t";
  auto tokens = tokenize(text);
  ASSERT_TRUE(tokens);
  // Token 0 is SELECT and token 2 the comma, so the two quoted forms are tokens 1 and 3.
  EXPECT_EQ(text.substr((*tokens)[1].begin, (*tokens)[1].size()), "\"a\"\"b\"");
  EXPECT_EQ(text.substr((*tokens)[3].begin, (*tokens)[3].size()), "E'x\\'y'");
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string sqlstate;
  std::string message;
};

const ErrorCase kErrors[] = {
    {"string", "SELECT 'abc", "42601", "unterminated quoted string at or near \"'abc\""},
    {"escape string ending in backslash", "SELECT E'a\\'", "42601",
     "unterminated quoted string at or near \"E'a\\'\""},
    {"identifier", "SELECT \"ab", "42601", "unterminated quoted string at or near \"\"ab\""},
    {"dollar quote", "SELECT $x$ab$y$", "42601",
     "unterminated quoted string at or near \"$x$ab$y$\""},
    {"block comment", "SELECT 1 /* a /* b */", "42601",
     "unterminated quoted string at or near \"/* a /* b */\""},
    {"NUL byte", std::string("SELECT 1\0", 9), "22021",
     "invalid byte sequence for encoding \"UTF8\": 0x00"},
    {"NUL inside literal", std::string("'a\0b'", 5), "22021",
     "invalid byte sequence for encoding \"UTF8\": 0x00"},
    {"invalid UTF-8", "SELECT '\xc3\x28'", "22021",
     "invalid byte sequence for encoding \"UTF8\": 0xc3 0x28"},
    {"zero-length identifier", "SELECT \"\"", "42601",
     "zero-length delimited identifier at or near \"\"\"\""},
};

TEST(Tokenize, RefusesMalformedText) {
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.name);
    auto tokens = tokenize(c.text);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().sqlstate, c.sqlstate);
    EXPECT_EQ(tokens.error().message, c.message);
    // Adds nothing for a correct row, but fails if the expected message itself is ever changed to
    // speak of the end of the file.
    EXPECT_EQ(tokens.error().message.find("end of file"), std::string::npos);
  }
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> statements;
};

// Expected statements lack the semicolon and the blanks and comments around them, while a comment
// inside one stays. Pieces with nothing but blanks and comments vanish, so such a text splits
// successfully into an empty list. In E'\';' the backslash keeps the string open, so that
// semicolon belongs to the literal.
const SplitCase kSplits[] = {
    {"one", "SELECT 1", {"SELECT 1"}},
    {"trailing semicolon and comment", "SELECT 1; -- done", {"SELECT 1"}},
    {"two", "SELECT 1; SELECT 'a;b'", {"SELECT 1", "SELECT 'a;b'"}},
    {"semicolons in literals",
     "SELECT ';', \";\", $$;$$, E'\\';'",
     {"SELECT ';', \";\", $$;$$, E'\\';'"}},
    {"comments only", "-- nothing\n/* here */ ;;", {}},
    {"comment inside kept", "SELECT /* c; */ 1", {"SELECT /* c; */ 1"}},
    {"empty", "", {}},
};

TEST(SplitStatements, SplitsAtTopLevelSemicolons) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.name);
    auto parts = split_statements(c.text);
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(*parts, c.statements);
  }
}

// The tokens split hands on for a lone statement are those the statement's
// own text reads to, token by token (kind, value and offsets), at the edges
// where a token meets a comment, a semicolon or the end of the text.
TEST(SplitStatements, HandsOnTheLoneStatementsOwnTokens) {
  // Each text holds exactly one statement. Leading blanks, semicolons or comments test that
  // offsets count from the statement's start: in "  SELECT 1 ;  " the word SELECT lies at 2 to 8
  // of the text but must be handed on as 0 to 6. Others put an operator right before a comment
  // (a+--), a number before a semicolon (1.;) or an operator at the very end (@>).
  const std::string kLone[] = {
      "SELECT 1",
      "  SELECT 1 ;  ",
      ";; SELECT a+-- c\n1;",
      "/* x */ SELECT $$a;b$$, $tag$ $ $tag$ , $1 /* y */ ; -- z",
      "SELECT 1.e5, 1.;",
      "SELECT \"a\"\"b\" FROM t--x",
      "SELECT 0 AS i, COUNT(*) AS n FROM \"t\" UNION ALL SELECT 1 AS i, COUNT(*) AS n FROM t1",
      "SELECT E'\\'', U&'d\\0061t' <> 'x'::text",
      "SELECT a.b.c, 1/2 @>",
  };
  for (const auto& text : kLone) {
    SCOPED_TRACE(text);
    std::vector<Token> lone;
    auto parts = split_statements(text, lone);
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_EQ(parts->size(), 1u);
    // The reference result: the statement's text read alone, knowing nothing of what stood around
    // it.
    auto alone = tokenize(parts->front());
    ASSERT_TRUE(alone) << alone.error().message;
    ASSERT_EQ(lone.size(), alone->size());
    for (std::size_t i = 0; i < lone.size(); ++i) {
      EXPECT_EQ(lone[i].kind, (*alone)[i].kind) << i;
      EXPECT_EQ(lone[i].value, (*alone)[i].value) << i;
      EXPECT_EQ(lone[i].begin, (*alone)[i].begin) << i;
      EXPECT_EQ(lone[i].end, (*alone)[i].end) << i;
    }
  }
  // Starts with a token in it, so that an empty vector afterwards proves the call cleared it
  // rather than left it untouched. With two statements there is no lone one, and no tokens are
  // handed on.
  std::vector<Token> lone{Token{}};
  ASSERT_TRUE(split_statements("SELECT 1; SELECT 2", lone));
  EXPECT_TRUE(lone.empty());
  lone = {Token{}};
  // A failed split must not leave old tokens behind either.
  EXPECT_FALSE(split_statements("SELECT 'open", lone));
  EXPECT_TRUE(lone.empty());
  lone = {Token{}};
  // No statement at all is a success, again with no tokens.
  ASSERT_TRUE(split_statements("-- nothing", lone));
  EXPECT_TRUE(lone.empty());
}

}  // namespace
}  // namespace orvand::sql
