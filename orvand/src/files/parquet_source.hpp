#pragma once
// Parquet files under external(…): DuckDB's reader inside a projection that
// gives every column a type the system's clients know (small and unsigned
// integers widened, timestamps in microseconds, lists, structs, maps and
// unions as their JSON text, other special types as text).

#include <duckdb.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.hpp"

namespace orvand::files {

/// The type a column of DuckDB type `type` (as DESCRIBE names it) is cast
/// to, or empty when it stays as it is (or is nested).
[[nodiscard]] std::string canonical_cast(std::string_view type);

/// Whether a column of DuckDB type `type` is a list, struct, map or union:
/// it is given as its JSON text.
[[nodiscard]] bool is_nested(std::string_view type);

struct NamedType {
  std::string name;
  std::string type;  // DuckDB's type text
};

/// `SELECT "a", "b"::SMALLINT AS "b" … FROM <from>` over the columns.
[[nodiscard]] std::string canonical_projection(const std::vector<NamedType>& columns,
                                               std::string_view from);

/// The columns `from` (a table expression) has, as DuckDB describes them.
[[nodiscard]] std::expected<std::vector<NamedType>, sql::SqlError> describe_source(
    duckdb_connection conn, std::string_view from);

/// The parenthesised subquery that external('<path>', format => 'parquet')
/// becomes.
[[nodiscard]] std::expected<std::string, sql::SqlError> parquet_source(duckdb_connection conn,
                                                                       std::string_view path);

/// A DuckDB failure as the client sees it (mapped SQLSTATE and text).
[[nodiscard]] sql::SqlError engine_failure(duckdb_error_type type, std::string_view text);

}  // namespace orvand::files
