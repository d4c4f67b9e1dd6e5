#pragma once
// Quoting and validation of SQL names. Statements are built as text, so every
// identifier and string value that goes into one passes through here.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvandb/error.hpp"

namespace orvandb {

/// Longest identifier, in Unicode scalar values, that the engine accepts.
inline constexpr std::size_t kMaxIdentifierLength = 63;

namespace names {

/// `"text"` with each double quote doubled. No check of any kind: "" for empty.
[[nodiscard]] std::string quote_identifier(std::string_view text);

/// `'text'` with each single quote doubled; nothing else is escaped, so the text
/// must go into a standard (non-E) string literal.
[[nodiscard]] std::string quote_literal(std::string_view text);

/// The quoted identifier, or InvalidName when the text has 64 or more characters.
[[nodiscard]] Result<std::string> checked_identifier(std::string_view text);

}  // namespace names

/// A validated SQL name: its quoted identifier form and the text as written.
struct Name {
  std::string quoted;
  std::string unquoted;

  friend bool operator==(const Name&, const Name&) = default;
};

namespace names {
/// InvalidName for an empty text or one that is too long.
[[nodiscard]] Result<Name> validate_name(std::string_view text);
}  // namespace names

/// A table reference as a user writes it: table, schema.table or db.schema.table.
/// Dots inside double quotes do not split; a doubled double quote is one quote.
struct TableName {
  Name table;
  std::optional<Name> database;  // only together with a schema
  std::optional<Name> schema;

  [[nodiscard]] static Result<TableName> parse(std::string_view text);
  /// The present parts, each quoted, joined by ".": database, schema, table.
  [[nodiscard]] std::string to_string() const;
};

/// A schema reference: schema or db.schema.
struct SchemaName {
  Name schema;
  std::optional<Name> database;

  [[nodiscard]] static Result<SchemaName> parse(std::string_view text);
};

namespace identifier {
/// Non-empty; an ASCII letter or "_" first, then ASCII letters, digits, "_" or "$".
[[nodiscard]] bool is_plain(std::string_view text);

/// The text unchanged when it is plain and has no upper-case letter, else quoted.
[[nodiscard]] std::string format(std::string_view text);
}  // namespace identifier

}  // namespace orvandb

template <>
struct fmt::formatter<orvandb::Name> : fmt::formatter<std::string_view> {
  auto format(const orvandb::Name& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.quoted, ctx);
  }
};

template <>
struct fmt::formatter<orvandb::TableName> : fmt::formatter<std::string_view> {
  auto format(const orvandb::TableName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.to_string(), ctx);
  }
};
