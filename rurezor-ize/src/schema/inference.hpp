// Type inference: the class of one value, the lattice that merges a column's
// classes into one type, and the column lists of CSV and JSON texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/mcp_error.hpp"
#include "schema/inferred_column.hpp"
#include "schema/json_text.hpp"

namespace rurezor::schema {

using errors::McpError;
template <class T>
using Expected = std::expected<T, McpError>;
using Columns = std::vector<InferredColumn>;

/// Timestamp is a date-time without an offset; TimestampTz one that carries
/// an offset or `Z`, so that its instant is kept. The two never merge: a
/// column that mixes them is Text, and no instant is guessed.
enum class InferredType : std::uint8_t {
  Null,
  Bool,
  Int,
  BigInt,
  Double,
  Date,
  Timestamp,
  Text,
  TimestampTz
};

/// Data records of a CSV text that inference classifies.
inline constexpr std::size_t kCsvInferenceRecords = 1000;

/// Trimmed text that is empty, "NA" or "NULL" (ASCII letters in any case).
[[nodiscard]] bool is_null_word(std::string_view trimmed) noexcept;
/// Date, Timestamp, TimestampTz or Text by the shape of the text.
[[nodiscard]] InferredType classify_text_value(std::string_view text) noexcept;
/// The class of one CSV cell as the reader yields it.
[[nodiscard]] InferredType classify_csv_cell(std::string_view cell) noexcept;
/// The class of one JSON value.
[[nodiscard]] InferredType classify_json_value(const Json& value) noexcept;
[[nodiscard]] InferredType resolve_column_type(std::span<const InferredType> classes) noexcept;
/// "BOOL", "INT", "BIGINT", "DOUBLE PRECISION", "DATE", "TIMESTAMP", "TIMESTAMPTZ",
/// "TEXT".
[[nodiscard]] std::string_view inferred_type_sql_name(InferredType type) noexcept;

/// One column per header field, all nullable, typed from the first 1,000
/// records. A header whose first name alone is empty (the index column R and
/// pandas write) names that column `unnamed_first_column_name`.
[[nodiscard]] Expected<Columns> infer_csv_schema(std::string_view text, char delimiter = ',');
/// "column0" (zero-padded to the digits of the last position: "column00" in a
/// header of 11 to 100 names), with "_1", "_2", … appended while a name of
/// `columns` already holds it.
[[nodiscard]] std::string unnamed_first_column_name(const Columns& columns);
/// One column per distinct key, sorted by the keys' bytes.
[[nodiscard]] Expected<Columns> infer_json_schema(std::string_view text);
/// The same for an array already parsed (an array of objects, checked here).
[[nodiscard]] Expected<Columns> infer_json_records(const Json& array);

/// The columns of JSON records met one at a time, so that a reader of a
/// large input keeps the statistics of its keys, not its records.
class JsonRecordsInference {
 public:
  JsonRecordsInference();
  ~JsonRecordsInference();
  JsonRecordsInference(JsonRecordsInference&&) noexcept;
  JsonRecordsInference& operator=(JsonRecordsInference&&) noexcept;

  /// Counts one record; "element {i} is {kind}, expected an object" for any
  /// other value (nothing is counted then).
  [[nodiscard]] Expected<void> add(const Json& record);
  /// Counts the records another inference counted, as if added here after
  /// the ones before.
  void merge(const JsonRecordsInference& other);
  /// One column per distinct key, sorted by the keys' bytes; EMPTY_DATA
  /// "JSON array is empty" when no record was added.
  [[nodiscard]] Expected<Columns> finish() const;
  [[nodiscard]] std::size_t records() const noexcept { return records_; }

 private:
  struct KeyStats;
  std::unordered_map<std::string, KeyStats> keys_;
  std::size_t records_ = 0;
};

/// "CSV parse error at row {}: {}" (SCHEMA_MISMATCH).
[[nodiscard]] McpError csv_parse_error(std::uint64_t row, std::string_view reader_message);
/// "Invalid JSON array: {}" (SCHEMA_MISMATCH).
[[nodiscard]] McpError invalid_json_array(std::string_view reader_message);
/// The same for a reader's fault, with the advice its kind calls for.
[[nodiscard]] McpError invalid_json_array(const JsonFault& fault);
/// `error` with the advice a fault of `kind` calls for, when it has one.
[[nodiscard]] McpError with_json_fault_advice(McpError error, JsonFaultKind kind);

}  // namespace rurezor::schema
