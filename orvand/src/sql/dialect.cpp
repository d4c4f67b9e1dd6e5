/*
 * Rewrites a tokenized statement into DuckDB's spelling by running six passes in a fixed order,
 * and stops at the first one that refuses. A pass reads tokens and records replacements by byte
 * range; rewrite_dialect applies them and tokenizes the new text before the next pass runs. Token
 * indices and byte offsets are therefore good for one pass only. Passes find clauses by counting
 * parentheses, not by parsing, so a word counts as a clause of a block only at that block's own
 * depth.
 */
#include "sql/dialect.hpp"

#include "sql/division.hpp"

#include <array>
#include <orvandb/core/protocol/codes.hpp>

#include "sql/dialect_forms.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// Refusals made here all carry the syntax error state; the text is the advice the client reads.
SqlError syntax(std::string message) {
  return {std::string(sqlstate::kSyntaxError), std::move(message)};
}

bool is_set_operator(const Token& t) {
  return t.is_keyword("UNION") || t.is_keyword("INTERSECT") || t.is_keyword("EXCEPT");
}

// The upsert advice: the batch of the execute tool commits both statements
// together.
std::string upsert_advice(std::string_view form) {
  return std::string(form) +
         " is not supported: run an UPDATE of the existing rows and an INSERT … SELECT … "
         "WHERE NOT EXISTS (…) of the new ones as two statements of one execute call; they "
         "commit together";
}

// The FROM item names of the query block whose select list or clauses hold
// tokens[at]: the table alias, else the table or function name.
std::expected<std::vector<std::string>, SqlError> from_item_names(std::string_view text,
                                                                  const std::vector<Token>& tokens,
                                                                  std::size_t at) {
  // Back to the SELECT of the block.
  std::size_t select = tokens.size();
  // Going backward, a `)` enters a nested group and a `(` leaves it, so the SELECT of a finished
  // subquery to the left is passed over and only the one at the starting depth is taken.
  int depth = 0;
  for (std::size_t k = at; k-- > 0;) {
    if (tokens[k].is_punct(')')) ++depth;
    if (tokens[k].is_punct('(')) {
      if (depth == 0) break;
      --depth;
    }
    if (depth == 0 && tokens[k].is_keyword("SELECT")) {
      select = k;
      break;
    }
  }
  // Built once because three exits share it: no SELECT found, no FROM after it, and a FROM that
  // yielded no names.
  const SqlError no_from = syntax(
      "COUNT(DISTINCT *) counts the distinct rows of the FROM clause, and this query has "
      "none");
  if (select == tokens.size()) return std::unexpected(no_from);
  // Forward to its FROM.
  std::size_t k = select + 1;
  depth = 0;
  // Only a FROM at depth 0 belongs to this block: the one in `extract(year FROM d)` sits inside
  // parentheses and is skipped. A `)` that takes the depth below zero closes the enclosing
  // subquery, so the block ended without a FROM.
  for (; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')') && --depth < 0) break;
    if (depth != 0) continue;
    if (t.is_keyword("FROM") || t.is_punct(';') || is_set_operator(t)) break;
  }
  if (k >= tokens.size() || !tokens[k].is_keyword("FROM")) return std::unexpected(no_from);

  std::vector<std::string> names;
  // True where a new FROM item may begin: at the start and after a comma or JOIN. For `FROM a JOIN
  // b ON a.x = b.x` it yields a and b, and the tokens from ON onward are stepped over.
  bool item_start = true;
  for (++k; k < tokens.size();) {
    const Token& t = tokens[k];
    if (t.is_punct(')') || t.is_punct(';') || is_set_operator(t) || t.is_keyword("WHERE") ||
        t.is_keyword("GROUP") || t.is_keyword("HAVING") || t.is_keyword("WINDOW") ||
        t.is_keyword("QUALIFY") || t.is_keyword("ORDER") || t.is_keyword("LIMIT") ||
        t.is_keyword("OFFSET") || t.is_keyword("FETCH")) {
      break;
    }
    // Join conditions, USING lists and join words are not items.
    if (t.is_punct(',') || t.is_keyword("JOIN")) {
      item_start = true;
      ++k;
      continue;
    }
    // The rest of an item or a join condition. Parenthesized groups are jumped whole, so commas in
    // a USING list or in a column list after an alias do not start an item.
    if (!item_start) {
      if (t.is_punct('(')) {
        k = matching_paren(tokens, k) + 1;
      } else {
        ++k;
      }
      continue;
    }
    item_start = false;
    if (t.is_keyword("LATERAL")) ++k;
    if (k >= tokens.size()) break;
    std::string name;
    std::size_t next = k;
    if (tokens[k].is_punct('(')) {
      next = matching_paren(tokens, k) + 1;
    } else if (auto qn = read_name(tokens, k)) {
      // The last part of a dotted name, copied from the source so that its quotes survive: `s."My
      // T"` gives `"My T"`. The argument list of a table function is then skipped to reach a
      // possible alias.
      const std::size_t last = qn->part_tokens.back();
      name = std::string(token_text(text, tokens, last, last + 1));
      next = qn->next;
      if (next < tokens.size() && tokens[next].is_punct('('))
        next = matching_paren(tokens, next) + 1;
    } else {
      return std::unexpected(syntax("COUNT(DISTINCT *) cannot read the FROM clause of this query"));
    }
    if (next < tokens.size() && alias_follows(tokens, next)) {
      // AS is optional. An alias replaces the table name, because it is the name the query must
      // use for the row once it is given.
      if (tokens[next].is_keyword("AS")) ++next;
      if (next < tokens.size() && tokens[next].is_name()) {
        name = std::string(token_text(text, tokens, next, next + 1));
        ++next;
      }
    }
    // Only a parenthesized item can arrive here unnamed; without an alias there is nothing to
    // count by.
    if (name.empty()) {
      return std::unexpected(syntax(
          "COUNT(DISTINCT *) needs an alias on the subquery in FROM, as in (SELECT …) AS s"));
    }
    names.push_back(std::move(name));
    k = next;
  }
  if (names.empty()) return std::unexpected(no_from);
  return names;
}

}  // namespace

