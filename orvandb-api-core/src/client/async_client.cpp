/*
 * Connects to the engine over TCP or a Unix-domain socket and runs statements, streamed queries
 * and COPY uploads on that one connection as asio coroutines. The client, its streams and its copy
 * writers share one slot, which holds the connection, a mutex and an abandoned flag; whoever talks
 * on the wire first takes the mutex through a guard. A stream keeps its guard until its exchange
 * ends, while a copy writer locks again for each call. Objects dropped halfway cannot wait in a
 * destructor, so they leave a mark or a queued message on the connection.
 */
#include "orvandb/core/client/async_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect_steps.hpp"
#include "core_log.hpp"
#include "orvandb/core/client/async_copy_in.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "socket.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;

namespace {

// With this token a failed operation yields its error code as the first tuple element instead of
// throwing, which is why the awaits below unpack with structured bindings.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A TCP socket opened close-on-exec, so engine processes started later do
// not inherit it.
std::expected<asio::ip::tcp::socket, std::error_code> open_tcp_socket(
    const asio::any_io_executor& ex, const asio::ip::tcp& protocol) {
  // The flag is part of the creating call because a later fcntl would leave a gap in which another
  // thread could fork and exec with the descriptor still inheritable.
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  // On failure asio has not taken ownership, so the raw descriptor must be closed here or it would
  // leak.
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

// Tries the resolved endpoints in order and returns the first socket that connects. The host is
// held by reference across suspensions, so the caller must keep it alive until the await
// completes.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_tcp_stream(
    const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  auto [rec, results] = co_await resolver.async_resolve(host, service, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  // This text survives only when the result list is empty; otherwise each failed attempt
  // overwrites it and the caller sees the last failure.
  std::string why = "could not resolve to any address";
  for (const auto& entry : results) {
    // Each attempt gets a fresh socket, since the address family can differ between entries: if an
    // IPv6 entry is refused, the following IPv4 entry needs a socket of its own family.
    auto socket = open_tcp_socket(ex, entry.endpoint().protocol());
    if (!socket) {
      why = socket.error().message();
      continue;
    }
    auto [ec] = co_await socket->async_connect(entry.endpoint(), use_tuple);
    if (!ec) co_return std::move(*socket);
    why = ec.message();
  }
  co_return std::unexpected(why);
}

}  // namespace

namespace detail {

// Suspends until the mutex is granted. A false grant means the wait was cancelled, so no guard is
// built and the caller gets a Cancelled error without having touched the connection.
asio::awaitable<ClientResult<AsyncGuard>> lock_async(const std::shared_ptr<AsyncSlot>& slot) {
  const bool granted = co_await slot->mutex.acquire();
  if (!granted) {
    co_return std::unexpected(ClientError::make(ClientErrorKind::Cancelled,
                                                "cancelled while waiting for the connection"));
  }
  co_return AsyncGuard(slot);
}

// Never suspends, which makes it usable from destructors and plain functions; nothing means that
// somebody else holds the mutex.
std::optional<AsyncGuard> try_lock_async(const std::shared_ptr<AsyncSlot>& slot) {
  if (!slot->mutex.try_acquire()) return std::nullopt;
  return AsyncGuard(slot);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Connecting

AsyncClient::AsyncClient(Endpoint endpoint, std::shared_ptr<detail::AsyncSlot> slot)
    : endpoint_(std::move(endpoint)),
      slot_(std::move(slot)),
      key_(slot_->conn.backend_key()),
      canceller_(std::make_shared<const detail::EndpointCanceller>(endpoint_, key_)) {}

// Start-up must succeed before the client is built, because the constructor reads the backend key
// from the connection and hands it to the canceller. The log call also has to come before the
// connection is moved into the slot.
asio::awaitable<ClientResult<AsyncClient>> AsyncClient::finish_connect(AsyncWireConnection conn,
                                                                       Endpoint endpoint,
                                                                       Config config) {
  auto started = co_await conn.startup(config.startup_params(), config.password);
  if (!started) co_return std::unexpected(std::move(started).error());
  detail::log_established(conn.kind(), conn.backend_key());
  auto slot = std::make_shared<detail::AsyncSlot>(std::move(conn));
  co_return AsyncClient(std::move(endpoint), std::move(slot));
}

asio::awaitable<ClientResult<AsyncClient>> AsyncClient::connect(Config config) {
  detail::log_tcp_connect(config);
  const std::string addr = fmt::format("{}:{}", config.host, config.port);
  auto socket = co_await connect_tcp_stream(config.host, config.port);
  if (!socket) co_return std::unexpected(detail::tcp_connect_failed(addr, socket.error()));
  // Checked before finish_connect, so a refused server is sent neither the start-up parameters nor
  // the password.
  if (auto refused =
          detail::refuse_foreign_server(socket->native_handle(), config.own_user_server, addr)) {
    co_return std::unexpected(ClientError::make(ClientErrorKind::Connection, std::move(*refused)));
  }
  detail::tune_query_socket(socket->native_handle());
  AsyncWireConnection conn(StreamKind::Tcp, AsyncStream(std::move(*socket)));
  co_return co_await finish_connect(std::move(conn), Endpoint::tcp(config.host, config.port),
                                    std::move(config));
}

asio::awaitable<ClientResult<AsyncClient>> AsyncClient::connect_named_pipe(std::string pipe_path,
                                                                           Config config) {
  detail::log_pipe_connect(pipe_path, config);
  Endpoint endpoint = detail::endpoint_from_pipe_path(pipe_path);
  const auto* pipe = endpoint.as_pipe();
  auto ex = co_await asio::this_coro::executor;
  const detail::PipeRetry retry;
  auto fd = detail::open_pipe(pipe->host, pipe->name);
  // The pause is an asio timer, so the executor can run other work between attempts. If the wait
  // itself fails, for instance through cancellation, the loop ends and the error of the last open
  // attempt is reported below.
  while (retry.again(fd)) {
    asio::steady_timer timer(ex, detail::PipeRetry::kPause);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) break;
    fd = detail::open_pipe(pipe->host, pipe->name);
  }
  if (!fd) co_return std::unexpected(detail::pipe_connect_failed(pipe_path, fd.error().second));
  if (auto refused = detail::refuse_foreign_server(fd->get(), config.own_user_server, pipe_path)) {
    co_return std::unexpected(ClientError::make(ClientErrorKind::Connection, std::move(*refused)));
  }
  // asio takes the descriptor over; the owner's copy closes as usual.
  const int own = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  // From here two descriptors refer to the same socket: the duplicate is meant for asio, and the
  // first one closes with its owner when this coroutine ends, leaving the connection open.
  if (own < 0) {
    co_return std::unexpected(detail::pipe_connect_failed(
        pipe_path, std::error_code(errno, std::system_category()).message()));
  }
  AsyncStream stream(ex);
  std::error_code ec;
  stream.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), own, ec);
  // The duplicate has no owner until assign succeeds, so this path has to close it by hand.
  if (ec) {
    ::close(own);
    co_return std::unexpected(detail::pipe_connect_failed(pipe_path, ec.message()));
  }
  AsyncWireConnection conn(StreamKind::NamedPipe, std::move(stream));
  co_return co_await finish_connect(std::move(conn), std::move(endpoint), std::move(config));
}

