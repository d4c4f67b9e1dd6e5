#pragma once
// The rows of one asynchronous extended query, in batches, read while the
// stream holds the connection's mutex.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/client/result.hpp"
#include "orvandb/core/client/wire_operation.hpp"

namespace orvandb::core {

/// Holds the connection from creation until ReadyForQuery or an error ends
/// the result. Dropped before that it sends a best-effort cancel request and
/// marks the connection desynchronized (nothing is drained:
/// `DropPolicy::CancelAndDiscard`). The reply is read by a `StreamOperation`;
/// this only moves the bytes.
class AsyncQueryStream {
 public:
  /// `op` was sent: its reply is read as the stream goes.
  AsyncQueryStream(detail::AsyncGuard guard, std::shared_ptr<const QueryCanceller> canceller,
                   StreamOperation op);
  AsyncQueryStream(AsyncQueryStream&&) noexcept = default;
  AsyncQueryStream& operator=(AsyncQueryStream&& other) noexcept;
  ~AsyncQueryStream();

  /// The next batch of at most `batch_size` rows, nothing at the end, or the
  /// statement's error (once; the stream then ends). A read failure is
  /// returned without ending the stream.
  asio::awaitable<ClientResult<std::optional<RowBatch>>> next_batch();
  /// The columns of the first RowDescription; absent before it or for a
  /// statement without rows.
  [[nodiscard]] const std::optional<std::vector<ResultColumn>>& schema() const noexcept {
    return op_.exchange().columns();
  }
  [[nodiscard]] bool finished() const noexcept { return op_.exchange().finished(); }
  [[nodiscard]] std::size_t batch_size() const noexcept { return op_.exchange().batch_size(); }

 private:
  void abandon() noexcept;

  std::shared_ptr<const QueryCanceller> canceller_;
  detail::AsyncGuard guard_;
  StreamOperation op_;
};

/// The rows of an executed prepared statement; its columns are the
/// statement's, shared with it.
class AsyncPreparedQueryStream {
 public:
  AsyncPreparedQueryStream(AsyncQueryStream stream,
                           std::shared_ptr<const std::vector<ResultColumn>> columns)
      : stream_(std::move(stream)), columns_(std::move(columns)) {}

  asio::awaitable<ClientResult<std::optional<RowBatch>>> next_batch() {
    return stream_.next_batch();
  }
  [[nodiscard]] const std::shared_ptr<const std::vector<ResultColumn>>& columns() const noexcept {
    return columns_;
  }
  [[nodiscard]] bool finished() const noexcept { return stream_.finished(); }

 private:
  AsyncQueryStream stream_;
  std::shared_ptr<const std::vector<ResultColumn>> columns_;
};

}  // namespace orvandb::core
