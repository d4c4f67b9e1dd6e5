/*
 * Runs the wire protocol over one blocking socket. An operation writes its request into wbuf_,
 * flush() sends it, and the frames cut from rbuf_ go back to the operation until it yields or is
 * done. The flag desynchronized_ is set when an operation loses its place in the stream and is not
 * cleared here; start(), simple_query() and copy_in_start() check it before they send. A COPY runs
 * as copy_in_start(), then copy_data() for the chunks, then copy_finish() or copy_fail().
 */
#include "orvandb/core/client/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/wait_notice.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;
namespace tag = protocol::tag;

WireConnection::WireConnection(StreamKind kind, UniqueFd stream)
    : kind_(kind), stream_(std::move(stream)) {
  wbuf_.reserve(ReadBuffer::kRoom);
}

// Does one successful receive into the free room of rbuf_ and returns its size; 0 means the peer
// ended the stream. An interrupted call is repeated into the same room, since nothing arrived.
ClientResult<std::size_t> WireConnection::read_some() {
  const std::span<std::byte> room = rbuf_.room();
  // With nothing to read yet, this thread is about to wait for the engine.
  platform::WaitNotice::before_read(stream_.get());
  while (true) {
    ssize_t n = ::recv(stream_.get(), room.data(), room.size(), 0);
    if (n > 0) {
      rbuf_.received(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Only a named pipe treats these two errors as an end of stream. On TCP a reset goes on to the
    // I/O error below.
    int err = errno;
    // A reset or broken stream is the peer going away.
    if (kind_ == StreamKind::NamedPipe && (err == EPIPE || err == ECONNRESET)) return 0;
    return std::unexpected(ClientError::from_io(IoError::from_errno(err)));
  }
}

// Looks in the buffer before it receives: one receive can bring several frames, and waiting for
// more bytes while a whole frame is already there could block forever. A partial frame goes round
// the loop until the rest has come.
ClientResult<WireFrame> WireConnection::read_frame() {
  while (true) {
    if (auto frame = rbuf_.next_frame()) return std::move(*frame);
    auto n = read_some();
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) {
      detail::log().warn("connection-closed");
      return std::unexpected(ClientError::connection_closed());
    }
  }
}

ClientResult<backend::BackendMessage> WireConnection::read_message() {
  auto frame = read_frame();
  if (!frame) return std::unexpected(std::move(frame).error());
  auto message = backend::BackendMessage::parse(frame->tag, frame->body);
  if (!message) return std::unexpected(ClientError::from_io(std::move(message).error()));
  return std::move(*message);
}

// Repeats the send from `done` because a socket may take only part of the data. MSG_NOSIGNAL makes
// a closed peer show up as an EPIPE error instead of a SIGPIPE that would end the process.
ClientResult<void> WireConnection::write_all(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(stream_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      return std::unexpected(ClientError::from_io(
          IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"}));
    }
    return std::unexpected(ClientError::from_io(IoError::from_errno(errno)));
  }
  return {};
}

ClientResult<void> WireConnection::flush() {
  if (wbuf_.empty()) return {};
  // More than the socket may take at once: the write can wait for the
  // engine to read.
  if (wbuf_.size() > ReadBuffer::kRoom) platform::WaitNotice::about_to_wait();
  auto ok = write_all(wbuf_);
  if (!ok) return ok;
  wbuf_.clear();
  return {};
}

ClientResult<void> WireConnection::send(WireOperation& op) {
  op.offer(wbuf_);
  return flush();
}

// Each round offers and flushes, then reads one frame. What on_frame() puts into wbuf_ as an
// answer is therefore sent at the start of the next round, before the next read blocks.
ClientResult<void> WireConnection::run(WireOperation& op) {
  while (true) {
    if (auto ok = send(op); !ok) return ok;
    auto frame = read_frame();
    // A failed read goes to the operation too, which decides how the exchange ends.
    const auto turn =
        frame ? op.on_frame(*frame, wbuf_) : op.on_read_failure(std::move(frame).error());
    // Recorded before the turn is looked at, so the flag is kept on both ways out below. Yield
    // returns success with the exchange still open, while Done returns the operation's own result.
    if (op.lost_track()) desynchronized_ = true;
    if (turn == WireOperation::Turn::Yield) return {};
    if (turn == WireOperation::Turn::Done) return op.outcome();
  }
}

// Sends the request and reads nothing; the reply is left for later reads.
ClientResult<void> WireConnection::start(WireOperation& op) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return ok;
  return send(op);
}

ClientResult<void> WireConnection::startup(const StartupParams& params,
                                           const std::optional<std::string>& password) {
  auto op = StartupOperation::make(params, password);
  if (!op) return std::unexpected(std::move(op).error());
  if (auto ok = run(*op); !ok) return ok;
  // Stored only after the start-up has succeeded; a failed one leaves key_ as it was.
  key_ = op->backend_key();
  return {};
}

ClientResult<OwnedMessages> WireConnection::simple_query(std::string_view sql) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return std::unexpected(ok.error());
  auto op = ReplyOperation::simple_query(sql);
  if (!op) return std::unexpected(std::move(op).error());
  if (auto ok = run(*op); !ok) return std::unexpected(std::move(ok).error());
  return std::move(*op).take_messages();
}

ClientResult<void> WireConnection::copy_in_start(std::string_view table,
                                                 std::span<const std::string> columns,
                                                 std::string_view format) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return std::unexpected(ok.error());
  auto op = ReplyOperation::copy_start(table, columns, format);
  if (!op) return std::unexpected(std::move(op).error());
  return run(*op);
}

// Sends the chunk straight from the caller's memory, so large data is not copied into wbuf_ first.
ClientResult<void> WireConnection::copy_data(std::span<const std::byte> chunk) {
  // Bytes still waiting in wbuf_ were written earlier and must reach the engine before this
  // header.
  if (auto ok = flush(); !ok) return ok;
  auto header = frontend::copy_data_header(chunk.size());
  if (!header)
    return std::unexpected(ClientError::protocol("CopyData payload exceeds u32::MAX bytes"));
  if (auto ok = write_all(*header); !ok) return ok;
  return write_all(chunk);
}

// The row count is read only once the run has succeeded.
ClientResult<std::uint64_t> WireConnection::copy_finish() {
  auto op = ReplyOperation::copy_finish();
  if (auto ok = run(op); !ok) return std::unexpected(std::move(ok).error());
  return op.row_count();
}

ClientResult<void> WireConnection::copy_fail(std::string_view reason) {
  CopyFailOperation op(reason);
  return run(op);
}

// The answer comes from the flag and not from the result of the run, which is dropped. A
// connection that was already out of step before the call gives false.
bool WireConnection::drain_until_ready_bounded() {
  DrainOperation op;
  (void)run(op);
  return !desynchronized_;
}

// True only if no byte is buffered and the socket has nothing to report. The zero timeout makes
// poll() return at once; waiting data, a peer that closed its side and a failed poll() all give
// something other than 0 and count as not quiet.
bool WireConnection::is_quiet() const {
  if (desynchronized_ || !rbuf_.drained()) return false;
  pollfd p{stream_.get(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace orvandb::core
