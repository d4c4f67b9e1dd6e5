#pragma once
// The asynchronous query result: chunks of rows read from an asynchronous
// query stream (wire transport) or from the record batches of a whole gRPC
// result, with the same row and column model as `ResultSet`.

#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "orvandb/arrow_ipc.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/error.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {

/// A wire result holds the connection until its stream has read
/// ReadyForQuery or an error; dropped before that, the statement is
/// cancelled and the connection marked desynchronized for good. A gRPC
/// result is complete when it is built and holds no connection.
class AsyncResultSet {
 public:
  explicit AsyncResultSet(core::AsyncQueryStream stream) : source_(std::move(stream)) {}
  /// A gRPC result: its record batches, decoded in full.
  explicit AsyncResultSet(arrow_ipc::ArrowBatchStream batches) : source_(std::move(batches)) {}
  AsyncResultSet(AsyncResultSet&&) noexcept = default;
  AsyncResultSet& operator=(AsyncResultSet&&) noexcept = default;

  /// The next chunk, nothing at the end, or the statement's error. A wire
  /// chunk holds the rows of one stream batch and is never empty; a gRPC
  /// chunk holds the rows of one record batch (none for a batch without rows).
  asio::awaitable<Result<std::optional<Chunk>>> next_chunk();
  /// The column list, computed once known and cached; nothing while a wire
  /// stream has read no RowDescription, or for a statement without rows.
  [[nodiscard]] std::shared_ptr<const Schema> schema();
  [[nodiscard]] bool finished() const noexcept;

 private:
  std::variant<core::AsyncQueryStream, arrow_ipc::ArrowBatchStream> source_;
  std::shared_ptr<const Schema> columns_;
};

}  // namespace orvandb
