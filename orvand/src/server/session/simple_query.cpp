// The simple query protocol: a Query message's statements one by one, each
// dispatched through the shim and its outcome carried out.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process/log.hpp"
#include "server/arrow_copy_out.hpp"
#include "server/session/session_state.hpp"
#include "sql/writes_nothing.hpp"
#include "wire/backend.hpp"

namespace orvand::server::session {

void Session::on_message(const wire::Query& q) {
  log_statement(ctl_->id, q.sql);
  drop_portals();
  auto parts = server_.router().split(q.sql);
  if (auto* r = std::get_if<engine::Refuse>(&parts)) {
    send_error(r->sqlstate, r->message);
    ready();
    return;
  }
  auto& stmts = std::get<std::vector<std::string>>(parts);
  if (stmts.empty()) {
    wire::empty_query_response(out_);
    ready();
    return;
  }
  if (stmts.size() > 1 && !server_.options().allow_multi_statement) {
    engine::Refuse r = server_.router().several_statements(stmts.size());
    send_error(r.sqlstate, r.message);
    ready();
    return;
  }
  for (const auto& s : stmts) {
    if (!simple_statement(s) || gone_) break;
  }
  if (!gone_ && !ctl_->stop.load()) ready();
}

// One statement of a simple query; false stops the rest of the query.
bool Session::simple_statement(const std::string& text) {
  Control control = sql::transaction_control(text);
  if (tx_ == Tx::Failed && control != Control::Commit && control != Control::Rollback) {
    send_error(state::kInFailedTransaction, kInFailedTransactionText);
    return false;
  }
  if (control != Control::None) return run_control(control);
  return shim_statement(text, /*send_rows=*/true);
}

// Dispatches a statement through the shim and carries out the outcome.
bool Session::shim_statement(const std::string& text, bool send_rows) {
  // Statements the shim carries out itself change no database in a
  // read-only session (the others of theirs are refused); the rest run pinned.
  // So do statements that reach no catalog at all (a `SELECT 1`).
  const bool pin =
      scope_->read_only() && !server_.router().handled_by_shim(text) && !sql::writes_nothing(text);
  if (pin && !pin_read_only()) return false;
  struct Unpin {
    Session& s;
    bool on;
    ~Unpin() {
      if (on) s.unpin_read_only();
    }
  } unpin{*this, pin};
  engine::Outcome outcome = scope_->dispatch(conn_.get(), text, mode());
  if (!only_reads(outcome)) plans_may_change();
  if (auto* reply = std::get_if<engine::Reply>(&outcome)) {
    if (reply->tag.empty()) {
      wire::empty_query_response(out_);
    } else {
      wire::command_complete(out_, reply->tag);
    }
    return true;
  }
  if (auto* refuse = std::get_if<engine::Refuse>(&outcome)) {
    send_error(refuse->sqlstate, refuse->message);
    return false;
  }
  if (auto* failed = std::get_if<engine::Failed>(&outcome)) {
    send_mapped(failed->type, failed->message);
    return false;
  }
  engine::Run& run = std::get<engine::Run>(outcome);
  switch (run.cls) {
    case StatementClass::Begin:
      return run_control(Control::Begin);
    case StatementClass::Commit:
      return run_control(Control::Commit);
    case StatementClass::Rollback:
      return run_control(Control::Rollback);
    default:
      break;
  }
  if (run.copy_in) return copy_in_statement(*run.copy_in);
  if (run.copy_to_arrow) return copy_to_arrow_statement(run);
  return run_in_engine(std::move(run), send_rows);
}

// COPY … FROM STDIN: rows from the client arrive only as Arrow.
bool Session::copy_in_statement(const engine::CopyIn& in) {
  if (in.format != "ARROWSTREAM") {
    std::string f = in.format;
    std::transform(f.begin(), f.end(), f.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (f == "csv" || f == "text") {
      // Recognised, but rows from the client arrive here only as Arrow:
      // text and CSV are read from a file the engine opens itself.
      send_error(state::kFeatureNotSupported,
                 "COPY FROM STDIN accepts only FORMAT ARROWSTREAM, not " + f +
                     "; load CSV data from a file with COPY <table> FROM '<path>' WITH "
                     "(FORMAT csv)");
      return false;
    }
    send_error(state::kSyntaxError, "COPY format \"" + f + "\" not recognized");
    return false;
  }
  return copy_in_arrow(in);
}

// COPY (query) TO '<path>' WITH (format => 'arrowstream'): the answer
// written as one Arrow IPC stream, then placed at its destination.
bool Session::copy_to_arrow_statement(engine::Run& run) {
  close_open_stream();
  begin_running();
  auto rows = copy_query_to_arrow_stream(
      conn_.get(), run.sql, run.copy_to_arrow->path,
      [&](const char* name) { return scope_->column_name(name); }, ctl_->cancel);
  end_running();
  if (!rows) {
    send_copy_failure(rows.error());
    return false;
  }
  if (run.output && !place_output(*run.output)) return false;
  wire::command_complete(out_, "COPY " + std::to_string(*rows));
  return true;
}

// A statement prepared in the engine and run to its end: prepared again
// when a table it reads changed under it, tried again after a write
// conflict as often as the shim allows.
bool Session::run_in_engine(engine::Run run, bool send_rows) {
  Prepared p;
  auto err = prepare_engine(p, std::move(run));
  if (!err.empty()) return false;
  Portal portal;
  portal.formats.assign(p.plans.size(), default_format_);
  std::string tag;
  int attempts = p.run->conflict_retries;
  struct StreamGuard {
    Session& s;
    ~StreamGuard() { s.close_open_stream(); }
  } guard{*this};
  int replans = kMostReplans;
  while (true) {
    Exec r = execute(p, portal, send_rows, 0, tag, /*quiet_conflict=*/attempts > 0);
    if (r == Exec::Done) {
      wire::command_complete(out_, tag);
      return true;
    }
    if (r == Exec::Error && replanned_) {
      // Nothing was sent for it yet: prepared again, it is described as
      // its table is now.
      replanned_ = false;
      if (replans-- == 0) {
        send_error(state::kFeatureNotSupported, kReplannedText);
        return false;
      }
      engine::Run again = *p.run;
      p = Prepared{};
      if (!prepare_engine(p, std::move(again)).empty()) return false;
      portal = Portal{};
      portal.formats.assign(p.plans.size(), default_format_);
      continue;
    }
    if (r == Exec::Error && retry_conflict_ && attempts-- > 0) {
      retry_conflict_ = false;
      portal = Portal{};
      portal.formats.assign(p.plans.size(), default_format_);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(10 + 20 * (p.run->conflict_retries - attempts)));
      continue;
    }
    return false;
  }
}

bool only_reads(const engine::Outcome& outcome) {
  if (std::holds_alternative<engine::Refuse>(outcome)) return true;
  const auto* run = std::get_if<engine::Run>(&outcome);
  return run && run->cls == StatementClass::Select && !run->copy_in && !run->copy_to_arrow &&
         !run->output;
}

}  // namespace orvand::server::session
