#pragma once
// COPY <table> FROM STDIN WITH (FORMAT ARROWSTREAM): one Arrow IPC stream,
// decoded as its bytes arrive, on a thread of the copy's own while the
// session thread reads the next ones, and checked against the target's
// column types at its schema. Its batches feed an INSERT … SELECT
// over DuckDB's Arrow scan, run on a thread of its own, so that the engine
// converts and stores them on all its threads, in the stream's row order.
// Where that scan cannot be set up the rows go through DuckDB's appender in
// slices of 2,048 rows. The caller owns the transaction that makes a failed
// copy leave no rows.

#include <duckdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/handles.hpp"
#include "engine/outcome.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/unique_fd.hpp"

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

  /// Hands the bytes of one CopyData message (or part of one) to the
  /// decoding thread, which takes the pieces in order; waits while a few
  /// are queued. The failure of a piece handed over earlier once it is
  /// known: the first one, as decoding them on the spot would give.
  std::expected<void, CopyFailure> feed(std::string piece);
  /// Waits until every piece handed over is decoded: the failure, if any.
  std::expected<void, CopyFailure> settle();
  /// Waits at most `wait` for the pieces handed over: true once they are
  /// all decoded or one failed (`settle` then answers at once).
  bool settled_within(std::chrono::milliseconds wait);
  /// A descriptor that polls readable once the decoding thread has caught up
  /// with the pieces or failed since `take_settled_signal`, so that a thread
  /// can wait for that and for its socket at once; -1 where none could be
  /// made. Its signal may be stale: `settled_within` says what holds.
  [[nodiscard]] int settled_fd() const noexcept { return settled_fd_.get(); }
  /// Clears the signal of `settled_fd`.
  void take_settled_signal() noexcept;
  /// A buffer for the next piece: one the decoding thread is done with
  /// when there is one, else an empty one.
  std::string spare_piece();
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
  std::expected<void, CopyFailure> decode(std::span<const std::byte> bytes);
  void decode_pieces();
  // Ends the decoding thread; `abandon` drops the pieces not decoded and
  // stops the scan so that a thread waiting on it returns.
  void end_decoding(bool abandon);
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
  engine::AppenderOwner appender_;
  engine::ArrowSchemaOwner converted_;
  std::shared_ptr<const platform::arrow::Schema> widened_;  // as exported to DuckDB
  std::vector<Column> columns_;
  bool not_null_read_ = false;
  platform::arrow::StreamDecoder decoder_;
  std::optional<CopyFailure> failure_;  // set by the listener callbacks
  std::uint64_t rows_ = 0;

  // The pieces between the session thread and the decoding thread, which
  // alone touches the decoder, the scan and the appender while it runs.
  std::thread decoding_;
  std::mutex pieces_mutex_;
  std::condition_variable pieces_changed_;
  std::deque<std::string> pieces_;
  std::vector<std::string> spare_;
  bool decoding_piece_ = false;
  bool no_more_pieces_ = false;
  bool abandoned_ = false;
  Scan* running_scan_ = nullptr;  // once the decoding thread opened it
  std::optional<CopyFailure> decode_failure_;
  platform::UniqueFd settled_fd_;  // an eventfd, written by the decoding thread
};

/// The SQL name of a column type in messages ("bigint", "numeric(10,2)").
std::string column_type_name(duckdb_type type, std::uint8_t width, std::uint8_t scale);

}  // namespace orvand::server
