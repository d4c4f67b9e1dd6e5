/*
 * Parses the option list that ends a COPY statement and reads single options as Booleans.
 * read_options walks the tokens with one index and stops at the first that does not fit, which
 * syntax_near turns into the refusal.
 */
#include "shim/copy_options.hpp"

#include <orvandb/core/protocol/codes.hpp>

#include "sql/quote.hpp"

namespace orvand::shim {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// An index past the last token means the input ended early, so callers may pass one without
// checking it.
engine::Refuse syntax_near(const Statement& st, std::size_t i) {
  if (i >= st.tokens.size()) return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  return refuse(sqlstate::kSyntaxError, "syntax error at or near \"" + st.tokens[i].value + "\"");
}

// `(format csv, null ('', 'NA'), header)` gives a single value, a list of two texts and a bare
// option. No tokens, or WITH alone, gives no options.
std::variant<std::vector<CopyOption>, engine::Refuse> read_options(const Statement& st,
                                                                   std::size_t i) {
  std::vector<CopyOption> out;
  if (i < st.tokens.size() && st.tokens[i].is_keyword("WITH")) ++i;
  if (i >= st.tokens.size()) return out;
  if (!st.tokens[i].is_punct('(')) return syntax_near(st, i);
  ++i;
  while (i < st.tokens.size() && !st.tokens[i].is_punct(')')) {
    if (!st.tokens[i].is_name()) return syntax_near(st, i);
    CopyOption opt{sql::ascii_lower(st.tokens[i].value), {}, true, std::nullopt};
    ++i;
    if (i < st.tokens.size() && st.tokens[i].is_punct('(')) {
      opt.bare = false;
      opt.list.emplace();
      ++i;
      while (i < st.tokens.size() && !st.tokens[i].is_punct(')')) {
        if (st.tokens[i].is_punct(',')) return syntax_near(st, i);
        opt.list->push_back(st.tokens[i].value);
        ++i;
        if (i < st.tokens.size() && st.tokens[i].is_punct(',')) ++i;
      }
      if (i >= st.tokens.size()) return syntax_near(st, i);
      ++i;
    } else if (i < st.tokens.size() && !st.tokens[i].is_punct(',') && !st.tokens[i].is_punct(')')) {
      opt.value = st.tokens[i].value;
      opt.bare = false;
      ++i;
    }
    out.push_back(std::move(opt));
    if (i < st.tokens.size() && st.tokens[i].is_punct(',')) ++i;
  }
  if (i >= st.tokens.size()) return syntax_near(st, i);
  // The closing parenthesis must be the statement's last token.
  if (i + 1 != st.tokens.size()) return syntax_near(st, i + 1);
  return out;
}

// An option named without a value counts as true; unrecognised text gives no answer, leaving the
// refusal to the caller.
std::optional<bool> option_boolean(const CopyOption& o) {
  if (o.bare) return true;
  const auto v = sql::ascii_lower(o.value);
  if (v == "true" || v == "on" || v == "1") return true;
  if (v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

}  // namespace orvand::shim
