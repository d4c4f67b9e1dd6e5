// The window-function forms of the dialect: modified_rank(), nth_value …
// FROM FIRST | FROM LAST, IGNORE / RESPECT NULLS written after the call, and
// the argument lists of the window-specific functions.

#include <array>
#include <optional>
#include <orvandb/core/protocol/codes.hpp>
#include <string>

#include "sql/dialect_forms.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

constexpr std::array<std::string_view, 12> kWindowFunctions = {
    "row_number", "rank", "dense_rank",  "percent_rank", "cume_dist", "ntile",
    "lag",        "lead", "first_value", "last_value",   "nth_value", "modified_rank"};

SqlError windowing(std::string message) {
  return {std::string(sqlstate::kWindowingError), std::move(message)};
}

bool is_window_function(std::string_view lower) {
  for (auto w : kWindowFunctions) {
    if (lower == w) return true;
  }
  return false;
}

// The window of one OVER: the tokens of its definition (inside the
// parentheses, or of the WINDOW clause entry it names) and the tokens of
// the operand after OVER, which a rewrite replaces.
struct Window {
  std::size_t first = 0;  // definition
  std::size_t after = 0;
  std::size_t operand_first = 0;
  std::size_t operand_after = 0;
};

std::expected<Window, SqlError> window_of(const std::vector<Token>& tokens, std::size_t over) {
  const std::size_t k = over + 1;
  if (k < tokens.size() && tokens[k].is_punct('(')) {
    const std::size_t close = matching_paren(tokens, k);
    if (close >= tokens.size()) return std::unexpected(windowing("OVER ( is not closed"));
    return Window{k + 1, close, k, close + 1};
  }
  if (k >= tokens.size() || !tokens[k].is_name()) {
    return std::unexpected(windowing("OVER needs a window: OVER (…) or the name of one"));
  }
  // WINDOW w AS (…) [, v AS (…)]
  for (std::size_t w = 0; w < tokens.size(); ++w) {
    if (!is_bare_word(tokens, w, "WINDOW")) continue;
    std::size_t e = w + 1;
    while (e + 2 < tokens.size() && tokens[e].is_name() && tokens[e + 1].is_keyword("AS") &&
           tokens[e + 2].is_punct('(')) {
      const std::size_t close = matching_paren(tokens, e + 2);
      if (close >= tokens.size()) break;
      if (iequals(tokens[e].value, tokens[k].value)) return Window{e + 3, close, k, k + 1};
      e = close + 1;
      if (e < tokens.size() && tokens[e].is_punct(',')) ++e;
    }
  }
  return std::unexpected(windowing("window \"" + tokens[k].value + "\" does not exist"));
}

bool is_frame_start(const std::vector<Token>& tokens, std::size_t k) {
  if (!(tokens[k].is_keyword("ROWS") || tokens[k].is_keyword("RANGE") ||
        tokens[k].is_keyword("GROUPS")) ||
      k + 1 >= tokens.size()) {
    return false;
  }
  const Token& n = tokens[k + 1];
  return n.is_keyword("BETWEEN") || n.is_keyword("UNBOUNDED") || n.is_keyword("CURRENT") ||
         n.is_keyword("INTERVAL") || n.kind == TokenKind::Number || n.kind == TokenKind::String ||
         n.kind == TokenKind::Parameter || n.is_punct('(');
}

// The parts of a window definition: [first, order) partition (and a base
// window name), [order + 2, frame) the ORDER BY keys, [frame, after) the frame.
struct Parts {
  std::optional<std::size_t> order;
  std::optional<std::size_t> frame;
};

