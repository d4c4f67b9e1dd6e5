/*
 * Checks how SQL text is cut into tokens. A table of texts runs under the default reading of
 * strings, and separate tests cover the plain reading, the skipping of leading comments and the
 * token offsets on broken or cut-off input. The first two turn tokens into pairs of kind and text,
 * so that expected values can be written as literals.
 */
#include "platform/sql/lexer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::sql {
namespace {

using K = TokenKind;

// Holds its own copy of the text, and the defaulted comparison lets whole vectors be compared at
// once.
struct Piece {
  K kind;
  std::string text;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(std::string_view sql, Strings strings = Strings::Escaped) {
  std::vector<Piece> out;
  for (const Token& t : lex(sql, strings)) out.push_back({t.kind, std::string(t.text(sql))});
  return out;
}

struct Case {
  const char* name;
  std::string sql;
  std::vector<Piece> escaped;
};

const Case kCases[] = {
    {"nested block comment is one comment",
     "a /* b /* c */ still comment */ d",
     {{K::Word, "a"}, {K::BlockComment, "/* b /* c */ still comment */"}, {K::Word, "d"}}},
    {"unclosed nested comment runs to the end",
     "a /* b /* c */ d",
     {{K::Word, "a"}, {K::BlockComment, "/* b /* c */ d"}}},
    {"line comment ends before CR or LF",
     "a -- x\r\nb -- y\rc",
     {{K::Word, "a"},
      {K::LineComment, "-- x"},
      {K::Word, "b"},
      {K::LineComment, "-- y"},
      {K::Word, "c"}}},
    {"standard string: doubled quote, backslash is a character",
     R"(x 'it''s \' y)",
     {{K::Word, "x"}, {K::String, R"('it''s \')"}, {K::Word, "y"}}},
    {"E string takes backslash escapes",
     R"(e'a\'b' c)",
     {{K::String, R"(e'a\'b')"}, {K::Word, "c"}}},
    {"a word ending in E is no E string", "type'x'", {{K::Word, "type"}, {K::String, "'x'"}}},
    {"dollar quotes: tagged, untagged, tag in a name's letters",
     "$f$ a $$ b $f$ $$c$$ $é$d$é$",
     {{K::String, "$f$ a $$ b $f$"}, {K::String, "$$c$$"}, {K::String, "$é$d$é$"}}},
    {"parameters and dollars inside names",
     "$1 + a$b$ + $",
     {{K::Parameter, "$1"},
      {K::Operator, "+"},
      {K::Word, "a$b$"},
      {K::Operator, "+"},
      {K::Parameter, "$"}}},
    {"quoted name with doubled quote",
     R"("a""b" . c)",
     {{K::QuotedName, R"("a""b")"}, {K::Dot, "."}, {K::Word, "c"}}},
    {"numbers kept whole",
     "1e-5 .5 1_000 0x1F",
     {{K::Number, "1e-5"}, {K::Number, ".5"}, {K::Number, "1_000"}, {K::Number, "0x1F"}}},
    {"operator runs stop at a comment opener",
     "a*/**/b x--y\n<=",
     {{K::Word, "a"},
      {K::Operator, "*"},
      {K::BlockComment, "/**/"},
      {K::Word, "b"},
      {K::Word, "x"},
      {K::LineComment, "--y"},
      {K::Operator, "<="}}},
    {"punctuation",
     "f(a[1]),;",
     {{K::Word, "f"},
      {K::LeftParen, "("},
      {K::Word, "a"},
      {K::LeftBracket, "["},
      {K::Number, "1"},
      {K::RightBracket, "]"},
      {K::RightParen, ")"},
      {K::Comma, ","},
      {K::Semicolon, ";"}}},
    {"Unicode white space separates, other letters belong to names",
     "SELECT\u00A0caf\u00E9\u2028x",
     {{K::Word, "SELECT"}, {K::Word, "caf\u00E9"}, {K::Word, "x"}}},
    {"bytes that are no UTF-8 stay in a word", "a\xFF b", {{K::Word, "a\xFF"}, {K::Word, "b"}}},
};

TEST(Lexer, SplitsAsTheEngineReads) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces(c.sql), c.escaped);
  }
}

TEST(Lexer, PlainStringsHaveNoEscapesNorDollarQuotes) {
  // The backslash does not protect the quote here, so 'a\' closes and the semicolon is a token.
  // Under `Strings::Escaped` the string would run on to the quote before b and hide it.
  EXPECT_EQ(pieces(R"(E'a\' ; 'b')", Strings::Plain),
            (std::vector<Piece>{
                {K::Word, "E"}, {K::String, R"('a\')"}, {K::Semicolon, ";"}, {K::String, "'b'"}}));
  // The default reading takes this whole text as one dollar-quoted string. Here "$" is a parameter
  // without digits and "x$" a word, since a word may contain dollars.
  EXPECT_EQ(pieces("$x$;$x$", Strings::Plain), (std::vector<Piece>{{K::Parameter, "$"},
                                                                   {K::Word, "x$"},
                                                                   {K::Semicolon, ";"},
                                                                   {K::Parameter, "$"},
                                                                   {K::Word, "x$"}}));
}

TEST(Lexer, LeadingCommentsAndTheFirstWord) {
  struct Lead {
    const char* sql;
    const char* rest;
    const char* word;
  };
  // `rest` keeps everything from the first token that is no comment, while `word` stays empty when
  // that token is a quoted name or a parenthesis.
  const Lead cases[] = {
      {"  select 1", "select 1", "select"},
      {"-- c\r\n/* a /* b */ c */\u3000Attach 'x'", "Attach 'x'", "Attach"},
      {"/* never closed", "", ""},
      {"-- only a comment", "", ""},
      {"\"select\" 1", "\"select\" 1", ""},
      {"(select 1)", "(select 1)", ""},
      {"select1;", "select1;", "select1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(strip_leading_comments(c.sql), c.rest);
    EXPECT_EQ(first_word(c.sql), c.word);
  }
}

TEST(Lexer, EveryByteLandsInOneTokenOrWhiteSpace) {
  // Whatever the text, tokens move forward and never overlap.
  const std::string texts[] = {"'",  "\"",   "$", "$a",       "/*",           "--",
                               "E'", "e'\\", ".", "\xE2\x80", "a\xE2\x80\xA8"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::size_t at = 0;
    for (const Token& tok : lex(t)) {
      // `at` is the end of the token before, so a gap is allowed but an overlap is not.
      EXPECT_GE(tok.begin, at);
      // An empty token would make `lex` scan from the same place for ever.
      EXPECT_GT(tok.end, tok.begin);
      EXPECT_LE(tok.end, t.size());
      at = tok.end;
    }
  }
}

}  // namespace
}  // namespace platform::sql
