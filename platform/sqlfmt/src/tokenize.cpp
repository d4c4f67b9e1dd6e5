#include "tokenize.hpp"

#include "platform/sql/lexer.hpp"

namespace platform::sqlfmt {

namespace {

// The layout knows fewer kinds than the lexer: both brackets open or close a
// group, and a parameter is laid out as a name is.
TokenKind layout_kind(sql::TokenKind kind) noexcept {
  switch (kind) {
    case sql::TokenKind::Word:
    case sql::TokenKind::Parameter:
      return TokenKind::Word;
    case sql::TokenKind::QuotedName:
      return TokenKind::QuotedName;
    case sql::TokenKind::String:
      return TokenKind::String;
    case sql::TokenKind::Number:
      return TokenKind::Number;
    case sql::TokenKind::Operator:
      return TokenKind::Operator;
    case sql::TokenKind::Comma:
      return TokenKind::Comma;
    case sql::TokenKind::LeftParen:
    case sql::TokenKind::LeftBracket:
      return TokenKind::Open;
    case sql::TokenKind::RightParen:
    case sql::TokenKind::RightBracket:
      return TokenKind::Close;
    case sql::TokenKind::Semicolon:
      return TokenKind::Semicolon;
    case sql::TokenKind::Dot:
      return TokenKind::Dot;
    case sql::TokenKind::LineComment:
      return TokenKind::LineComment;
    case sql::TokenKind::BlockComment:
      return TokenKind::BlockComment;
  }
  return TokenKind::Operator;
}

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  for (const sql::Token& t : sql::lex(s))
    out.push_back(Token{layout_kind(t.kind), std::string(t.text(s))});
  return out;
}

}  // namespace platform::sqlfmt
