#include "sql/type_names.hpp"

#include <optional>
#include <orvandb/core/protocol/codes.hpp>
#include <string>
#include <string_view>

#include "sql/pg_input.hpp"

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

// The literal a cast to tokens[i] applies to: `'…'::T` or `CAST('…' AS T`,
// a plain or E'…' string (whose value is the decoded text); nothing else.
const Token* cast_literal(std::string_view text, const std::vector<Token>& tokens, std::size_t i) {
  if (i < 2) return nullptr;
  const Token& lit = tokens[i - 2];
  if (lit.kind != TokenKind::String || lit.begin >= text.size()) return nullptr;
  const char first = text[lit.begin];
  if (first != '\'' && first != 'E' && first != 'e') return nullptr;
  if (tokens[i - 1].is_operator("::")) return &lit;
  if (tokens[i - 1].is_keyword("AS") && i >= 4 && tokens[i - 3].is_punct('(') &&
      (tokens[i - 4].is_keyword("CAST") || tokens[i - 4].is_keyword("TRY_CAST")))
    return &lit;
  return nullptr;
}

bool is_binary_type(const Token& t) {
  return t.is_keyword("BYTEA") || t.is_keyword("BLOB") || t.is_keyword("BYTES");
}

}  // namespace

std::expected<void, SqlError> rewrite_type(std::string_view text, const std::vector<Token>& tokens,
                                           std::size_t i, TypePosition position, Edits& edits) {
  if (i >= tokens.size() || tokens[i].kind != TokenKind::Identifier) return {};
  const Token& t = tokens[i];
  const bool has_args = i + 1 < tokens.size() && tokens[i + 1].is_punct('(');
  const bool is_array = i + 1 < tokens.size() && tokens[i + 1].is_punct('[');
  if (position == TypePosition::Cast && is_binary_type(t) && !is_array) {
    if (const Token* lit = cast_literal(text, tokens, i)) {
      auto bytes = decode_bytea(lit->value);
      if (!bytes) return std::unexpected(SqlError{bytes.error().sqlstate, bytes.error().message});
      std::string quoted(1, '\'');
      quoted.append(engine_blob_literal_body(*bytes));
      quoted.push_back('\'');
      edits.replace(lit->begin, lit->end, std::move(quoted));
    }
  }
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
