#pragma once
// The only place that spells SQL identifiers and literals for DuckDB.

#include <string>
#include <string_view>

namespace orvand::sql {

/// "name" with embedded double quotes doubled.
std::string quote_identifier(std::string_view name);
/// 'text' with embedded single quotes doubled.
std::string quote_literal(std::string_view text);

}  // namespace orvand::sql