Parts parts_of(const std::vector<Token>& tokens, const Window& w) {
  Parts p;
  int depth = 0;
  for (std::size_t k = w.first; k < w.after; ++k) {
    if (tokens[k].is_punct('(')) ++depth;
    if (tokens[k].is_punct(')')) --depth;
    if (depth != 0) continue;
    if (!p.order && tokens[k].is_keyword("ORDER") && k + 1 < w.after &&
        tokens[k + 1].is_keyword("BY")) {
      p.order = k;
    }
    if (!p.frame && is_frame_start(tokens, k)) p.frame = k;
  }
  return p;
}

// Top-level comma-separated pieces of tokens[first, after).
std::vector<std::pair<std::size_t, std::size_t>> split_commas(const std::vector<Token>& tokens,
                                                              std::size_t first,
                                                              std::size_t after) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  int depth = 0;
  std::size_t start = first;
  for (std::size_t k = first; k < after; ++k) {
    if (tokens[k].is_punct('(') || tokens[k].is_punct('[')) ++depth;
    if (tokens[k].is_punct(')') || tokens[k].is_punct(']')) --depth;
    if (depth == 0 && tokens[k].is_punct(',')) {
      out.emplace_back(start, k);
      start = k + 1;
    }
  }
  if (start < after) out.emplace_back(start, after);
  return out;
}

// A frame bound seen from the other end of the ordering.
std::string mirrored_bound(std::string_view text, const std::vector<Token>& tokens,
                           std::size_t first, std::size_t after) {
  if (after > first) {
    const Token& last = tokens[after - 1];
    std::string head(token_text(text, tokens, first, after - 1));
    if (!head.empty()) head += " ";
    if (last.is_keyword("PRECEDING")) return head + "FOLLOWING";
    if (last.is_keyword("FOLLOWING")) return head + "PRECEDING";
  }
  return std::string(token_text(text, tokens, first, after));
}

// The window in reverse order with the same frame rows, so that the n-th row
// from the last of the original frame is the n-th from the first.
std::expected<std::string, SqlError> reversed_window(std::string_view text,
                                                     const std::vector<Token>& tokens,
                                                     const Window& w) {
  const Parts p = parts_of(tokens, w);
  std::string out = "(";
  if (!p.order) {
    out += token_text(text, tokens, w.first, w.after);
    out += ")";
    return out;
  }
  out += token_text(text, tokens, w.first, *p.order);
  if (out.size() > 1) out += " ";
  out += "ORDER BY ";
  const std::size_t keys_end = p.frame.value_or(w.after);
  bool first_key = true;
  for (auto [ks, ke] : split_commas(tokens, *p.order + 2, keys_end)) {
    std::optional<bool> nulls_first;
    if (ke - ks >= 3 && tokens[ke - 2].is_keyword("NULLS")) {
      nulls_first = tokens[ke - 1].is_keyword("FIRST");
      ke -= 2;
    }
    bool desc = false;
    if (ke - ks >= 2 && (tokens[ke - 1].is_keyword("ASC") || tokens[ke - 1].is_keyword("DESC"))) {
      desc = tokens[ke - 1].is_keyword("DESC");
      --ke;
    }
    // NULLs sort last in both directions unless the key says otherwise.
    const bool was_nulls_first = nulls_first.value_or(false);
    if (!first_key) out += ", ";
    first_key = false;
    out += token_text(text, tokens, ks, ke);
    out += desc ? " ASC" : " DESC";
    out += was_nulls_first ? " NULLS LAST" : " NULLS FIRST";
  }
  if (!p.frame) {
    out += " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)";
    return out;
  }
  const std::size_t f = *p.frame;
  std::size_t exclude = w.after;
  for (std::size_t k = f + 1; k < w.after; ++k) {
    if (tokens[k].is_keyword("EXCLUDE")) exclude = k;
  }
  std::string start;
  std::string end = "CURRENT ROW";
  if (tokens[f + 1].is_keyword("BETWEEN")) {
    std::size_t and_at = exclude;
    for (std::size_t k = f + 2; k < exclude; ++k) {
      if (tokens[k].is_keyword("AND") &&
          (tokens[k - 1].is_keyword("PRECEDING") || tokens[k - 1].is_keyword("FOLLOWING") ||
           tokens[k - 1].is_keyword("ROW"))) {
        and_at = k;
        break;
      }
    }
    if (and_at == exclude) return std::unexpected(windowing("the window frame has no AND"));
    start = mirrored_bound(text, tokens, f + 2, and_at);
    end = mirrored_bound(text, tokens, and_at + 1, exclude);
  } else {
    start = mirrored_bound(text, tokens, f + 1, exclude);
  }
  out += " ";
  out += ascii_upper(tokens[f].value);
  out += " BETWEEN ";
  out += end;
  out += " AND ";
  out += start;
  if (exclude < w.after) {
    out += " ";
    out += token_text(text, tokens, exclude, w.after);
  }
  out += ")";
  return out;
}

