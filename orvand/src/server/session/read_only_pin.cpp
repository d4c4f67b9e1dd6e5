// Read-only sessions in the engine itself. The shim refuses by their leading
// words the statements that change a database; what a query may change as
// it runs (a sequence advanced by nextval() inside a SELECT, a macro that
// does it, a query() call) is caught by the engine's own rule that a
// transaction writes to one database only: every statement of a read-only
// session runs in a transaction that has already "written" to the session's
// private default (a DELETE from an empty table there), so any change to
// another database fails before it is applied.

#include <string>

#include "server/session/session_state.hpp"

namespace orvand::server::session {

namespace {

constexpr std::string_view kSecondDatabase =
    "a single transaction can only write to a single attached database";
constexpr std::string_view kWritePrefix = "Attempting to write to database \"";

}  // namespace

bool Session::run_pin_step(engine::PreparedOwner& slot, const std::string& sql, std::string* error,
                           duckdb_error_type* type) {
  engine::ResultOwner r;
  if (!slot) {
    duckdb_prepared_statement raw = nullptr;
    const bool prepared = duckdb_prepare(conn_.get(), sql.c_str(), &raw) == DuckDBSuccess;
    engine::PreparedOwner made(raw);
    if (!prepared) {
      const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
      if (error) *error = e ? e : "could not prepare the statement";
      if (type) *type = DUCKDB_ERROR_INVALID;
      return false;
    }
    slot = std::move(made);
  }
  if (duckdb_execute_prepared(slot.get(), r.out()) == DuckDBSuccess) return true;
  if (error)
    *error = duckdb_result_error(r.get()) ? duckdb_result_error(r.get()) : "statement failed";
  if (type) *type = duckdb_result_error_type(r.get());
  return false;
}

bool Session::pin_read_only() {
  if (!scope_ || !scope_->read_only() || ro_pinned_ || tx_ == Tx::Failed) return true;
  close_open_stream();
  std::string error;
  duckdb_error_type type = DUCKDB_ERROR_INVALID;
  if (tx_ == Tx::Idle) {
    if (!run_pin_step(ro_begin_, "BEGIN TRANSACTION", &error, &type)) {
      send_mapped(type, error);
      return false;
    }
    ro_internal_ = true;
  }
  if (!run_pin_step(ro_pin_, scope_->pin_statement(), &error, &type)) {
    // A block that wrote elsewhere before: it is no read-only transaction.
    unpin_read_only();
    send_mapped(type, error);
    return false;
  }
  ro_pinned_ = true;
  return true;
}

void Session::unpin_read_only() {
  if (!ro_internal_) return;
  close_open_stream();
  if (!run_pin_step(ro_rollback_, "ROLLBACK", nullptr, nullptr)) {
    // A failed statement may have ended the transaction already.
    engine::ResultOwner r;
    (void)duckdb_query(conn_.get(), "ROLLBACK", r.out());
  }
  ro_internal_ = false;
  ro_pinned_ = false;
}

bool Session::read_only_refusal(duckdb_error_type, std::string_view text) {
  // The type is not told where the engine refuses before execution.
  if (!ro_pinned_) return false;
  if (text.find(kSecondDatabase) == std::string_view::npos) return false;
  const auto at = text.find(kWritePrefix);
  if (at == std::string_view::npos) return false;
  const auto from = at + kWritePrefix.size();
  const auto end = text.find('"', from);
  if (end == std::string_view::npos) return false;
  const std::string database(text.substr(from, end - from));
  send_error(state::kReadOnlyTransaction, scope_->scrub("cannot change database \"" + database +
                                                        "\" in a read-only transaction"));
  return true;
}

bool Session::refuse_statement_type(duckdb_statement_type type, const engine::Run& run) {
  if (!scope_ || !scope_->read_only()) return false;
  if (type == DUCKDB_STATEMENT_TYPE_SELECT || type == DUCKDB_STATEMENT_TYPE_EXPLAIN ||
      type == DUCKDB_STATEMENT_TYPE_COPY)
    return false;
  std::string verb = run.tag.empty() ? std::string("this statement") : run.tag;
  if (const auto space = verb.find(' ');
      run.cls == StatementClass::Select && space != std::string::npos)
    verb.resize(space);
  send_error(state::kReadOnlyTransaction, "cannot execute " + verb + " in a read-only transaction");
  return true;
}

}  // namespace orvand::server::session
