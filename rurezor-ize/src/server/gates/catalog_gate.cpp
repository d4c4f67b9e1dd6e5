/*
 * Hands table descriptions and catalog metadata updates to the workspace engine and the table
 * catalog and returns their results unchanged.
 */
#include "server/gates/catalog_gate.hpp"

#include "engine/engine.hpp"

namespace rurezor::server {

// The scope acts on the engine's own connection, so the caller keeps the returned object alive
// while its statements run.
engine::ReadOnlyScope CatalogGate::read_only() {
  return engine::ReadOnlyScope(engine_.connection());
}

Result<Json> CatalogGate::describe_table(const std::optional<std::string>& database,
                                         std::string_view table) {
  return engine_.describe_table_in(database, table);
}

Result<Json> CatalogGate::list_tables(const std::optional<std::string>& database) {
  return engine_.list_tables_json_in(database);
}

Result<table_catalog::CatalogEntry> CatalogGate::set_table_metadata(
    std::string_view table, const table_catalog::TableMetadataUpdate& update,
    std::optional<std::string_view> database) {
  return table_catalog::set_table_metadata(engine_, table, update, database);
}

}  // namespace rurezor::server
