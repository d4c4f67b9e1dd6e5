/*
 * Serves the client's extended query messages, each of which builds on what the last one left.
 * Parse turns a single statement into a Prepared kept by name in statements_, Bind checks values
 * and formats against it and makes a Portal in portals_, and Execute picks the portal up by name
 * and runs it according to the statement's kind. Describe may come after either step and only
 * reads. Replies are appended to out_, while a failure sends an error in place of the normal
 * reply. Sync ends the round, and with it the portals when no transaction is open.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "process/log.hpp"
#include "server/session/session_state.hpp"
#include "wire/backend.hpp"

namespace orvand::server::session {

void Session::on_message(const wire::Parse& p) {
  log_statement(ctl_->id, p.sql);
  // Only a named statement is protected from being replaced. The unnamed one, with an empty name,
  // is overwritten at the end of a successful Parse.
  if (!p.statement.empty() && statements_.contains(std::string(p.statement))) {
    extended_error(state::kDuplicateObject,
                   "prepared statement \"" + std::string(p.statement) + "\" already exists");
    return;
  }
  auto parts = server_.router().split(p.sql);
  if (auto* r = std::get_if<engine::Refuse>(&parts)) {
    extended_error(r->sqlstate, r->message);
    return;
  }
  auto& stmts = std::get<std::vector<std::string>>(parts);
  if (stmts.size() > 1) {
    engine::Refuse r = server_.router().several_statements(stmts.size());
    extended_error(r.sqlstate, r.message);
    return;
  }
  auto prepared = std::make_shared<Prepared>();
  // An empty list, from a text that holds no statement, skips all classification and stores the
  // Prepared with its default kind.
  if (!stmts.empty()) {
    prepared->text = stmts[0];
    // Control is read from the text before the engine is asked, so that a failed transaction still
    // accepts the Commit or Rollback that ends it and refuses everything else without dispatching
    // it.
    Control control = sql::transaction_control(prepared->text);
    if (tx_ == Tx::Failed && control != Control::Commit && control != Control::Rollback) {
      extended_error(state::kInFailedTransaction, kInFailedTransactionText);
      return;
    }
    if (control != Control::None) {
      prepared->kind = Prepared::Kind::Control;
      prepared->control = control;
    } else if (server_.router().handled_by_shim(prepared->text)) {
      prepared->kind = Prepared::Kind::Shim;
    } else {
      engine::Outcome outcome = scope_->dispatch(conn_.get(), prepared->text, mode());
      // The outcome must be examined here, because the engine branch below moves the Run out of
      // it.
      if (!only_reads(outcome)) plans_may_change();
      if (auto* run = std::get_if<engine::Run>(&outcome)) {
        // Dispatch can also class a statement as transaction control when transaction_control did
        // not. The outer test admits three classes, so what is neither Begin nor Commit below is
        // Rollback.
        if (run->cls == StatementClass::Begin || run->cls == StatementClass::Commit ||
            run->cls == StatementClass::Rollback) {
          prepared->kind = Prepared::Kind::Control;
          prepared->control = run->cls == StatementClass::Begin    ? Control::Begin
                              : run->cls == StatementClass::Commit ? Control::Commit
                                                                   : Control::Rollback;
        } else if (run->copy_in) {
          extended_error(state::kSyntaxError, "COPY FROM STDIN is accepted only in a simple query");
          return;
        } else {
          auto err = prepare_engine(*prepared, std::move(*run), p.parameter_types);
          if (!err.empty()) {
            skip_to_sync_ = true;
            return;
          }
        }
      } else if (auto* reply = std::get_if<engine::Reply>(&outcome)) {
        prepared->kind = Prepared::Kind::Reply;
        prepared->reply_tag = reply->tag;
      } else if (auto* refuse = std::get_if<engine::Refuse>(&outcome)) {
        extended_error(refuse->sqlstate, refuse->message);
        return;
      } else if (auto* failed = std::get_if<engine::Failed>(&outcome)) {
        send_mapped(failed->type, failed->message);
        skip_to_sync_ = true;
        return;
      }
    }
  }
  // Reached only once every check has passed, so a refused Parse leaves an earlier unnamed
  // statement in place. Portals already bound to a replaced statement keep their own share of it.
  statements_[std::string(p.statement)] = std::move(prepared);
  wire::parse_complete(out_);
}

// All checks come before portals_ is touched, so a refused Bind leaves an existing portal of that
// name as it was.
void Session::on_message(const wire::Bind& b) {
  auto it = statements_.find(std::string(b.statement));
  if (it == statements_.end()) {
    extended_error(state::kInvalidSqlStatementName,
                   "prepared statement \"" + std::string(b.statement) + "\" does not exist");
    return;
  }
  const auto& prepared = it->second;
  for (std::size_t i = 0; i < b.parameter_formats.size(); ++i) {
    const auto f = b.parameter_formats[i];
    if (f != proto::format::kText && f != proto::format::kBinary) {
      // A format this server does not read: refused as a feature, so that a
      // driver keeps the connection.
      const std::size_t k = b.parameter_formats.size() == 1 ? 1 : i + 1;
      extended_error(state::kFeatureNotSupported,
                     "parameter format " + std::to_string(f) + " is not supported (parameter $" +
                         std::to_string(k) + "); send parameters as text (0) or binary (1)");
      return;
    }
  }
  // Only engine statements take parameters; for the other kinds a Bind that supplies even one
  // value is refused.
  std::size_t expected = prepared->kind == Prepared::Kind::Engine ? prepared->nparams : 0;
  if (b.parameters.size() != expected) {
    extended_error(state::kProtocolViolation,
                   "bind message supplies " + std::to_string(b.parameters.size()) +
                       " parameters, but prepared statement \"" + std::string(b.statement) +
                       "\" requires " + std::to_string(expected));
    return;
  }
  // A count result is reported in the command tag and not as rows, so it has no columns to format,
  // just like a statement that is not the engine's.
  std::size_t ncols = prepared->kind == Prepared::Kind::Engine && !prepared->count_result
                          ? prepared->plans.size()
                          : 0;
  std::vector<std::int16_t> formats(ncols, default_format_);
  // No code means the session default, one code applies to every column, and otherwise there must
  // be one per column. With 4 columns, 0, 1 or 4 codes pass and 2 are refused.
  if (b.result_formats.size() == 1) {
    std::fill(formats.begin(), formats.end(), b.result_formats[0]);
  } else if (!b.result_formats.empty() && ncols != 0) {  // none to give them to: ignored
    if (b.result_formats.size() != ncols) {
      extended_error(state::kProtocolViolation,
                     "bind message has " + std::to_string(b.result_formats.size()) +
                         " result formats but query has " + std::to_string(ncols) + " columns");
      return;
    }
    formats.assign(b.result_formats.begin(), b.result_formats.end());
  }
  // A format a column cannot be given in is the statement's failure, not
  // the connection's: a driver that reads 08P01 as a broken link drops it.
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // Indexing the plans by i is sound because formats has exactly ncols entries, and that is
    // plans.size() whenever it is not zero. Defaults are checked here as well as codes the client
    // sent.
    const auto f = formats[i];
    const auto& plan = prepared->plans[i];
    if (f == proto::format::kText || f == proto::format::kOrvanBinary ||
        (f == proto::format::kBinary && encode::pg_binary_supported(plan))) {
      continue;
    }
    const std::string what =
        f == proto::format::kBinary ? "binary format (1)" : "result format " + std::to_string(f);
    extended_error(state::kFeatureNotSupported,
                   what + " is not supported for column \"" + plan.name + "\" of type " +
                       encode::pg_type_name(plan.oid) + "; ask for its result as text (0)");
    return;
  }
  std::string name(b.portal);
  if (!name.empty() && portals_.contains(name)) {
    extended_error(state::kDuplicateObject, "portal \"" + name + "\" already exists");
    return;
  }
  // Matters for the unnamed portal, since a named one cannot exist at this point. open_stream_ may
  // still point at the old portal, so it is closed before the assignment below overwrites it.
  close_portal(name);
  Portal portal;
  // Sharing the Prepared lets the portal outlive a Close or a new Parse of its statement.
  portal.prepared = prepared;
  portal.formats = std::move(formats);
  for (std::size_t i = 0; i < b.parameters.size(); ++i) {
    const auto& v = b.parameters[i];
    // Values are copied because they are bound to the engine only at Execute. An absent value
    // becomes nullopt and is bound as NULL, which keeps it distinct from an empty string.
    portal.params.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    portal.param_formats.push_back(b.parameter_formats.empty()       ? proto::format::kText
                                   : b.parameter_formats.size() == 1 ? b.parameter_formats[0]
                                                                     : b.parameter_formats[i]);
  }
  portals_[name] = std::move(portal);
  wire::bind_complete(out_);
}

void Session::on_message(const wire::Describe& d) {
  std::string name(d.name);
  if (d.kind == 'S') {
    auto it = statements_.find(name);
    if (it == statements_.end()) {
      extended_error(state::kInvalidSqlStatementName,
                     "prepared statement \"" + name + "\" does not exist");
      return;
    }
    const Prepared& p = *it->second;
    wire::parameter_description(out_, p.kind == Prepared::Kind::Engine
                                          ? std::span<const std::uint32_t>(p.param_oids)
                                          : std::span<const std::uint32_t>());
    // Result formats are not chosen until Bind, so a statement's columns are described as text. A
    // portal's are described with the formats it was bound with.
    describe_rows(p, std::vector<std::int16_t>(p.plans.size(), proto::format::kText));
    return;
  }
  auto it = portals_.find(name);
  if (it == portals_.end()) {
    extended_error(state::kInvalidCursorName, "portal \"" + name + "\" does not exist");
    return;
  }
  describe_rows(*it->second.prepared, it->second.formats);
}

void Session::on_message(const wire::Execute& e) {
  std::string name(e.portal);
  auto it = portals_.find(name);
  if (it == portals_.end()) {
    extended_error(state::kInvalidCursorName, "portal \"" + name + "\" does not exist");
    return;
  }
  Portal& portal = it->second;
  Prepared& p = *portal.prepared;
  // Checked again although Parse did so, since the transaction may have failed after the statement
  // was prepared.
  if (tx_ == Tx::Failed && !(p.kind == Prepared::Kind::Control && p.control != Control::Begin)) {
    extended_error(state::kInFailedTransaction, kInFailedTransactionText);
    return;
  }
  if (portal.invalidated) {
    extended_error(
        state::kObjectNotInPrerequisiteState,
        "portal \"" + name + "\" cannot be run: another statement ran on this connection");
    return;
  }
  // A finished engine portal repeats its saved tag and does not run again, so a second Execute of
  // an INSERT inserts nothing more.
  if (portal.done) {
    wire::command_complete(out_, portal.done_tag);
    return;
  }
  bool ok = true;
  switch (p.kind) {
    case Prepared::Kind::Empty:
      wire::empty_query_response(out_);
      break;
    case Prepared::Kind::Reply:
      wire::command_complete(out_, p.reply_tag);
      break;
    case Prepared::Kind::Control:
      ok = run_control(p.control);
      break;
    case Prepared::Kind::Shim:
      // Describe answers "no data" for this kind, so rows must not be sent to a client that was
      // told to expect none.
      ok = shim_statement(p.text, /*send_rows=*/false);
      break;
    case Prepared::Kind::Engine: {
      // Pinning belongs to the start of a run; a resumed portal already has its stream and skips
      // it.
      if (!portal.stream && !p.writes_nothing && !pin_read_only()) {
        ok = false;
        break;
      }
      std::string tag;
      // With describe false, columns that changed since Parse end in an error, not in a new row
      // description. A max_rows of 0 means no limit. For 250 rows and a limit of 100, two Executes
      // suspend after 100 rows each and the third finishes with a count of 50.
      Exec r = execute(p, portal, /*describe=*/false, e.max_rows, tag);
      // A suspended portal keeps its transaction up to the Sync.
      if (r != Exec::Suspended) unpin_read_only();
      // Returns before the portal is marked done and before the hold is released, so the next
      // Execute carries on from the same stream.
      if (r == Exec::Suspended) {
        wire::portal_suspended(out_);
        return;
      }
      if (r == Exec::Done) {
        wire::command_complete(out_, tag);
        portal.done = true;
        portal.done_tag = tag;
      }
      // Locks an autocommit statement holds while it runs end with it, not
      // with the prepared statement.
      if (tx_ == Tx::Idle && p.run) p.run->hold.reset();
      ok = r == Exec::Done;
      break;
    }
  }
  // After an error the protocol has the remaining messages discarded up to the Sync, so later
  // steps of a failed sequence do not run.
  if (!ok) skip_to_sync_ = true;
}

