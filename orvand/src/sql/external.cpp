#include "sql/external.hpp"

#include <map>
#include <orvandb/core/protocol/codes.hpp>

#include "sql/quote.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

SqlError syntax(const Token& t) {
  return {std::string(sqlstate::kSyntaxError), "syntax error at or near \"" + t.value + "\""};
}

}  // namespace

std::expected<std::optional<std::string>, SqlError> rewrite_external(
    const std::vector<Token>& tokens, std::size_t open, std::size_t close) {
  std::size_t i = open + 1;
  if (i >= close || tokens[i].kind != TokenKind::String) {
    return std::unexpected(SqlError{std::string(sqlstate::kSyntaxError),
                                    "external() needs a path as its first argument"});
  }
  const std::string path = tokens[i].value;
  ++i;
  // name => value, last one wins.
  std::map<std::string, const Token*> options;
  while (i < close) {
    if (!tokens[i].is_punct(',')) return std::unexpected(syntax(tokens[i]));
    if (i + 3 >= close || !tokens[i + 1].is_name() || !tokens[i + 2].is_operator("=>")) {
      return std::unexpected(syntax(tokens[std::min(i + 1, close)]));
    }
    options[ascii_lower(tokens[i + 1].value)] = &tokens[i + 3];
    i += 4;
  }
  auto option = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second->value;
  };
  const std::string format = ascii_lower(option("format").value_or(""));
  if (format == "csv") {
    std::string call = "read_csv(" + quote_literal(path);
    const auto header = ascii_lower(option("header").value_or("true"));
    call += std::string(", header = ") + (header == "false" ? "false" : "true");
    if (auto d = option("delimiter")) call += ", delim = " + quote_literal(*d);
    if (auto n = option("null")) call += ", nullstr = " + quote_literal(*n);
    return call + ")";
  }
  if (format == "json") return "read_json(" + quote_literal(path) + ")";
  if (format == "parquet" || format == "iceberg" || format == "arrow") return std::nullopt;
  return std::unexpected(SqlError{std::string(sqlstate::kInvalidParameterValue),
                                  "external(): unknown format \"" + format + "\""});
}

}  // namespace orvand::sql
