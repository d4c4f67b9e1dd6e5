#pragma once
// The messages of the engine's gRPC query service (package
// castavel.orvandb.grpc.v1), as plain records with their fields in
// field-number order. Enumeration fields stay raw int32 values so that a
// number without a name survives decoding; a oneof is a variant whose first
// alternative means "not set".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvandb/core/grpc/shared_bytes.hpp"

namespace orvandb::core::grpc {

inline constexpr std::string_view kServiceName = "castavel.orvandb.grpc.v1.OrvanService";
inline constexpr std::string_view kExecuteQueryPath =
    "/castavel.orvandb.grpc.v1.OrvanService/ExecuteQuery";
inline constexpr std::string_view kGetQueryInfoPath =
    "/castavel.orvandb.grpc.v1.OrvanService/GetQueryInfo";
inline constexpr std::string_view kGetQueryResultPath =
    "/castavel.orvandb.grpc.v1.OrvanService/GetQueryResult";
inline constexpr std::string_view kErrorInfoTypeName = "castavel.orvandb.grpc.v1.ErrorInfo";

enum class TransferMode : std::int32_t { Unspecified = 0, Async = 1, Sync = 2, Adaptive = 3 };
std::string_view to_string(TransferMode mode) noexcept;

enum class OutputFormat : std::int32_t {
  Unspecified = 0,
  ArrowLegacy = 2,
  JsonLegacyDict = 3,
  ArrowLegacyIpc = 4,
  ArrowIpc = 5,
  JsonArray = 6,
};
std::string_view to_string(OutputFormat format) noexcept;

enum class CompletionStatus : std::int32_t {
  RunningOrUnspecified = 0,
  ResultsProduced = 1,
  Finished = 2,
};
/// The value's name, or nothing for a number the enumeration does not name.
std::optional<std::string_view> completion_status_name(std::int32_t value) noexcept;

/// A message without fields (a zero-length embedded message on the wire).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct QueryResultPartBinary {
  SharedBytes data;  // 127
  friend bool operator==(const QueryResultPartBinary&, const QueryResultPartBinary&) = default;
};

struct QueryResultPartString {
  std::string data;  // 127
  friend bool operator==(const QueryResultPartString&, const QueryResultPartString&) = default;
};

struct ResultRange {
  std::int64_t offset = 0;            // 1
  std::optional<std::int64_t> limit;  // 2, explicit presence
  std::int64_t step = 0;              // 3
  friend bool operator==(const ResultRange&, const ResultRange&) = default;
};

struct AttachedDatabase {
  std::string path;   // 1
  std::string alias;  // 2
  friend bool operator==(const AttachedDatabase&, const AttachedDatabase&) = default;
};

