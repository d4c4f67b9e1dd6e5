/*
 * Sorts SQL text into statement kinds and lists the databases that DETACH statements name. The
 * first word after leading comments settles every kind except read-only. A text that starts
 * read-only is tokenized under both string readings, and an analyzer walks each token list for
 * writes in later statements, common table expressions, parentheses and EXPLAIN ANALYZE. Tokens
 * hold byte offsets only, so they mean something just together with the text they were cut from.
 */
#include "engine/classify.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/unicode_alphabetic.hpp"

namespace rurezor::engine {
namespace {

// ---------------------------------------------------------------------------
// Code points

struct Decoded {
  std::uint32_t cp;  // kInvalid for a byte that starts no valid sequence
  std::size_t size;  // bytes consumed, at least 1
};

// Lies above 0x10FFFF, the last code point, so no decoded character can equal it.
constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

// Strict UTF-8 decoding; `pos` must lie inside `s`. Any malformed sequence consumes a single byte,
// so callers always advance and pick up again at the next byte. For C3 9F, need is 1 and cp starts
// as 3; then 3 << 6 | 0x1F gives 0xDF with size 2.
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
  // The last continuation byte sits at pos + need, so that index itself has to be in range.
  if (pos + need >= s.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 AF would decode to 0x2F, which is below 0x80. Surrogates and
  // values past the Unicode range are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, need + 1};
}

bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_ascii_letter(std::uint32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_alphabetic(std::uint32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_letter(cp);
  if (cp < 0xAA || cp == kInvalid) return false;
  // The binary search needs the ranges sorted and free of overlaps. upper_bound finds the first
  // range that starts above `cp`, so only the one before it can contain `cp`.
  const auto& ranges = unicode::kAlphabeticRanges;
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), cp,
      [](std::uint32_t v, const unicode::CodePointRange& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

// Non-ASCII letters whose full upper-case mapping is made of ASCII letters
// only. Every other letter outside ASCII upper-cases to something that
// contains a non-ASCII character, so it can never spell a keyword.
std::optional<std::string_view> ascii_upper_mapping(std::uint32_t cp) noexcept {
  switch (cp) {
    case 0x00DF:
      return "SS";
    case 0x0131:
      return "I";
    case 0x017F:
      return "S";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Keywords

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

struct KeywordEntry {
  std::string_view word;
  Keyword keyword;
};

// Words are in upper case because keyword_at folds its input to upper case before comparing.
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

// The length of MATERIALIZED. It sizes the buffer in keyword_at, so a longer keyword needs a
// larger value here or it would never match.
constexpr std::size_t kLongestKeyword = 12;

// Words that only occur inside a statement, such as AS or ANALYZE, give none. For WITH and EXPLAIN
// the answer is provisional: the analyzer looks at what they introduce.
std::optional<StatementKind> statement_kind_of(Keyword k) noexcept {
  switch (k) {
    case Keyword::Select:
    case Keyword::Values:
    case Keyword::With:
    case Keyword::Show:
    case Keyword::Explain:
      return StatementKind::ReadOnly;
    case Keyword::Create:
    case Keyword::Drop:
    case Keyword::Alter:
    case Keyword::Rename:
    case Keyword::Truncate:
      return StatementKind::Ddl;
    case Keyword::Insert:
    case Keyword::Update:
    case Keyword::Delete:
    case Keyword::Merge:
    case Keyword::Copy:
      return StatementKind::Dml;
    case Keyword::Begin:
    case Keyword::Start:
    case Keyword::Abort:
    case Keyword::Commit:
    case Keyword::End:
    case Keyword::Release:
    case Keyword::Rollback:
    case Keyword::Savepoint:
      return StatementKind::Transaction;
    default:
      return std::nullopt;
  }
}

enum class WordExtent : std::uint8_t {
  LeadingLetters,  // the run of letters at the front (how a statement's kind is read)
  WholeToken,      // the whole identifier-like token (how the engine reads a keyword)
};

// Upper-cases the word at the front of `text` into a small fixed buffer and
// looks it up. Letters whose upper case cannot be ASCII end the lookup with
// "no keyword" at once; nothing is allocated.
std::optional<Keyword> keyword_at(std::string_view text, WordExtent extent) noexcept {
  std::array<char, kLongestKeyword> buf{};
  std::size_t len = 0;
  // Refuses a part that would overflow the buffer; a word longer than the longest keyword cannot
  // match, so callers stop there.
  auto push = [&](std::string_view part) {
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
      } else if (auto mapped = ascii_upper_mapping(d.cp)) {
        // Long s (U+017F) becomes S here, so a SELECT spelled with it is still recognised. One
        // character may add up to three letters.
        if (!push(*mapped)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else if (extent == WordExtent::LeadingLetters) {
      // Both `SELECT*` and `SELECT1` therefore read as SELECT, whereas the whole-token reading
      // finds no keyword in `AS1`.
      break;
    } else {
      // Digits, '_' and '$' continue an identifier, so such a token is no keyword.
      return std::nullopt;
    }
    pos += d.size;
  }
  const std::string_view word(buf.data(), len);
  // A text that starts with no letter leaves `word` empty, which equals no entry.
  for (const auto& e : kKeywords)
    if (e.word == word) return e.keyword;
  return std::nullopt;
}

StatementKind first_word_kind(std::string_view text) noexcept {
  const auto k = keyword_at(text, WordExtent::LeadingLetters);
  if (!k) return StatementKind::Other;
  return statement_kind_of(*k).value_or(StatementKind::Other);
}

// ---------------------------------------------------------------------------
// Tokens, for the check of texts whose first word is read-only

enum class TokenType : std::uint8_t { Word, Open, Close, Semicolon, Comma, Other };

// A half-open byte range [begin, end) of the scanned text. String literals and quoted identifiers
// are of type Other and keep their quotes.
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

// Wider than is_alphabetic: any valid non-ASCII character that is not white space starts a word,
// symbols included.
bool is_word_start(std::uint32_t cp) noexcept {
  return cp == '_' || is_ascii_letter(cp) || (cp >= 0x80 && cp != kInvalid && !is_white_space(cp));
}

// Invalid bytes cannot start a word but do continue one, so AS followed by a stray byte stays a
// single token and is not taken for the keyword AS.
bool is_word_continue(std::uint32_t cp) noexcept {
  return is_word_start(cp) || (cp >= '0' && cp <= '9') || cp == '$' || cp == kInvalid;
}

// Skips a nested block comment that starts at `pos` ("/*"); returns the
// position after it, or none when it never closes.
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

// Returns the position after the closing quote, or the text's size when there is none. A doubled
// quote does not close: in `'it''s'` the pair at 3 and 4 is stepped over and the result is 7.
std::size_t skip_quoted(std::string_view s, std::size_t pos, char quote, bool backslash) noexcept {
  std::size_t i = pos + 1;
  while (i < s.size()) {
    if (backslash && s[i] == '\\') {
      // This can step past the end after a trailing backslash; the loop then stops and the size is
      // returned.
      i += 2;
      continue;
    }
    if (s[i] == quote) {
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
  // For `$1` the scan stops at the digit, so no quote opens. For `$a$x$a$` the tag is `$a$`, the
  // search from 3 finds it again at 4, and the result is 7.
  if (i >= s.size() || s[i] != '$') return std::nullopt;
  const std::string_view tag = s.substr(pos, i + 1 - pos);
  const auto close = s.find(tag, i + 1);
  if (close == std::string_view::npos) return s.size();
  return close + tag.size();
}

// White space and comments leave no token, so tokens next to each other in the list may be apart
// in the text. An unclosed comment or quote swallows the rest. Each branch moves `i` forward by at
// least one byte, which ends the loop.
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
      // Backslashes escape only if the previous token is a lone E or e that touches the quote.
      // `E'a\'b'` is then one string, while `E 'a'` and `NAME'a'` follow the plain rule. The E
      // remains a Word token of its own.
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
      // Under the plain reading this branch is not taken: the dollar sign becomes an Other token
      // and the text after it is tokenized as usual.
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
      // Whatever is left becomes a token of one character, so a number such as 12 yields two Other
      // tokens. Only the four marks below matter to the analyzer.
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

// ---------------------------------------------------------------------------
// Statement structure

class Analyzer {
 public:
  // Holds a view and a reference, not copies, so text and tokens must outlive the object. The
  // begin and end parameters of the methods are half-open ranges of token indices.
  Analyzer(std::string_view text, const std::vector<Token>& tokens) : text_(text), t_(tokens) {}

  StatementKind text_kind() const {
    std::size_t begin = 0;
    // Runs one step past the last token so that a final statement without a semicolon is checked
    // too. Empty statements, as in `;;`, are skipped.
    for (std::size_t i = 0; i <= t_.size(); ++i) {
      if (i == t_.size() || t_[i].type == TokenType::Semicolon) {
        if (i > begin) {
          const StatementKind k = statement_kind(begin, i);
          if (k != StatementKind::ReadOnly) return k;
        }
        begin = i + 1;
      }
    }
    return StatementKind::ReadOnly;
  }

 private:
  std::string_view word(std::size_t i) const {
    return text_.substr(t_[i].begin, t_[i].end - t_[i].begin);
  }

  // Checks the bound first, so callers may probe at or beyond `end`. A quoted "as" is of type
  // Other and never counts as a keyword.
  bool is_keyword(std::size_t i, std::size_t end, Keyword k) const {
    return i < end && t_[i].type == TokenType::Word &&
           keyword_at(word(i), WordExtent::WholeToken) == k;
  }

  // The close matching the open at `open`, or `end` when it is missing.
  std::size_t matching_close(std::size_t open, std::size_t end) const {
    // `open` must index an Open token, which makes the depth at least 1 before a close can lower
    // it.
    std::size_t depth = 0;
    for (std::size_t i = open; i < end; ++i) {
      if (t_[i].type == TokenType::Open) ++depth;
      if (t_[i].type == TokenType::Close && --depth == 0) return i;
    }
    return end;
  }

  StatementKind statement_kind(std::size_t begin, std::size_t end) const {
    // A statement that begins with a parenthesis is Other, even `(SELECT 1)`.
    if (begin >= end || t_[begin].type != TokenType::Word) return StatementKind::Other;
    const auto k = keyword_at(word(begin), WordExtent::LeadingLetters);
    const StatementKind kind =
        k ? statement_kind_of(*k).value_or(StatementKind::Other) : StatementKind::Other;
    if (kind != StatementKind::ReadOnly) return kind;
    // `k` may be dereferenced here, because without a keyword the kind would have been Other.
    if (*k == Keyword::With) return with_kind(begin + 1, end);
    if (*k == Keyword::Explain) return explain_kind(begin + 1, end);
    return nested_write_kind(begin + 1, end);
  }

  // A data-modifying statement in parentheses anywhere inside a read-only one
  // (a sub-query with its own WITH, for instance).
  StatementKind nested_write_kind(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i + 1 < end; ++i) {
      if (t_[i].type != TokenType::Open || t_[i + 1].type != TokenType::Word) continue;
      const auto k = keyword_at(word(i + 1), WordExtent::WholeToken);
      if (!k) continue;
      // COPY right after a parenthesis is passed over, although it is Dml at the start of a
      // statement.
      if (statement_kind_of(*k) == StatementKind::Dml && *k != Keyword::Copy)
        return StatementKind::Dml;
      // A parenthesised SELECT needs no recursion, since this loop goes on through its tokens
      // anyway. WITH and EXPLAIN do, because their effect depends on their structure.
      if (*k == Keyword::With || *k == Keyword::Explain) {
        const StatementKind inner = statement_kind(i + 1, matching_close(i, end));
        // An inner result of Other does not decide the outer statement; the scan simply continues.
        if (inner == StatementKind::Dml || inner == StatementKind::Ddl) return inner;
      }
    }
    return StatementKind::ReadOnly;
  }

  // WITH [RECURSIVE] name [...] AS [NOT] [MATERIALIZED] (body) [, ...] main
  StatementKind with_kind(std::size_t begin, std::size_t end) const {
    std::size_t i = begin;
    if (is_keyword(i, end, Keyword::Recursive)) ++i;
    // One round per common table expression. In `WITH a AS (SELECT 1), b AS (DELETE FROM t) SELECT
    // 2` the first body is read-only, the comma leads to a second round, and that body makes the
    // whole text Dml.
    for (;;) {
      std::size_t body_open = end;
      std::size_t depth = 0;
      for (std::size_t j = i; j < end; ++j) {
        if (t_[j].type == TokenType::Open) ++depth;
        if (t_[j].type == TokenType::Close && depth > 0) --depth;
        // Only an AS outside parentheses counts, so a column list such as `a(x, y)` is stepped
        // over.
        if (depth != 0 || !is_keyword(j, end, Keyword::As)) continue;
        std::size_t n = j + 1;
        if (is_keyword(n, end, Keyword::Not)) ++n;
        if (is_keyword(n, end, Keyword::Materialized)) ++n;
        if (n < end && t_[n].type == TokenType::Open) {
          body_open = n;
          break;
        }
      }
      if (body_open == end) return StatementKind::Other;  // no common table expression found
      const std::size_t body_close = matching_close(body_open, end);
      const StatementKind body = statement_kind(body_open + 1, body_close);
      if (body == StatementKind::Dml || body == StatementKind::Ddl ||
          body == StatementKind::Transaction)
        return body;
      // A body that starts with another parenthesis is Other by itself. Scanning from its own open
      // still finds the write in `((DELETE FROM t))`, while `((SELECT 1))` may pass.
      if (body == StatementKind::Other) {
        const StatementKind nested = nested_write_kind(body_open, body_close);
        if (nested != StatementKind::ReadOnly) return nested;
      }
      if (body_close >= end) return StatementKind::Other;  // no main statement
      const std::size_t next = body_close + 1;
      if (next < end && t_[next].type == TokenType::Comma) {
        i = next + 1;
        continue;
      }
      // With all bodies passed, the main statement decides: `WITH a AS (SELECT 1) INSERT ...` is
      // Dml.
      return statement_kind(next, end);
    }
  }

  // EXPLAIN without ANALYZE only plans its statement; with ANALYZE the
  // statement runs, so it counts as what it is.
  StatementKind explain_kind(std::size_t begin, std::size_t end) const {
    bool analyze = false;
    std::size_t i = begin;
    if (i < end && t_[i].type == TokenType::Open) {
      const std::size_t close = matching_close(i, end);
      // The mere presence of the word counts; a value after it is not read. `EXPLAIN (ANALYZE,
      // VERBOSE) DELETE FROM t` is thus Dml.
      for (std::size_t j = i + 1; j < close; ++j)
        analyze = analyze || is_keyword(j, close, Keyword::Analyze) ||
                  is_keyword(j, close, Keyword::Analyse);
      // Without a closing parenthesis this is end + 1, which statement_kind answers with Other.
      i = close + 1;
    } else {
      while (is_keyword(i, end, Keyword::Analyze) || is_keyword(i, end, Keyword::Analyse) ||
             is_keyword(i, end, Keyword::Verbose)) {
        // VERBOSE is stepped over but does not make the statement run.
        analyze = analyze || !is_keyword(i, end, Keyword::Verbose);
        ++i;
      }
    }
    if (!analyze) return StatementKind::ReadOnly;
    return statement_kind(i, end);
  }

  std::string_view text_;
  const std::vector<Token>& t_;
};

}  // namespace

// Returns a view into `sql`, not a copy. White space and comments may alternate any number of
// times; a comment that runs to the end of the text leaves nothing.
std::string_view strip_leading_comments(std::string_view sql) noexcept {
  std::string_view rest = sql;
  for (;;) {
    while (!rest.empty()) {
      const Decoded d = decode(rest, 0);
      if (!is_white_space(d.cp)) break;
      rest.remove_prefix(d.size);
    }
    // Fewer than two bytes cannot open a comment, and the checks below read rest[1].
    if (rest.size() < 2) return rest;
    if (rest[0] == '-' && rest[1] == '-') {
      const auto eol = rest.find_first_of("\r\n");
      if (eol == std::string_view::npos) return {};
      std::size_t cut = eol + 1;
      if (rest[eol] == '\r' && cut < rest.size() && rest[cut] == '\n') ++cut;
      rest.remove_prefix(cut);
      continue;
    }
    if (rest[0] == '/' && rest[1] == '*') {
      const auto after = skip_block_comment(rest, 0);
      if (!after) return {};
      rest.remove_prefix(*after);
      continue;
    }
    return rest;
  }
}

StatementKind classify_statement(std::string_view sql) noexcept {
  const std::string_view rest = strip_leading_comments(sql);
  const StatementKind kind = first_word_kind(rest);
  if (kind != StatementKind::ReadOnly) return kind;
  // The function is noexcept, so an allocation failure that left it would terminate the process.
  try {
    // `SELECT $$;DROP TABLE t;$$` shows why both passes are needed: the extended reading sees one
    // string and finds it read-only, the plain one sees a second statement and answers Ddl.
    for (const LexMode mode : {LexMode::Extended, LexMode::Plain}) {
      const std::vector<Token> tokens = tokenize(rest, mode);
      const StatementKind k = Analyzer(rest, tokens).text_kind();
      if (k != StatementKind::ReadOnly) return k;
    }
  } catch (...) {
    // Out of memory while tokenizing: a text that cannot be checked is not
    // let through as read-only.
    return StatementKind::Other;
  }
  return StatementKind::ReadOnly;
}

// Both readings add to the same list, so a plain `DETACH x` yields "x" twice; callers must accept
// duplicates. Unquoted names are folded to lower case in ASCII, quoted ones keep their case.
std::vector<std::string> detach_targets(std::string_view sql) {
  std::vector<std::string> out;
  // `w` has to be given in upper case, as only the text's side is folded.
  auto word_is = [&](const Token& t, std::string_view w) {
    if (t.type != TokenType::Word || t.end - t.begin != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      char c = sql[t.begin + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[i]) return false;
    }
    return true;
  };
  // Both readings of strings, so that no reading can hide a statement.
  for (const LexMode mode : {LexMode::Extended, LexMode::Plain}) {
    const std::vector<Token> tokens = tokenize(sql, mode);
    bool at_start = true;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].type == TokenType::Semicolon) {
        at_start = true;
        continue;
      }
      // Only the first token of a statement may be DETACH, so a column of that name elsewhere is
      // ignored.
      const bool starts = at_start;
      at_start = false;
      if (!starts || !word_is(tokens[i], "DETACH")) continue;
      std::size_t j = i + 1;
      if (j < tokens.size() && word_is(tokens[j], "DATABASE")) ++j;
      // Both words are required: in `DETACH IF` the IF is itself taken as the name.
      if (j + 1 < tokens.size() && word_is(tokens[j], "IF") && word_is(tokens[j + 1], "EXISTS"))
        j += 2;
      if (j >= tokens.size()) continue;
      const Token& name = tokens[j];
      const std::string_view text = sql.substr(name.begin, name.end - name.begin);
      if (name.type == TokenType::Word) {
        std::string lower(text);
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(std::move(lower));
      } else if (text.size() >= 2 && text.front() == '"') {
        std::string unquoted;
        // The bounds leave out the outer quotes. For `"a""b"` the loop adds a, adds one quote
        // while skipping its twin, then adds b.
        for (std::size_t k = 1; k + 1 < text.size(); ++k) {
          unquoted.push_back(text[k]);
          if (text[k] == '"') ++k;  // a doubled quote stands for one
        }
        out.push_back(std::move(unquoted));
      }
    }
  }
  return out;
}

std::string_view to_string(StatementKind kind) noexcept {
  switch (kind) {
    case StatementKind::ReadOnly:
      return "read-only";
    case StatementKind::Ddl:
      return "ddl";
    case StatementKind::Dml:
      return "dml";
    case StatementKind::Transaction:
      return "transaction";
    case StatementKind::Other:
      return "other";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

}  // namespace rurezor::engine
