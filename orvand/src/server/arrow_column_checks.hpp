#pragma once

// What an Arrow column must be to land in a table column, and the
// conversions that make DuckDB's import give the table's own type.

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/arrow/c_data.hpp"
#include "server/arrow_copy_in.hpp"

namespace orvand::server::copy_in {

CopyFailure failure(std::string_view sqlstate, std::string message);

// The column types the system's own Arrow mapping produces, as DuckDB
// stores them: anything else is refused rather than cast silently.
bool accepts(const platform::arrow::Field& field, duckdb_type column, std::uint8_t width,
             std::uint8_t scale);

// True when some row of `array` is NULL, looking through dictionaries and
// run-end encoding.
bool has_nulls(const platform::arrow::Field& field, const platform::arrow::ArrayData& array,
               std::int64_t rows);

// A column whose values DuckDB's import would give another type than the
// target column's is converted here.
std::expected<std::shared_ptr<const platform::arrow::ArrayData>, CopyFailure> widen(
    const platform::arrow::Field& field,
    const std::shared_ptr<const platform::arrow::ArrayData>& in, const std::string& column);

// The field as the converted array is typed.
platform::arrow::Field widened_field(const platform::arrow::Field& field);

// A field whose values are lists, structs, maps or unions.
bool nested(const platform::arrow::Field& field);

}  // namespace orvand::server::copy_in
