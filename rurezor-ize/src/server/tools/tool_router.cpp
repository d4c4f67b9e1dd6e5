/*
 * Derives the router and the look-ups by name from the static tool table. A listed tool and one
 * fetched alone both go through `definition`, so they agree in name, description and schema.
 */
#include "server/tools/tool_router.hpp"

#include "platform/mcp/schema_cache.hpp"
#include "server/tools/tool_table.hpp"

namespace rurezor::server {

namespace {

std::shared_ptr<const Json> cached_input_schema(const tools::ToolRow& row) {
  return platform::mcp::cached_schema(row.name, [&row] { return row.input_schema(); });
}

platform::mcp::Tool definition(const tools::ToolRow& row) {
  platform::mcp::Tool tool;
  tool.name = std::string(row.name);
  tool.description = std::string(row.description);
  tool.input_schema = cached_input_schema(row);
  return tool;
}

}  // namespace

const Json* tool_input_schema(std::string_view tool) {
  const auto* row = tools::find_tool_row(tool);
  return row != nullptr ? &row->input_schema() : nullptr;
}

std::string_view tool_description(std::string_view tool) {
  const auto* row = tools::find_tool_row(tool);
  return row != nullptr ? row->description : std::string_view{};
}

ToolRouter tool_router() {
  ToolRouter router;
  for (const auto& row : tools::tool_rows()) {
    // The handler keeps a reference to the row, which stays valid because the table has static
    // storage. The row is passed back to its own wrapper, which reads the access and the name from
    // it.
    router.add(definition(row), [&row](ToolCallContext& ctx) { return row.call(row, ctx); });
  }
  return router;
}

std::optional<platform::mcp::Tool> get_tool(std::string_view name) {
  const auto* row = tools::find_tool_row(name);
  if (row == nullptr) return std::nullopt;
  return definition(*row);
}

}  // namespace rurezor::server
