/*
 * Forwards attaching, detaching and copying to the session's attachments and the workspace engine,
 * keeping no state beyond references to them. AttachGate holds the attachments directly, while
 * CopyGate reaches them through the server's state on each call. In both gates detaching and
 * forgetting are separate calls, so the caller has to pair them.
 */
#include "server/gates/attach_gate.hpp"

#include "engine/engine.hpp"
#include "engine/table_replace.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

Result<AttachmentView> AttachGate::attach(const attach::AttachRequest& request) {
  return attachments_.attach(engine_, request);
}

Result<bool> AttachGate::detach(std::string_view alias) {
  return attachments_.detach(engine_, alias);
}

// Both memories are keyed by alias, so clearing only one could let a new file under that alias
// meet the old file's entries.
void AttachGate::forget(std::string_view alias) {
  engine_.forget_catalog(alias);
  engine_.forget_tables_seen(alias);
}

Result<AttachmentView> CopyGate::attach(const attach::AttachRequest& request) {
  return server_.state()->attachments->attach(engine_, request);
}

Result<bool> CopyGate::detach(std::string_view alias) {
  return server_.state()->attachments->detach(engine_, alias);
}

void CopyGate::forget_catalog(std::string_view key) {
  engine_.forget_catalog(key);
}

const std::string& CopyGate::primary_alias() const {
  return engine_.primary_alias();
}

Result<engine::Rows> CopyGate::query_json(std::string_view sql) {
  return engine_.query_json(sql);
}

Result<std::uint64_t> CopyGate::execute(std::string_view sql) {
  return engine_.execute(sql);
}

Result<void> CopyGate::replace_table_with_query(std::string_view database, std::string_view table,
                                                std::string_view query) {
  return engine::replace_table_with_query(engine_, database, table, query);
}

Result<void> CopyGate::record_copy(std::string_view table,
                                   const std::optional<std::string>& load_params,
                                   std::int64_t row_count) {
  // The nullopt names no other database, so the row goes to the primary's catalog.
  return table_catalog::record_load(engine_, table, "copy_query", load_params, row_count, true,
                                    std::nullopt, server_.client_label());
}

}  // namespace rurezor::server