// ---------------------------------------------------------------------------
// Exchanges

asio::awaitable<ClientResult<void>> AsyncClient::start(detail::AsyncGuard& guard,
                                                       WireOperation& op) {
  // A copy writer that was dropped while the mutex was taken could only set the flag. The
  // connection is marked here, under the lock and before the new operation starts, so that it is
  // not treated as being in step with the server.
  if (guard.slot().abandoned.load()) guard.conn().mark_desynchronized();
  co_return co_await guard.conn().start(op);
}

asio::awaitable<ClientResult<void>> AsyncClient::exchange(detail::AsyncGuard& guard,
                                                          WireOperation& op) {
  if (guard.slot().abandoned.load()) guard.conn().mark_desynchronized();
  co_return co_await guard.conn().exchange(op);
}

// The operation is built before the lock is requested, so a statement that is refused there
// returns its error without waiting for the connection. Nothing runs until the awaitable is
// awaited, so the text behind sql must still exist then.
asio::awaitable<ClientResult<OwnedMessages>> AsyncClient::execute(std::string_view sql) {
  auto op = ReplyOperation::simple_query(sql);
  if (!op) co_return std::unexpected(std::move(op).error());
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto ran = co_await exchange(*guard, *op);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return std::move(*op).take_messages();
}

asio::awaitable<ClientResult<AsyncQueryStream>> AsyncClient::query_stream(
    std::string_view sql, std::size_t batch_size, std::int16_t result_format) {
  auto op = StreamOperation::query(sql, result_format, batch_size, DropPolicy::CancelAndDiscard);
  if (!op) co_return std::unexpected(std::move(op).error());
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto sent = co_await start(*guard, *op);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // The guard moves into the stream, so other operations on this client wait until the stream has
  // ended or is dropped.
  co_return AsyncQueryStream(std::move(*guard), canceller_, std::move(*op));
}

asio::awaitable<ClientResult<AsyncCopyInWriter>> AsyncClient::copy_in(
    std::string_view table, std::span<const std::string> columns, std::string_view format) {
  auto op = ReplyOperation::copy_start(table, columns, format);
  if (!op) co_return std::unexpected(std::move(op).error());
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto started = co_await exchange(*guard, *op);
  if (!started) co_return std::unexpected(std::move(started).error());
  // The writer receives the slot and not the guard: the lock taken here ends with this coroutine,
  // and the writer could not lock for its first chunk if it were still held.
  co_return AsyncCopyInWriter(slot_);
}

