/*
 * Checks one type name in a token list and records the edits that put it into the engine's
 * spelling. `rewrite_type` first converts a text literal cast to a binary type, then refuses types
 * the dialect lacks, then handles BYTES, FLOAT and NUMERIC or DECIMAL. The source is not changed
 * here: edits go by byte offset into `text`, so `tokens` must have been read from that same text.
 * A type that needs nothing succeeds and leaves `edits` as it was.
 */
#include "sql/type_names.hpp"

#include <optional>
#include <orvandb/core/protocol/codes.hpp>
#include <string>
#include <string_view>
#include <utility>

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
    // The lexer gives a sign as an operator token of its own, so it is read here; keeping it lets
    // the -1 of NUMERIC(-1) reach the caller's range check.
    if (tokens[k].is_operator("-") || tokens[k].is_operator("+")) {
      negative = tokens[k].value == "-";
      ++k;
    }
    if (k >= tokens.size() || tokens[k].kind != TokenKind::Number) return std::nullopt;
    const auto& digits = tokens[k].value;
    // A number token may also be `1.5` or `1e3`, which are no plain integers.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Ten digits or more become 1000000000, far above the limit of 38, so the caller's range check
    // refuses them and `std::stoll` is not given a value it cannot hold.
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

// `name` is compared without regard to ASCII case; `advice` ends the error text, after "does not
// exist: ".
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
  // In both shapes the literal stands two tokens before the type. `'x'::T` has `::` between them;
  // `CAST('x' AS T)` has AS between them, with `(` three and CAST four tokens back.
  if (i < 2) return nullptr;
  const Token& lit = tokens[i - 2];
  if (lit.kind != TokenKind::String || lit.begin >= text.size()) return nullptr;
  // All string forms share one token kind, so the first source byte tells them apart: B'…', X'…',
  // N'…', U&'…' and dollar quotes are left out.
  const char first = text[lit.begin];
  if (first != '\'' && first != 'E' && first != 'e') return nullptr;
  if (tokens[i - 1].is_operator("::")) return &lit;
  if (tokens[i - 1].is_keyword("AS") && i >= 4 && tokens[i - 3].is_punct('(') &&
      (tokens[i - 4].is_keyword("CAST") || tokens[i - 4].is_keyword("TRY_CAST")))
    return &lit;
  return nullptr;
}

// The literal a cast applies to, a number or a string, by the same shapes
// as `cast_literal`; nothing else.
const Token* cast_operand_literal(const std::vector<Token>& tokens, std::size_t i) {
  if (i < 2) return nullptr;
  const Token& lit = tokens[i - 2];
  // Any string form passes here, as `exact_numeric_of` judges the text afterwards.
  if (lit.kind != TokenKind::Number && lit.kind != TokenKind::String) return nullptr;
  if (tokens[i - 1].is_operator("::")) return &lit;
  if (tokens[i - 1].is_keyword("AS") && i >= 4 && tokens[i - 3].is_punct('(') &&
      (tokens[i - 4].is_keyword("CAST") || tokens[i - 4].is_keyword("TRY_CAST")))
    return &lit;
  return nullptr;
}

// The precision and scale that hold a decimal text exactly as written
// (`1.50` is NUMERIC(3,2), `1e3` NUMERIC(4,0)); none for a text that is no
// plain decimal or needs more than 38 digits.
std::optional<std::pair<long long, long long>> exact_numeric_of(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long integer = 0;  // digits before the point, leading zeros dropped
  long long scale = 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      // Every digit after the point counts, zeros included, while leading zeros before it do not:
      // `0.05` has no whole digits and scale 2, so it is NUMERIC(2,2).
      if (point)
        ++scale;
      else if (integer > 0 || c != '0')
        ++integer;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long long exponent = 0;
    for (; i < text.size(); ++i) {
      // The bound is tested before each multiplication, so the exponent stops at 10009 at most and
      // cannot overflow.
      if (text[i] < '0' || text[i] > '9' || exponent > 1000) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
    }
    // The point moves: digits go from the scale to the whole part or back.
    if (negative) {
      // For `12e-3` the two whole digits less 3 are held at 0 and the scale becomes 3, so 0.012 is
      // NUMERIC(3,3).
      integer -= exponent;
      scale += exponent;
      if (integer < 0) integer = 0;
    } else {
      // For `1.5e3` the one decimal leaves the scale, and the whole part grows by the full
      // exponent from 1 to 4 digits, so 1500 is NUMERIC(4,0).
      const long long moved = exponent < scale ? exponent : scale;
      scale -= moved;
      integer += exponent;
    }
  }
  // A plain `0` counts no digits at all, yet a precision has to be at least 1.
  const long long precision = integer + scale > 0 ? integer + scale : 1;
  if (precision > 38) return std::nullopt;
  return std::pair{precision, scale};
}

