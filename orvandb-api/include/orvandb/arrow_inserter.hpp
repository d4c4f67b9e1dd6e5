#pragma once
// Bulk loading through COPY … FROM STDIN WITH (FORMAT ARROWSTREAM) on a
// blocking connection, fed one Arrow record batch at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvandb/connection.hpp"
#include "orvandb/core/client/copy_in.hpp"
#include "orvandb/error.hpp"
#include "orvandb/table_definition.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace orvandb {

/// Borrows the connection for its whole life. The COPY starts with the
/// first batch and holds the connection until `execute` or destruction;
/// destroying an inserter whose COPY is open cancels it (the server keeps
/// none of its rows) and leaves the connection usable.
class ArrowInserter {
 public:
  static constexpr std::uint64_t kFlushThreshold = 16u << 20;

  /// Refuses a definition without columns; sends nothing.
  [[nodiscard]] static Result<ArrowInserter> make(Connection& connection,
                                                  const TableDefinition& definition);

  ArrowInserter(ArrowInserter&& other) noexcept;
  ArrowInserter& operator=(ArrowInserter&&) = delete;
  ArrowInserter(const ArrowInserter&) = delete;
  ArrowInserter& operator=(const ArrowInserter&) = delete;
  ~ArrowInserter();

  /// Sends the batch (after the schema message, with the first batch) as
  /// CopyData messages: the schema, then the batch's dictionaries and record
  /// batch.
  [[nodiscard]] Result<void> insert_batch(const platform::arrow::RecordBatch& batch);
  /// Ends the stream and the COPY; answers the server's row count (0, with
  /// nothing sent, when no batch was inserted).
  [[nodiscard]] Result<std::uint64_t> execute() &&;

  [[nodiscard]] std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  [[nodiscard]] std::uint64_t chunks() const noexcept { return chunks_; }

 private:
  ArrowInserter(Connection& connection, std::string table, std::vector<std::string> columns)
      : connection_(&connection), table_(std::move(table)), columns_(std::move(columns)) {}
  Result<void> start_copy();
  Result<void> write_buffer();
  void flush_if_full();

  Connection* connection_;
  std::string table_;
  std::vector<std::string> columns_;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  // The encoded messages not yet sent; on the heap so that the IPC writer's
  // reference to it survives a move of the inserter.
  struct Buffer final : platform::arrow::OutputSink {
    std::vector<std::byte> bytes;
    platform::arrow::ArrowResult<void> write(std::span<const std::byte> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    }
  };
  std::unique_ptr<Buffer> buffer_ = std::make_unique<Buffer>();
  std::optional<platform::arrow::StreamWriter> ipc_writer_;
  std::optional<core::CopyInWriter> copy_writer_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t buffered_bytes_ = 0;
};

}  // namespace orvandb
