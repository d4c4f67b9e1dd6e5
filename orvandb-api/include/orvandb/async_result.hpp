#pragma once
// The asynchronous query result: chunks of rows read from an asynchronous
// query stream, with the same row and column model as `ResultSet`.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/error.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {

/// Holds the connection until its stream has read ReadyForQuery or an
/// error. Dropped before that, the statement is cancelled and the connection
/// marked desynchronized for good.
class AsyncResultSet {
 public:
  explicit AsyncResultSet(core::AsyncQueryStream stream) : stream_(std::move(stream)) {}
  AsyncResultSet(AsyncResultSet&&) noexcept = default;
  AsyncResultSet& operator=(AsyncResultSet&&) noexcept = default;

  /// The next chunk (one row per DataRow of one stream batch, never empty),
  /// nothing at the end, or the statement's error.
  asio::awaitable<Result<std::optional<Chunk>>> next_chunk();
  /// The column list, computed once the RowDescription was read and cached;
  /// nothing before that or for a statement without rows.
  [[nodiscard]] std::shared_ptr<const Schema> schema();
  [[nodiscard]] bool finished() const noexcept { return stream_.finished(); }

 private:
  core::AsyncQueryStream stream_;
  std::shared_ptr<const Schema> columns_;
};

}  // namespace orvandb
