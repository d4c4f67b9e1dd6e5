// `list_attached_databases`: the registry's entries with their table counts.

#include "server/tools/attach_tools.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

// Adds `tables_visible` to a snapshot of the attachment registry. The whole loop runs inside
// with_engine because each count needs the engine.
ToolOutcome tool_list_attached_databases(ToolCallContext& ctx, params::NoArguments) {
  return tools::answer(ctx.server.with_engine([&](EngineView& engine) -> Result<Json> {
    Json list = Json::array();
    for (auto& entry : ctx.server.state()->attachments->snapshot_json()) {
      Json count = nullptr;
      // An entry without a string alias keeps a null count, as does one whose count fails, so
      // neither stops the rest from being listed.
      if (auto alias = entry.find("alias"); alias != entry.end() && alias->is_string())
        count = count_public_tables(engine, alias->get<std::string>());
      entry["tables_visible"] = std::move(count);
      list.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["attachments"] = std::move(list);
    return out;
  }));
}

}  // namespace rurezor::server