/// The request of ExecuteQuery.
struct QueryParam {
  using Parameters = std::variant<std::monostate, QueryResultPartBinary, QueryResultPartString>;
  std::string query;                                      // 1
  std::vector<AttachedDatabase> attached_databases;       // 2
  std::int32_t output_format = 0;                         // 3
  std::unordered_map<std::string, std::string> settings;  // 4
  std::int32_t transfer_mode = 0;                         // 5
  std::int32_t parameter_style = 0;                       // 6
  Parameters parameters;                                  // 7 | 8
  std::optional<ResultRange> result_range;                // 9
  std::optional<std::int64_t> row_limit;                  // 10, explicit presence
  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

/// The request of GetQueryInfo.
struct QueryInfoParam {
  std::string query_id;     // 1
  bool streaming = false;   // 2
  std::int32_t detail = 0;  // 3
  friend bool operator==(const QueryInfoParam&, const QueryInfoParam&) = default;
};

/// The request of GetQueryResult.
struct QueryResultParam {
  using Selector = std::variant<std::monostate, std::uint64_t, ResultRange>;
  std::string query_id;            // 1
  std::int32_t output_format = 0;  // 2
  Selector selector;               // 3 chunk_id | 5 result_range
  bool omit_schema = false;        // 4
  friend bool operator==(const QueryResultParam&, const QueryResultParam&) = default;
  [[nodiscard]] const std::uint64_t* chunk_id() const noexcept {
    return std::get_if<std::uint64_t>(&selector);
  }
};

struct NumericModifier {
  std::int32_t precision = 0;  // 1
  std::int32_t scale = 0;      // 2
  friend bool operator==(const NumericModifier&, const NumericModifier&) = default;
};

/// The protocol's column type (not the client library's `SqlType`).
struct SqlTypeMessage {
  using Modifier = std::variant<std::monostate, Empty, std::int32_t, NumericModifier>;
  std::int32_t tag = 0;  // 1
  Modifier modifier;     // 2 empty | 3 length | 4 numeric
  friend bool operator==(const SqlTypeMessage&, const SqlTypeMessage&) = default;
};

struct ColumnDescription {
  std::string name;                    // 1
  std::optional<SqlTypeMessage> type;  // 2
  friend bool operator==(const ColumnDescription&, const ColumnDescription&) = default;
};

struct QueryResultSchema {
  std::vector<ColumnDescription> columns;  // 1
  friend bool operator==(const QueryResultSchema&, const QueryResultSchema&) = default;
};

struct QueryCommandOk {
  using CommandReturn = std::variant<std::monostate, std::uint64_t, Empty>;
  CommandReturn command_return;  // 1 rows_affected | 2 empty
  friend bool operator==(const QueryCommandOk&, const QueryCommandOk&) = default;
};

struct QueryResultHeader {
  using Header = std::variant<std::monostate, QueryResultSchema, QueryCommandOk>;
  Header header;  // 1 schema | 2 command ok
  friend bool operator==(const QueryResultHeader&, const QueryResultHeader&) = default;
};

struct QueryExecutionStatistics {
  double wall_clock_time = 0;       // 1
  std::int64_t rows_processed = 0;  // 2
  friend bool operator==(const QueryExecutionStatistics&,
                         const QueryExecutionStatistics&) = default;
};

struct QueryStatus {
  std::string query_id;                                     // 1
  std::int32_t completion_status = 0;                       // 2
  std::uint64_t chunk_count = 0;                            // 3
  std::int64_t row_count = 0;                               // 4
  double progress = 0;                                      // 5
  std::optional<Timestamp> expiration_time;                 // 6
  std::optional<QueryExecutionStatistics> execution_stats;  // 7
  std::optional<Timestamp> result_computed_at;              // 8
  std::vector<std::int32_t> staleness_reasons;              // 9
  friend bool operator==(const QueryStatus&, const QueryStatus&) = default;
};

/// The element of the GetQueryInfo stream.
struct QueryInfo {
  using Content =
      std::variant<std::monostate, QueryStatus, QueryResultPartBinary, QueryResultPartString>;
  Content content;        // 1 status | 3 binary schema | 4 string schema
  bool optional = false;  // 2
  friend bool operator==(const QueryInfo&, const QueryInfo&) = default;
};

/// The element of the GetQueryResult stream.
struct QueryResult {
  using Result = std::variant<std::monostate, QueryResultPartBinary, QueryResultPartString>;
  Result result;                           // 1 binary | 2 string
  std::int64_t result_part_row_count = 0;  // 3
  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

/// The element of the ExecuteQuery stream.
struct ExecuteQueryResponse {
  using Result = std::variant<std::monostate, QueryResultHeader, QueryResultPartBinary,
                              QueryResultPartString, QueryInfo, QueryResult>;
  Result result;          // 1 header | 4 binary | 5 string | 6 info | 7 result
  bool optional = false;  // 9
  friend bool operator==(const ExecuteQueryResponse&, const ExecuteQueryResponse&) = default;
};

/// The engine's description of a SQL error, carried in the status details.
struct ErrorInfo {
  std::string primary_message;  // 1
  std::string sqlstate;         // 2
  std::string customer_hint;    // 3
  std::string customer_detail;  // 4
  std::string system_detail;    // 5
  std::string error_source;     // 7
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

/// google.protobuf.Any.
struct AnyMessage {
  std::string type_url;  // 1
  SharedBytes value;     // 2
  friend bool operator==(const AnyMessage&, const AnyMessage&) = default;
};

/// google.rpc.Status, the content of the "grpc-status-details-bin" trailer.
struct GoogleRpcStatus {
  std::int32_t code = 0;            // 1
  std::string message;              // 2
  std::vector<AnyMessage> details;  // 3
  friend bool operator==(const GoogleRpcStatus&, const GoogleRpcStatus&) = default;
};

}  // namespace orvandb::core::grpc
