#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/handles.hpp"
#include "engine/stream_start.hpp"
#include "engine/writer_turns.hpp"
#include "process/log.hpp"
#include "server/arrow_copy_out.hpp"
#include "server/session/command_tag.hpp"
#include "server/session/session_state.hpp"
#include "sql/quote.hpp"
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
  if (run.copy_in) {
    if (run.copy_in->format != "ARROWSTREAM") {
      std::string f = run.copy_in->format;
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
    return copy_in_arrow(*run.copy_in);
  }
  if (run.copy_to_arrow) {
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

// Prepares run.sql; returns a non-empty text (already sent) on failure.
std::string Session::prepare_engine(Prepared& p, engine::Run run,
                                    std::span<const std::uint32_t> declared) {
  close_open_stream();
  // Read before the statement is planned: a change made meanwhile leaves
  // the plan made now unkept.
  const std::uint64_t generation = server_.engine().plan_generation();
  if (declared.empty() && take_kept_plan(p, run, generation)) return {};
  duckdb_prepared_statement raw = nullptr;
  duckdb_state st = duckdb_prepare(conn_.get(), run.sql.c_str(), &raw);
  engine::PreparedOwner stmt(raw);
  if (st != DuckDBSuccess) {
    if (run.kept) {
      // The kept answer could not be given (the engine cut its own work
      // short, or what it was made from changed): the statement that
      // computes it runs instead, on this session's connection; the kept
      // answer's failure is no failure of the statement.
      (void)scope_->take_failed_in_engine();
      stmt = engine::PreparedOwner();
      run.sql = run.kept->sql;
      run.kept.reset();
      return prepare_engine(p, std::move(run), declared);
    }
    const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
    std::string text = e ? e : "could not prepare the statement";
    send_mapped(DUCKDB_ERROR_INVALID, text);
    return text;
  }
  if (!resolve_parameters(stmt, run.sql, declared)) return "parameter type";
  idx_t ncols = duckdb_prepared_statement_column_count(stmt.get());
  if (ncols > kMaxResultColumns) {
    send_error(state::kTooManyColumns, "target lists can have at most 32767 entries");
    return "too many columns";
  }
  std::vector<encode::ColumnPlan> plans;
  std::vector<encode::ColumnPlan> columns;
  bool needs_cast = false;
  for (idx_t i = 0; i < ncols; ++i) {
    const engine::LogicalTypeOwner t(duckdb_prepared_statement_column_logical_type(stmt.get(), i));
    columns.push_back(encode::plan_column(t.get(), engine_column_name(stmt.get(), i)));
    plans.push_back(columns.back());
    plans.back().name = scope_->column_name(columns.back().name);
    needs_cast = needs_cast || plans.back().cast_to_text;
  }
  duckdb_statement_type stype = duckdb_prepared_statement_type(stmt.get());
  if (stype != DUCKDB_STATEMENT_TYPE_SELECT) plans_may_change();
  if (refuse_statement_type(stype, run)) return "read-only";
  if (needs_cast) {
    if (stype == DUCKDB_STATEMENT_TYPE_SELECT) {
      // Values the encoders cannot write go out as the engine's own text:
      // the statement is wrapped and those columns cast.
      std::string wrapped = "SELECT ";
      for (idx_t i = 0; i < ncols; ++i) {
        if (i) wrapped += ", ";
        const std::string ref = fmt::format("#{}", i + 1);
        wrapped += plans[i].cast_to_text ? fmt::format("CAST({} AS VARCHAR)", ref) : ref;
        wrapped += " AS ";
        wrapped += sql::quote_identifier(fmt::format("c{}", i + 1));
      }
      wrapped += " FROM (" + run.sql + "\n) AS __orvan_cast";
      engine::PreparedOwner cast;
      if (duckdb_prepare(conn_.get(), wrapped.c_str(), cast.out()) == DuckDBSuccess) {
        stmt = std::move(cast);
        columns = prepared_columns(stmt.get());
      } else {
        for (auto& plan : plans)
          if (plan.cast_to_text) plan.kind = encode::CellKind::Null;
      }
    } else {
      for (auto& plan : plans)
        if (plan.cast_to_text) plan.kind = encode::CellKind::Null;
    }
  }
  bool counted_class = run.cls == StatementClass::Insert || run.cls == StatementClass::Update ||
                       run.cls == StatementClass::Delete || run.cls == StatementClass::Merge ||
                       run.cls == StatementClass::Copy || run.cls == StatementClass::Ddl ||
                       run.cls == StatementClass::CreateAs;
  bool counted_type = stype == DUCKDB_STATEMENT_TYPE_INSERT ||
                      stype == DUCKDB_STATEMENT_TYPE_UPDATE ||
                      stype == DUCKDB_STATEMENT_TYPE_DELETE ||
                      stype == DUCKDB_STATEMENT_TYPE_COPY || stype == DUCKDB_STATEMENT_TYPE_CREATE;
  if ((counted_class || counted_type) && ncols == 1 && plans[0].kind == encode::CellKind::Int64) {
    if (engine_column_name(stmt.get(), 0) == "Count" && !run.returning &&
        !has_word(run.sql, "RETURNING")) {
      p.count_result = true;
    }
  }
  if (!p.count_result && stype != DUCKDB_STATEMENT_TYPE_SELECT &&
      stype != DUCKDB_STATEMENT_TYPE_EXPLAIN && run.cls != StatementClass::Select && ncols == 1) {
    // DROP, SET and the like answer with a one-column status table that
    // is no result for the client.
    if (engine_column_name(stmt.get(), 0) == "Success") plans.clear();
  }
  p.kind = Prepared::Kind::Engine;
  p.writes_nothing = scope_->read_only() && sql::writes_nothing(run.sql);
  p.nparams = duckdb_nparams(stmt.get());
  p.stmt = std::make_shared<engine::PreparedOwner>(std::move(stmt));
  p.kept_plan.reset();
  describe_parameters(p, declared);
  p.plans = std::move(plans);
  p.columns = std::move(columns);
  p.run = std::move(run);
  if (stype == DUCKDB_STATEMENT_TYPE_SELECT && !needs_cast && declared.empty())
    keep_plan(p, generation);
  return {};
}

bool only_reads(const engine::Outcome& outcome) {
  if (std::holds_alternative<engine::Refuse>(outcome)) return true;
  const auto* run = std::get_if<engine::Run>(&outcome);
  return run && run->cls == StatementClass::Select && !run->copy_in && !run->copy_to_arrow &&
         !run->output;
}

namespace {
// A query whose plan may be kept, as far as the shim's outcome tells.
bool may_keep(const engine::Run& run) {
  return run.cls == StatementClass::Select && !run.kept && !run.copy_in && !run.copy_to_arrow &&
         !run.output && !run.map_text_cells && PlanCache::keeps_text(run.sql);
}
}  // namespace

bool Session::take_kept_plan(Prepared& p, engine::Run& run, std::uint64_t generation) {
  if (!may_keep(run)) return false;
  auto kept = kept_plans_.find(run.sql, generation);
  if (!kept) return false;
  p.kind = Prepared::Kind::Engine;
  p.stmt = kept->stmt;
  p.plans = kept->plans;
  p.columns = kept->columns;
  p.count_result = false;
  p.writes_nothing = kept->writes_nothing;
  p.nparams = 0;
  p.param_types.clear();
  p.param_oids.clear();
  p.kept_plan = std::move(kept);
  p.run = std::move(run);
  return true;
}

void Session::keep_plan(const Prepared& p, std::uint64_t generation) {
  if (p.nparams != 0 || p.count_result || !p.run || !may_keep(*p.run)) return;
  if (!kept_plans_.seen_again(p.run->sql)) return;
  // A failed EXPLAIN would end the client's transaction (or the read-only
  // pin's): checked only outside one.
  if (tx_ != Tx::Idle || ro_internal_) return;
  // The plan's steps decide: EXPLAIN plans the statement again (once).
  engine::ResultOwner r;
  const std::string explain = "EXPLAIN (FORMAT JSON) " + p.run->sql;
  if (duckdb_query(conn_.get(), explain.c_str(), r.out()) != DuckDBSuccess) return;
  if (duckdb_column_count(r.get()) < 2 || duckdb_row_count(r.get()) < 1) return;
  char* text = duckdb_value_varchar(r.get(), 1, 0);
  if (text == nullptr) return;
  const std::vector<std::string> steps = PlanCache::explain_steps(text);
  duckdb_free(text);
  if (!PlanCache::kept_steps(steps)) return;
  auto kept = std::make_shared<KeptPlan>();
  kept->stmt = p.stmt;
  kept->plans = p.plans;
  kept->columns = p.columns;
  kept->writes_nothing = p.writes_nothing;
  kept->generation = generation;
  kept_plans_.keep(p.run->sql, std::move(kept));
}

void Session::plans_may_change() {
  server_.engine().plans_may_change();
  plans_changed_ = true;
}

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
    close_open_stream();
    // The statement that computes a kept answer, with the same columns.
    auto compute_instead = [&]() -> std::optional<Exec> {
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
    };
    if (p.run && p.run->kept &&
        (mode() != engine::TxnMode::Autocommit || !p.run->kept->current())) {
      // What the answer was made from may have changed since it was
      // prepared (or a block sees its own changes).
      if (auto failed = compute_instead()) return *failed;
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
      if (auto failed = compute_instead()) return *failed;
      if (!bind_parameters(p, portal)) return Exec::Error;
      portal.stream = std::make_unique<Stream>();
      begin_running();
      started =
          engine::start_streaming(p.stmt->get(), portal.stream->result,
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
  } else {
    begin_running();
  }
  Stream& s = *portal.stream;
  std::uint64_t sent_now = 0;
  std::uint64_t count = 0;
  bool have_count = false;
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
        break;
      }
      if (s.size == 0) continue;
    }
    if (p.count_result) {
      if (!have_count) {
        duckdb_vector v = duckdb_data_chunk_get_vector(s.chunk.get(), 0);
        const auto* data = static_cast<const std::int64_t*>(duckdb_vector_get_data(v));
        count = data[s.offset] < 0 ? 0 : static_cast<std::uint64_t>(data[s.offset]);
        have_count = true;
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
      to = std::min<idx_t>(to, s.offset + (static_cast<std::uint64_t>(max_rows) - sent_now));
    auto enc = s.encoder->encode(s.chunk.get(), s.offset, to, out_);
    if (!enc) {
      end_running();
      close_open_stream();
      send_error(enc.error().sqlstate, enc.error().message);
      return Exec::Error;
    }
    sent_now += to - s.offset;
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
    if (max_rows > 0 && sent_now >= static_cast<std::uint64_t>(max_rows)) {
      s.source.stop();
      end_running();
      return Exec::Suspended;
    }
  }
  end_running();
  // As with a resumed portal elsewhere, the count is that of this Execute.
  std::uint64_t rows = sent_now;
  close_open_stream();
  if (p.run && p.run->output && !place_output(*p.run->output)) return Exec::Error;
  tag = command_tag(*p.run, p.count_result ? std::optional(count) : std::nullopt, rows);
  return Exec::Done;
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
