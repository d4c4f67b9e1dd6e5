#include <string>

#include "server/session/session_state.hpp"
#include "wire/backend.hpp"

namespace orvand::server::session {

// BEGIN, COMMIT and ROLLBACK with the block state kept here: the engine
// neither fails a block after every kind of error nor refuses COMMIT of
// an aborted one.
bool Session::run_control(Control control) {
  // A COMMIT makes a block's changes seen by every session; a ROLLBACK takes
  // back what plans of the block were made from.
  plans_may_change();
  auto query = [&](const char* sql, std::string* error, duckdb_error_type* type) {
    close_open_stream();
    engine::ResultOwner r;
    begin_running();
    duckdb_state st = duckdb_query(conn_.get(), sql, r.out());
    end_running();
    if (st != DuckDBSuccess) {
      if (error)
        *error = duckdb_result_error(r.get()) ? duckdb_result_error(r.get()) : "statement failed";
      if (type) *type = duckdb_result_error_type(r.get());
      return false;
    }
    return true;
  };
  switch (control) {
    case Control::None:
      return true;
    case Control::Begin: {
      if (tx_ != Tx::Idle) {
        warn(state::kActiveTransaction, "there is already a transaction in progress");
        wire::command_complete(out_, "BEGIN");
        return true;
      }
      std::string e;
      duckdb_error_type t = DUCKDB_ERROR_INVALID;
      if (!query("BEGIN TRANSACTION", &e, &t)) {
        send_mapped(t, e);
        return false;
      }
      tx_ = Tx::Block;
      wire::command_complete(out_, "BEGIN");
      return true;
    }
    case Control::Commit: {
      if (tx_ == Tx::Idle) {
        warn(state::kNoActiveTransaction, "there is no transaction in progress");
        wire::command_complete(out_, "COMMIT");
        return true;
      }
      if (tx_ == Tx::Failed) {
        query("ROLLBACK", nullptr, nullptr);
        tx_ = Tx::Idle;
        ro_pinned_ = false;
        scope_->on_transaction_end();
        wire::command_complete(out_, "ROLLBACK");
        return true;
      }
      std::string e;
      duckdb_error_type t = DUCKDB_ERROR_INVALID;
      bool ok = query("COMMIT", &e, &t);
      if (!ok) query("ROLLBACK", nullptr, nullptr);
      tx_ = Tx::Idle;
      ro_pinned_ = false;
      scope_->on_transaction_end();
      if (!ok) {
        send_mapped(t, e);
        return false;
      }
      wire::command_complete(out_, "COMMIT");
      return true;
    }
    case Control::Rollback: {
      if (tx_ == Tx::Idle) {
        warn(state::kNoActiveTransaction, "there is no transaction in progress");
        wire::command_complete(out_, "ROLLBACK");
        return true;
      }
      query("ROLLBACK", nullptr, nullptr);
      tx_ = Tx::Idle;
      ro_pinned_ = false;
      scope_->on_transaction_end();
      wire::command_complete(out_, "ROLLBACK");
      return true;
    }
  }
  return true;
}

}  // namespace orvand::server::session
