// Query results as JSON rows: one object per row, keyed by column name in
// result order, and the column description objects {"name", "type",
// "nullable"} built from catalog rows and table definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvandb/core/types/sql_type.hpp"
#include "orvandb/core/types/value.hpp"
#include "orvandb/table_definition.hpp"
#include "schema/inferred_column.hpp"

namespace rurezor::engine {

using schema::InferredColumn;

using Json = nlohmann::ordered_json;
using Rows = std::vector<Json>;

/// One column of a result as the conversion needs it.
struct RowColumn {
  std::string name;
  std::size_t position = 0;
  orvandb::core::types::SqlType type;
};

/// The names a result's columns are answered under, in column order: a name
/// met before (ASCII letter case aside) becomes the name, "_" and the first
/// number from 1 on that makes a name not yet used, so x, x, X, x_1 become
/// x, x_1, X_2, x_1_1. The same rule names the columns of an export's file,
/// so an answer and an exported file name every column alike.
[[nodiscard]] std::vector<std::string> result_column_names(std::vector<std::string> names);

/// Each column's key (its name after `result_column_names`), in column
/// order, and for each column the place of its key among them.
struct ColumnSlots {
  std::vector<std::string> keys;
  std::vector<std::size_t> slot_of;
  bool sequential = true;  ///< positions are 0, 1, 2 … in column order
};
[[nodiscard]] ColumnSlots column_slots(const std::vector<RowColumn>& columns);

/// The JSON value of one wire cell of the given column type; an absent cell
/// (beyond the row, or in a truncated row) and a cell that cannot be decoded
/// are null. Never fails.
[[nodiscard]] Json cell_json(const orvandb::core::types::SqlType& type,
                             const std::optional<orvandb::core::types::Cell>& cell);

/// The text of one wire cell: none for NULL, a truncated or missing field, or
/// bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> cell_text(std::span<const std::byte> cells,
                                                   std::uint16_t field_count, std::size_t position);

/// Turns the rows of one result into objects. Built once per result from its
/// column list: every column has a key of its own (`result_column_names`).
class RowObjectBuilder {
 public:
  explicit RowObjectBuilder(std::vector<RowColumn> columns);

  /// One row object from a DataRow body (the fields after their 16-bit count).
  [[nodiscard]] Json build(std::span<const std::byte> cells, std::uint16_t field_count) const;

  [[nodiscard]] const std::vector<RowColumn>& columns() const noexcept { return columns_; }

 private:
  std::vector<RowColumn> columns_;
  ColumnSlots slots_;
};

/// Catalog column rows ({"name", "type_name", "nullable", …}) → column descriptions.
[[nodiscard]] Json column_rows_to_json(Rows rows);

/// A table definition's columns → column descriptions with SQL type names.
[[nodiscard]] Json column_definitions_json(const std::vector<orvandb::ColumnDefinition>& columns);

}  // namespace rurezor::engine
