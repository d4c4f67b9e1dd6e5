/*
 * Maps the text of an SQL type to the engine's type. The text is first trimmed and upper-cased,
 * then compared whole with a table of names; only NUMERIC goes further, to a check of its
 * characters and a split of its parameters. Callers keep the normalised text itself as a column's
 * type name, so that character check matters beyond the parse.
 */
#include "schema/type_names.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace rurezor::schema {
namespace {

using Kind = SqlType::Kind;

// An optional '+' then ASCII digits, trimmed, fitting 32 bits unsigned.
std::optional<std::uint32_t> read_u32(std::string_view piece) {
  piece = platform::utf8::trim_white_space(piece);
  // `from_chars` takes no plus sign, so it is removed by hand; a minus sign is left in place and
  // makes the read fail.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // Both tests are needed: the error code catches 4294967296, one past the range, and the end
  // pointer catches "12x", which would otherwise read as 12.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

bool is_upper_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What may follow "NUMERIC" and still be spliced into a statement: letters and
// digits only (NUMERICAL), or blanks and one parenthesised list of letters,
// digits, blanks, signs and commas ending the text.
bool is_safe_numeric_tail(std::string_view tail) noexcept {
  // Stays true for an empty tail, which lets a bare NUMERIC through.
  bool all_alnum = true;
  for (char c : tail) all_alnum = all_alnum && is_upper_alnum(c);
  if (all_alnum) return true;
  std::size_t i = 0;
  while (i < tail.size() && tail[i] == ' ') ++i;
  if (i >= tail.size() || tail[i] != '(' || tail.back() != ')') return false;
  // Looks only between the outer parentheses. A further parenthesis, a quote or a semicolon is not
  // in the list and refuses the text.
  for (std::size_t k = i + 1; k + 1 < tail.size(); ++k) {
    const char c = tail[k];
    if (!(is_upper_alnum(c) || c == ' ' || c == ',' || c == '+' || c == '-')) return false;
  }
  return true;
}

std::optional<SqlType> numeric_type(std::string_view upper) {
  // The caller has matched the seven characters of "NUMERIC", so `substr` cannot throw.
  if (!is_safe_numeric_tail(upper.substr(7))) return std::nullopt;
  std::uint32_t precision = SqlType::kMaxNumericPrecision;
  std::uint32_t scale = 0;
  if (upper.starts_with("NUMERIC(") && upper.size() > 8 && upper.back() == ')') {
    // Drops the 8 characters of "NUMERIC(" and the closing parenthesis: "NUMERIC(10,2)" has 13
    // characters, which leaves the 4 of "10,2" and the pieces "10" and "2".
    const std::string_view inner = upper.substr(8, upper.size() - 9);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
      const auto comma = inner.find(',', start);
      pieces.push_back(
          inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The loop stores a piece before it looks for the end, so `pieces[0]` exists even for
    // "NUMERIC()".
    if (auto p = read_u32(pieces[0])) precision = *p;
    if (pieces.size() > 1)
      if (auto s = read_u32(pieces[1])) scale = *s;
  }
  // The limits on precision and scale are left to `SqlType::numeric`, whose refusal becomes none
  // here.
  auto type = SqlType::numeric(precision, scale);
  if (!type) return std::nullopt;
  return *type;
}

}  // namespace

std::string normalize_type_text(std::string_view text) {
  text = platform::utf8::trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      ++i;
      continue;
    }
    // The leading bits give the length of a UTF-8 sequence: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. Any other byte is taken alone, and `cp` then stays 0, as it does for a sequence cut
    // off by the end of the text.
    const std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    char32_t cp = 0;
    if (len > 1 && i + len <= text.size()) {
      // Keeps the payload bits of the first byte, then adds six from each following one: C5 BF
      // gives 5, then 5 * 64 + 63 = 383, which is U+017F, whose Unicode upper case is S.
      cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (const auto mapped = platform::ascii_upper_mapping(cp); !mapped.empty()) {
      out.append(mapped);
    } else {
      // Kept as it is: the result holds a non-ASCII character and names no type.
      out.append(text.substr(i, std::min(len, text.size() - i)));
    }
    // The step is capped at what is left, so a cut-off sequence ends the loop exactly at the end
    // of the text.
    i += std::min(len, text.size() - i);
  }
  return out;
}

std::optional<SqlType> parse_sql_type(std::string_view text) {
  const std::string upper = normalize_type_text(text);
  static constexpr std::array<std::pair<std::string_view, Kind>, 24> kNames = {{
      {"BOOL", Kind::Bool},
      {"BOOLEAN", Kind::Bool},
      {"SMALLINT", Kind::SmallInt},
      {"INT2", Kind::SmallInt},
      {"INT", Kind::Int},
      {"INT4", Kind::Int},
      {"INTEGER", Kind::Int},
      {"BIGINT", Kind::BigInt},
      {"INT8", Kind::BigInt},
      {"REAL", Kind::Double},
      {"FLOAT", Kind::Double},
      {"FLOAT4", Kind::Double},
      {"FLOAT8", Kind::Double},
      {"DOUBLE", Kind::Double},
      {"DOUBLE PRECISION", Kind::Double},
      {"TEXT", Kind::Text},
      {"STRING", Kind::Text},
      {"VARCHAR", Kind::Text},
      {"BYTEA", Kind::Bytea},
      {"BYTES", Kind::Bytea},
      {"DATE", Kind::Date},
      {"TIME", Kind::Time},
      {"TIMESTAMP", Kind::Timestamp},
      {"TIMESTAMPTZ", Kind::TimestampTz},
  }};
  // The whole text must match: "VARCHAR(20)" or "DOUBLE  PRECISION" with two blanks names no type.
  for (const auto& [name, kind] : kNames)
    if (upper == name) return SqlType(kind);
  if (upper == "TIMESTAMP WITH TIME ZONE") return SqlType(Kind::TimestampTz);
  if (upper.starts_with("NUMERIC")) return numeric_type(upper);
  return std::nullopt;
}

}  // namespace rurezor::schema
