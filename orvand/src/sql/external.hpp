#pragma once
// external('<path>', format => '<f>'[, <name> => <value>]…): the system's
// table function over data files, mapped onto DuckDB's readers.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

class NameContext;

/// One call as written: the format lower-cased, option names lower-cased
/// (the last of a duplicate wins), values as their tokens read (a string's
/// content, a number's digits with its sign).
struct ExternalCall {
  std::string path;
  std::string format;
  std::map<std::string, std::string> options;

  [[nodiscard]] std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

/// Parses tokens[open .. close] (the parentheses of the call).
std::expected<ExternalCall, SqlError> parse_external(const std::vector<Token>& tokens,
                                                     std::size_t open, std::size_t close);

/// The replacement for tokens[open - 1 .. close] (the call `external(…)`).
/// CSV and JSON are mapped here; Parquet and Iceberg need the files
/// themselves and go to `ctx.external_source`. An unknown format is refused
/// (22023).
std::expected<std::optional<std::string>, SqlError> rewrite_external(
    const std::vector<Token>& tokens, std::size_t open, std::size_t close, const NameContext& ctx);

}  // namespace orvand::sql
