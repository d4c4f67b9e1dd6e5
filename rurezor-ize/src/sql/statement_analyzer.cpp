/*
 * Decides what kind of statement an SQL text is, treating it as read-only only when no part of it
 * is found to be something else. classify_statement looks at the first word, then tokenizes the
 * text under both string readings and runs Analyzer on each. Analyzer splits at semicolons and
 * sends each statement through kind_between, which hands WITH, EXPLAIN and nested parentheses to
 * helpers that call back into it. Separately, detach_targets collects the database names that
 * DETACH statements mention.
 */
#include "sql/statement_analyzer.hpp"

#include <optional>
#include <utility>

#include "sql/sql_lexer.hpp"

namespace rurezor::engine {
namespace {

using sql_lexer::Keyword;
using sql_lexer::keyword_at;
using sql_lexer::LexMode;
using sql_lexer::Token;
using sql_lexer::tokenize;
using sql_lexer::TokenType;
using sql_lexer::WordExtent;

// ReadOnly is provisional for WITH and EXPLAIN, whose real kind depends on what follows. Words
// such as AS or RECURSIVE begin no statement and give nullopt, which the callers turn into Other.
std::optional<StatementKind> kind_of_keyword(Keyword k) noexcept {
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

// A text that does not begin with a letter, such as (SELECT 1), has no leading word and is Other.
StatementKind first_word_kind(std::string_view text) noexcept {
  const auto k = keyword_at(text, WordExtent::LeadingLetters);
  if (!k) return StatementKind::Other;
  return kind_of_keyword(*k).value_or(StatementKind::Other);
}

// Keeps a view of the text and a reference to the tokens, so both must outlive it, and the tokens
// must come from that same text.
class Analyzer {
 public:
  Analyzer(std::string_view text, const std::vector<Token>& tokens) : text_(text), t_(tokens) {}

  // Returns the kind of the first statement that is not read-only. The loop runs one step past the
  // last token to close a statement without a final semicolon, and empty statements are skipped:
  // SELECT 1;; DELETE FROM t is Dml.
  StatementKind text_kind() const {
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= t_.size(); ++i) {
      if (i == t_.size() || t_[i].type == TokenType::Semicolon) {
        if (i > begin) {
          const StatementKind k = kind_between(begin, i);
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

  // The bound is tested first, so callers may pass an index at or past the end.
  bool is_keyword(std::size_t i, std::size_t end, Keyword k) const {
    return i < end && t_[i].type == TokenType::Word &&
           keyword_at(word(i), WordExtent::WholeToken) == k;
  }

  // The close matching the open at `open`, or `end` when it is missing.
  std::size_t matching_close(std::size_t open, std::size_t end) const {
    // The token at open must be an opening parenthesis. It raises depth to 1 before a close can
    // lower it; starting on a close would wrap the unsigned count.
    std::size_t depth = 0;
    for (std::size_t i = open; i < end; ++i) {
      if (t_[i].type == TokenType::Open) ++depth;
      if (t_[i].type == TokenType::Close && --depth == 0) return i;
    }
    return end;
  }

  // Classifies the tokens in the half-open range from begin to end. An empty range or one starting
  // with something other than a word is Other, so SELECT 1; (SELECT 2) does not pass as read-only.
  StatementKind kind_between(std::size_t begin, std::size_t end) const {
    if (begin >= end || t_[begin].type != TokenType::Word) return StatementKind::Other;
    const auto k = keyword_at(word(begin), WordExtent::LeadingLetters);
    const StatementKind kind =
        k ? kind_of_keyword(*k).value_or(StatementKind::Other) : StatementKind::Other;
    if (kind != StatementKind::ReadOnly) return kind;
    // Reading k is valid here, because a ReadOnly kind can only come from a keyword that was
    // found.
    if (*k == Keyword::With) return with_kind(begin + 1, end);
    if (*k == Keyword::Explain) return explain_kind(begin + 1, end);
    return nested_write_kind(begin + 1, end);
  }

  // A data-modifying statement in parentheses anywhere inside a read-only one
  // (a sub-query with its own WITH, for instance).
  StatementKind nested_write_kind(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i + 1 < end; ++i) {
      if (t_[i].type != TokenType::Open || t_[i + 1].type != TokenType::Word) continue;
      // The whole token must be the keyword, so a column such as update_count after a parenthesis
      // is not taken for UPDATE.
      const auto k = keyword_at(word(i + 1), WordExtent::WholeToken);
      if (!k) continue;
      if (kind_of_keyword(*k) == StatementKind::Dml && *k != Keyword::Copy)
        return StatementKind::Dml;
      if (*k == Keyword::With || *k == Keyword::Explain) {
        // Only a definite write ends the search. Other results let the scan go on, and it also
        // walks through the tokens of this inner statement.
        const StatementKind inner = kind_between(i + 1, matching_close(i, end));
        if (inner == StatementKind::Dml || inner == StatementKind::Ddl) return inner;
      }
    }
    return StatementKind::ReadOnly;
  }

  // WITH [RECURSIVE] name [...] AS [NOT] [MATERIALIZED] (body) [, ...] main
  StatementKind with_kind(std::size_t begin, std::size_t end) const {
    // Each round of the loop handles one common table expression: find its body, classify it, then
    // move on past a comma or to the main statement. In WITH a AS (DELETE FROM t) SELECT 1 the
    // body is Dml, and that is returned before the main SELECT is looked at.
    std::size_t i = begin;
    if (is_keyword(i, end, Keyword::Recursive)) ++i;
    for (;;) {
      std::size_t body_open = end;
      std::size_t depth = 0;
      // Looks for AS outside parentheses, so one inside a column list is skipped. An AS that no
      // parenthesis follows does not end the search.
      for (std::size_t j = i; j < end; ++j) {
        if (t_[j].type == TokenType::Open) ++depth;
        // The guard keeps a stray closing parenthesis from wrapping the unsigned depth.
        if (t_[j].type == TokenType::Close && depth > 0) --depth;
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
      const StatementKind body = kind_between(body_open + 1, body_close);
      if (body == StatementKind::Dml || body == StatementKind::Ddl ||
          body == StatementKind::Transaction)
        return body;
      // A body such as ((SELECT 1)) starts with a parenthesis and comes back as Other. It is
      // searched for nested writes instead of being refused outright.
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
      // The main statement decides once the bodies have passed: WITH a AS (SELECT 1) INSERT INTO t
      // is Dml. If nothing follows the last body, the empty range gives Other.
      return kind_between(next, end);
    }
  }

  // EXPLAIN without ANALYZE only plans its statement; with ANALYZE the
  // statement runs, so it counts as what it is.
  StatementKind explain_kind(std::size_t begin, std::size_t end) const {
    // Handles both the option list in parentheses and the bare words. In the list the option's
    // value is not read, so EXPLAIN (ANALYZE false) DELETE FROM t counts as Dml.
    bool analyze = false;
    std::size_t i = begin;
    if (i < end && t_[i].type == TokenType::Open) {
      const std::size_t close = matching_close(i, end);
      for (std::size_t j = i + 1; j < close; ++j)
        analyze = analyze || is_keyword(j, close, Keyword::Analyze) ||
                  is_keyword(j, close, Keyword::Analyse);
      // If the closing parenthesis is missing, this lands one past end, which kind_between accepts
      // as an empty range.
      i = close + 1;
    } else {
      while (is_keyword(i, end, Keyword::Analyze) || is_keyword(i, end, Keyword::Analyse) ||
             is_keyword(i, end, Keyword::Verbose)) {
        // VERBOSE is stepped over without making the statement one that runs.
        analyze = analyze || !is_keyword(i, end, Keyword::Verbose);
        ++i;
      }
    }
    if (!analyze) return StatementKind::ReadOnly;
    return kind_between(i, end);
  }

  std::string_view text_;
  const std::vector<Token>& t_;
};

}  // namespace

// The first word settles most writes without allocating. Only a text that looks read-only is
// tokenized, which then finds later statements too: SELECT 1; DROP TABLE t is Ddl.
StatementKind classify_statement(std::string_view sql) noexcept {
  const std::string_view rest = platform::sql::strip_leading_comments(sql);
  const StatementKind kind = first_word_kind(rest);
  if (kind != StatementKind::ReadOnly) return kind;
  try {
    // For SELECT E'\'; DROP TABLE t; --' a reading with backslash escapes sees one string, while
    // one without them sees the string end early and a DROP follow. The first reading that is not
    // read-only decides.
    for (const LexMode mode : {LexMode::Escaped, LexMode::Plain}) {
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

// Unquoted names come back in lower case and quoted ones as written. Both readings add to the same
// list, so a name usually appears twice and callers must accept duplicates. DETACH DATABASE IF
// EXISTS Sales moves j from 1 to 2 to 4 and yields sales.
std::vector<std::string> detach_targets(std::string_view sql) {
  std::vector<std::string> out;
  // Only the text is folded, so w must be given in upper case.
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
  for (const LexMode mode : {LexMode::Escaped, LexMode::Plain}) {
    const std::vector<Token> tokens = tokenize(sql, mode);
    // True just for the first token after a semicolon or at the beginning, so detach used as a
    // column name elsewhere is ignored.
    bool at_start = true;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].type == TokenType::Semicolon) {
        at_start = true;
        continue;
      }
      const bool starts = at_start;
      at_start = false;
      if (!starts || !word_is(tokens[i], "DETACH")) continue;
      std::size_t j = i + 1;
      if (j < tokens.size() && word_is(tokens[j], "DATABASE")) ++j;
      if (j + 1 < tokens.size() && word_is(tokens[j], "IF") && word_is(tokens[j + 1], "EXISTS"))
        j += 2;
      // The text ended before a name. If a semicolon stands there instead, it matches neither
      // branch below and nothing is added.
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
        // Runs between the outer quotes and skips the second of two quotes, so "a""b" becomes a"b.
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
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "other";
}

}  // namespace rurezor::engine
