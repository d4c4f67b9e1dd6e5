#pragma once
// A transaction on an asynchronous connection: BEGIN on creation, then an
// explicit COMMIT or ROLLBACK.

#include <asio/awaitable.hpp>

#include "orvandb/async_connection.hpp"
#include "orvandb/error.hpp"

namespace orvandb {

class AsyncTransaction {
 public:
  /// "BEGIN TRANSACTION"; no guard exists when it fails.
  static asio::awaitable<Result<AsyncTransaction>> begin(AsyncConnection& connection);

  AsyncTransaction(AsyncTransaction&& other) noexcept
      : connection_(other.connection_), finished_(std::exchange(other.finished_, true)) {}
  AsyncTransaction& operator=(AsyncTransaction&&) = delete;
  /// Dropped unfinished it only warns: a destructor cannot send. A pool
  /// rolls such a connection back before handing it out again.
  ~AsyncTransaction();

  /// "COMMIT"; the guard is finished whatever the outcome.
  asio::awaitable<Result<void>> commit();
  /// "ROLLBACK"; the guard is finished whatever the outcome.
  asio::awaitable<Result<void>> rollback();

 private:
  explicit AsyncTransaction(AsyncConnection& connection) noexcept : connection_(&connection) {}

  AsyncConnection* connection_;
  bool finished_ = false;
};

}  // namespace orvandb
