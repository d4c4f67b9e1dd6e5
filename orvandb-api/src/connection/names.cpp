/*
 * Parses dotted SQL names and quotes identifiers and literals. Text given to the parse functions
 * is split into unquoted parts, each part is checked for emptiness and length, and the result
 * keeps the quoted form beside the raw one. The identifier functions at the end take another
 * route: they quote only when the spelling needs it and apply no length limit.
 */
#include "orvandb/names.hpp"

#include <vector>

#include "errors.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb {

namespace {

// Wraps the text in the quote character and doubles each one found inside: it's with a single
// quote becomes 'it''s'. Other characters, backslashes included, are copied as they are.
std::string quote_with(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Splits a dotted reference into its parts. Quotes group, a doubled quote inside
// quotes is one quote, empty parts vanish, and nothing is trimmed or case-folded.
std::vector<std::string> split_dotted(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes switch the mode without ending a part, so ab"c.d"e is the single part abc.de. A quote
    // left open runs to the end of the text and raises no error here.
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        part.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '.' && !quoted) {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // gathered.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

Error invalid_reference(std::string_view text) {
  return errors::invalid_name(fmt::format("Invalid SQL identifier: {}", text));
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace names {

std::string quote_identifier(std::string_view text) {
  return quote_with(text, '"');
}

std::string quote_literal(std::string_view text) {
  return quote_with(text, '\'');
}

Result<std::string> checked_identifier(std::string_view text) {
  // The limit counts Unicode scalar values, not bytes, and is checked before quoting, so added
  // quotes don't count. A name of exactly the maximum length passes.
  const std::size_t count = platform::utf8::count_scalar_values(text);
  if (count > kMaxIdentifierLength) {
    return std::unexpected(errors::invalid_name(fmt::format(
        "Name exceeds PostgreSQL identifier limit ({} > {})", count, kMaxIdentifierLength)));
  }
  return quote_identifier(text);
}

Result<Name> validate_name(std::string_view text) {
  if (text.empty()) return std::unexpected(errors::invalid_name("Name must not be empty"));
  auto quoted = checked_identifier(text);
  if (!quoted) return std::unexpected(std::move(quoted).error());
  return Name{std::move(*quoted), std::string(text)};
}

}  // namespace names

Result<TableName> TableName::parse(std::string_view text) {
  auto parts = split_dotted(text);
  // No parts remain when the text is empty, only dots, or just "". Since empty parts vanish, a..b
  // counts as two parts and is accepted as schema a, table b.
  if (parts.empty() || parts.size() > 3) return std::unexpected(invalid_reference(text));
  // The last part is checked first, so the table's own failure wins.
  auto table = names::validate_name(parts.back());
  if (!table) return std::unexpected(std::move(table).error());
  TableName result{std::move(*table), std::nullopt, std::nullopt};
  // The schema sits just before the table: index 0 of two parts, index 1 of three.
  if (parts.size() >= 2) {
    auto schema = names::validate_name(parts[parts.size() - 2]);
    if (!schema) return std::unexpected(std::move(schema).error());
    result.schema = std::move(*schema);
  }
  if (parts.size() == 3) {
    auto database = names::validate_name(parts[0]);
    if (!database) return std::unexpected(std::move(database).error());
    result.database = std::move(*database);
  }
  return result;
}

// Joins the quoted forms, so a dot inside a name stays within its quotes and parse reads its own
// result back as the same parts.
std::string TableName::to_string() const {
  std::string out;
  if (database) out += database->quoted + ".";
  if (schema) out += schema->quoted + ".";
  out += table.quoted;
  return out;
}

Result<SchemaName> SchemaName::parse(std::string_view text) {
  auto parts = split_dotted(text);
  // A schema reference has at most a database in front of it, so three parts are refused here
  // though a table name allows them.
  if (parts.empty() || parts.size() > 2) return std::unexpected(invalid_reference(text));
  auto schema = names::validate_name(parts.back());
  if (!schema) return std::unexpected(std::move(schema).error());
  SchemaName result{std::move(*schema), std::nullopt};
  if (parts.size() == 2) {
    auto database = names::validate_name(parts[0]);
    if (!database) return std::unexpected(std::move(database).error());
    result.database = std::move(*database);
  }
  return result;
}

namespace identifier {

// Tests characters alone: an ASCII letter or underscore first, then also digits and $. A name with
// any non-ASCII byte is not plain.
bool is_plain(std::string_view text) {
  if (text.empty()) return false;
  if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
  for (char c : text.substr(1)) {
    const bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string format(std::string_view text) {
  bool has_upper = false;
  // An upper-case letter forces quotes because PostgreSQL-style SQL folds unquoted names to lower
  // case: Users becomes "Users", while users stays bare.
  for (char c : text) has_upper = has_upper || (c >= 'A' && c <= 'Z');
  if (is_plain(text) && !has_upper) return std::string(text);
  return names::quote_identifier(text);
}

}  // namespace identifier

}  // namespace orvandb
