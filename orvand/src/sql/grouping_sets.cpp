// GROUP BY DISTINCT: the grouping sets that the GROUP BY list denotes,
// duplicates removed, written out as one GROUPING SETS list (DuckDB keeps
// duplicate sets and has no DISTINCT there).

#include <algorithm>
#include <orvandb/core/protocol/codes.hpp>
#include <set>
#include <string>

#include "sql/dialect_forms.hpp"
#include "sql/names.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// Enough for any real query; it bounds the memory a hostile list can take.
constexpr std::size_t kMaxSets = 4096;
// CUBE over n items yields 2^n sets, and 2^12 = 4096 is exactly kMaxSets, so the two limits have
// to change together.
constexpr std::size_t kMaxCubeItems = 12;

// Comparisons use the key alone while the output uses the text, so among equal expressions the
// spelling met first is the one written out.
struct Expr {
  std::string text;  // as written
  std::string key;   // compares equal for the same expression
};
using Set = std::vector<Expr>;
using Sets = std::vector<Set>;

SqlError too_many() {
  return {std::string(sqlstate::kProgramLimitExceeded),
          "GROUP BY DISTINCT expands to more than 4096 grouping sets"};
}

// Sorting makes the order of expressions irrelevant: (a, b) and (b, a) give the same vector and
// count as one set.
std::vector<std::string> sorted_keys(const Set& s) {
  std::vector<std::string> keys;
  for (const auto& e : s) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Recursive reader of grouping elements. Its ranges are half-open token indexes, [first, after),
// and it holds only a view of the text and a reference to the tokens, so both must outlive it.
class Reader {
 public:
  Reader(std::string_view text, const std::vector<Token>& tokens) : text_(text), tokens_(tokens) {}

  // The sets of a comma-separated list of grouping elements (their product).
  std::expected<Sets, SqlError> product(std::size_t first, std::size_t after) {
    // The product starts from one empty set, its neutral element; starting from no sets at all
    // would make every product empty.
    Sets acc{Set{}};
    for (auto [a, b] : pieces(first, after)) {
      auto sets = element(a, b);
      if (!sets) return sets;
      Sets next;
      std::set<std::vector<std::string>> seen;
      for (const auto& left : acc) {
        for (const auto& right : *sets) {
          Set s = left;
          for (const auto& e : right) add(s, e);
          // Dropping duplicates after each element keeps the intermediate lists small and makes
          // the limit count distinct sets. ROLLUP(a, b), ROLLUP(a, c) pairs 3 sets with 3, but
          // only 5 of the 9 results remain: (a, b, c), (a, b), (a, c), (a) and ().
          if (!seen.insert(sorted_keys(s)).second) continue;
          next.push_back(std::move(s));
          if (next.size() > kMaxSets) return std::unexpected(too_many());
        }
      }
      acc = std::move(next);
    }
    return acc;
  }

 private:
  static void add(Set& s, const Expr& e) {
    for (const auto& x : s) {
      if (x.key == e.key) return;
    }
    s.push_back(e);
  }

  // Looking at the first and last token is not enough: (a) + (b) begins and ends with parentheses,
  // yet the first one closes early, so it is not wrapped.
  bool wrapped(std::size_t first, std::size_t after) const {
    return after - first >= 2 && tokens_[first].is_punct('(') &&
           matching_paren(tokens_, first) == after - 1;
  }

  // Splits at commas outside parentheses and brackets, so f(a, b) stays whole. An empty range
  // gives no pieces, which is how () becomes the empty set.
  std::vector<std::pair<std::size_t, std::size_t>> pieces(std::size_t first,
                                                          std::size_t after) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    int depth = 0;
    std::size_t start = first;
    for (std::size_t k = first; k < after; ++k) {
      if (tokens_[k].is_punct('(') || tokens_[k].is_punct('[')) ++depth;
      if (tokens_[k].is_punct(')') || tokens_[k].is_punct(']')) --depth;
      if (depth == 0 && tokens_[k].is_punct(',')) {
        out.emplace_back(start, k);
        start = k + 1;
      }
    }
    if (start < after) out.emplace_back(start, after);
    return out;
  }

  Expr expr(std::size_t first, std::size_t after) const {
    // Redundant parentheses go, so ((a)) and a get the same key. With more than one piece inside
    // they stay, since (a, b) is then a row and not a grouped expression.
    while (wrapped(first, after) && pieces(first + 1, after - 1).size() == 1) {
      ++first;
      --after;
    }
    Expr e;
    e.text = std::string(token_text(text_, tokens_, first, after));
    for (std::size_t k = first; k < after; ++k) {
      const Token& t = tokens_[k];
      // Joining tokens with one space hides differences in blanks and comments: a+1 and a + 1
      // share a key. Unquoted names are also lower-cased, while quoted ones keep their case and
      // their quotes.
      if (!e.key.empty()) e.key += ' ';
      if (t.kind == TokenKind::Identifier) {
        e.key += ascii_lower(t.value);
      } else if (t.kind == TokenKind::QuotedIdentifier) {
        e.key += "\"" + t.value + "\"";
      } else {
        e.key += token_text(text_, tokens_, k, k + 1);
      }
    }
    return e;
  }

  // A ROLLUP or CUBE item: an expression or a parenthesized list of them.
  Set unit(std::size_t first, std::size_t after) const {
    Set s;
    if (wrapped(first, after)) {
      for (auto [a, b] : pieces(first + 1, after - 1)) add(s, expr(a, b));
    } else {
      add(s, expr(first, after));
    }
    return s;
  }

  std::expected<Sets, SqlError> element(std::size_t first, std::size_t after) {
    // The parenthesis must close at the element's last token; a longer expression that merely
    // starts like a call is treated as a plain expression.
    const bool call = after - first >= 3 && tokens_[first + 1].is_punct('(') &&
                      matching_paren(tokens_, first + 1) == after - 1;
    if (call && (tokens_[first].is_keyword("ROLLUP") || tokens_[first].is_keyword("CUBE"))) {
      std::vector<Set> units;
      for (auto [a, b] : pieces(first + 2, after - 1)) units.push_back(unit(a, b));
      Sets out;
      if (tokens_[first].is_keyword("ROLLUP")) {
        // Takes ever shorter prefixes of the units, down to none. ROLLUP((a, b), c) has two units
        // and gives (a, b, c), (a, b) and (); a parenthesized unit enters or leaves as a whole.
        for (std::size_t n = units.size() + 1; n-- > 0;) {
          Set s;
          for (std::size_t u = 0; u < n; ++u) {
            for (const auto& e : units[u]) add(s, e);
          }
          out.push_back(std::move(s));
        }
        return out;
      }
      // Has to come before the shift, which would otherwise be undefined for a count as wide as
      // size_t, and before any set is built.
      if (units.size() > kMaxCubeItems) return std::unexpected(too_many());
      const std::size_t count = std::size_t{1} << units.size();
      for (std::size_t mask = count; mask-- > 0;) {
        Set s;
        for (std::size_t u = 0; u < units.size(); ++u) {
          // The first unit owns the highest bit, so counting down lists fuller sets of leading
          // items first: CUBE(a, b) runs through masks 3, 2, 1, 0 and gives (a, b), (a), (b), ().
          if (mask & (std::size_t{1} << (units.size() - 1 - u))) {
            for (const auto& e : units[u]) add(s, e);
          }
        }
        out.push_back(std::move(s));
      }
      return out;
    }
    if (after - first >= 4 && tokens_[first].is_keyword("GROUPING") &&
        tokens_[first + 1].is_keyword("SETS") && tokens_[first + 2].is_punct('(') &&
        matching_paren(tokens_, first + 2) == after - 1) {
      Sets out;
      // Members are appended, not multiplied, and may themselves be ROLLUP, CUBE or GROUPING SETS:
      // GROUPING SETS (a, ROLLUP(b)) gives (a), (b), (). Duplicates are left for product to
      // remove.
      for (auto [a, b] : pieces(first + 3, after - 1)) {
        auto sets = element(a, b);
        if (!sets) return sets;
        for (auto& s : *sets) out.push_back(std::move(s));
        if (out.size() > kMaxSets) return std::unexpected(too_many());
      }
      return out;
    }
    if (wrapped(first, after)) {  // () or (a, b): one set
      Set s;
      for (auto [a, b] : pieces(first + 1, after - 1)) add(s, expr(a, b));
      return Sets{std::move(s)};
    }
    return Sets{Set{expr(first, after)}};
  }

  std::string_view text_;
  const std::vector<Token>& tokens_;
};

