/*
 * Manages a server-side prepared statement over a shared asynchronous connection: preparing it,
 * streaming its results and closing it. The statement holds the connection slot weakly, so it does
 * not keep the connection alive, and execute and close lock the slot before they talk to the
 * server. closed_ records that there is nothing left to clean up. If it is still unset, the
 * destructor spawns a close task when it runs on the event loop, and otherwise falls back to
 * marking the connection desynchronized.
 */
#include "orvandb/core/client/async_prepared.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "core_log.hpp"

namespace orvandb::core {

namespace {

// Whether the calling thread is a worker of the context `executor` runs on.
bool inside_runtime(const asio::any_io_executor& executor) {
  // An executor that is empty or belongs to something other than an io_context gives false, which
  // sends the destructor down its non-asynchronous path.
  if (!executor) return false;
  const auto* io = executor.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

ClientError statement_gone() {
  return ClientError::make(ClientErrorKind::Closed, "connection closed");
}

}  // namespace

AsyncPreparedStatement::AsyncPreparedStatement(
    std::string name, std::weak_ptr<detail::AsyncSlot> slot,
    std::shared_ptr<const QueryCanceller> canceller,
    std::shared_ptr<const std::vector<ResultColumn>> columns, asio::any_io_executor executor)
    : name_(std::move(name)),
      slot_(std::move(slot)),
      canceller_(std::move(canceller)),
      columns_(std::move(columns)),
      executor_(std::move(executor)) {}

// The moved-from statement is flagged closed, so its destructor does not close a name that now
// belongs to the new object.
AsyncPreparedStatement::AsyncPreparedStatement(AsyncPreparedStatement&& other) noexcept
    : name_(std::move(other.name_)),
      slot_(std::move(other.slot_)),
      canceller_(std::move(other.canceller_)),
      columns_(std::move(other.columns_)),
      executor_(std::move(other.executor_)),
      closed_(std::exchange(other.closed_, true)) {}

asio::awaitable<ClientResult<AsyncPreparedStatement>> AsyncPreparedStatement::prepare(
    AsyncClient& client, std::string name, std::string_view sql) {
  // Built before the lock is taken, so rejected input costs neither a wait nor any traffic.
  auto op = ReplyOperation::prepare(name, sql);
  if (!op) co_return std::unexpected(std::move(op).error());
  auto guard = co_await detail::lock_async(client.slot());
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto described = co_await AsyncClient::exchange(*guard, *op);
  if (!described) co_return std::unexpected(std::move(described).error());
  // Kept for the destructor, which needs an executor to spawn the close on but cannot await one.
  auto executor = co_await asio::this_coro::executor;
  co_return AsyncPreparedStatement(std::move(name), client.connection_handle(), client.canceller(),
                                   std::move(*op).take_columns(), std::move(executor));
}

asio::awaitable<ClientResult<AsyncPreparedQueryStream>> AsyncPreparedStatement::execute(
    std::size_t batch_size, std::int16_t result_format) {
  // The strong reference keeps the slot alive across the suspensions below; null means the
  // connection is gone.
  auto slot = slot_.lock();
  if (!slot) co_return std::unexpected(statement_gone());
  auto guard = co_await detail::lock_async(slot);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto op =
      StreamOperation::prepared(name_, result_format, batch_size, DropPolicy::CancelAndDiscard);
  auto sent = co_await AsyncClient::start(*guard, op);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // The lock moves into the stream, so other users of this connection wait until the stream lets
  // go of it. The columns found by prepare are shared with the stream.
  co_return AsyncPreparedQueryStream(AsyncQueryStream(std::move(*guard), canceller_, std::move(op)),
                                     columns_);
}

asio::awaitable<ClientResult<void>> AsyncPreparedStatement::close() {
  // Set before the first suspension, so the destructor sends no second close even if this one
  // fails.
  closed_ = true;
  auto slot = slot_.lock();
  // With the connection gone there is nothing left to close, so this counts as success.
  if (!slot) co_return ClientResult<void>{};
  co_return co_await close_on(slot, name_);
}

// Borrows the slot and the name, so the awaiting coroutine must keep both alive until this
// finishes: close has its local slot and name_, close_task its own by-value parameters.
asio::awaitable<ClientResult<void>> AsyncPreparedStatement::close_on(
    const std::shared_ptr<detail::AsyncSlot>& slot, std::string_view name) {
  auto guard = co_await detail::lock_async(slot);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto op = ReplyOperation::close_statement(name);
  co_return co_await guard->conn().exchange(op);
}

// Takes its parameters by value because the task outlives the destroyed statement. A failure is
// logged here, as no caller is left to receive it.
asio::awaitable<void> AsyncPreparedStatement::close_task(std::shared_ptr<detail::AsyncSlot> slot,
                                                         std::string name) {
  auto closed = co_await close_on(slot, name);
  if (!closed) {
    detail::log().warn(
        "AsyncPreparedStatement drop-close failed (best-effort, swallowed) statement={:?} "
        "error={:?}",
        name, closed.error().display());
  }
}

AsyncPreparedStatement::~AsyncPreparedStatement() {
  if (closed_) return;
  auto slot = slot_.lock();
  if (!slot) return;
  std::string name = std::move(name_);
  // A destructor cannot suspend, so on a loop thread the close is handed to a detached task that
  // can wait for the lock and the reply.
  if (inside_runtime(executor_)) {
    asio::co_spawn(
        executor_, close_task(std::move(slot), std::move(name)), [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            detail::log().error("prepared-statement-close-task-failed error={:?}", ex.what());
          }
        });
    return;
  }
  if (auto guard = detail::try_lock_async(slot)) guard->conn().mark_desynchronized();
  detail::log().warn(
      "AsyncPreparedStatement dropped outside of an asynchronous runtime; server-side statement "
      "slot leaked and connection marked desynchronized; close it explicitly through the client "
      "for deterministic clean-up statement={:?}",
      name);
}

}  // namespace orvandb::core
