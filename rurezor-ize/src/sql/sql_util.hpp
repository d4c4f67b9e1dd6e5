// SQL fragments that table creation, loads and merges spell the same way:
// column definitions, column lists, merge conditions, casts and literals.
// Names and texts are quoted by the client library's quoting helpers only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/inferred_column.hpp"

namespace rurezor::sql_util {

using schema::InferredColumn;

/// `"name" TYPE`, followed by ` NOT NULL` when the column is not nullable.
[[nodiscard]] std::string column_ddl(const InferredColumn& column);
/// `ADD COLUMN "name" TYPE` (never NOT NULL: existing rows have no value).
[[nodiscard]] std::string add_column_clause(const InferredColumn& column);
/// "ALTER TABLE {target} ADD COLUMN …, ADD COLUMN …": every new column in
/// one statement.
[[nodiscard]] std::string add_columns_statement(std::string_view target,
                                                std::span<const InferredColumn> columns);
/// `("a", "b")`: the columns' quoted names in parentheses.
[[nodiscard]] std::string column_list(std::span<const InferredColumn> columns);
/// `t."name" = s."name"`.
[[nodiscard]] std::string merge_condition(std::string_view column);
/// `"name"`.
[[nodiscard]] std::string quote_ident(std::string_view column);

/// The texts joined with ", ".
[[nodiscard]] std::string join(std::span<const std::string> parts);

/// `"db"."public"."t"`: a table of schema public named with its database.
[[nodiscard]] std::string public_table_name(std::string_view database, std::string_view table);

/// The table of a load: `"db"."public"."t"` with a database, else `"t"`.
[[nodiscard]] std::string target_table_name(const std::optional<std::string>& database,
                                            std::string_view table);

/// Column descriptions {"name", "type", "nullable"} of inferred columns.
[[nodiscard]] nlohmann::ordered_json columns_json(std::span<const InferredColumn> columns);

/// The SQL literal of one JSON value appended to `out`: NULL for none or
/// null, true/false, a number's JSON text, a string as a quoted literal, an
/// array or object as its compact JSON text quoted.
void append_sql_literal(std::string& out, const nlohmann::ordered_json* value);

}  // namespace rurezor::sql_util
