#pragma once
// Every wire operation as an object without I/O. An operation offers the
// bytes to send now and says what each received frame means, including the
// bounded read to ReadyForQuery after a server error. The blocking and the
// asynchronous connection run every operation with one loop: write what it
// offers, read a frame, hand it over, until it yields or ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/owned_messages.hpp"
#include "orvandb/core/client/query_exchange.hpp"
#include "orvandb/core/client/read_buffer.hpp"
#include "orvandb/core/client/reply_exchange.hpp"
#include "orvandb/core/client/startup.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core {

/// The bounded read to ReadyForQuery: after a server error, and for a
/// stream dropped before its end. Logs what made it lose track.
class Drain {
 public:
  enum class Step : std::uint8_t { More, Ready, Lost };

  explicit Drain(std::size_t budget = kDrainBudget) : budget_(budget) {}

  /// One frame read; ReadyForQuery ends the drain, the last frame of the
  /// budget without it loses track.
  Step on_frame(const WireFrame& frame);
  /// Reading failed: the track is lost.
  Step on_read_failure(const ClientError& error);

 private:
  std::size_t budget_;
  std::size_t read_ = 0;
};

class WireOperation {
 public:
  /// What the driver does next.
  enum class Turn : std::uint8_t {
    Read,   // write what the operation offers, then read the next frame
    Yield,  // the operation has something for its caller (a batch); stop reading
    Done,   // the operation is over; `outcome` tells how
  };

  WireOperation() = default;
  WireOperation(WireOperation&&) noexcept = default;
  WireOperation& operator=(WireOperation&&) noexcept = default;
  virtual ~WireOperation() = default;

  /// Appends the bytes to send now: the request the first time, what the
  /// operation owes the server after a frame (authentication) later.
  void offer(protocol::frontend::Buffer& out);
  /// One received frame; answers are appended to `out`.
  Turn on_frame(const WireFrame& frame, protocol::frontend::Buffer& out);
  /// Reading failed (the stream, or a header that is no frame).
  Turn on_read_failure(ClientError error);
  /// After `Done`: the operation's failure, or success.
  ClientResult<void> outcome();
  /// The replies can no longer be told apart: the connection is
  /// desynchronized for good.
  [[nodiscard]] bool lost_track() const noexcept { return lost_; }

 protected:
  /// The request's messages.
  virtual void request(protocol::frontend::Buffer& out) = 0;
  /// One frame of the reply, before any error.
  virtual Turn reply(const WireFrame& frame, protocol::frontend::Buffer& out) = 0;
  /// Reading failed before the reply ended.
  virtual void interrupted() noexcept {}

  /// A server error: read on to ReadyForQuery, then end with `error`.
  Turn fail(ClientError error);
  /// Ends at once with `error`, reading nothing more.
  Turn end(ClientError error);
  /// Begins a drain that ends the operation successfully (or lost).
  void drain_only() { drain_.emplace(); }

 private:
  bool requested_ = false;
  std::optional<Drain> drain_;
  std::optional<ClientError> error_;
  bool lost_ = false;
};

/// The start-up exchange.
class StartupOperation final : public WireOperation {
 public:
  /// Refuses parameters that cannot travel as protocol strings.
  static ClientResult<StartupOperation> make(const StartupParams& params,
                                             const std::optional<std::string>& password);

  [[nodiscard]] const BackendKey& backend_key() const noexcept { return exchange_->backend_key(); }

 private:
  StartupOperation(const StartupParams& params, const std::optional<std::string>& password);
  void request(protocol::frontend::Buffer& out) override;
  Turn reply(const WireFrame& frame, protocol::frontend::Buffer& out) override;

  std::unique_ptr<StartupExchange> exchange_;
};

