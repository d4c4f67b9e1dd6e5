/*
 * Drives each request on a connection as a small state machine. offer writes the request once,
 * on_frame hands each reply frame to the operation's own reply method, and the returned Turn says
 * whether to read on, collect rows or stop. After a server error the operation drains frames up to
 * ReadyForQuery, so that the connection can serve the next request; lost_ records that it could
 * not. outcome then gives the result. The operations differ in what they write and in how they
 * judge the reply.
 */
#include "orvandb/core/client/wire_operation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "copy_statement.hpp"
#include "core_log.hpp"
#include "nul_check.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;

namespace {

constexpr auto kReadyTag = static_cast<std::uint8_t>(protocol::tag::kReadyForQuery);

// The engine ends a connection whose Query or Parse message is longer than
// it accepts (1 GiB of body): such a text is refused before it is sent, so a
// statement that is merely too long never costs the session its connection.
// The length is looked at before the bytes, so an oversized text is never
// read through.
constexpr std::size_t kMaxQueryText = (std::size_t{1} << 30) - 64;

// The limit is 2^30 - 64 = 1073741760 bytes; a text of exactly that size passes, one byte more is
// refused. NUL bytes are refused because the protocol ends its strings with one.
std::optional<ClientError> refuse_text(std::string_view what, std::string_view text) {
  if (text.size() > kMaxQueryText) {
    return ClientError::make(ClientErrorKind::Conversion,
                             fmt::format("{} is {} bytes long; a statement may be at most {} bytes",
                                         what, text.size(), kMaxQueryText));
  }
  return detail::refuse_nul(what, text);
}

}  // namespace

// ---------------------------------------------------------------------------
// The drain

Drain::Step Drain::on_frame(const WireFrame& frame) {
  ++read_;
  // Readiness is checked before the budget, so a ReadyForQuery that is the last allowed frame
  // still counts. With a budget of 3, two other frames give More and a third gives Lost.
  if (frame.tag == kReadyTag) return Step::Ready;
  if (read_ < budget_) return Step::More;
  detail::log().warn(
      "drain_until_ready_bounded: exhausted budget without seeing ReadyForQuery; connection "
      "marked desynchronized and should not be reused max_messages={}",
      budget_);
  return Step::Lost;
}

Drain::Step Drain::on_read_failure(const ClientError& error) {
  detail::log().warn(
      "drain_until_ready: read error mid-drain (likely closed connection); connection marked "
      "desynchronized error={:?} messages_read={}",
      error.display(), read_);
  return Step::Lost;
}

// ---------------------------------------------------------------------------
// The common steps

void WireOperation::offer(frontend::Buffer& out) {
  // Makes repeated calls harmless: the request is written the first time, and later calls leave
  // out untouched.
  if (requested_) return;
  requested_ = true;
  request(out);
}

WireOperation::Turn WireOperation::on_frame(const WireFrame& frame, frontend::Buffer& out) {
  // While draining, the operation's own reply is bypassed, so frames after the error cannot change
  // its result.
  if (!drain_) return reply(frame, out);
  switch (drain_->on_frame(frame)) {
    case Drain::Step::More:
      return Turn::Read;
    case Drain::Step::Lost:
      lost_ = true;
      break;
    case Drain::Step::Ready:
      break;
  }
  drain_.reset();
  return Turn::Done;
}

WireOperation::Turn WireOperation::on_read_failure(ClientError error) {
  // The server's error, stored by fail, stays the outcome; the read failure is merely logged and
  // marks the connection lost.
  if (drain_) {
    drain_->on_read_failure(error);
    drain_.reset();
    lost_ = true;
    return Turn::Done;
  }
  // No server error came first: interrupted lets the operation react, then the read failure itself
  // becomes the outcome.
  interrupted();
  return end(std::move(error));
}

ClientResult<void> WireOperation::outcome() {
  if (!error_) return {};
  auto error = std::move(*error_);
  // Cleared so that the error is handed out once; a second call reports success.
  error_.reset();
  return std::unexpected(std::move(error));
}

// Keeps the error but reads on until ReadyForQuery, since the frames still on their way would
// otherwise be taken for the next request's reply.
WireOperation::Turn WireOperation::fail(ClientError error) {
  error_ = std::move(error);
  drain_.emplace();
  return Turn::Read;
}

