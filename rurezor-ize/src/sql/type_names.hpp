// Which SQL type texts a created or widened table may use. Mirrors the type
// names that schema overrides accept, so that a table is only created with
// types the rest of the system understands.
#pragma once

#include <string_view>

namespace rurezor::engine {

/// Trimmed and upper-cased: BOOL, BOOLEAN, SMALLINT, INT2, INT, INT4, INTEGER,
/// BIGINT, INT8, REAL, FLOAT, FLOAT4, FLOAT8, DOUBLE, DOUBLE PRECISION, TEXT,
/// STRING, VARCHAR, BYTEA, BYTES, DATE, TIME, TIMESTAMP, TIMESTAMPTZ,
/// TIMESTAMP WITH TIME ZONE, or a NUMERIC text that the type parser accepts
/// (schema::parse_sql_type, the one owner of the vocabulary).
[[nodiscard]] bool is_known_type_name(std::string_view type_text);

}  // namespace rurezor::engine