// What a window call says about itself in and after its argument list.
struct CallModifiers {
  bool distinct = false;
  bool ordered = false;                    // ORDER BY in the argument list
  std::optional<std::size_t> inner_nulls;  // IGNORE | RESPECT NULLS inside
  std::optional<std::size_t> from_at;      // FROM FIRST | FROM LAST after it
  std::optional<std::size_t> nulls_at;     // IGNORE | RESPECT NULLS after it
  std::size_t after = 0;                   // the token after them: OVER, when a window call
};

CallModifiers read_modifiers(const std::vector<Token>& tokens, std::size_t open,
                             std::size_t close) {
  CallModifiers m;
  // Inside the argument list.
  int depth = 0;
  for (std::size_t k = open + 1; k < close; ++k) {
    if (tokens[k].is_punct('(')) ++depth;
    if (tokens[k].is_punct(')')) --depth;
    if (depth != 0) continue;
    if (k == open + 1 && tokens[k].is_keyword("DISTINCT")) m.distinct = true;
    if (tokens[k].is_keyword("ORDER") && k + 1 < close && tokens[k + 1].is_keyword("BY"))
      m.ordered = true;
    if ((tokens[k].is_keyword("IGNORE") || tokens[k].is_keyword("RESPECT")) && k + 1 < close &&
        tokens[k + 1].is_keyword("NULLS")) {
      m.inner_nulls = k;
    }
  }
  // After it: FROM FIRST | FROM LAST, IGNORE | RESPECT NULLS, then OVER.
  std::size_t j = close + 1;
  for (int n = 0; n < 2 && j + 1 < tokens.size(); ++n) {
    if (!m.from_at && tokens[j].is_keyword("FROM") &&
        (tokens[j + 1].is_keyword("FIRST") || tokens[j + 1].is_keyword("LAST"))) {
      m.from_at = j;
      j += 2;
    } else if (!m.nulls_at && (tokens[j].is_keyword("IGNORE") || tokens[j].is_keyword("RESPECT")) &&
               tokens[j + 1].is_keyword("NULLS")) {
      m.nulls_at = j;
      j += 2;
    }
  }
  m.after = j;
  return m;
}

// Refuses the modifiers the call `name` does not take.
std::expected<void, SqlError> check_modifiers(const std::vector<Token>& tokens,
                                              const std::string& name, const CallModifiers& m) {
  if (m.distinct) {
    return std::unexpected(
        windowing("DISTINCT is not allowed in the argument list of " + name + "()"));
  }
  if (m.ordered) {
    return std::unexpected(windowing(name + "() takes no ORDER BY in its argument list; order "
                                            "the rows in OVER (ORDER BY …)"));
  }
  for (auto at : {m.inner_nulls, m.nulls_at}) {
    if (at && name != "last_value") {
      return std::unexpected(windowing(ascii_upper(tokens[*at].value) +
                                       " NULLS is supported only on last_value(), not on " + name +
                                       "()"));
    }
  }
  if (m.inner_nulls && m.nulls_at) {
    return std::unexpected(windowing("last_value() takes IGNORE / RESPECT NULLS once"));
  }
  if (m.from_at && name != "nth_value") {
    return std::unexpected(windowing("FROM " + ascii_upper(tokens[*m.from_at + 1].value) +
                                     " is supported only on nth_value(), not on " + name + "()"));
  }
  return {};
}

