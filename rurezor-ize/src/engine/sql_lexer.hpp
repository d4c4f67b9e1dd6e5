// The SQL lexer under the statement analyser: code points, keywords, tokens
// and the skipping of comments and quoted text. Nothing here allocates but
// `tokenize`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rurezor::engine {

/// Removes leading Unicode whitespace, `--` line comments and nested `/* */`
/// block comments. Returns a suffix of `sql` (empty when only comments and
/// whitespace remain, or a block comment is never closed). Never fails.
[[nodiscard]] std::string_view strip_leading_comments(std::string_view sql) noexcept;

namespace sql_lexer {

struct Decoded {
  std::uint32_t cp;  // kInvalid for a byte that starts no valid sequence
  std::size_t size;  // bytes consumed, at least 1
};

inline constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

/// The code point that starts at `pos` (which is inside `s`).
[[nodiscard]] Decoded decode(std::string_view s, std::size_t pos) noexcept;

/// Unicode White_Space.
[[nodiscard]] bool is_white_space(std::uint32_t cp) noexcept;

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
enum class LexMode : std::uint8_t { Extended, Plain };

/// Skips a nested block comment that starts at `pos` ("/*"); returns the
/// position after it, or none when it never closes.
[[nodiscard]] std::optional<std::size_t> skip_block_comment(std::string_view s,
                                                            std::size_t pos) noexcept;

/// The tokens of `s` under one reading of its strings; comments and white
/// space are left out. Throws only when memory runs out.
[[nodiscard]] std::vector<Token> tokenize(std::string_view s, LexMode mode);

}  // namespace sql_lexer
}  // namespace rurezor::engine
