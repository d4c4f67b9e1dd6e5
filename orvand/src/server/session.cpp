#include "server/session.hpp"

#include <optional>
#include <string>
#include <variant>

#include "process/log.hpp"
#include "server/failure_answer.hpp"
#include "server/session/session_state.hpp"
#include "sql/engine_error_map.hpp"
#include "sql/log_mask.hpp"
#include "wire/backend.hpp"
#include "wire/frame_reader.hpp"

namespace orvand::server {
namespace session {

namespace {
constexpr std::size_t kFrameHeaderBytes = 5;  // type byte and length
constexpr std::size_t kLoggedSqlChars = 1000;
constexpr std::size_t kLoggedErrorChars = 300;
}  // namespace

void log_statement(std::int32_t session, std::string_view sql) {
  // Statements carry literals from the data: only their masked form is
  // logged, and only when debugging is on.
  if (!process::Log::enabled(process::LogLevel::Debug)) return;
  const std::string masked = sql::masked_sql(sql, kLoggedSqlChars);
  process::Log::write_plain(process::LogLevel::Debug, "statement",
                            {{"session", session}, {"sql", masked}});
}

void Session::run() {
  if (startup()) {
    process::log_info("session-open", {{"session", ctl_->id}, {"user", user_}});
    loop();
    process::log_info("session-close", {{"session", ctl_->id}});
  }
  busy_.reset();
  cleanup();
  if (!out_.empty()) flush();
  writer_.reset();
  io_.shutdown();
}

bool Session::flush() {
  if (writer_ && writer_->drain() != wire::IoStatus::Ok) {
    out_.clear();
    gone_ = true;
    return false;
  }
  if (out_.empty()) return true;
  wire::IoStatus s = io_.write_all(out_.data(), out_.size());
  out_.clear();
  if (s != wire::IoStatus::Ok) {
    gone_ = true;
    return false;
  }
  return true;
}

bool Session::flush_behind() {
  if (!writer_) writer_ = std::make_unique<wire::PipelinedWriter>(io_);
  if (writer_->submit(out_) != wire::IoStatus::Ok) {
    gone_ = true;
    return false;
  }
  return true;
}

void Session::fatal(std::string_view sqlstate, std::string_view message) {
  wire::error_response(out_, wire::Severity::Fatal, sqlstate, message);
  flush();
  gone_ = true;
}

void Session::send_error(std::string_view sqlstate, std::string_view message) {
  wire::error_response(out_, wire::Severity::Error, sqlstate, message);
  // Error texts may quote values from the data: only the wording before the
  // first value is logged, and only when debugging is on.
  process::log_info("statement-error", {{"session", ctl_->id}, {"sqlstate", sqlstate}});
  if (process::Log::enabled(process::LogLevel::Debug)) {
    process::log_debug(
        "statement-error-text",
        {{"session", ctl_->id}, {"message", sql::masked_error_text(message, kLoggedErrorChars)}});
  }
  if (tx_ == Tx::Block) tx_ = Tx::Failed;
}

void Session::send_mapped(duckdb_error_type type, std::string_view text) {
  if (ctl_->stop.load()) return;  // the shutdown path sends its own message
  if (type == DUCKDB_ERROR_INTERRUPT || ctl_->cancel.load()) {
    send_error(state::kQueryCanceled, canceled_text());
    return;
  }
  // The shim's own failure met inside the engine's work is answered by its
  // kind, not by the text the engine made of it.
  const std::optional<engine::ShimError> kept =
      scope_ ? scope_->take_failed_in_engine() : std::nullopt;
  if (!kept && read_only_refusal(type, text)) return;
  const sql::MappedError m = failure_answer(scope_.get(), kept, type, text);
  send_error(m.sqlstate, m.message);
  if (m.fatal) server_.engine_failed();
}

void Session::warn(std::string_view sqlstate, std::string_view message) {
  wire::notice_response(out_, wire::Severity::Warning, sqlstate, message);
}

char Session::status() const {
  switch (tx_) {
    case Tx::Idle:
      return proto::txn::kIdle;
    case Tx::Block:
      return proto::txn::kInBlock;
    case Tx::Failed:
      return proto::txn::kFailed;
  }
  return proto::txn::kIdle;
}

void Session::ready() {
  if (scope_) scope_->settled();
  if (plans_changed_) {
    // What it changed is in place now: a plan another session made while it
    // ran is not used either.
    server_.engine().plans_may_change();
    plans_changed_ = false;
  }
  wire::ready_for_query(out_, status());
  flush();
}

void Session::waiting_for_client() {
  busy_.reset();
  if (!in_flight_) return;
  in_flight_ = false;
  std::lock_guard lock(ctl_->mu);
  ctl_->busy = false;
  ctl_->cancel.store(false);
}

void Session::loop() {
  std::string body;
  // The messages of one flight (Parse to Sync, say) are one piece of work
  // to the helpers' watch; it ends where the session would wait for its
  // client, so that waiting is never taken for lasting work.
  while (!gone_) {
    if (io_.buffered() < kFrameHeaderBytes) waiting_for_client();
    auto head = wire::read_frame_header(io_, wire::FramePhase::Ready);
    if (!head) {
      const wire::FrameFailure& f = head.error();
      if (f.fault == wire::FrameFailure::Fault::Io) {
        if (f.io == wire::IoStatus::Stopped) admin_shutdown();
      } else if (f.fault == wire::FrameFailure::Fault::Type) {
        fatal(state::kProtocolViolation,
              "invalid frontend message type " + std::to_string(static_cast<unsigned char>(f.tag)));
      } else {
        fatal(state::kProtocolViolation, "invalid message length");
      }
      return;
    }
    const char tag = head->tag;
    if (tag == proto::tag::kCopyData) {
      // No copy is in progress (a refused COPY, or a stray message): the
      // data is dropped in pieces, never held whole.
      if (io_.skip(head->body_length) != wire::IoStatus::Ok) return;
      continue;
    }
    if (io_.buffered() < head->body_length) waiting_for_client();
    if (io_.read_into(body, static_cast<std::size_t>(head->body_length)) != wire::IoStatus::Ok)
      return;
    auto msg = wire::decode_frontend(tag, body);
    if (!msg && !msg.error().fatal) {
      refuse_message(tag, msg.error());
      continue;
    }
    if (!msg) {
      fatal(msg.error().sqlstate, msg.error().message);
      return;
    }
    if (std::holds_alternative<wire::Terminate>(*msg)) return;
    if (skip_to_sync_) {
      if (std::holds_alternative<wire::Sync>(*msg)) {
        skip_to_sync_ = false;
        on_sync();
      } else if (std::holds_alternative<wire::Flush>(*msg)) {
        // The error waits for no Sync: a client that flushes and waits
        // for its answer gets it now.
        flush();
      }
      continue;
    }
    if (!busy_) busy_.emplace(server_.engine().helpers().busy());
    if (!in_flight_) {
      in_flight_ = true;
      std::lock_guard lock(ctl_->mu);
      ctl_->busy = true;
    }
    std::visit([&](auto& m) { on_message(m); }, *msg);
    if (ctl_->stop.load() && !gone_) {
      admin_shutdown();
      return;
    }
    // Replies to pipelined messages go out together; nothing waits unsent
    // while the client might be waiting for it.
    if (!gone_ && out_.size() >= kFlushThreshold) flush();
  }
}

// A well-framed message whose content is refused: a simple query gets its
// error and ReadyForQuery, an extended-protocol one the error and the skip
// to the next Sync. The session, its tables and its transaction go on.
void Session::refuse_message(char tag, const wire::WireError& e) {
  if (skip_to_sync_) return;
  if (tag == proto::tag::kQuery) {
    send_error(e.sqlstate, e.message);
    ready();
    return;
  }
  extended_error(e.sqlstate, e.message);
}

engine::TxnMode Session::mode() const {
  return tx_ == Tx::Idle ? engine::TxnMode::Autocommit : engine::TxnMode::Block;
}

void Session::extended_error(std::string_view sqlstate, std::string_view message) {
  send_error(sqlstate, message);
  skip_to_sync_ = true;
}

bool Session::begin_running() {
  const std::uint32_t limit = scope_ ? scope_->statement_timeout_ms() : 0;
  std::lock_guard lock(ctl_->mu);
  // A cancel that came while this flight's messages were read stays: the
  // statement sees it at its first task.
  ctl_->timed_out.store(false);
  ctl_->running = true;
  if (limit > 0) {
    ctl_->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  } else {
    ctl_->deadline.reset();
  }
  return true;
}

void Session::end_running() {
  std::lock_guard lock(ctl_->mu);
  ctl_->running = false;
  ctl_->deadline.reset();
}

std::string_view Session::canceled_text() const {
  return ctl_->timed_out.load() ? kTimedOutText : kCanceledText;
}

// A query on the connection silently invalidates an open streaming result,
// so at most one stays open and anything else closes it first.
void Session::close_open_stream() {
  if (!open_stream_) return;
  Portal* p = open_stream_;
  open_stream_ = nullptr;
  if (p->stream) {
    bool unfinished = p->stream->result.get() != nullptr && !p->done;
    p->stream.reset();
    if (unfinished && !p->done) p->invalidated = true;
  }
}

void Session::close_portal(const std::string& name) {
  auto it = portals_.find(name);
  if (it == portals_.end()) return;
  if (open_stream_ == &it->second) close_open_stream();
  portals_.erase(it);
}

void Session::drop_portals() {
  close_open_stream();
  portals_.clear();
}

void Session::cleanup() {
  drop_portals();
  statements_.clear();
  kept_plans_.clear();
  if (conn_.get() && tx_ != Tx::Idle) {
    engine::ResultOwner r;
    duckdb_query(conn_.get(), "ROLLBACK", r.out());
    tx_ = Tx::Idle;
    if (scope_) scope_->on_transaction_end();
  }
  scope_.reset();
  {
    std::lock_guard lock(ctl_->mu);
    ctl_->conn = nullptr;
    ctl_->running = false;
  }
  conn_ = engine::ConnectionOwner();
}

}  // namespace session

void run_session(Server& server, std::shared_ptr<SessionControl> control, wire::UniqueFd fd) {
  try {
    session::Session s(server, std::move(control), std::move(fd));
    s.run();
  } catch (const std::exception& e) {
    process::log_error("session-failed", {{"error", e.what()}});
  } catch (...) {
    process::log_error("session-failed", {{"error", "unknown"}});
  }
}

}  // namespace orvand::server