// modified_rank() at `i` as the count of rows up to its peers; the token
// the pass goes on after.
std::expected<std::size_t, SqlError> rewrite_modified_rank(std::string_view text,
                                                           const std::vector<Token>& tokens,
                                                           std::size_t i, std::size_t over,
                                                           Edits& edits) {
  auto w = window_of(tokens, over);
  if (!w) return std::unexpected(std::move(w).error());
  const Parts p = parts_of(tokens, *w);
  // Ties take the last standing of their group: the number of rows up to
  // and including the current row's peers.
  std::string base(token_text(text, tokens, w->first, p.frame.value_or(w->after)));
  std::string repl = "count(*) OVER (" + base + (base.empty() ? "" : " ") +
                     "RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)";
  // Named as written, as DuckDB names rank() and the other calls.
  if (is_select_item(tokens, i, w->operand_after)) {
    repl += " AS ";
    repl += quote_identifier(token_text(text, tokens, i, w->operand_after));
  }
  edits.replace(tokens[i].begin, tokens[w->operand_after - 1].end, std::move(repl));
  return w->operand_after - 1;
}

}  // namespace

std::expected<void, SqlError> rewrite_window_calls(std::string_view text,
                                                   const std::vector<Token>& tokens, Edits& edits) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != TokenKind::Identifier || !tokens[i + 1].is_punct('(') ||
        (i > 0 && tokens[i - 1].is_punct('.'))) {
      continue;
    }
    const std::string name = ascii_lower(t.value);
    if (!is_window_function(name)) continue;
    const std::size_t open = i + 1;
    const std::size_t close = matching_paren(tokens, open);
    if (close >= tokens.size()) continue;

    const CallModifiers m = read_modifiers(tokens, open, close);
    const std::size_t j = m.after;
    if (j >= tokens.size() || !tokens[j].is_keyword("OVER")) {
      if (name == "modified_rank") {
        return std::unexpected(SqlError{std::string(sqlstate::kWrongObjectType),
                                        "window function modified_rank requires an OVER clause"});
      }
      continue;
    }
    const std::size_t over = j;
    if (auto checked = check_modifiers(tokens, name, m); !checked) return checked;

    if (name == "modified_rank") {
      if (close != open + 1) {
        return std::unexpected(SqlError{std::string(sqlstate::kUndefinedFunction),
                                        "modified_rank() takes no arguments"});
      }
      auto after = rewrite_modified_rank(text, tokens, i, over, edits);
      if (!after) return std::unexpected(std::move(after).error());
      i = *after;
      continue;
    }
    if (m.nulls_at) {  // DuckDB reads the modifier inside the parentheses
      edits.replace(tokens[*m.nulls_at].begin, tokens[*m.nulls_at + 1].end, "");
      if (tokens[*m.nulls_at].is_keyword("IGNORE"))
        edits.replace(tokens[close].begin, tokens[close].begin, " IGNORE NULLS");
    }
    if (m.from_at) {
      edits.replace(tokens[*m.from_at].begin, tokens[*m.from_at + 1].end, "");
      if (tokens[*m.from_at + 1].is_keyword("LAST")) {
        auto w = window_of(tokens, over);
        if (!w) return std::unexpected(std::move(w).error());
        auto reversed = reversed_window(text, tokens, *w);
        if (!reversed) return std::unexpected(std::move(reversed).error());
        edits.replace(tokens[w->operand_first].begin, tokens[w->operand_after - 1].end,
                      std::move(*reversed));
      }
    }
    i = close;
  }
  return {};
}

}  // namespace orvand::sql
