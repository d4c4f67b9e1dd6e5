// `set_table_metadata`: the prose fields of a table's catalog row.

#include "server/gates/catalog_gate.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

ToolOutcome tool_set_table_metadata(CatalogCallContext& ctx,
                                    params::SetTableMetadataParams record) {
  // The values are matched by position, so their order must follow the fields of
  // `TableMetadataUpdate`; swapping two of the same type would still compile.
  table_catalog::TableMetadataUpdate update{record.source_url, record.source_description,
                                            record.purpose,    record.license,
                                            record.notes,      record.data_url};
  // The gate and the target are both obtained inside the lambda, since they depend on the engine
  // view. Each failure returns at once, so nothing is written unless both succeed.
  return tools::answer(ctx.server.with_engine([&](EngineView& engine) -> Result<Json> {
    auto gate = ctx.open(engine);
    if (!gate) return std::unexpected(std::move(gate).error());
    // Resolved for writing, before the catalog row is touched.
    auto target = ctx.server.resolve_target_database(
        engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Write);
    if (!target) return std::unexpected(std::move(target).error());
    auto entry = gate->set_table_metadata(record.table, update, target->alias_view());
    if (!entry) return std::unexpected(std::move(entry).error());
    return entry->to_json();
  }));
}

}  // namespace rurezor::server
