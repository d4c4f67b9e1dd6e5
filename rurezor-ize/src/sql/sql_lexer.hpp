// The statement analyser's view of SQL text: its keywords, and the lexer's
// tokens in the kinds the analyser tells apart. Nothing here allocates but
// `tokenize`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/sql/lexer.hpp"

namespace rurezor::engine {

namespace sql_lexer {

/// The words the statement analyser looks for.
enum class Keyword : std::uint8_t {
  Select,
  Values,
  With,
  Show,
  Explain,
  Create,
  Drop,
  Alter,
  Rename,
  Truncate,
  Insert,
  Update,
  Delete,
  Merge,
  Copy,
  Begin,
  Start,
  Abort,
  Commit,
  End,
  Release,
  Rollback,
  Savepoint,
  Recursive,
  As,
  Not,
  Materialized,
  Analyze,
  Analyse,
  Verbose,
};

enum class WordExtent : std::uint8_t {
  LeadingLetters,  // the run of letters at the front (how a statement's kind is read)
  WholeToken,      // the whole identifier-like token (how the engine reads a keyword)
};

/// The keyword spelled by the word at the front of `text`, in any case.
/// Letters whose upper case cannot be ASCII end the lookup with "no keyword"
/// at once; nothing is allocated.
[[nodiscard]] std::optional<Keyword> keyword_at(std::string_view text, WordExtent extent) noexcept;

enum class TokenType : std::uint8_t { Word, Open, Close, Semicolon, Comma, Other };

struct Token {
  TokenType type;
  std::size_t begin;
  std::size_t end;
};

// Engines differ on backslash escapes in E'' strings and on dollar quoting.
// The text is scanned under both readings and only passes as read-only when
// both agree, so no reading can hide a statement inside what looks like a
// string to the other.
using LexMode = platform::sql::Strings;

/// The tokens of `s` under one reading of its strings; comments and white
/// space are left out. Throws only when memory runs out.
[[nodiscard]] std::vector<Token> tokenize(std::string_view s, LexMode mode);

}  // namespace sql_lexer
}  // namespace rurezor::engine
