/*
 * Recognises SQL keywords and reduces the platform lexer's tokens to the few kinds the statement
 * analyser needs. tokenize cuts a text into tokens that hold offsets, and the analyser hands the
 * text of a word token to keyword_at. That lookup folds the word to upper case in a fixed buffer
 * and compares it with a table.
 */
#include "sql/sql_lexer.hpp"

#include <algorithm>
#include <array>

#include "platform/text/ascii.hpp"
#include "sql/unicode_alphabetic.hpp"

namespace rurezor::engine {
namespace sql_lexer {
namespace {

bool is_ascii_letter(std::uint32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Binary search over ranges that must be sorted and must not overlap. upper_bound finds the first
// range starting after cp, so the one before it is the sole candidate. With ranges 0x100-0x110 and
// 0x120-0x130, 0x115 steps back to the first and fails against its end.
bool is_alphabetic(std::uint32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_letter(cp);
  if (cp < 0xAA || cp == platform::sql::kInvalid) return false;
  const auto& ranges = unicode::kAlphabeticRanges;
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), cp,
      [](std::uint32_t v, const unicode::CodePointRange& r) { return v < r.first; });
  // Here cp lies before the first range, and stepping back would leave the array.
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

struct KeywordEntry {
  std::string_view word;
  Keyword keyword;
};

// The words must be in upper case, since the lookup folds its input that way before comparing.
constexpr std::array kKeywords = std::to_array<KeywordEntry>({
    {"SELECT", Keyword::Select},
    {"VALUES", Keyword::Values},
    {"WITH", Keyword::With},
    {"SHOW", Keyword::Show},
    {"EXPLAIN", Keyword::Explain},
    {"CREATE", Keyword::Create},
    {"DROP", Keyword::Drop},
    {"ALTER", Keyword::Alter},
    {"RENAME", Keyword::Rename},
    {"TRUNCATE", Keyword::Truncate},
    {"INSERT", Keyword::Insert},
    {"UPDATE", Keyword::Update},
    {"DELETE", Keyword::Delete},
    {"MERGE", Keyword::Merge},
    {"COPY", Keyword::Copy},
    {"BEGIN", Keyword::Begin},
    {"START", Keyword::Start},
    {"ABORT", Keyword::Abort},
    {"COMMIT", Keyword::Commit},
    {"END", Keyword::End},
    {"RELEASE", Keyword::Release},
    {"ROLLBACK", Keyword::Rollback},
    {"SAVEPOINT", Keyword::Savepoint},
    {"RECURSIVE", Keyword::Recursive},
    {"AS", Keyword::As},
    {"NOT", Keyword::Not},
    {"MATERIALIZED", Keyword::Materialized},
    {"ANALYZE", Keyword::Analyze},
    {"ANALYSE", Keyword::Analyse},
    {"VERBOSE", Keyword::Verbose},
});

// The length of MATERIALIZED. It must grow with a longer keyword, which would otherwise overflow
// the buffer check and never be found.
constexpr std::size_t kLongestKeyword = 12;

}  // namespace

std::optional<Keyword> keyword_at(std::string_view text, WordExtent extent) noexcept {
  std::array<char, kLongestKeyword> buf{};
  std::size_t len = 0;
  auto push = [&](std::string_view part) {
    // A word that does not fit is longer than every keyword, so the lookup can stop there.
    if (len + part.size() > buf.size()) return false;
    for (char c : part) buf[len++] = c;
    return true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::sql::Decoded d = platform::sql::decode(text, pos);
    if (is_alphabetic(d.cp)) {
      if (d.cp < 0x80) {
        const char c = static_cast<char>(d.cp >= 'a' ? d.cp - ('a' - 'A') : d.cp);
        if (!push(std::string_view(&c, 1))) return std::nullopt;
      } else if (const auto mapped = platform::ascii_upper_mapping(d.cp); !mapped.empty()) {
        // The mapping is pushed as a whole because it may hold more than one character.
        if (!push(mapped)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else if (extent == WordExtent::LeadingLetters) {
      // With LeadingLetters, SELECT1 still reads as SELECT; with WholeToken the digit makes it no
      // keyword.
      break;
    } else {
      // Digits, '_' and '$' continue an identifier, so such a token is no keyword.
      return std::nullopt;
    }
    pos += d.size;
  }
  // A text without a leading letter leaves an empty word, which matches no entry.
  const std::string_view word(buf.data(), len);
  for (const auto& e : kKeywords)
    if (e.word == word) return e.keyword;
  return std::nullopt;
}

// The offsets in the result refer to s, so they must be read against that same text.
std::vector<Token> tokenize(std::string_view s, LexMode mode) {
  using platform::sql::TokenKind;
  std::vector<Token> out;
  for (const platform::sql::Token& t : platform::sql::lex(s, mode)) {
    TokenType type = TokenType::Other;
    switch (t.kind) {
      case TokenKind::LineComment:
      case TokenKind::BlockComment:
        // Dropping comments makes the tokens around them neighbours, which the analyser relies on
        // when it looks at the next token.
        continue;
      case TokenKind::Word:
        type = TokenType::Word;
        break;
      case TokenKind::LeftParen:
        type = TokenType::Open;
        break;
      case TokenKind::RightParen:
        type = TokenType::Close;
        break;
      case TokenKind::Semicolon:
        type = TokenType::Semicolon;
        break;
      case TokenKind::Comma:
        type = TokenType::Comma;
        break;
      // The remaining kinds become Other, so the analyser, which asks for Word first, cannot take
      // their content for a keyword.
      default:
        break;
    }
    out.push_back({type, t.begin, t.end});
  }
  return out;
}

}  // namespace sql_lexer
}  // namespace rurezor::engine
