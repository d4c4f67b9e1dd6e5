// The INSERT statements of a JSON load: many rows to a statement, so that a
// file of many records costs a few exchanges with the engine, not one per
// record. Each statement is built when it is asked for, so the SQL text held
// at once is one batch, not the whole file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/json_record_feed.hpp"
#include "schema/inferred_column.hpp"

namespace rurezor::engine {

using schema::InferredColumn;

class JsonInserts {
 public:
  /// Rows of one statement at most.
  static constexpr std::size_t kMaxRows = 2048;
  /// Once the text of a statement reaches this size no further row joins it
  /// (a single larger row still makes a statement of its own).
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  /// `table` is the target as SQL text (quoted or qualified); the rows are
  /// JSON objects, their values written by `sql_util::append_sql_literal`'s
  /// rules. The rows must outlive this object.
  JsonInserts(std::string_view table, std::span<const InferredColumn> columns,
              std::span<const nlohmann::ordered_json> rows);
  /// The same for rows read one at a time.
  JsonInserts(std::string_view table, std::span<const InferredColumn> columns, NextRecord rows);

  /// "INSERT INTO t ("a", "b") VALUES (…), (…)" for the next rows, or none
  /// when every row has been given out or the rows could not be read on
  /// (`fault` then says why).
  [[nodiscard]] std::optional<std::string> next();
  [[nodiscard]] const std::optional<errors::McpError>& fault() const noexcept { return fault_; }
  /// The rows of the statement `next` gave last.
  [[nodiscard]] std::size_t last_rows() const noexcept { return last_rows_; }

 private:
  std::string head_;
  NextRecord rows_;
  KeyLookup lookup_;
  std::vector<const nlohmann::ordered_json*> values_;
  bool ended_ = false;
  std::optional<errors::McpError> fault_;
  std::size_t last_rows_ = 0;
};

}  // namespace rurezor::engine
