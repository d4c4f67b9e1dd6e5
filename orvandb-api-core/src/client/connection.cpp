#include "orvandb/core/client/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "copy_statement.hpp"
#include "core_log.hpp"
#include "nul_check.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/wait_notice.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;
namespace tag = protocol::tag;

namespace {

// The engine ends a connection whose Query or Parse message is longer than
// it accepts (1 GiB of body): such a text is refused before it is sent, so a
// statement that is merely too long never costs the session its connection.
constexpr std::size_t kMaxQueryText = (std::size_t{1} << 30) - 64;

std::optional<ClientError> refuse_oversize(std::string_view what, std::string_view text) {
  if (text.size() <= kMaxQueryText) return std::nullopt;
  return ClientError::make(ClientErrorKind::Conversion,
                           fmt::format("{} is {} bytes long; a statement may be at most {} bytes",
                                       what, text.size(), kMaxQueryText));
}

}  // namespace

WireConnection::WireConnection(StreamKind kind, UniqueFd stream)
    : kind_(kind), stream_(std::move(stream)) {
  wbuf_.reserve(kBufferCapacity);
}

ClientResult<std::size_t> WireConnection::read_some() {
  const std::span<std::byte> room = rbuf_.room();
  if (platform::WaitNotice::pending()) {
    // Nothing to read yet: this thread is about to wait for the engine.
    pollfd p{stream_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) platform::WaitNotice::about_to_wait();
  }
  while (true) {
    ssize_t n = ::recv(stream_.get(), room.data(), room.size(), 0);
    if (n > 0) {
      rbuf_.received(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    int err = errno;
    // A reset or broken stream is the peer going away.
    if (kind_ == StreamKind::NamedPipe && (err == EPIPE || err == ECONNRESET)) return 0;
    return std::unexpected(ClientError::from_io(IoError::from_errno(err)));
  }
}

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
  if (wbuf_.size() > kBufferCapacity) platform::WaitNotice::about_to_wait();
  auto ok = write_all(wbuf_);
  if (!ok) return ok;
  wbuf_.clear();
  return {};
}

ClientResult<void> WireConnection::read_reply(ReplyExchange& exchange) {
  while (true) {
    auto frame = read_frame();
    if (!frame) return std::unexpected(std::move(frame).error());
    auto step = exchange.on_frame(*frame);
    if (std::holds_alternative<ReplyExchange::Done>(step)) return {};
    if (auto* failed = std::get_if<ReplyExchange::Failed>(&step)) {
      drain_until_ready_bounded(kDrainBudget);
      return std::unexpected(std::move(failed->error));
    }
    if (auto* broken = std::get_if<ReplyExchange::Broken>(&step)) {
      return std::unexpected(std::move(broken->error));
    }
  }
}

ClientResult<void> WireConnection::startup(const StartupParams& params,
                                           const std::optional<std::string>& password) {
  for (const auto& [key, value] : params) {
    if (auto refused = detail::refuse_nul("start-up parameter name", key))
      return std::unexpected(std::move(*refused));
    if (auto refused = detail::refuse_nul(fmt::format("start-up parameter \"{}\"", key), value))
      return std::unexpected(std::move(*refused));
  }
  StartupExchange exchange(params, password);
  exchange.start(wbuf_);
  if (auto ok = flush(); !ok) return ok;
  while (true) {
    auto message = read_message();
    if (!message) return std::unexpected(std::move(message).error());
    auto step = exchange.on_message(*message, wbuf_);
    if (!step) {
      wbuf_.clear();
      return std::unexpected(std::move(step).error());
    }
    if (std::holds_alternative<StartupExchange::Ready>(*step)) {
      key_ = exchange.backend_key();
      server_params_ = exchange.take_server_params();
      return {};
    }
    if (auto* err = std::get_if<StartupExchange::ServerError>(&*step)) {
      ClientError error = std::move(err->error);
      drain_until_ready_bounded(kDrainBudget);
      return std::unexpected(std::move(error));
    }
    if (auto ok = flush(); !ok) return ok;
  }
}

ClientResult<OwnedMessages> WireConnection::simple_query(std::string_view sql) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return std::unexpected(ok.error());
  if (auto refused = refuse_oversize("query text", sql))
    return std::unexpected(std::move(*refused));
  if (auto refused = detail::refuse_nul("query text", sql))
    return std::unexpected(std::move(*refused));
  frontend::query(sql, wbuf_);
  if (auto ok = flush(); !ok) return std::unexpected(std::move(ok).error());
  ReplyExchange exchange(ReplyExchange::Kind::SimpleQuery);
  if (auto ok = read_reply(exchange); !ok) return std::unexpected(std::move(ok).error());
  return std::move(exchange).take_messages();
}

