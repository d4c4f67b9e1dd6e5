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

#include "copy_statement.hpp"
#include "core_log.hpp"
#include "nul_check.hpp"
#include "orvandb/core/client/async_copy_in.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "socket.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class AsyncCanceller final : public QueryCanceller {
 public:
  AsyncCanceller(Endpoint endpoint, BackendKey key) : endpoint_(std::move(endpoint)), key_(key) {}
  void cancel() const override {
    auto ok = send_cancel_request(endpoint_, key_);
    if (!ok) {
      detail::log().warn("cancel request failed (best-effort, swallowed) error={:?} process_id={}",
                         ok.error().display(), key_.process_id);
    }
  }

 private:
  Endpoint endpoint_;
  BackendKey key_;
};

// The preamble of every exchange the client starts.
asio::awaitable<ClientResult<void>> begin(detail::AsyncGuard& guard) {
  if (guard.slot().abandoned.load()) guard.conn().mark_desynchronized();
  co_return co_await guard.conn().begin_exchange();
}

// A TCP socket opened close-on-exec, so engine processes started later do
// not inherit it.
std::expected<asio::ip::tcp::socket, std::error_code> open_tcp_socket(
    const asio::any_io_executor& ex, const asio::ip::tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_tcp_stream(
    const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  auto [rec, results] = co_await resolver.async_resolve(host, service, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  std::string why = "could not resolve to any address";
  for (const auto& entry : results) {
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

asio::awaitable<ClientResult<AsyncGuard>> lock_async(const std::shared_ptr<AsyncSlot>& slot) {
  const bool granted = co_await slot->mutex.acquire();
  if (!granted) {
    co_return std::unexpected(ClientError::make(ClientErrorKind::Cancelled,
                                                "cancelled while waiting for the connection"));
  }
  co_return AsyncGuard(slot);
}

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
      canceller_(std::make_shared<const AsyncCanceller>(endpoint_, key_)) {}

asio::awaitable<ClientResult<AsyncClient>> AsyncClient::connect(Config config) {
  detail::log().info("connection-parameters host={:?} port={} user={:?} database={:?}", config.host,
                     config.port, config.user.value_or("(default)"),
                     config.database.value_or("(none)"));
  const std::string addr = fmt::format("{}:{}", config.host, config.port);
  auto socket = co_await connect_tcp_stream(config.host, config.port);
  if (!socket) {
    detail::log().warn("connection-failed addr={:?} error={:?}", addr, socket.error());
    co_return std::unexpected(
        ClientError::make(ClientErrorKind::Connection,
                          fmt::format("failed to connect to {}: {}", addr, socket.error())));
  }
  if (auto refused =
          detail::refuse_foreign_server(socket->native_handle(), config.own_user_server, addr)) {
    co_return std::unexpected(ClientError::make(ClientErrorKind::Connection, std::move(*refused)));
  }
  detail::tune_query_socket(socket->native_handle());
  AsyncWireConnection conn(StreamKind::Tcp, AsyncStream(std::move(*socket)));
  auto step1 = co_await conn.startup(config.startup_params(), config.password);
  if (!step1) {
    co_return std::unexpected(std::move(step1).error());
  }
  detail::log().debug("connection-established process_id={}", conn.backend_key().process_id);
  auto slot = std::make_shared<detail::AsyncSlot>(std::move(conn));
  co_return AsyncClient(Endpoint::tcp(config.host, config.port), std::move(slot));
}

asio::awaitable<ClientResult<AsyncClient>> AsyncClient::connect_named_pipe(std::string pipe_path,
                                                                           Config config) {
  detail::log().info("connection-parameters-named-pipe pipe_path={:?} user={:?} database={:?}",
                     pipe_path, config.user.value_or("(default)"),
                     config.database.value_or("(none)"));
  Endpoint endpoint = detail::endpoint_from_pipe_path(pipe_path);
  const auto* pipe = endpoint.as_pipe();
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::expected<UniqueFd, std::pair<detail::PipeOpen, std::string>> fd;
  while (true) {
    fd = detail::open_pipe(pipe->host, pipe->name);
    if (fd || fd.error().first != detail::PipeOpen::Busy ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) break;
  }
  auto fail = [&](const std::string& why) {
    detail::log().warn("connection-failed pipe_path={:?} error={:?}", pipe_path, why);
    return std::unexpected(
        ClientError::make(ClientErrorKind::Connection,
                          fmt::format("failed to connect to named pipe {}: {}", pipe_path, why)));
  };
  if (!fd) co_return fail(fd.error().second);
  if (auto refused = detail::refuse_foreign_server(fd->get(), config.own_user_server, pipe_path)) {
    co_return fail(*refused);
  }
  // asio takes the descriptor over; the owner's copy closes as usual.
  const int own = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return fail(std::error_code(errno, std::system_category()).message());
  AsyncStream stream(ex);
  std::error_code ec;
  stream.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), own, ec);
  if (ec) {
    ::close(own);
    co_return fail(ec.message());
  }
  AsyncWireConnection conn(StreamKind::NamedPipe, std::move(stream));
  auto step2 = co_await conn.startup(config.startup_params(), config.password);
  if (!step2) {
    co_return std::unexpected(std::move(step2).error());
  }
  detail::log().debug("connection-established-named-pipe process_id={}",
                      conn.backend_key().process_id);
  auto slot = std::make_shared<detail::AsyncSlot>(std::move(conn));
  co_return AsyncClient(std::move(endpoint), std::move(slot));
}

// ---------------------------------------------------------------------------
// Exchanges

asio::awaitable<ClientResult<OwnedMessages>> AsyncClient::execute(std::string_view sql) {
  if (auto refused = detail::refuse_nul("query text", sql)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto step3 = co_await begin(*guard);
  if (!step3) co_return std::unexpected(std::move(step3).error());
  AsyncWireConnection& conn = guard->conn();
  frontend::query(sql, conn.write_buffer());
  auto step4 = co_await conn.write_all();
  if (!step4) co_return std::unexpected(std::move(step4).error());
  ReplyExchange exchange(ReplyExchange::Kind::SimpleQuery);
  auto read = co_await conn.read_reply(exchange);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return std::move(exchange).take_messages();
}

asio::awaitable<ClientResult<AsyncQueryStream>> AsyncClient::query_stream(
    std::string_view sql, std::size_t batch_size, std::int16_t result_format) {
  if (auto refused = detail::refuse_nul("query text", sql)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto step5 = co_await begin(*guard);
  if (!step5) co_return std::unexpected(std::move(step5).error());
  AsyncWireConnection& conn = guard->conn();
  auto& out = conn.write_buffer();
  const std::int16_t formats[] = {result_format};
  frontend::parse("", sql, {}, out);
  frontend::bind("", "", {}, {}, formats, out);
  frontend::describe(protocol::target::kPortal, "", out);
  frontend::execute("", 0, out);
  frontend::sync(out);
  auto step6 = co_await conn.write_all();
  if (!step6) co_return std::unexpected(std::move(step6).error());
  co_return AsyncQueryStream(std::move(*guard), canceller_, batch_size);
}

asio::awaitable<ClientResult<AsyncCopyInWriter>> AsyncClient::copy_in(
    std::string_view table, std::span<const std::string> columns, std::string_view format) {
  const std::string statement = detail::copy_in_statement(table, columns, format);
  if (auto refused = detail::refuse_nul("COPY statement", statement)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto step7 = co_await begin(*guard);
  if (!step7) co_return std::unexpected(std::move(step7).error());
  AsyncWireConnection& conn = guard->conn();
  frontend::query(statement, conn.write_buffer());
  auto step8 = co_await conn.write_all();
  if (!step8) co_return std::unexpected(std::move(step8).error());
  ReplyExchange exchange(ReplyExchange::Kind::CopyStart);
  auto started = co_await conn.read_reply(exchange);
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return AsyncCopyInWriter(slot_);
}

ClientResult<void> AsyncClient::cancel() const {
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
  return AsyncConnectionState{conn.is_desynchronized() || slot_->abandoned.load(), conn.at_ready(),
                              conn.pending_copy_cancel(), conn.transaction_status()};
}

// ---------------------------------------------------------------------------
// Result streams

AsyncQueryStream::AsyncQueryStream(detail::AsyncGuard guard,
                                   std::shared_ptr<const QueryCanceller> canceller,
                                   std::size_t batch_size, Kind kind)
    : canceller_(std::move(canceller)),
      guard_(std::move(guard)),
      exchange_(batch_size, DropPolicy::CancelAndDiscard,
                kind == Kind::Prepared ? QueryExchange::Columns::Known
                                       : QueryExchange::Columns::FromReply) {}

AsyncQueryStream& AsyncQueryStream::operator=(AsyncQueryStream&& other) noexcept {
  if (this != &other) {
    abandon();
    canceller_ = std::move(other.canceller_);
    guard_ = std::move(other.guard_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

AsyncQueryStream::~AsyncQueryStream() {
  abandon();
}

void AsyncQueryStream::abandon() noexcept {
  if (!guard_.held()) return;
  const auto drop = exchange_.drop();
  if (!drop) return;
  if (drop->cancel && canceller_) canceller_->cancel();
  // No drain here: a destructor cannot wait for the engine.
  if (drop->discard) guard_.conn().mark_desynchronized();
  exchange_.log_drop(guard_.conn().is_desynchronized());
  guard_.release();
}

asio::awaitable<ClientResult<std::optional<RowBatch>>> AsyncQueryStream::next_batch() {
  using Out = ClientResult<std::optional<RowBatch>>;
  if (exchange_.finished() || !guard_.held()) co_return Out(std::optional<RowBatch>{});
  AsyncWireConnection& conn = guard_.conn();
  auto fail = [&](ClientError error) {
    exchange_.on_read_failure();
    return Out(std::unexpected(std::move(error)));
  };
  while (true) {
    // Walk what is buffered without suspending; read only when it runs out.
    auto frame = conn.buffered_frame();
    if (!frame) {
      auto step9 = co_await conn.refill();
      if (!step9) co_return fail(std::move(step9).error());
      continue;
    }
    if (!*frame) co_return fail(std::move(*frame).error());
    auto message = backend::BackendMessage::parse((*frame)->tag, (*frame)->body);
    if (!message) co_return fail(ClientError::from_io(std::move(message).error()));
    auto step = exchange_.on_message(*message);
    if (auto* batch = std::get_if<QueryExchange::Batch>(&step)) {
      co_return Out(std::optional<RowBatch>(std::move(batch->rows)));
    }
    if (auto* done = std::get_if<QueryExchange::Done>(&step)) {
      guard_.release();
      co_return Out(std::move(done->rows));
    }
    if (auto* failed = std::get_if<QueryExchange::Failed>(&step)) {
      ClientError error = std::move(failed->error);
      co_await conn.drain_until_ready_bounded(QueryExchange::kDrainBudget);
      guard_.release();
      co_return Out(std::unexpected(std::move(error)));
    }
  }
}

// ---------------------------------------------------------------------------
// COPY from the client

AsyncCopyInWriter::~AsyncCopyInWriter() {
  if (!slot_ || finished_) return;
  if (auto guard = detail::try_lock_async(slot_)) {
    guard->conn().queue_copy_fail(kCopyWriterDroppedText);
    detail::log().warn(
        "AsyncCopyInWriter dropped without finish() or cancel(). Queued best-effort CopyFail — "
        "connection will self-heal on next operation.");
    return;
  }
  slot_->abandoned.store(true);
  detail::log().warn(
      "AsyncCopyInWriter dropped without finish() or cancel(), and the connection mutex was "
      "locked. The connection may be left in an unusable COPY-IN state.");
}

asio::awaitable<ClientResult<void>> AsyncCopyInWriter::send(std::span<const std::byte> chunk) {
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  co_return co_await guard->conn().copy_data(chunk);
}

asio::awaitable<ClientResult<void>> AsyncCopyInWriter::flush() {
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  co_return co_await guard->conn().write_all();
}

asio::awaitable<ClientResult<std::uint64_t>> AsyncCopyInWriter::finish() {
  finished_ = true;
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  AsyncWireConnection& conn = guard->conn();
  auto step10 = co_await conn.write_all();
  if (!step10) co_return std::unexpected(std::move(step10).error());
  frontend::copy_done(conn.write_buffer());
  auto step11 = co_await conn.write_all();
  if (!step11) co_return std::unexpected(std::move(step11).error());
  ReplyExchange exchange(ReplyExchange::Kind::CopyFinish);
  auto read = co_await conn.read_reply(exchange);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return exchange.row_count();
}

asio::awaitable<ClientResult<void>> AsyncCopyInWriter::cancel(std::string_view message) {
  finished_ = true;
  auto guard = co_await detail::lock_async(slot_);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  AsyncWireConnection& conn = guard->conn();
  auto step12 = co_await conn.write_all();
  if (!step12) co_return step12;
  frontend::copy_fail(message, conn.write_buffer());
  auto step13 = co_await conn.write_all();
  if (!step13) co_return step13;
  while (true) {
    auto frame = co_await conn.read_frame();
    if (!frame) co_return std::unexpected(std::move(frame).error());
    if (frame->tag == static_cast<std::uint8_t>(protocol::tag::kReadyForQuery)) break;
  }
  co_return ClientResult<void>{};
}

}  // namespace orvandb::core
