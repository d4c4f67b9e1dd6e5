// `set_table_metadata`: the prose fields of a table's catalog row.

#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

ToolOutcome tool_set_table_metadata(WorkspaceCallContext& ctx,
                                    params::SetTableMetadataParams record) {
  table_catalog::TableMetadataUpdate update{record.source_url, record.source_description,
                                            record.purpose,    record.license,
                                            record.notes,      record.data_url};
  return tools::answer(ctx.server.with_engine([&](EngineView& engine) -> Result<Json> {
    auto ws = ctx.workspace(engine);
    if (!ws) return std::unexpected(std::move(ws).error());
    auto target = ctx.server.resolve_target_database(
        engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Write);
    if (!target) return std::unexpected(std::move(target).error());
    auto entry =
        table_catalog::set_table_metadata(**ws, record.table, update, target->alias_view());
    if (!entry) return std::unexpected(std::move(entry).error());
    return entry->to_json();
  }));
}

}  // namespace rurezor::server
