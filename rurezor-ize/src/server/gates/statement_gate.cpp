/*
 * Runs statements on the workspace engine, singly, as a batch in one transaction, or as a bounded
 * query or export. The read-only and search-path guards change the engine only while the caller
 * holds them, so they are taken before the statement and kept until it ends.
 */
#include "server/gates/statement_gate.hpp"

#include "server/sql_layout.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

engine::ReadOnlyScope StatementGate::read_only() {
  return engine::ReadOnlyScope(engine_.connection());
}

Result<engine::SearchPathGuard> StatementGate::scope_search_path(std::string_view alias) {
  return engine_.scope_search_path(alias);
}

Result<std::uint64_t> StatementGate::execute(std::string_view sql) {
  return engine_.execute(sql);
}

Result<engine::BatchResult> StatementGate::execute_in_transaction(
    const std::vector<std::string>& sql) {
  // The batch runs on the connection the transaction hands over, so its statements share that
  // transaction; the inner lambda only lays out each statement's text for the answer.
  return engine_.with_transaction([&](orvandb::Connection& conn) {
    return engine::run_statement_batch(conn, sql,
                                       [](std::string_view one) { return format_sql(one); });
  });
}

Result<chart::HeldRows> StatementGate::query_rows_bounded(std::string_view sql,
                                                          std::uint64_t keep) {
  return chart::query_rows_bounded(engine_, sql, keep);
}

exports::ExportResult StatementGate::export_data(const exports::ExportRequest& request) {
  return exports::export_data(engine_, request);
}

void StatementGate::look_before_change(std::optional<std::string_view> database) {
  table_catalog::look_before_change(engine_, database);
}

void StatementGate::forget_catalog(std::string_view key) {
  engine_.forget_catalog(key);
}

}  // namespace rurezor::server
