/*
 * Carries protocol exchanges over one asynchronous stream and leaves the protocol logic to
 * WireOperation objects. An operation puts bytes into wbuf_, write_all sends them, and frames cut
 * from rbuf_ go back to the operation until it yields or is done. New work enters through start or
 * exchange, which first refuse a desynchronized connection and then finish a COPY cancel that is
 * still pending; startup goes straight to run. at_ready_ and transaction_status_ follow the frames
 * as they are read, and at_ready_ drops again before bytes are sent.
 */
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
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;
namespace tag = protocol::tag;

namespace {
// Makes awaited calls return the error code as a value beside the byte count instead of throwing,
// so a failure can be mapped to a ClientError where it occurs.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

AsyncWireConnection::AsyncWireConnection(StreamKind kind, AsyncStream stream)
    : kind_(kind), stream_(std::move(stream)) {
  wbuf_.reserve(ReadBuffer::kRoom);
}

// An aborted operation may have stopped partway through a frame, so the position in the byte
// stream is unknown and begin_exchange must refuse later work. Other errors are passed on without
// touching the flag.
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
    // A ReadyForQuery body of another size leaves the previous status in place.
    if (frame.body.size() == 1) transaction_status_ = std::to_integer<char>(frame.body[0]);
  } else {
    at_ready_ = false;
  }
}

// An empty optional means no complete frame is buffered yet; a set one carries either a frame or
// the error from cutting it.
std::optional<ClientResult<AsyncWireConnection::Frame>> AsyncWireConnection::buffered_frame() {
  auto frame = rbuf_.next_frame();
  if (frame && *frame) note_frame(**frame);
  return frame;
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::refill() {
  const std::span<std::byte> room = rbuf_.room();
  auto [ec, n] =
      co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
  // Bytes are counted before the error is looked at, so data that arrived is kept. With n above
  // zero the call succeeds even if ec is set, and the error is left for a later read to report.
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

// Yield leaves the exchange open so that the caller can come back with the same op, whereas Done
// returns the op's own outcome. A failed write ends the loop at once without consulting op.
asio::awaitable<ClientResult<void>> AsyncWireConnection::run(WireOperation& op) {
  while (true) {
    op.offer(wbuf_);
    if (auto sent = co_await write_all(); !sent) co_return sent;
    // Walk what is buffered without suspending; read only when it runs out.
    auto frame = buffered_frame();
    if (!frame) {
      auto filled = co_await refill();
      if (filled) continue;
      // Hands the read failure to op in place of a frame, so op decides how the exchange ends.
      frame.emplace(std::unexpected(std::move(filled).error()));
    }
    const auto turn =
        *frame ? op.on_frame(**frame, wbuf_) : op.on_read_failure(std::move(*frame).error());
    if (op.lost_track()) desynchronized_ = true;
    if (turn == WireOperation::Turn::Yield) co_return ClientResult<void>{};
    if (turn == WireOperation::Turn::Done) co_return op.outcome();
  }
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::write_all() {
  // run calls this on each pass, so an empty buffer must return before at_ready_ is cleared;
  // otherwise a connection that had reached ReadyForQuery would look busy.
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
  // Bytes queued earlier must go out first, or the chunk would overtake them on the wire.
  auto step2 = co_await write_all();
  if (!step2) co_return step2;
  auto header = frontend::copy_data_header(chunk.size());
  if (!header) {
    co_return std::unexpected(ClientError::protocol("CopyData payload exceeds u32::MAX bytes"));
  }
  at_ready_ = false;
  // Header and payload go out in one gathered write, so the chunk is not copied into wbuf_; its
  // memory must stay valid until this call completes.
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(*header),
                                                   asio::buffer(chunk.data(), chunk.size())};
  auto [ec, n] = co_await asio::async_write(stream_, parts, use_tuple);
  (void)n;
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::startup(
    const StartupParams& params, const std::optional<std::string>& password) {
  auto op = StartupOperation::make(params, password);
  if (!op) co_return std::unexpected(std::move(op).error());
  auto ran = co_await run(*op);
  if (!ran) co_return ran;
  key_ = op->backend_key();
  co_return ClientResult<void>{};
}

// Does no I/O, so it can be called where suspending is impossible. The message waits in wbuf_ and
// the operation in pending_copy_cancel_ until a later exchange sends it and reads the replies.
void AsyncWireConnection::queue_copy_fail(std::string_view reason) {
  pending_copy_cancel_.emplace(reason);
  pending_copy_cancel_->offer(wbuf_);
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::drain_pending_copy_cancel() {
  if (!pending_copy_cancel_) co_return ClientResult<void>{};
  auto drained = co_await run(*pending_copy_cancel_);
  if (!drained) co_return drained;
  // Reached on success alone; after a failed drain the operation stays set, and a later
  // begin_exchange meets it again.
  pending_copy_cancel_.reset();
  detail::log().debug("drained pending COPY cancel — connection restored");
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::begin_exchange() {
  if (desynchronized_) co_return std::unexpected(ClientError::desynchronized_error());
  co_return co_await drain_pending_copy_cancel();
}

// Sends the opening bytes without reading a reply; the replies are fetched later through run with
// the same op.
asio::awaitable<ClientResult<void>> AsyncWireConnection::start(WireOperation& op) {
  auto begun = co_await begin_exchange();
  if (!begun) co_return begun;
  op.offer(wbuf_);
  co_return co_await write_all();
}

asio::awaitable<ClientResult<void>> AsyncWireConnection::exchange(WireOperation& op) {
  auto begun = co_await begin_exchange();
  if (!begun) co_return begun;
  co_return co_await run(op);
}

}  // namespace orvandb::core
