// Statement analysis: what kind of SQL text the assistant sent, decided
// before the server runs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rurezor::engine {

enum class StatementKind : std::uint8_t { ReadOnly, Ddl, Dml, Transaction, Other };

/// Kind of an SQL text by its first keyword. A text whose first keyword is
/// read-only is only answered `ReadOnly` when nothing in it can write: a
/// further statement after a semicolon, `EXPLAIN ANALYZE` (which runs its
/// statement) of a write, and a `WITH` whose common table expressions or main
/// statement modify data are answered with the kind of the writing part
/// (`Other` when that part has no keyword of the table). Never fails.
[[nodiscard]] StatementKind classify_statement(std::string_view sql) noexcept;

/// The database names that the DETACH statements of an SQL text name (bare
/// names in ASCII lower case, quoted ones unquoted), in either reading of
/// its strings. Empty for a text without DETACH.
[[nodiscard]] std::vector<std::string> detach_targets(std::string_view sql);

/// The kind as a lower-case word, for log events and messages.
[[nodiscard]] std::string_view to_string(StatementKind kind) noexcept;

}  // namespace rurezor::engine