ClientResult<void> WireConnection::send_extended_query(std::string_view sql,
                                                       std::int16_t result_format) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return std::unexpected(ok.error());
  if (auto refused = refuse_oversize("query text", sql))
    return std::unexpected(std::move(*refused));
  if (auto refused = detail::refuse_nul("query text", sql))
    return std::unexpected(std::move(*refused));
  const std::int16_t formats[] = {result_format};
  frontend::parse("", sql, {}, wbuf_);
  frontend::bind("", "", {}, {}, formats, wbuf_);
  frontend::describe(protocol::target::kPortal, "", wbuf_);
  frontend::execute("", 0, wbuf_);
  frontend::sync(wbuf_);
  return flush();
}

ClientResult<void> WireConnection::copy_in_start(std::string_view table,
                                                 std::span<const std::string> columns,
                                                 std::string_view format) {
  if (auto ok = check_synchronized(desynchronized_); !ok) return std::unexpected(ok.error());
  std::string sql = detail::copy_in_statement(table, columns, format);
  if (auto refused = detail::refuse_nul("COPY statement", sql))
    return std::unexpected(std::move(*refused));
  frontend::query(sql, wbuf_);
  if (auto ok = flush(); !ok) return ok;
  ReplyExchange exchange(ReplyExchange::Kind::CopyStart);
  return read_reply(exchange);
}

ClientResult<void> WireConnection::copy_data(std::span<const std::byte> chunk) {
  if (auto ok = flush(); !ok) return ok;
  auto header = frontend::copy_data_header(chunk.size());
  if (!header)
    return std::unexpected(ClientError::protocol("CopyData payload exceeds u32::MAX bytes"));
  if (auto ok = write_all(*header); !ok) return ok;
  return write_all(chunk);
}

ClientResult<std::uint64_t> WireConnection::copy_finish() {
  if (auto ok = flush(); !ok) return std::unexpected(std::move(ok).error());
  frontend::copy_done(wbuf_);
  if (auto ok = flush(); !ok) return std::unexpected(std::move(ok).error());
  ReplyExchange exchange(ReplyExchange::Kind::CopyFinish);
  if (auto ok = read_reply(exchange); !ok) return std::unexpected(std::move(ok).error());
  return exchange.row_count();
}

ClientResult<void> WireConnection::copy_fail(std::string_view message_text) {
  if (auto ok = flush(); !ok) return ok;
  // The reason is only shown back: a NUL would end the message early.
  std::string reason(message_text);
  std::erase(reason, '\0');
  frontend::copy_fail(reason, wbuf_);
  if (auto ok = flush(); !ok) return ok;
  while (true) {
    auto message = read_message();
    if (!message) return std::unexpected(std::move(message).error());
    if (message->is<backend::ReadyForQuery>()) return {};
  }
}

bool WireConnection::drain_until_ready_bounded(std::size_t budget) {
  for (std::size_t read = 0; read < budget; ++read) {
    auto message = read_message();
    if (!message) {
      detail::log().warn(
          "drain_until_ready: read error mid-drain (likely closed connection); connection marked "
          "desynchronized error={:?} messages_read={}",
          message.error().display(), read);
      desynchronized_ = true;
      return false;
    }
    if (message->is<backend::ReadyForQuery>()) return true;
  }
  detail::log().warn(
      "drain_until_ready_bounded: exhausted budget without seeing ReadyForQuery; connection "
      "marked desynchronized and should not be reused max_messages={}",
      budget);
  desynchronized_ = true;
  return false;
}

bool WireConnection::is_quiet() const {
  if (desynchronized_ || !rbuf_.drained()) return false;
  pollfd p{stream_.get(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace orvandb::core