void Session::on_sync() {
  // Inside a transaction block portals survive the Sync, and a suspended one can be resumed in a
  // later round.
  if (tx_ == Tx::Idle) drop_portals();
  unpin_read_only();
  ready();
}

void Session::on_message(const wire::Close& c) {
  std::string name(c.name);
  if (c.kind == 'S') {
    // Closing an unknown name is no error: erase does nothing and the completion is still sent.
    statements_.erase(name);
  } else {
    close_portal(name);
  }
  wire::close_complete(out_);
}

// Also used by start_execution when it is asked to describe, so both paths give the same
// description for the same formats.
void Session::describe_rows(const Prepared& p, const std::vector<std::int16_t>& formats) {
  if (p.kind != Prepared::Kind::Engine || p.count_result || p.plans.empty()) {
    wire::no_data(out_);
    return;
  }
  // The returned position is handed to out_.end once all fields are written, so nothing else may
  // be appended to out_ in between.
  std::size_t at = wire::row_description_begin(out_, static_cast<std::uint16_t>(p.plans.size()));
  for (std::size_t i = 0; i < p.plans.size(); ++i) {
    const auto& plan = p.plans[i];
    wire::row_description_field(out_,
                                wire::FieldInfo{plan.name, plan.oid, plan.size, plan.typmod,
                                                i < formats.size() ? formats[i] : default_format_});
  }
  out_.end(at);
}

}  // namespace orvand::server::session