// Spaces and comments between the tokens are kept, since the result is one slice of `text`. The
// offsets must come from tokenizing this same `text`. An end past the list is cut to it; an empty
// range or a start past the list gives empty text.
std::string_view token_text(std::string_view text, const std::vector<Token>& tokens,
                            std::size_t first, std::size_t after) {
  if (first >= after || first >= tokens.size()) return {};
  after = std::min(after, tokens.size());
  return text.substr(tokens[first].begin, tokens[after - 1].end - tokens[first].begin);
}

// An index past the end is simply false, so callers may look ahead without a check. In `t.top` the
// word follows a dot and is not bare.
bool is_bare_word(const std::vector<Token>& tokens, std::size_t i, std::string_view upper_word) {
  return i < tokens.size() && tokens[i].is_keyword(upper_word) &&
         !(i > 0 && tokens[i - 1].is_punct('.'));
}

// Takes the signature of a pass but records no edits: it either refuses or lets the statement
// through.
std::expected<void, SqlError> refuse_upserts(std::string_view, const std::vector<Token>& tokens,
                                             Edits&) {
  bool insert = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!is_bare_word(tokens, i, "INSERT")) continue;
    insert = true;
    if (is_bare_word(tokens, i + 1, "OR") &&
        (tokens.size() > i + 2 &&
         (tokens[i + 2].is_keyword("REPLACE") || tokens[i + 2].is_keyword("IGNORE")))) {
      return std::unexpected(
          syntax(upsert_advice("INSERT OR " + ascii_upper(tokens[i + 2].value))));
    }
  }
  // Without an INSERT, the words after ON can only be a join condition, so they are not examined.
  if (!insert) return {};
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (!tokens[i].is_keyword("ON")) continue;
    const Token& a = tokens[i + 1];
    const Token& b = tokens[i + 2];
    // The token after CONFLICT decides: `ON conflict = 1` compares a column of that name and
    // passes.
    if (a.is_keyword("CONFLICT") && (b.is_punct('(') || b.is_keyword("DO") || b.is_keyword("ON"))) {
      return std::unexpected(syntax(upsert_advice("ON CONFLICT")));
    }
    if (a.is_keyword("DUPLICATE") && b.is_keyword("KEY")) {
      return std::unexpected(syntax(upsert_advice("ON DUPLICATE KEY")));
    }
  }
  return {};
}