// A bare NUMERIC would hold a fixed precision and scale that rounds the
// values (whole numbers in a column, three decimals in a cast): it is only
// taken where the value is known and held exactly.
SqlError bare_numeric(TypePosition position) {
  return invalid(
      position == TypePosition::ColumnDefinition
          ? "NUMERIC without a precision and scale is not supported in a column definition: "
            "it would round every value to a whole number; write NUMERIC(p, s), e.g. "
            "NUMERIC(38, 0) for whole numbers or NUMERIC(18, 6) for six decimals"
          : "a cast to NUMERIC without a precision and scale would round the value; write "
            "NUMERIC(p, s) with the scale the values need, e.g. x::NUMERIC(18, 6)");
}

bool is_binary_type(const Token& t) {
  return t.is_keyword("BYTEA") || t.is_keyword("BLOB") || t.is_keyword("BYTES");
}

}  // namespace

std::expected<void, SqlError> rewrite_type(std::string_view text, const std::vector<Token>& tokens,
                                           std::size_t i, TypePosition position, Edits& edits) {
  // A quoted name is left alone: only a bare word can be one of the types below.
  if (i >= tokens.size() || tokens[i].kind != TokenKind::Identifier) return {};
  const Token& t = tokens[i];
  const bool has_args = i + 1 < tokens.size() && tokens[i + 1].is_punct('(');
  const bool is_array = i + 1 < tokens.size() && tokens[i + 1].is_punct('[');
  // Before an array type the literal holds the text of a whole array, not the bytes of one value,
  // so it is not decoded.
  if (position == TypePosition::Cast && is_binary_type(t) && !is_array) {
    if (const Token* lit = cast_literal(text, tokens, i)) {
      auto bytes = decode_bytea(lit->value);
      if (!bytes) return std::unexpected(SqlError{bytes.error().sqlstate, bytes.error().message});
      std::string quoted(1, '\'');
      quoted.append(engine_blob_literal_body(*bytes));
      quoted.push_back('\'');
      // The range starts at the E prefix when there is one, so the whole literal gives way to a
      // plain quoted one; the escapes were already decoded in `value`.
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
      if (is_array) return std::unexpected(bare_numeric(position));
      if (position == TypePosition::Cast) {
        if (const Token* lit = cast_operand_literal(tokens, i)) {
          const std::string_view written = lit->kind == TokenKind::Number
                                               ? text.substr(lit->begin, lit->size())
                                               : std::string_view(lit->value);
          // `1.50::NUMERIC` becomes DECIMAL(3,2). A cast of a column or expression has no literal
          // to measure and falls through to the error.
          if (const auto exact = exact_numeric_of(written)) {
            edits.replace(t.begin, t.end,
                          "DECIMAL(" + std::to_string(exact->first) + "," +
                              std::to_string(exact->second) + ")");
            return {};
          }
        }
      }
      return std::unexpected(bare_numeric(position));
    }
    std::size_t close = 0;
    auto mods = read_modifiers(tokens, i + 1, close);
    if (!mods) return {};
    if (mods->size() > 2 || mods->empty())
      return std::unexpected(invalid("invalid NUMERIC type modifier"));
    const long long p = (*mods)[0];
    // DuckDB's DECIMAL holds at most 38 digits. Zero and negative precisions are refused here too.
    if (p < 1 || p > 38) {
      return std::unexpected(
          invalid("NUMERIC precision " + std::to_string(p) + " must be between 1 and 38"));
    }
    // The scale counts digits within the precision, so NUMERIC(4,5) is refused because 5 exceeds
    // 4. With a single modifier there is no scale to test.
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
