/*
 * Reads SQL text as code points and cuts it into tokens that hold only byte offsets, so the caller
 * must keep the text to read a token back. `decode` feeds the white space, word and keyword tests;
 * quoted text and comments are skipped byte by byte, which is sound because their ASCII delimiters
 * cannot occur inside a multi-byte UTF-8 sequence. Bad input is not an error: an invalid byte
 * counts as one unit, and an unclosed string or comment runs to the end of the text.
 * `strip_leading_comments` and `tokenize` share the same nested comment skipper, and no state is
 * kept between calls.
 */
#include "engine/sql_lexer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/unicode_alphabetic.hpp"
#include "platform/text/ascii.hpp"

namespace rurezor::engine {
namespace sql_lexer {
namespace {

bool is_ascii_letter(std::uint32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_alphabetic(std::uint32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_letter(cp);
  // U+00AA is the first alphabetic code point above ASCII, so the search is skipped below it.
  // `kInvalid` must be refused here too, since it compares greater than every real code point.
  if (cp < 0xAA || cp == kInvalid) return false;
  const auto& ranges = unicode::kAlphabeticRanges;
  // Finds the first range that starts after `cp`; only the range before it can hold `cp`. This
  // needs the table sorted by `first` and free of overlaps.
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), cp,
      [](std::uint32_t v, const unicode::CodePointRange& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

struct KeywordEntry {
  std::string_view word;
  Keyword keyword;
};

// The spellings must be upper case, because `keyword_at` folds its input to upper case and then
// compares exactly.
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

// The length of "MATERIALIZED". It sizes the buffer in `keyword_at`, so a longer word added to the
// table must raise it or that word can never match.
constexpr std::size_t kLongestKeyword = 12;

// Digits and `$` start no word, which is why `tokenize` gives "42" as two `Other` tokens. Every
// valid code point above ASCII that is not white space does start one, letter or not.
bool is_word_start(std::uint32_t cp) noexcept {
  return cp == '_' || is_ascii_letter(cp) || (cp >= 0x80 && cp != kInvalid && !is_white_space(cp));
}

// An invalid byte continues a word but cannot start one, so a stray byte inside a name does not
// split it in two.
bool is_word_continue(std::uint32_t cp) noexcept {
  return is_word_start(cp) || (cp >= '0' && cp <= '9') || cp == '$' || cp == kInvalid;
}

// `pos` is the opening quote; the result is the position after the closing one, or the text's size
// when there is none. With `backslash` set, `\'` does not close the string; without it the
// backslash is an ordinary byte and the quote after it closes.
std::size_t skip_quoted(std::string_view s, std::size_t pos, char quote, bool backslash) noexcept {
  std::size_t i = pos + 1;
  while (i < s.size()) {
    if (backslash && s[i] == '\\') {
      // This may step past the end when the backslash is the last byte; the loop then stops and
      // the text's size is returned.
      i += 2;
      continue;
    }
    if (s[i] == quote) {
      // A doubled quote stands for one quote inside the string: 'it''s' is one string of seven
      // bytes.
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// A dollar quote opening at `pos`: "$tag$" with an optional identifier tag.
// Returns the position after the closing tag (or the text's size), or none
// when `pos` opens no dollar quote (a parameter such as $1).
std::optional<std::size_t> skip_dollar_quoted(std::string_view s, std::size_t pos) noexcept {
  std::size_t i = pos + 1;
  if (i < s.size() && (s[i] == '_' || is_ascii_letter(static_cast<unsigned char>(s[i])))) {
    while (i < s.size() && (s[i] == '_' || is_ascii_letter(static_cast<unsigned char>(s[i])) ||
                            (s[i] >= '0' && s[i] <= '9')))
      ++i;
  }
  if (i >= s.size() || s[i] != '$') return std::nullopt;
  // The tag includes both dollar signs, so the closing one must match exactly. In "$a$x$a$" the
  // tag is "$a$", found again at 4, and the result is 7.
  const std::string_view tag = s.substr(pos, i + 1 - pos);
  const auto close = s.find(tag, i + 1);
  if (close == std::string_view::npos) return s.size();
  return close + tag.size();
}

}  // namespace

Decoded decode(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // `pos + need` is the index of the last byte needed, so a sequence cut off by the end of the
  // text is invalid. Failures consume one byte, which lets decoding resume at the very next one.
  if (pos + need >= s.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF would give 0x2F, below 0x80. Surrogates and values past
  // U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, need + 1};
}

bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::optional<Keyword> keyword_at(std::string_view text, WordExtent extent) noexcept {
  std::array<char, kLongestKeyword> buf{};
  std::size_t len = 0;
  auto push = [&](std::string_view part) {
    // A word too long for the buffer is longer than any keyword, so the lookup can stop there.
    if (len + part.size() > buf.size()) return false;
    for (char c : part) buf[len++] = c;
    return true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode(text, pos);
    if (is_alphabetic(d.cp)) {
      if (d.cp < 0x80) {
        const char c = static_cast<char>(d.cp >= 'a' ? d.cp - ('a' - 'A') : d.cp);
        if (!push(std::string_view(&c, 1))) return std::nullopt;
      } else if (const auto mapped = platform::ascii_upper_mapping(d.cp); !mapped.empty()) {
        if (!push(mapped)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else if (extent == WordExtent::LeadingLetters) {
      break;
    } else {
      // Digits, '_' and '$' continue an identifier, so such a token is no keyword.
      return std::nullopt;
    }
    pos += d.size;
  }
  // Text that starts with no letter leaves an empty word under `LeadingLetters`, which matches no
  // entry.
  const std::string_view word(buf.data(), len);
  for (const auto& e : kKeywords)
    if (e.word == word) return e.keyword;
  return std::nullopt;
}

std::optional<std::size_t> skip_block_comment(std::string_view s, std::size_t pos) noexcept {
  std::size_t depth = 1;
  std::size_t i = pos + 2;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::vector<Token> tokenize(std::string_view s, LexMode mode) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    const char c = s[i];
    if (is_white_space(d.cp)) {
      i += d.size;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const auto eol = s.find_first_of("\r\n", i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = skip_block_comment(s, i).value_or(s.size());
    } else if (c == '\'') {
      // Backslashes escape only when the token just before is the single letter E and touches the
      // quote: `E'..'` qualifies, while `E '..'` and `nameE'..'` do not.
      const bool escaped = mode == LexMode::Extended && !out.empty() &&
                           out.back().type == TokenType::Word && out.back().end == i &&
                           out.back().end - out.back().begin == 1 &&
                           (s[out.back().begin] == 'E' || s[out.back().begin] == 'e');
      const std::size_t end = skip_quoted(s, i, '\'', escaped);
      out.push_back({TokenType::Other, i, end});
      i = end;
    } else if (c == '"') {
      const std::size_t end = skip_quoted(s, i, '"', false);
      out.push_back({TokenType::Other, i, end});
      // A `$` is tested here only at the start of a token. Within a word it is consumed by the
      // word loop, so `a$b$` stays one word and opens no dollar quote.
      i = end;
    } else if (c == '$' && mode == LexMode::Extended && skip_dollar_quoted(s, i)) {
      const std::size_t end = *skip_dollar_quoted(s, i);
      out.push_back({TokenType::Other, i, end});
      i = end;
    } else if (is_word_start(d.cp)) {
      std::size_t end = i + d.size;
      while (end < s.size()) {
        const Decoded n = decode(s, end);
        if (!is_word_continue(n.cp) || is_white_space(n.cp)) break;
        end += n.size;
      }
      out.push_back({TokenType::Word, i, end});
      i = end;
    } else {
      TokenType type = TokenType::Other;
      if (c == '(')
        type = TokenType::Open;
      else if (c == ')')
        type = TokenType::Close;
      else if (c == ';')
        type = TokenType::Semicolon;
      else if (c == ',')
        type = TokenType::Comma;
      out.push_back({type, i, i + d.size});
      i += d.size;
    }
  }
  return out;
}

}  // namespace sql_lexer

std::string_view strip_leading_comments(std::string_view sql) noexcept {
  std::string_view rest = sql;
  for (;;) {
    while (!rest.empty()) {
      const sql_lexer::Decoded d = sql_lexer::decode(rest, 0);
      if (!sql_lexer::is_white_space(d.cp)) break;
      rest.remove_prefix(d.size);
    }
    if (rest.size() < 2) return rest;
    if (rest[0] == '-' && rest[1] == '-') {
      const auto eol = rest.find_first_of("\r\n");
      if (eol == std::string_view::npos) return {};
      std::size_t cut = eol + 1;
      // Takes CR LF as one line end; a lone CR also ends the comment.
      if (rest[eol] == '\r' && cut < rest.size() && rest[cut] == '\n') ++cut;
      rest.remove_prefix(cut);
      continue;
    }
    if (rest[0] == '/' && rest[1] == '*') {
      const auto after = sql_lexer::skip_block_comment(rest, 0);
      if (!after) return {};
      rest.remove_prefix(*after);
      continue;
    }
    return rest;
  }
}

}  // namespace rurezor::engine
