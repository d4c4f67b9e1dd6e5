// Schema overrides: a call's partial schema, read once from the tool
// argument, checked against a column list and applied to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvandb/table_definition.hpp"
#include "schema/inference.hpp"

namespace rurezor::schema {

/// Column name → type-name string, in the order received. Values are only
/// examined when the overrides are applied.
using SchemaOverrides = Json;

/// The `schema` argument (absent, null, an object, or a string holding one).
[[nodiscard]] Expected<std::optional<SchemaOverrides>> parse_schema_param(
    const std::optional<Json>& argument);

/// Checks every override (first failure wins, nothing applied), then gives
/// each overridden column its type text trimmed and upper-cased.
[[nodiscard]] Expected<Columns> apply_schema_overrides(Columns columns,
                                                       const SchemaOverrides& overrides);

/// A table definition of the plain table name, one column per entry.
[[nodiscard]] Expected<orvandb::TableDefinition> build_column_defs(std::string_view table,
                                                                   const Columns& columns);

/// `["a", "b"]`: each name double-quoted with \\, \", \t, \r, \n, \0 and
/// \u{…} escapes, joined by ", ".
[[nodiscard]] std::string quoted_name_list(const Columns& columns);

}  // namespace rurezor::schema