// Stops at once without a drain, for failures after which the remaining frames cannot be relied on
// or will not come.
WireOperation::Turn WireOperation::end(ClientError error) {
  error_ = std::move(error);
  return Turn::Done;
}

// ---------------------------------------------------------------------------
// Start-up

ClientResult<StartupOperation> StartupOperation::make(const StartupParams& params,
                                                      const std::optional<std::string>& password) {
  // Names and values travel as NUL-terminated strings, so an embedded NUL would cut one short and
  // turn its rest into further parameters.
  for (const auto& [key, value] : params) {
    if (auto refused = detail::refuse_nul("start-up parameter name", key)) {
      return std::unexpected(std::move(*refused));
    }
    if (auto refused = detail::refuse_nul(fmt::format("start-up parameter \"{}\"", key), value)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return StartupOperation(params, password);
}

StartupOperation::StartupOperation(const StartupParams& params,
                                   const std::optional<std::string>& password)
    : exchange_(std::make_unique<StartupExchange>(params, password)) {}

void StartupOperation::request(frontend::Buffer& out) {
  exchange_->start(out);
}

WireOperation::Turn StartupOperation::reply(const WireFrame& frame, frontend::Buffer& out) {
  auto message = backend::BackendMessage::parse(frame.tag, frame.body);
  if (!message) return end(ClientError::from_io(std::move(message).error()));
  auto step = exchange_->on_message(*message, out);
  if (!step) {
    // Drops anything already written, so that no half-made answer is sent after the exchange has
    // failed.
    out.clear();
    return end(std::move(step).error());
  }
  if (std::holds_alternative<StartupExchange::Ready>(*step)) return Turn::Done;
  if (auto* refused = std::get_if<StartupExchange::ServerError>(&*step)) {
    // If the server closes the connection instead of sending ReadyForQuery, the drain ends with
    // lost_ set and this error kept.
    return fail(std::move(refused->error));
  }
  return Turn::Read;
}

// ---------------------------------------------------------------------------
// Replies read to their end

ReplyOperation::ReplyOperation(ReplyExchange::Kind kind, Request request, std::string_view text,
                               std::string_view name)
    : exchange_(kind), request_(request), text_(text), name_(name) {}

ClientResult<ReplyOperation> ReplyOperation::simple_query(std::string_view sql) {
  if (auto refused = refuse_text("query text", sql)) return std::unexpected(std::move(*refused));
  return ReplyOperation(ReplyExchange::Kind::SimpleQuery, Request::Query, sql);
}

ClientResult<ReplyOperation> ReplyOperation::copy_start(std::string_view table,
                                                        std::span<const std::string> columns,
                                                        std::string_view format) {
  std::string statement = detail::copy_in_statement(table, columns, format);
  if (auto refused = refuse_text("COPY statement", statement)) {
    return std::unexpected(std::move(*refused));
  }
  ReplyOperation op(ReplyExchange::Kind::CopyStart, Request::Query, {});
  // The statement is a local, so it moves into the operation; request uses owned_ instead of text_
  // when it is not empty.
  op.owned_ = std::move(statement);
  return op;
}

ReplyOperation ReplyOperation::copy_finish() {
  return ReplyOperation(ReplyExchange::Kind::CopyFinish, Request::CopyDone, {});
}

ClientResult<ReplyOperation> ReplyOperation::prepare(std::string_view name, std::string_view sql) {
  if (auto refused = refuse_text("query text", sql)) return std::unexpected(std::move(*refused));
  if (auto refused = detail::refuse_nul("statement name", name)) {
    return std::unexpected(std::move(*refused));
  }
  return ReplyOperation(ReplyExchange::Kind::Describe, Request::Prepare, sql, name);
}

ReplyOperation ReplyOperation::close_statement(std::string_view name) {
  return ReplyOperation(ReplyExchange::Kind::Sync, Request::Close, {}, name);
}

void ReplyOperation::request(frontend::Buffer& out) {
  switch (request_) {
    case Request::Query:
      frontend::query(owned_.empty() ? text_ : std::string_view(owned_), out);
      break;
    case Request::CopyDone:
      frontend::copy_done(out);
      break;
    case Request::Prepare:
      // One Sync closes the group, so a single ReadyForQuery ends the reply even if the server
      // rejected Parse and skipped Describe.
      frontend::parse(name_, text_, {}, out);
      frontend::describe(protocol::target::kStatement, name_, out);
      frontend::sync(out);
      break;
    case Request::Close:
      frontend::close(protocol::target::kStatement, name_, out);
      frontend::sync(out);
      break;
  }
  text_ = {};
}

WireOperation::Turn ReplyOperation::reply(const WireFrame& frame, frontend::Buffer& /*out*/) {
  auto step = exchange_.on_frame(frame);
  if (std::holds_alternative<ReplyExchange::Done>(step)) return Turn::Done;
  if (auto* failed = std::get_if<ReplyExchange::Failed>(&step)) {
    return fail(std::move(failed->error));
  }
  if (auto* broken = std::get_if<ReplyExchange::Broken>(&step)) {
    return end(std::move(broken->error));
  }
  return Turn::Read;
}

// ---------------------------------------------------------------------------
// COPY fail

CopyFailOperation::CopyFailOperation(std::string_view reason) : reason_(reason) {
  // A NUL would end the reason early on the wire; it is removed rather than refused, because the
  // copy has to be aborted in either case.
  std::erase(reason_, '\0');
}

void CopyFailOperation::request(frontend::Buffer& out) {
  frontend::copy_fail(reason_, out);
}

WireOperation::Turn CopyFailOperation::reply(const WireFrame& frame, frontend::Buffer& /*out*/) {
  // The server answers a failed copy with an ErrorResponse, which is expected here and skipped
  // with the rest, so it does not become the operation's error.
  return frame.tag == kReadyTag ? Turn::Done : Turn::Read;
}

// ---------------------------------------------------------------------------
// Streams

StreamOperation::StreamOperation(Request request, std::string_view text, std::int16_t result_format,
                                 std::size_t batch_size, DropPolicy policy)
    : exchange_(batch_size, policy,
                request == Request::Prepared ? QueryExchange::Columns::Known
                                             : QueryExchange::Columns::FromReply),
      request_(request),
      text_(request == Request::Query ? text : std::string_view{}),
      name_(request == Request::Prepared ? text : std::string_view{}),
      result_format_(result_format) {}

ClientResult<StreamOperation> StreamOperation::query(std::string_view sql,
                                                     std::int16_t result_format,
                                                     std::size_t batch_size, DropPolicy policy) {
  if (auto refused = refuse_text("query text", sql)) return std::unexpected(std::move(*refused));
  return StreamOperation(Request::Query, sql, result_format, batch_size, policy);
}

// Sends no Describe, so the exchange is told the columns are known beforehand; query instead
// learns them from the reply.
StreamOperation StreamOperation::prepared(std::string_view name, std::int16_t result_format,
                                          std::size_t batch_size, DropPolicy policy) {
  return StreamOperation(Request::Prepared, name, result_format, batch_size, policy);
}

void StreamOperation::request(frontend::Buffer& out) {
  // A single format code applies to all result columns.
  const std::int16_t formats[] = {result_format_};
  if (request_ == Request::Query) {
    frontend::parse("", text_, {}, out);
    frontend::bind("", "", {}, {}, formats, out);
    frontend::describe(protocol::target::kPortal, "", out);
  } else {
    frontend::bind("", name_, {}, {}, formats, out);
  }
  // A row limit of 0 means no limit: all rows come from one Execute and are batched on this side.
  frontend::execute("", 0, out);
  frontend::sync(out);
  text_ = {};
}

WireOperation::Turn StreamOperation::reply(const WireFrame& frame, frontend::Buffer& /*out*/) {
  auto message = backend::BackendMessage::parse(frame.tag, frame.body);
  if (!message) {
    exchange_.on_read_failure();
    return end(ClientError::from_io(std::move(message).error()));
  }
  auto step = exchange_.on_message(*message);
  if (auto* batch = std::get_if<QueryExchange::Batch>(&step)) {
    rows_ = std::move(batch->rows);
    // Yield pauses without ending: the caller has to take rows_ before feeding the next frame,
    // because a later batch overwrites it.
    return Turn::Yield;
  }
  if (auto* done = std::get_if<QueryExchange::Done>(&step)) {
    // Done carries rows too, so they must be collected even after the last turn.
    rows_ = std::move(done->rows);
    return Turn::Done;
  }
  if (auto* failed = std::get_if<QueryExchange::Failed>(&step)) {
    return fail(std::move(failed->error));
  }
  return Turn::Read;
}

}  // namespace orvandb::core