// The caller asks this only at parenthesis depth 0, so an ORDER inside a call's parentheses does
// not end the list.
bool ends_group_by(const Token& t) {
  return t.is_punct(';') || t.is_keyword("HAVING") || t.is_keyword("WINDOW") ||
         t.is_keyword("QUALIFY") || t.is_keyword("ORDER") || t.is_keyword("LIMIT") ||
         t.is_keyword("OFFSET") || t.is_keyword("FETCH") || t.is_keyword("UNION") ||
         t.is_keyword("INTERSECT") || t.is_keyword("EXCEPT");
}

}  // namespace

// Replaces everything from DISTINCT to the end of the list and leaves GROUP BY in place. For GROUP
// BY DISTINCT a, ROLLUP(b, a) the product holds (a, b) and (a), so the result reads GROUP BY
// GROUPING SETS ((a, b), (a)).
std::expected<void, SqlError> rewrite_group_by_distinct(std::string_view text,
                                                        const std::vector<Token>& tokens,
                                                        Edits& edits) {
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (!is_bare_word(tokens, i, "GROUP") || !tokens[i + 1].is_keyword("BY") ||
        !tokens[i + 2].is_keyword("DISTINCT")) {
      continue;
    }
    const std::size_t first = i + 3;
    std::size_t after = first;
    int depth = 0;
    for (; after < tokens.size(); ++after) {
      const Token& t = tokens[after];
      if (t.is_punct('(')) ++depth;
      // A closing parenthesis without an opening one in the list belongs to the enclosing
      // subquery, so the list ends before it.
      if (t.is_punct(')') && --depth < 0) break;
      if (depth == 0 && ends_group_by(t)) break;
    }
    // Past this check the list holds at least one token, so after - 1 below is a token of the list
    // and not DISTINCT itself.
    if (after == first) {
      return std::unexpected(SqlError{std::string(sqlstate::kSyntaxError),
                                      "GROUP BY DISTINCT needs a list of grouping elements"});
    }
    Reader reader(text, tokens);
    auto sets = reader.product(first, after);
    if (!sets) return std::unexpected(std::move(sets).error());
    std::set<std::vector<std::string>> seen;
    std::string repl = "GROUPING SETS (";
    bool first_set = true;
    for (const auto& s : *sets) {
      if (!seen.insert(sorted_keys(s)).second) continue;
      if (!first_set) repl += ", ";
      first_set = false;
      repl += "(";
      for (std::size_t e = 0; e < s.size(); ++e) {
        if (e > 0) repl += ", ";
        repl += s[e].text;
      }
      repl += ")";
    }
    repl += ")";
    edits.replace(tokens[i + 2].begin, tokens[after - 1].end, std::move(repl));
    // The loop's increment then resumes right behind the list, so a later edit cannot overlap this
    // one.
    i = after - 1;
  }
  return {};
}

}  // namespace orvand::sql
