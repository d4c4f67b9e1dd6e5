/*
 * Binds tool names to the functions that run them. A constant table pairs each name with its body;
 * tool_router walks it, adds a description and an input schema looked up by that name, and fills a
 * new router. Schemas come through a cache, so building another router can reuse them.
 */
#include "server/tool_router.hpp"

#include "platform/mcp/schema_cache.hpp"
#include "server/params/params.hpp"
#include "server/tool_bodies.hpp"
#include "server/tool_descriptions.hpp"

namespace rurezor::server {

namespace {

using Body = ToolOutcome (*)(ToolCallContext&);

// The name is the only key to the description and the schema. A misspelt one still compiles, but
// gets an empty description and the bare schema below.
struct Registration {
  const char* name;
  Body body;
};

// Registration order; listings sort by name.
constexpr Registration kTools[] = {
    {"query_data", tool_query_data},
    {"query_file", tool_query_file},
    {"load_data", tool_load_data},
    {"load_file", tool_load_file},
    {"load_files", tool_load_files},
    {"load_iceberg", tool_load_iceberg},
    {"query", tool_query},
    {"execute", tool_execute},
    {"sample", tool_sample},
    {"chart", tool_chart},
    {"watch_directory", tool_watch_directory},
    {"unwatch_directory", tool_unwatch_directory},
    {"describe", tool_describe},
    {"inspect_file", tool_inspect_file},
    {"export", tool_export},
    {"save_query", tool_save_query},
    {"delete_query", tool_delete_query},
    {"set_table_metadata", tool_set_table_metadata},
    {"status", tool_status},
    {"get_readme", tool_get_readme},
    {"attach_database", tool_attach_database},
    {"detach_database", tool_detach_database},
    {"list_attached_databases", tool_list_attached_databases},
    {"copy_query", tool_copy_query},
};

platform::mcp::Tool definition(std::string_view name) {
  platform::mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(tool_description(name));
  tool.input_schema = tool_input_schema_shared(name);
  return tool;
}

}  // namespace

std::shared_ptr<const Json> tool_input_schema_shared(std::string_view tool) {
  return platform::mcp::cached_schema(tool, [tool] {
    const Json* schema = params::tool_input_schema(tool);
    // A tool without a schema of its own is published as an object with no listed properties.
    return schema != nullptr ? *schema : Json{{"type", "object"}, {"properties", Json::object()}};
  });
}

ToolRouter tool_router() {
  ToolRouter router;
  for (const auto& tool : kTools) router.add(definition(tool.name), tool.body);
  return router;
}

std::optional<platform::mcp::Tool> get_tool(std::string_view name) {
  auto router = tool_router();
  const auto* route = router.find(name);
  if (route == nullptr) return std::nullopt;
  // The route points into the local router, so the definition is copied out before the router is
  // destroyed.
  return route->definition;
}

}  // namespace rurezor::server
