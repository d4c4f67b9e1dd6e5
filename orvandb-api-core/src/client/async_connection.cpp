#include "orvandb/core/client/async_connection.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core_log.hpp"
#include "nul_check.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;
namespace tag = protocol::tag;

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

AsyncWireConnection::AsyncWireConnection(StreamKind kind, AsyncStream stream)
    : kind_(kind), stream_(std::move(stream)) {
  wbuf_.reserve(kBufferCapacity);
}

ClientError AsyncWireConnection::stream_failure(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    desynchronized_ = true;
    return ClientError::make(ClientErrorKind::Cancelled,
                             "operation cancelled mid-exchange; connection marked desynchronized");
  }
  return ClientError::from_io(IoError{ec, ec.message()});
}

void AsyncWireConnection::note_frame(const Frame& frame) noexcept {
  if (frame.tag == static_cast<std::uint8_t>(tag::kReadyForQuery)) {
    at_ready_ = true;
    if (frame.body.size() == 1) transaction_status_ = std::to_integer<char>(frame.body[0]);
  } else {
    at_ready_ = false;
  }
}

std::optional<ClientResult<AsyncWireConnection::Frame>> AsyncWireConnection::buffered_frame() {
  auto frame = rbuf_.next_frame();
  if (frame && *frame) note_frame(**frame);
  return frame;
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::refill() {
  const std::span<std::byte> room = rbuf_.room();
  auto [ec, n] =
      co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
  rbuf_.received(n);
  if (n > 0) co_return ClientResult<void>{};
  // A reset or broken local pipe is the peer going away.
  const bool closed = ec == asio::error::eof || !ec ||
                      (kind_ == StreamKind::NamedPipe &&
                       (ec == asio::error::connection_reset || ec == asio::error::broken_pipe));
  if (closed) {
    detail::log().warn("connection-closed");
    co_return std::unexpected(ClientError::connection_closed());
  }
  co_return std::unexpected(stream_failure(ec));
}

asio::awaitable<ClientResult<AsyncWireConnection::Frame>> AsyncWireConnection::read_frame() {
  while (true) {
    if (auto frame = buffered_frame()) co_return std::move(*frame);
    auto step1 = co_await refill();
    if (!step1) co_return std::unexpected(std::move(step1).error());
  }
}

asio::awaitable<ClientResult<backend::BackendMessage>> AsyncWireConnection::read_message() {
  auto frame = co_await read_frame();
  if (!frame) co_return std::unexpected(std::move(frame).error());
  auto message = backend::BackendMessage::parse(frame->tag, frame->body);
  if (!message) co_return std::unexpected(ClientError::from_io(std::move(message).error()));
  co_return std::move(*message);
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::read_reply(ReplyExchange& exchange) {
  while (true) {
    auto frame = co_await read_frame();
    if (!frame) co_return std::unexpected(std::move(frame).error());
    auto step = exchange.on_frame(*frame);
    if (std::holds_alternative<ReplyExchange::Done>(step)) co_return ClientResult<void>{};
    if (auto* failed = std::get_if<ReplyExchange::Failed>(&step)) {
      ClientError error = std::move(failed->error);
      co_await drain_until_ready_bounded(kDrainBudget);
      co_return std::unexpected(std::move(error));
    }
    if (auto* broken = std::get_if<ReplyExchange::Broken>(&step)) {
      co_return std::unexpected(std::move(broken->error));
    }
  }
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::write_all() {
  if (wbuf_.empty()) co_return ClientResult<void>{};
  at_ready_ = false;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wbuf_), use_tuple);
  if (ec) co_return std::unexpected(stream_failure(ec));
  (void)n;
  wbuf_.clear();
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::copy_data(
    std::span<const std::byte> chunk) {
  auto step2 = co_await write_all();
  if (!step2) co_return step2;
  auto header = frontend::copy_data_header(chunk.size());
  if (!header) {
    co_return std::unexpected(ClientError::protocol("CopyData payload exceeds u32::MAX bytes"));
  }
  at_ready_ = false;
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(*header),
                                                   asio::buffer(chunk.data(), chunk.size())};
  auto [ec, n] = co_await asio::async_write(stream_, parts, use_tuple);
  (void)n;
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::startup(
    const StartupParams& params, const std::optional<std::string>& password) {
  for (const auto& [key, value] : params) {
    if (auto refused = detail::refuse_nul("start-up parameter name", key)) {
      co_return std::unexpected(std::move(*refused));
    }
    const std::string what = fmt::format("start-up parameter \"{}\"", key);
    if (auto refused = detail::refuse_nul(what, value)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  StartupExchange exchange(params, password);
  exchange.start(wbuf_);
  auto step3 = co_await write_all();
  if (!step3) co_return step3;
  while (true) {
    auto message = co_await read_message();
    if (!message) co_return std::unexpected(std::move(message).error());
    auto step = exchange.on_message(*message, wbuf_);
    if (!step) {
      wbuf_.clear();
      co_return std::unexpected(std::move(step).error());
    }
    if (std::holds_alternative<StartupExchange::Ready>(*step)) {
      key_ = exchange.backend_key();
      server_params_ = exchange.take_server_params();
      co_return ClientResult<void>{};
    }
    if (auto* err = std::get_if<StartupExchange::ServerError>(&*step)) {
      ClientError error = std::move(err->error);
      co_await drain_until_ready_bounded(kDrainBudget);
      co_return std::unexpected(std::move(error));
    }
    auto step4 = co_await write_all();
    if (!step4) co_return step4;
  }
}

asio::awaitable<ClientError> AsyncWireConnection::drain_until_ready(
    std::span<const std::byte> error_fields) {
  // Built before the drain reads over the bytes the fields live in.
  ClientError error = from_error_response(error_fields);
  co_await drain_until_ready_bounded(kDrainBudget);
  co_return error;
}

asio::awaitable<void> AsyncWireConnection::drain_until_ready_bounded(std::size_t max_messages) {
  for (std::size_t read = 0; read < max_messages; ++read) {
    auto frame = co_await read_frame();
    if (!frame) {
      detail::log().warn(
          "drain_until_ready: read error mid-drain (likely closed connection); connection marked "
          "desynchronized error={:?} messages_read={}",
          frame.error().display(), read);
      desynchronized_ = true;
      co_return;
    }
    if (frame->tag == static_cast<std::uint8_t>(tag::kReadyForQuery)) co_return;
  }
  detail::log().warn(
      "drain_until_ready_bounded: exhausted budget without seeing ReadyForQuery; connection "
      "marked desynchronized and should not be reused max_messages={}",
      max_messages);
  desynchronized_ = true;
}

void AsyncWireConnection::queue_copy_fail(std::string_view message) {
  frontend::copy_fail(message, wbuf_);
  pending_copy_cancel_ = true;
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::drain_pending_copy_cancel() {
  if (!pending_copy_cancel_) co_return ClientResult<void>{};
  auto step5 = co_await write_all();
  if (!step5) co_return step5;
  while (true) {
    auto frame = co_await read_frame();
    if (!frame) co_return std::unexpected(std::move(frame).error());
    if (frame->tag == static_cast<std::uint8_t>(tag::kReadyForQuery)) break;
  }
  pending_copy_cancel_ = false;
  detail::log().debug("drained pending COPY cancel — connection restored");
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::begin_exchange() {
  if (desynchronized_) co_return std::unexpected(ClientError::desynchronized_error());
  co_return co_await drain_pending_copy_cancel();
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::close_statement(std::string_view name) {
  auto step6 = co_await begin_exchange();
  if (!step6) co_return step6;
  frontend::close(protocol::target::kStatement, name, wbuf_);
  frontend::sync(wbuf_);
  auto step7 = co_await write_all();
  if (!step7) co_return step7;
  ReplyExchange exchange(ReplyExchange::Kind::Sync);
  co_return co_await read_reply(exchange);
}

}  // namespace orvandb::core
