/*
 * Turns one external(...) call into the text of a DuckDB reader call, working on token indexes.
 * parse_external walks the tokens between the parentheses into an ExternalCall; rewrite_external
 * then picks the reader by format and asks the NameContext for the source of Parquet and Iceberg.
 * Both need open and close to index the call's own parentheses, and the first error ends the work
 * and goes back to the caller.
 */
#include "sql/external.hpp"

#include <orvandb/core/protocol/codes.hpp>

#include "sql/quote.hpp"
#include "sql/rewrite.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

SqlError syntax(const Token& t) {
  return {std::string(sqlstate::kSyntaxError), "syntax error at or near \"" + t.value + "\""};
}

}  // namespace

std::expected<ExternalCall, SqlError> parse_external(const std::vector<Token>& tokens,
                                                     std::size_t open, std::size_t close) {
  std::size_t i = open + 1;
  if (i >= close || tokens[i].kind != TokenKind::String) {
    return std::unexpected(SqlError{std::string(sqlstate::kSyntaxError),
                                    "external() needs a path as its first argument"});
  }
  ExternalCall call;
  call.path = tokens[i].value;
  ++i;
  while (i < close) {
    if (!tokens[i].is_punct(',')) return std::unexpected(syntax(tokens[i]));
    // tokens[i] is the comma, so the name and the arrow must both lie before close; testing the
    // length first keeps the lookups inside the call. After a trailing comma the error points at
    // the closing parenthesis.
    if (i + 3 > close || !tokens[i + 1].is_name() || !tokens[i + 2].is_operator("=>")) {
      return std::unexpected(syntax(tokens[std::min(i + 1, close)]));
    }
    std::string name = ascii_lower(tokens[i + 1].value);
    std::size_t v = i + 3;
    if (v >= close) return std::unexpected(syntax(tokens[close]));
    std::string value;
    // A sign is a token of its own: -5 is stored as "-5" and +5 as "5". v moves on to the number
    // so that the next round starts behind it.
    if ((tokens[v].is_operator("-") || tokens[v].is_operator("+")) && v + 1 < close &&
        tokens[v + 1].kind == TokenKind::Number) {
      value = (tokens[v].is_operator("-") ? "-" : "") + tokens[v + 1].value;
      ++v;
    } else if (tokens[v].kind == TokenKind::String || tokens[v].kind == TokenKind::Number ||
               tokens[v].kind == TokenKind::Identifier) {
      value = tokens[v].value;
    } else {
      return std::unexpected(syntax(tokens[v]));
    }
    call.options[std::move(name)] = std::move(value);
    i = v + 1;
  }
  // A call without a format still parses; it is rewrite_external that refuses it.
  call.format = ascii_lower(call.option("format").value_or(""));
  return call;
}

std::expected<std::optional<std::string>, SqlError> rewrite_external(
    const std::vector<Token>& tokens, std::size_t open, std::size_t close, const NameContext& ctx) {
  auto parsed = parse_external(tokens, open, close);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const ExternalCall& call = *parsed;
  if (call.format == "csv") {
    std::string text = "read_csv(" + quote_literal(call.path);
    const auto header = ascii_lower(call.option("header").value_or("true"));
    // Only the word false, in any letter case, turns the header off.
    text += std::string(", header = ") + (header == "false" ? "false" : "true");
    if (auto d = call.option("delimiter")) text += ", delim = " + quote_literal(*d);
    if (auto n = call.option("null")) text += ", nullstr = " + quote_literal(*n);
    return text + ")";
  }
  if (call.format == "json") return "read_json(" + quote_literal(call.path) + ")";
  if (call.format == "parquet" || call.format == "iceberg") {
    auto source = ctx.external_source(call);
    if (!source) return std::unexpected(std::move(source).error());
    return std::optional<std::string>(std::move(*source));
  }
  return std::unexpected(SqlError{std::string(sqlstate::kInvalidParameterValue),
                                  "external(): unknown format \"" + call.format + "\""});
}

}  // namespace orvand::sql
