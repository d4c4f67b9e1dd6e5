/*
 * Guards a transaction on a borrowed connection: begin hands out the guard only once BEGIN
 * succeeded, and a guard destroyed unfinished logs a warning but sends no rollback.
 */
#include "orvandb/async_transaction.hpp"

#include "log.hpp"

namespace orvandb {

asio::awaitable<Result<AsyncTransaction>> AsyncTransaction::begin(AsyncConnection& connection) {
  auto begun = co_await connection.begin_transaction();
  if (!begun) co_return std::unexpected(std::move(begun).error());
  co_return AsyncTransaction(connection);
}

AsyncTransaction::~AsyncTransaction() {
  if (finished_) return;
  library_log()->warn(
      "AsyncTransaction dropped without explicit commit/rollback — transaction state is undefined "
      "until the next command on this connection");
}

asio::awaitable<Result<void>> AsyncTransaction::commit() {
  // Set before the await, so a failed or abandoned commit does not log the drop warning too.
  finished_ = true;
  co_return co_await connection_->commit();
}

asio::awaitable<Result<void>> AsyncTransaction::rollback() {
  finished_ = true;
  co_return co_await connection_->rollback();
}

}  // namespace orvandb
