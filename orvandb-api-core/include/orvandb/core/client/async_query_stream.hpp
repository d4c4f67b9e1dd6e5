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

namespace orvandb::core {

/// Holds the connection from creation until ReadyForQuery or an error ends
/// the result. Dropped before that it sends a best-effort cancel request and
/// marks the connection desynchronized (nothing is drained).
class AsyncQueryStream {
 public:
  AsyncQueryStream(detail::AsyncGuard guard, std::shared_ptr<const QueryCanceller> canceller,
                   std::size_t batch_size);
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
    return columns_;
  }
  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] std::size_t batch_size() const noexcept { return batch_size_; }

 private:
  void abandon() noexcept;

  std::optional<std::vector<ResultColumn>> columns_;
  std::shared_ptr<const QueryCanceller> canceller_;
  detail::AsyncGuard guard_;
  std::size_t batch_size_;
  bool finished_ = false;
  std::shared_ptr<RowBatch::Storage> last_;
};

}  // namespace orvandb::core
