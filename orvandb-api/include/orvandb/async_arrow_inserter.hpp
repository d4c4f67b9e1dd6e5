#pragma once
// Bulk loading through COPY … FROM STDIN WITH (FORMAT ARROWSTREAM) on an
// asynchronous connection, fed with the bytes of one complete Arrow IPC
// stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvandb/async_connection.hpp"
#include "orvandb/core/client/async_copy_in.hpp"
#include "orvandb/error.hpp"
#include "orvandb/table_definition.hpp"

namespace orvandb {

/// Borrows the connection; its owner keeps every other exchange off it until
/// `execute` or destruction. Destroying an inserter whose COPY is open
/// queues a CopyFail that the connection sends, and whose answer it
/// swallows, before its next exchange: the server keeps none of the rows.
class AsyncArrowInserter {
 public:
  /// Refuses a definition without columns; sends nothing.
  [[nodiscard]] static Result<AsyncArrowInserter> make(AsyncConnection& connection,
                                                       const TableDefinition& definition);

  AsyncArrowInserter(AsyncArrowInserter&& other) noexcept;
  AsyncArrowInserter& operator=(AsyncArrowInserter&&) = delete;
  AsyncArrowInserter(const AsyncArrowInserter&) = delete;
  AsyncArrowInserter& operator=(const AsyncArrowInserter&) = delete;
  ~AsyncArrowInserter();

  /// Opens the COPY and sends `stream` (schema, batches and end-of-stream
  /// marker) as one CopyData. Empty bytes do nothing; a second stream is
  /// refused, since its schema message would follow the first stream's end.
  [[nodiscard]] asio::awaitable<Result<void>> insert_data(std::span<const std::byte> stream);
  /// Sends the next piece of the stream that `insert_data` began (further
  /// batches, and at last the end-of-stream marker) as one more CopyData, so
  /// that a large stream never has to be held whole. Refused before
  /// `insert_data`; empty bytes do nothing.
  [[nodiscard]] asio::awaitable<Result<void>> insert_record_batches(
      std::span<const std::byte> piece);
  /// Ends the COPY; answers the server's row count (0, with nothing sent,
  /// when no data was inserted).
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> execute() &&;

  [[nodiscard]] std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  [[nodiscard]] std::uint64_t chunks() const noexcept { return chunks_; }

 private:
  AsyncArrowInserter(AsyncConnection& connection, std::string table,
                     std::vector<std::string> columns)
      : connection_(&connection), table_(std::move(table)), columns_(std::move(columns)) {}

  // One CopyData, the flush rule and the counters.
  asio::awaitable<Result<void>> send_piece(std::span<const std::byte> bytes);

  AsyncConnection* connection_;
  std::string table_;
  std::vector<std::string> columns_;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  std::optional<core::AsyncCopyInWriter> copy_writer_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t buffered_bytes_ = 0;
  bool schema_sent_ = false;
};

}  // namespace orvandb
