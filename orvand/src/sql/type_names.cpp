#include "sql/type_names.hpp"

#include <optional>
#include <orvandb/core/protocol/codes.hpp>
#include <string>

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

SqlError invalid(std::string message) {
  return {std::string(sqlstate::kInvalidParameterValue), std::move(message)};
}

// Reads the integer modifiers of `NUMERIC(…)`; nothing when they are not
// plain integers (DuckDB reports those itself).
std::optional<std::vector<long long>> read_modifiers(const std::vector<Token>& tokens,
                                                     std::size_t open, std::size_t& close) {
  std::vector<long long> values;
  std::size_t k = open + 1;
  while (k < tokens.size()) {
    bool negative = false;
    if (tokens[k].is_operator("-") || tokens[k].is_operator("+")) {
      negative = tokens[k].value == "-";
      ++k;
    }
    if (k >= tokens.size() || tokens[k].kind != TokenKind::Number) return std::nullopt;
    const auto& digits = tokens[k].value;
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    long long v = digits.size() > 9 ? 1000000000LL : std::stoll(digits);
    values.push_back(negative ? -v : v);
    ++k;
    if (k < tokens.size() && tokens[k].is_punct(',')) {
      ++k;
      continue;
    }
    if (k < tokens.size() && tokens[k].is_punct(')')) {
      close = k;
      return values;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

struct MissingType {
  std::string_view name;
  std::string_view advice;
};

// Types the dialect does not have, with what to use instead.
constexpr MissingType kMissingTypes[] = {
    {"SERIAL",
     "use INTEGER or BIGINT and supply the values, e.g. row_number() OVER () in an "
     "INSERT … SELECT"},
    {"BIGSERIAL",
     "use BIGINT and supply the values, e.g. row_number() OVER () in an INSERT … "
     "SELECT"},
    {"SMALLSERIAL", "use SMALLINT and supply the values"},
    {"UUID", "store UUIDs as TEXT"},
    {"JSON", "store JSON documents as TEXT"},
    {"JSONB", "store JSON documents as TEXT"},
    {"GEOMETRY", "store coordinates as DOUBLE PRECISION columns or as WKT text"},
    {"GEOGRAPHY", "store coordinates as DOUBLE PRECISION columns or as WKT text"},
};

}  // namespace

std::expected<void, SqlError> rewrite_type(const std::vector<Token>& tokens, std::size_t i,
                                           TypePosition position, Edits& edits) {
  if (i >= tokens.size() || tokens[i].kind != TokenKind::Identifier) return {};
  const Token& t = tokens[i];
  const bool has_args = i + 1 < tokens.size() && tokens[i + 1].is_punct('(');
  for (const auto& missing : kMissingTypes) {
    if (t.is_keyword(missing.name)) {
      return std::unexpected(SqlError{
          std::string(sqlstate::kUndefinedObject),
          "type \"" + ascii_lower(t.value) + "\" does not exist: " + std::string(missing.advice)});
    }
  }
  if (t.is_keyword("BYTES")) {
    edits.replace(t.begin, t.end, "BLOB");
  } else if (t.is_keyword("FLOAT")) {
    if (!has_args) edits.replace(t.begin, t.end, "DOUBLE");
  } else if (t.is_keyword("NUMERIC") || t.is_keyword("DECIMAL")) {
    if (!has_args) {
      if (position == TypePosition::ColumnDefinition)
        edits.replace(t.begin, t.end, "DECIMAL(38,0)");
      return {};
    }
    std::size_t close = 0;
    auto mods = read_modifiers(tokens, i + 1, close);
    if (!mods) return {};
    if (mods->size() > 2 || mods->empty())
      return std::unexpected(invalid("invalid NUMERIC type modifier"));
    const long long p = (*mods)[0];
    if (p < 1 || p > 38) {
      return std::unexpected(
          invalid("NUMERIC precision " + std::to_string(p) + " must be between 1 and 38"));
    }
    if (mods->size() == 2) {
      const long long s = (*mods)[1];
      if (s < 0 || s > p) {
        return std::unexpected(invalid("NUMERIC scale " + std::to_string(s) +
                                       " must be between 0 and precision " + std::to_string(p)));
      }
    }
  }
  return {};
}

}  // namespace orvand::sql