// `SELECT COUNT(DISTINCT *) FROM a` becomes `count(DISTINCT a)`, and over a join of a and b it
// becomes `count(DISTINCT row(a, b))`.
std::expected<void, SqlError> rewrite_count_distinct_star(std::string_view text,
                                                          const std::vector<Token>& tokens,
                                                          Edits& edits) {
  for (std::size_t i = 0; i + 4 < tokens.size(); ++i) {
    if (!is_bare_word(tokens, i, "COUNT") || !tokens[i + 1].is_punct('(') ||
        !tokens[i + 2].is_keyword("DISTINCT") || !tokens[i + 3].is_operator("*") ||
        !tokens[i + 4].is_punct(')')) {
      continue;
    }
    auto names = from_item_names(text, tokens, i);
    if (!names) return std::unexpected(std::move(names).error());
    // The row of the FROM item as one value; a join counts rows of rows.
    std::string row;
    if (names->size() == 1) {
      row = names->front();
    } else {
      row = "row(";
      for (std::size_t n = 0; n < names->size(); ++n) {
        if (n > 0) row += ", ";
        row += (*names)[n];
      }
      row += ")";
    }
    if (is_select_item(tokens, i, i + 5)) {
      // Named as written, as DuckDB names other expressions.
      edits.replace(
          tokens[i].begin, tokens[i + 4].end,
          "count(DISTINCT " + row + ") AS " + quote_identifier(token_text(text, tokens, i, i + 5)));
    } else {
      // Outside the select list, as in HAVING, an alias would not parse, so only the star is
      // replaced.
      edits.replace(tokens[i + 3].begin, tokens[i + 3].end, std::move(row));
    }
    i += 4;
  }
  return {};
}

