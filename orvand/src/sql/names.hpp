#pragma once
// Dotted names (`a`, `s.t`, `db.s.t`) read from a token list.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sql/token.hpp"

namespace orvand::sql {

struct QualifiedName {
  std::vector<std::string> parts;        // as written for bare words, un-quoted otherwise
  std::vector<std::size_t> part_tokens;  // index of each part's token
  std::size_t next = 0;                  // index of the first token after the name
};

/// Reads the dotted name starting at tokens[i], or nothing when tokens[i] is
/// not a name.
std::optional<QualifiedName> read_name(const std::vector<Token>& tokens, std::size_t i);

/// The first `max` bare words of the statement, upper-cased.
std::vector<std::string> leading_keywords(const std::vector<Token>& tokens, std::size_t max = 6);

/// Index of the token closing the parenthesis opened at tokens[open], or
/// tokens.size() when it is not closed.
std::size_t matching_paren(const std::vector<Token>& tokens, std::size_t open);

/// A word that may follow a table reference without being its alias (WHERE,
/// JOIN, ON, GROUP …).
bool is_after_table_ref(std::string_view word);

/// Whether tokens[next] begins an alias of the table reference or call before it.
bool alias_follows(const std::vector<Token>& tokens, std::size_t next);

/// Whether tokens[first, after) is a whole select-list item, which then needs
/// a column name of its own, as PostgreSQL names function results.
bool is_select_item(const std::vector<Token>& tokens, std::size_t first, std::size_t after);

}  // namespace orvand::sql
