#pragma once
// A named prepared statement on the asynchronous client. Closed explicitly
// it frees its server-side slot at once; dropped unclosed, a background task
// on the runtime closes it, or, with no runtime to run one, the connection is
// given up as desynchronized.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/client/async_query_stream.hpp"

namespace orvandb::core {

class AsyncPreparedStatement {
 public:
  /// Parse and Describe of `sql` under `name`, on `client`'s connection.
  static asio::awaitable<ClientResult<AsyncPreparedStatement>> prepare(AsyncClient& client,
                                                                       std::string name,
                                                                       std::string_view sql);

  AsyncPreparedStatement(AsyncPreparedStatement&& other) noexcept;
  AsyncPreparedStatement& operator=(AsyncPreparedStatement&&) = delete;
  ~AsyncPreparedStatement();

  /// Bind and Execute of the statement (no parameters), then Sync; the
  /// stream holds the connection until it ends.
  asio::awaitable<ClientResult<AsyncPreparedQueryStream>> execute(
      std::size_t batch_size, std::int16_t result_format = protocol::format::kOrvanBinary);
  /// Close of the statement, then Sync.
  asio::awaitable<ClientResult<void>> close();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::shared_ptr<const std::vector<ResultColumn>>& columns() const noexcept {
    return columns_;
  }

  /// What a dropped statement runs on the runtime: waits for the connection,
  /// closes the statement, and only logs a failure.
  static asio::awaitable<void> close_task(std::shared_ptr<detail::AsyncSlot> slot,
                                          std::string name);

 private:
  // Close of the statement `name`, then Sync, under the connection's mutex.
  static asio::awaitable<ClientResult<void>> close_on(
      const std::shared_ptr<detail::AsyncSlot>& slot, std::string_view name);

  AsyncPreparedStatement(std::string name, std::weak_ptr<detail::AsyncSlot> slot,
                         std::shared_ptr<const QueryCanceller> canceller,
                         std::shared_ptr<const std::vector<ResultColumn>> columns,
                         asio::any_io_executor executor);

  std::string name_;
  std::weak_ptr<detail::AsyncSlot> slot_;
  std::shared_ptr<const QueryCanceller> canceller_;
  std::shared_ptr<const std::vector<ResultColumn>> columns_;
  asio::any_io_executor executor_;
  bool closed_ = false;
};

}  // namespace orvandb::core
