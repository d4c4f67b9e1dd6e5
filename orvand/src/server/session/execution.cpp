// A prepared statement run into a portal: its turn among the statements
// that may not run together, its answer streamed through the row encoder,
// its staged output placed, and its failures sent.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/handles.hpp"
#include "engine/stream_start.hpp"
#include "engine/writer_turns.hpp"
#include "server/session/command_tag.hpp"
#include "server/session/result_columns.hpp"
#include "server/session/session_state.hpp"
#include "wire/backend.hpp"

namespace orvand::server::session {

// Runs (or resumes) a prepared statement into `portal`.
Exec Session::execute(Prepared& p, Portal& portal, bool describe, std::int32_t max_rows,
                      std::string& tag, bool quiet_conflict) {
  std::unique_lock<std::timed_mutex> serial;
  std::optional<engine::WriterTurns::Holding> holding;  // ends before the turn is given back
  if (!portal.stream && p.run && p.run->serial) {
    serial = std::unique_lock(*p.run->serial, std::defer_lock);
    if (const Exec waited = wait_for_serial(serial); waited != Exec::Done) return waited;
    holding.emplace(engine::WriterTurns::instance(), p.run->serial.get(), conn_.get(), turn_cut_);
  }
  if (!portal.stream) {
    if (auto failed = start_execution(p, portal, describe, quiet_conflict)) return *failed;
  } else {
    begin_running();
  }
  Streamed sent;
  if (const Exec r = stream_rows(p, *portal.stream, max_rows, quiet_conflict, sent);
      r != Exec::Done) {
    return r;
  }
  end_running();
  // As with a resumed portal elsewhere, the count is that of this Execute.
  std::uint64_t rows = sent.rows;
  close_open_stream();
  if (p.run && p.run->output && !place_output(*p.run->output)) return Exec::Error;
  tag = command_tag(*p.run, p.count_result ? std::optional(sent.count) : std::nullopt, rows);
  return Exec::Done;
}

// The statement that computes a kept answer, with the same columns, in
// place of the answer.
std::optional<Exec> Session::compute_kept_instead(Prepared& p, bool quiet_conflict) {
  (void)scope_->take_failed_in_engine();  // the kept answer's, not the statement's
  duckdb_prepared_statement raw = nullptr;
  const bool ok = duckdb_prepare(conn_.get(), p.run->kept->sql.c_str(), &raw) == DuckDBSuccess;
  engine::PreparedOwner computed(raw);
  if (!ok) {
    const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
    return fail_execution(DUCKDB_ERROR_INVALID, e ? e : "could not prepare the statement",
                          quiet_conflict);
  }
  p.columns = prepared_columns(computed.get());
  p.stmt = std::make_shared<engine::PreparedOwner>(std::move(computed));
  p.run->sql = p.run->kept->sql;
  p.run->kept.reset();
  return std::nullopt;
}

// Binds the portal's parameters and starts the engine's answer into a new
// stream with its encoder; the Exec to return when it cannot.
std::optional<Exec> Session::start_execution(Prepared& p, Portal& portal, bool describe,
                                             bool quiet_conflict) {
  close_open_stream();
  if (p.run && p.run->kept && (mode() != engine::TxnMode::Autocommit || !p.run->kept->current())) {
    // What the answer was made from may have changed since it was
    // prepared (or a block sees its own changes).
    if (auto failed = compute_kept_instead(p, quiet_conflict)) return *failed;
  }
  if (!bind_parameters(p, portal)) return Exec::Error;
  portal.stream = std::make_unique<Stream>();
  begin_running();
  auto started =
      engine::start_streaming(p.stmt->get(), portal.stream->result,
                              [this](bool found_task) { engine_work_went_on(found_task); });
  if (!started && p.run && p.run->kept) {
    // The kept answer was taken again as it started and could not be
    // given (the engine cut its own work short): it is computed here.
    end_running();
    portal.stream.reset();
    if (auto failed = compute_kept_instead(p, quiet_conflict)) return *failed;
    if (!bind_parameters(p, portal)) return Exec::Error;
    portal.stream = std::make_unique<Stream>();
    begin_running();
    started = engine::start_streaming(p.stmt->get(), portal.stream->result,
                                      [this](bool found_task) { engine_work_went_on(found_task); });
  }
  if (!started) {
    end_running();
    portal.stream.reset();
    return fail_execution(started.error().type, started.error().text, quiet_conflict);
  }
  if (!p.count_result && !p.plans.empty() &&
      !same_columns(portal.stream->result.get(), p.columns)) {
    // A table it reads changed since it was prepared (in another session,
    // between this one's Parse and Execute, or before a kept plan's
    // generation moved on), and the engine planned it anew: its columns
    // are no longer those described, and the encoder cannot read them.
    end_running();
    portal.stream.reset();
    if (p.kept_plan) kept_plans_.clear();
    if (describe) {
      replanned_ = true;  // the caller prepares it again
    } else {
      send_error(state::kFeatureNotSupported, kReplannedText);
    }
    return Exec::Error;
  }
  if (!p.count_result && !p.plans.empty()) {
    std::vector<std::int16_t> formats = portal.formats;
    formats.resize(p.plans.size(), default_format_);
    portal.stream->encoder = std::make_unique<encode::RowEncoder>(p.plans, formats);
    if (describe) describe_rows(p, formats);
  }
  open_stream_ = &portal;
  return std::nullopt;
}

// The stream's rows sent, chunk by chunk, until the answer ends (Done), the
// portal's row limit is met (Suspended), or the statement fails, is
// canceled or the session ends.
Exec Session::stream_rows(Prepared& p, Stream& s, std::int32_t max_rows, bool quiet_conflict,
                          Streamed& sent) {
  while (true) {
    if (ctl_->stop.load()) {
      end_running();
      close_open_stream();
      admin_shutdown();
      return Exec::Gone;
    }
    if (ctl_->cancel.load()) {
      end_running();
      close_open_stream();
      send_error(state::kQueryCanceled, canceled_text());
      return Exec::Error;
    }
    if (s.offset >= s.size) {
      s.chunk = s.source.next(s.result.get());
      engine_work_went_on();
      s.offset = 0;
      s.size = s.chunk.get() ? duckdb_data_chunk_get_size(s.chunk.get()) : 0;
      if (!s.chunk.get()) {
        const char* e = duckdb_result_error(s.result.get());
        if (e) {
          duckdb_error_type type = duckdb_result_error_type(s.result.get());
          std::string text = e;
          end_running();
          close_open_stream();
          return fail_execution(type, text, quiet_conflict);
        }
        return Exec::Done;
      }
      if (s.size == 0) continue;
    }
    if (p.count_result) {
      if (!sent.have_count) {
        duckdb_vector v = duckdb_data_chunk_get_vector(s.chunk.get(), 0);
        const auto* data = static_cast<const std::int64_t*>(duckdb_vector_get_data(v));
        sent.count = data[s.offset] < 0 ? 0 : static_cast<std::uint64_t>(data[s.offset]);
        sent.have_count = true;
      }
      s.offset = s.size;
      continue;
    }
    if (!s.encoder) {  // a status table that is not sent
      s.offset = s.size;
      continue;
    }
    idx_t to = s.size;
    if (max_rows > 0)
      to = std::min<idx_t>(to, s.offset + (static_cast<std::uint64_t>(max_rows) - sent.rows));
    auto enc = s.encoder->encode(s.chunk.get(), s.offset, to, out_);
    if (!enc) {
      end_running();
      close_open_stream();
      send_error(enc.error().sqlstate, enc.error().message);
      return Exec::Error;
    }
    sent.rows += to - s.offset;
    s.rows += to - s.offset;
    s.offset = to;
    if (out_.size() >= kFlushThreshold) {
      if (!flush_behind()) {
        end_running();
        close_open_stream();
        return Exec::Gone;
      }
      // A large answer: the engine makes the next rows meanwhile.
      s.source.fetch_ahead(s.result.get());
    }
    if (max_rows > 0 && sent.rows >= static_cast<std::uint64_t>(max_rows)) {
      s.source.stop();
      end_running();
      return Exec::Suspended;
    }
  }
}

// Puts what a statement wrote in its private folder at the destination;
// false once the failure is sent.
bool Session::place_output(engine::StagedOutput& output) {
  const auto failed = output.place();
  if (!failed) return true;
  if (!failed->sqlstate.empty()) {
    send_error(failed->sqlstate, failed->message);
  } else {
    send_error(state::kIoError,
               "could not write file \"" + output.destination() +
                   "\": " + std::error_code(failed->err, std::generic_category()).message());
  }
  return false;
}

// Waits for the statement's turn among those that may not run together; a
// cancel or the shutdown ends the wait as it would end the statement.
Exec Session::wait_for_serial(std::unique_lock<std::timed_mutex>& serial) {
  if (serial.try_lock()) return Exec::Done;
  begin_running();  // a cancel request finds the waiting statement
  struct Ended {
    Session& s;
    ~Ended() { s.end_running(); }
  } ended{*this};
  const auto until = std::chrono::steady_clock::now() + kSerialWait;
  while (!serial.try_lock_for(std::chrono::milliseconds(50))) {
    // A holder past its bound is cut short: no one statement holds the
    // others back for longer.
    (void)engine::WriterTurns::instance().cut_long_holder(
        serial.mutex(), engine::WriterTurns::kHoldWhileOthersWait);
    if (ctl_->stop.load()) {
      admin_shutdown();
      return Exec::Gone;
    }
    if (ctl_->cancel.load()) {
      send_error(state::kQueryCanceled, kCanceledText);
      return Exec::Error;
    }
    if (std::chrono::steady_clock::now() >= until) {
      send_error(state::kLockNotAvailable,
                 "could not lock the table the statement writes: another statement is writing it");
      return Exec::Error;
    }
  }
  return Exec::Done;
}

Exec Session::fail_execution(duckdb_error_type type, const std::string& text, bool quiet_conflict) {
  if (ctl_->stop.load()) {
    admin_shutdown();
    return Exec::Gone;
  }
  // The engine reports every transaction failure in one family; only its
  // text tells a conflict that applied nothing from the others.
  if (quiet_conflict && tx_ == Tx::Idle && text.find("Conflict on update") != std::string::npos) {
    retry_conflict_ = true;
    return Exec::Error;
  }
  if (turn_cut_.load()) {
    send_error(state::kQueryCanceled, kTurnCutText);
    return Exec::Error;
  }
  send_mapped(type, text);
  return Exec::Error;
}

void Session::send_copy_failure(const CopyFailure& f) {
  if (f.engine_type) {
    send_mapped(*f.engine_type, f.message);
  } else {
    send_error(f.sqlstate, f.message);
  }
}

}  // namespace orvand::server::session