/// An exchange whose reply is read to its end without streaming rows.
class ReplyOperation final : public WireOperation {
 public:
  /// Query; every message up to and including ReadyForQuery is kept.
  static ClientResult<ReplyOperation> simple_query(std::string_view sql);
  /// "COPY table (columns) FROM STDIN WITH (FORMAT format)", up to
  /// CopyInResponse.
  static ClientResult<ReplyOperation> copy_start(std::string_view table,
                                                 std::span<const std::string> columns,
                                                 std::string_view format);
  /// CopyDone, up to ReadyForQuery, counting the rows of "COPY n".
  static ReplyOperation copy_finish();
  /// Parse and Describe of a named statement, then Sync.
  static ClientResult<ReplyOperation> prepare(std::string_view name, std::string_view sql);
  /// Close of a named statement, then Sync.
  static ReplyOperation close_statement(std::string_view name);

  OwnedMessages take_messages() && { return std::move(exchange_).take_messages(); }
  [[nodiscard]] std::uint64_t row_count() const noexcept { return exchange_.row_count(); }
  std::shared_ptr<std::vector<ResultColumn>> take_columns() && {
    return std::move(exchange_).take_columns();
  }

 private:
  enum class Request : std::uint8_t { Query, CopyDone, Prepare, Close };
  ReplyOperation(ReplyExchange::Kind kind, Request request, std::string_view text,
                 std::string_view name = {});
  void request(protocol::frontend::Buffer& out) override;
  Turn reply(const WireFrame& frame, protocol::frontend::Buffer& out) override;

  ReplyExchange exchange_;
  Request request_;
  // The caller's text, read only when the request is first offered; a text
  // built here (the COPY statement) is owned instead.
  std::string_view text_;
  std::string owned_;
  std::string name_;
};

/// CopyFail, then every message up to ReadyForQuery (the server's error for
/// the abandoned copy among them), with no budget: the server ends a COPY it
/// was told to fail.
class CopyFailOperation final : public WireOperation {
 public:
  /// The reason is only shown back; a NUL in it would end the message
  /// early, so NULs are left out.
  explicit CopyFailOperation(std::string_view reason);

 private:
  void request(protocol::frontend::Buffer& out) override;
  Turn reply(const WireFrame& frame, protocol::frontend::Buffer& out) override;

  std::string reason_;
};

/// Reads to ReadyForQuery within the drain budget; lost track otherwise.
class DrainOperation final : public WireOperation {
 public:
  DrainOperation() { drain_only(); }

 private:
  void request(protocol::frontend::Buffer& /*out*/) override {}
  Turn reply(const WireFrame& /*frame*/, protocol::frontend::Buffer& /*out*/) override {
    return Turn::Done;
  }
};

/// An extended query whose rows arrive in batches: it yields each full
/// batch, and ends at ReadyForQuery with the rest, or with the server's
/// error after the drain. The query exchange under it keeps the columns and
/// the drop rule of its stream.
class StreamOperation final : public WireOperation {
 public:
  /// Parse, Bind (one result format code), Describe portal, Execute, Sync.
  static ClientResult<StreamOperation> query(std::string_view sql, std::int16_t result_format,
                                             std::size_t batch_size, DropPolicy policy);
  /// Bind and Execute of a prepared statement, then Sync; its columns are
  /// the statement's.
  static StreamOperation prepared(std::string_view name, std::int16_t result_format,
                                  std::size_t batch_size, DropPolicy policy);

  /// The batch of the last `Yield`, or the rest handed over at the end.
  std::optional<RowBatch> take_rows() { return std::exchange(rows_, std::nullopt); }
  QueryExchange& exchange() noexcept { return exchange_; }
  [[nodiscard]] const QueryExchange& exchange() const noexcept { return exchange_; }

 private:
  enum class Request : std::uint8_t { Query, Prepared };
  StreamOperation(Request request, std::string_view text, std::int16_t result_format,
                  std::size_t batch_size, DropPolicy policy);
  void request(protocol::frontend::Buffer& out) override;
  Turn reply(const WireFrame& frame, protocol::frontend::Buffer& out) override;
  void interrupted() noexcept override { exchange_.on_read_failure(); }

  QueryExchange exchange_;
  Request request_;
  std::string_view text_;  // the caller's SQL text, read only when first offered
  std::string name_;       // a prepared statement's name
  std::int16_t result_format_;
  std::optional<RowBatch> rows_;
};

}  // namespace orvandb::core