ClientResult<void> AsyncClient::cancel() const {
  // Uses the client's own endpoint and key and takes no lock, so it can be called while a running
  // query holds the mutex.
  return send_cancel_request(endpoint_, key_);
}

void AsyncClient::cancel_best_effort() const {
  canceller_->cancel();
}

std::optional<AsyncConnectionState> AsyncClient::try_state() const {
  if (!slot_) return std::nullopt;
  auto guard = detail::try_lock_async(slot_);
  if (!guard) return std::nullopt;
  const AsyncWireConnection& conn = guard->conn();
  // The flag counts as desynchronized too, because the connection itself is marked only when the
  // next start or exchange runs.
  return AsyncConnectionState{conn.is_desynchronized() || slot_->abandoned.load(), conn.at_ready(),
                              conn.pending_copy_cancel(), conn.transaction_status()};
}

// ---------------------------------------------------------------------------
// Result streams

AsyncQueryStream::AsyncQueryStream(detail::AsyncGuard guard,
                                   std::shared_ptr<const QueryCanceller> canceller,
                                   StreamOperation op)
    : canceller_(std::move(canceller)), guard_(std::move(guard)), op_(std::move(op)) {}

AsyncQueryStream& AsyncQueryStream::operator=(AsyncQueryStream&& other) noexcept {
  // Without this test a self-assignment would abandon the stream's own running query.
  if (this != &other) {
    abandon();
    canceller_ = std::move(other.canceller_);
    guard_ = std::move(other.guard_);
    op_ = std::move(other.op_);
  }
  return *this;
}

AsyncQueryStream::~AsyncQueryStream() {
  abandon();
}

void AsyncQueryStream::abandon() noexcept {
  // A stream that has ended has already released its guard, so there is nothing left to give up.
  if (!guard_.held()) return;
  QueryExchange& exchange = op_.exchange();
  const auto drop = exchange.drop();
  if (!drop) return;
  // Cancelling comes before the release because the key names a connection and not a statement;
  // after the release it could hit the next holder's query.
  if (drop->cancel && canceller_) canceller_->cancel();
  // No drain here: a destructor cannot wait for the engine.
  if (drop->discard) guard_.conn().mark_desynchronized();
  exchange.log_drop(guard_.conn().is_desynchronized());
  guard_.release();
}

asio::awaitable<ClientResult<std::optional<RowBatch>>> AsyncQueryStream::next_batch() {
  using Out = ClientResult<std::optional<RowBatch>>;
  // Awaiting again after the end is allowed and gives nothing each time, without touching the
  // connection.
  if (op_.exchange().finished() || !guard_.held()) co_return Out(std::optional<RowBatch>{});
  auto ran = co_await guard_.conn().run(op_);
  // Placed ahead of the error check so that an exchange which ended in failure also frees the
  // connection for others.
  if (op_.exchange().finished()) guard_.release();
  if (!ran) co_return Out(std::unexpected(std::move(ran).error()));
  co_return Out(op_.take_rows());
}

// ---------------------------------------------------------------------------
// COPY from the client

AsyncCopyInWriter::~AsyncCopyInWriter() {
  // An empty slot pointer marks a writer that no longer owns a copy, such as one that was moved
  // from.
  if (!slot_ || finished_) return;
  if (auto guard = detail::try_lock_async(slot_)) {
    guard->conn().queue_copy_fail(kCopyWriterDroppedText);
    detail::log().warn(
        "AsyncCopyInWriter dropped without finish() or cancel(). Queued best-effort CopyFail — "
        "connection will self-heal on next operation.");
    return;
  }
  // Another holder may be using the connection, so only the atomic flag is set; start, exchange
  // and try_state read it later.
  slot_->abandoned.store(true);
  detail::log().warn(
      "AsyncCopyInWriter dropped without finish() or cancel(), and the connection mutex was "
      "locked. The connection may be left in an unusable COPY-IN state.");
}

// Locks for this chunk only, so calls that overlap take turns on the wire. The chunk must stay
// valid until the await completes.
asio::awaitable<ClientResult<void>> AsyncCopyInWriter::send(std::span<const std::byte> chunk) {
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  co_return co_await guard->conn().copy_data(chunk);
}

asio::awaitable<ClientResult<std::uint64_t>> AsyncCopyInWriter::finish() {
  // Set before the first suspension, so from here on the destructor neither queues a CopyFail nor
  // logs a warning.
  finished_ = true;
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto op = ReplyOperation::copy_finish();
  auto ran = co_await guard->conn().run(op);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return op.row_count();
}

asio::awaitable<ClientResult<void>> AsyncCopyInWriter::cancel(std::string_view reason) {
  finished_ = true;
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  CopyFailOperation op(reason);
  co_return co_await guard->conn().run(op);
}

}  // namespace orvandb::core
