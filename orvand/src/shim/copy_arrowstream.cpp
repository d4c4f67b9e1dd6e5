// COPY (<query>) TO '<path>' WITH (format => 'arrowstream'): the query is
// written as one Arrow IPC stream by the wire layer, which owns the result.
// Other formats of the `=>` option form are left to the general COPY path.

#include <orvandb/core/protocol/codes.hpp>

#include "shim/handlers.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

bool single_quoted(const Statement& st, std::size_t i) {
  return i < st.tokens.size() && st.tokens[i].kind == TokenKind::String &&
         st.text[st.tokens[i].begin] == '\'';
}

}  // namespace

std::optional<Outcome> handle_copy_to_arrowstream(SessionNamespace& ns, const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() < 2 || !t[1].is_punct('(')) return std::nullopt;
  const std::size_t close = sql::matching_paren(t, 1);
  if (close >= t.size() || close + 2 >= t.size() || !t[close + 1].is_keyword("TO") ||
      !single_quoted(st, close + 2)) {
    return std::nullopt;
  }
  std::size_t i = close + 3;
  if (i < t.size() && t[i].is_keyword("WITH")) ++i;
  if (i >= t.size() || !t[i].is_punct('(')) return std::nullopt;
  const std::size_t end = sql::matching_paren(t, i);
  if (end >= t.size() || end + 1 != t.size()) return std::nullopt;
  // name => value pairs; only the format decides whether this path applies.
  std::vector<std::pair<std::string, std::string>> options;
  for (std::size_t k = i + 1; k < end;) {
    if (!t[k].is_name() || k + 2 >= end + 1 || !t[k + 1].is_operator("=>")) return std::nullopt;
    options.emplace_back(sql::ascii_lower(t[k].value), t[k + 2].value);
    k += 3;
    if (k < end && t[k].is_punct(',')) ++k;
  }
  bool arrow = false;
  for (const auto& [key, value] : options) {
    if (key == "format") arrow = sql::ascii_lower(value) == "arrowstream";
  }
  if (!arrow) return std::nullopt;
  for (const auto& [key, value] : options) {
    if (key != "format") {
      return refuse(sqlstate::kSyntaxError,
                    "option \"" + key + "\" not recognized for format \"arrowstream\"");
    }
  }
  auto query = rewrite_for_engine(ns, st.slice(2, close));
  if (auto* r = std::get_if<Refuse>(&query)) return Outcome{std::move(*r)};
  Run run = make_run(std::get<std::string>(std::move(query)), StatementClass::Copy, "COPY");
  run.copy_to_arrow = CopyToArrowStream{t[close + 2].value};
  return Outcome{std::move(run)};
}

}  // namespace orvand::shim