// `SELECT TOP 5 a FROM t` loses `TOP 5` and gains ` LIMIT 5` at the end of its block. TOP is taken
// as the keyword only after SELECT, SELECT DISTINCT or SELECT ALL, and only before a count;
// elsewhere it stays an ordinary name.
std::expected<void, SqlError> rewrite_top(std::string_view text, const std::vector<Token>& tokens,
                                          Edits& edits) {
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (!is_bare_word(tokens, i, "TOP")) continue;
    std::size_t select = i - 1;
    if ((tokens[select].is_keyword("DISTINCT") || tokens[select].is_keyword("ALL")) && select > 0) {
      --select;
    }
    if (!tokens[select].is_keyword("SELECT")) continue;
    // The count: a number, a parameter or a parenthesized expression.
    std::size_t after = i + 2;
    const Token& n = tokens[i + 1];
    if (n.is_punct('(')) {
      after = matching_paren(tokens, i + 1) + 1;
      // The parenthesis never closes, so the count has no end and the statement is left as it is.
      if (after > tokens.size()) continue;
    } else if (n.kind != TokenKind::Number && n.kind != TokenKind::Parameter) {
      continue;
    }
    const std::string count(token_text(text, tokens, i + 1, after));
    if (after < tokens.size() && (tokens[after].is_keyword("PERCENT") ||
                                  (tokens[after].is_keyword("WITH") && after + 1 < tokens.size() &&
                                   tokens[after + 1].is_keyword("TIES")))) {
      return std::unexpected(syntax("TOP n " + ascii_upper(tokens[after].value) +
                                    " is not supported; write TOP n or LIMIT n"));
    }
    // A block after a set operator is parenthesized so that its count
    // stays its own; the ORDER BY and LIMIT after it belong to the whole.
    bool after_set_op = false;
    if (select > 0) {
      std::size_t p = select - 1;
      if ((tokens[p].is_keyword("ALL") || tokens[p].is_keyword("DISTINCT")) && p > 0) --p;
      after_set_op = is_set_operator(tokens[p]);
    }
    bool before_set_op = false;
    // Finds where LIMIT goes. `SELECT TOP 2 a FROM t UNION SELECT TOP 3 b FROM u ORDER BY 1`
    // becomes `(SELECT a FROM t LIMIT 2) UNION (SELECT b FROM u LIMIT 3) ORDER BY 1`: the first
    // block ends at UNION, the second at ORDER.
    std::size_t end = after;  // one past the block's last token
    int depth = 0;
    for (; end < tokens.size(); ++end) {
      const Token& t = tokens[end];
      if (t.is_punct('(')) ++depth;
      if (t.is_punct(')') && --depth < 0) break;
      if (depth != 0) continue;
      if (t.is_punct(';')) break;
      if (is_set_operator(t)) {
        before_set_op = true;
        break;
      }
      const bool limit = t.is_keyword("LIMIT") || t.is_keyword("FETCH");
      // Must come before the refusal below: after a set operator, a LIMIT limits the whole result
      // and does not compete with TOP.
      if (after_set_op && (limit || t.is_keyword("ORDER") || t.is_keyword("OFFSET"))) break;
      if (limit) {
        return std::unexpected(
            syntax("TOP n and " + ascii_upper(t.value) + " cannot both limit one SELECT"));
      }
    }
    const bool wrap = after_set_op || before_set_op;
    edits.replace(tokens[i].begin, tokens[after - 1].end, "");
    const std::size_t at = tokens[end - 1].end;
    if (wrap) edits.replace(tokens[select].begin, tokens[select].begin, "(");
    edits.replace(at, at, " LIMIT " + count + (wrap ? ")" : ""));
    // Resumes after the count. A TOP in a subquery further on is still found and gets its own
    // LIMIT.
    i = after - 1;
  }
  return {};
}

std::expected<std::optional<std::string>, SqlError> rewrite_dialect(
    std::string_view text, const std::vector<Token>& tokens) {
  // The order matters, as each pass sees the text the earlier ones left. Since guard_divisions
  // runs last, the count of `TOP (10 / 2)` is guarded where rewrite_top put it, in LIMIT.
  constexpr std::array<DialectPass, 6> kPasses = {
      refuse_upserts, rewrite_window_calls, rewrite_count_distinct_star, rewrite_group_by_distinct,
      rewrite_top,    guard_divisions};
  std::optional<std::string> out;
  std::vector<Token> reread;
  const std::vector<Token>* current = &tokens;
  for (auto pass : kPasses) {
    const std::string_view source = out ? std::string_view(*out) : text;
    Edits edits;
    auto r = pass(source, *current, edits);
    if (!r) return std::unexpected(std::move(r).error());
    // Nothing recorded means the text and tokens still agree, so they are used again without
    // tokenizing.
    if (edits.empty()) continue;
    // `source` may view the string held by `out`, so the new text is built and tokenized apart
    // before `out` is replaced.
    std::string next = edits.apply(source);
    auto next_tokens = tokenize(next);
    if (!next_tokens) return std::unexpected(std::move(next_tokens).error());
    out = std::move(next);
    reread = std::move(*next_tokens);
    current = &reread;
  }
  // Still empty when no pass recorded an edit, which tells the caller to keep its own text.
  return out;
}

}  // namespace orvand::sql
