#pragma once
// COPY <table> FROM STDIN WITH (FORMAT ARROWSTREAM): one Arrow IPC stream,
// decoded as its bytes arrive on the session thread and checked against the
// target's column types at its schema. Its batches feed an INSERT … SELECT
// over DuckDB's Arrow scan, run on a thread of its own, so that the engine
// converts and stores them on all its threads, in the stream's row order.
// Where that scan cannot be set up the rows go through DuckDB's appender in
// slices of 2,048 rows. The caller owns the transaction that makes a failed
// copy leave no rows.

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/outcome.hpp"
#include "platform/arrow/ipc_reader.hpp"

namespace orvand::server {

/// Why a copy stopped: a SQLSTATE and message of ours, or an engine error
/// to be mapped like any other.
struct CopyFailure {
  std::string sqlstate;
  std::string message;
  std::optional<duckdb_error_type> engine_type;
};

class ArrowCopyIn final : private platform::arrow::StreamListener {
 public:
  /// Resolves the target on `conn` (table, listed columns, their types and
  /// NOT NULL flags) and opens the appender.
  static std::expected<std::unique_ptr<ArrowCopyIn>, CopyFailure> open(
      duckdb_connection conn, const engine::CopyIn& target);
  ~ArrowCopyIn() override;
  ArrowCopyIn(const ArrowCopyIn&) = delete;
  ArrowCopyIn& operator=(const ArrowCopyIn&) = delete;

  [[nodiscard]] std::size_t column_count() const noexcept { return columns_.size(); }

  /// Feeds the bytes of one CopyData message (or part of one).
  std::expected<void, CopyFailure> feed(std::span<const std::byte> bytes);
  /// CopyDone: the stream must be complete; flushes the appender and gives
  /// the number of rows appended.
  std::expected<std::uint64_t, CopyFailure> finish();

 private:
  struct Column {
    std::string name;
    duckdb_type type = DUCKDB_TYPE_INVALID;
    std::uint8_t width = 0;  // DECIMAL
    std::uint8_t scale = 0;
    std::size_t position = 0;  // in the table
    bool not_null = false;     // known once `not_null_read_`
  };

  class Scan;

  ArrowCopyIn(duckdb_connection conn, const engine::CopyIn& target);
  platform::arrow::ArrowResult<void> on_schema(
      const std::shared_ptr<const platform::arrow::Schema>& schema) override;
  platform::arrow::ArrowResult<void> on_batch(platform::arrow::RecordBatch batch) override;
  std::expected<void, CopyFailure> append(const platform::arrow::RecordBatch& batch);
  std::expected<void, CopyFailure> to_scan(const platform::arrow::RecordBatch& ready);
  std::expected<void, CopyFailure> flush_pending();
  std::expected<platform::arrow::RecordBatch, CopyFailure> checked(
      const platform::arrow::RecordBatch& batch) const;
  /// Reads the NOT NULL flags of the columns, once.
  std::expected<void, CopyFailure> read_not_null();

  duckdb_connection conn_;
  std::string relation_;
  engine::CopyIn target_;
  std::unique_ptr<Scan> scan_;  // the parallel road, once the schema is known
  bool join_ = false;           // small batches joined before the scan
  std::vector<platform::arrow::RecordBatch> pending_;
  std::int64_t pending_rows_ = 0;
  duckdb_appender appender_ = nullptr;
  duckdb_arrow_converted_schema converted_ = nullptr;
  std::shared_ptr<const platform::arrow::Schema> widened_;  // as exported to DuckDB
  std::vector<Column> columns_;
  bool not_null_read_ = false;
  platform::arrow::StreamDecoder decoder_;
  std::optional<CopyFailure> failure_;  // set by the listener callbacks
  std::uint64_t rows_ = 0;
};

/// The SQL name of a column type in messages ("bigint", "numeric(10,2)").
std::string column_type_name(duckdb_type type, std::uint8_t width, std::uint8_t scale);

}  // namespace orvand::server
