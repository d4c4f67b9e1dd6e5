#include "server/handler.hpp"

#include "platform/mcp/service.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "server/prompts.hpp"
#include "server/resources.hpp"
#include "server/tools/tool_results.hpp"
#include "server/tools/tool_router.hpp"
#include "server/tools/tool_row.hpp"
#include "server/tools/tool_table.hpp"

namespace rurezor::server {

namespace mcp = platform::mcp;

mcp::InitializeResult RequestHandler::initialize(const mcp::InitializeParams& params,
                                                 mcp::RequestContext& ctx) {
  std::string label = params.client_name;
  if (!params.client_version.empty()) label += " " + params.client_version;
  server_.set_client_label(std::move(label));
  ctx.peer.set_peer_info(params.raw);
  return server_.get_info();
}

mcp::Outcome<std::vector<mcp::Tool>> RequestHandler::list_tools(mcp::RequestContext&) {
  return tool_router().list();
}

mcp::Outcome<mcp::CallToolResult> RequestHandler::call_tool(mcp::CallToolParams params,
                                                            mcp::RequestContext& ctx) {
  const bool has_task = params.task.has_value();
  // The row is looked up in the static table: no router (and no copy of every
  // definition) is built for one call.
  const auto* row = tools::find_tool_row(params.name);
  if (has_task) {
    if (auto refusal = mcp::check_task_support(get_tool(params.name), has_task)) {
      return std::unexpected(*refusal);
    }
    return std::unexpected(mcp::enqueue_tool_task(params.name));
  }
  if (row == nullptr) return std::unexpected(mcp::ErrorObject::invalid_params("tool not found"));
  ToolCallContext call{server_, params.name,
                       params.arguments ? std::move(*params.arguments) : Json(nullptr), ctx};
  return row->call(*row, call);
}

mcp::Outcome<mcp::CallToolResult> RequestHandler::call_tool_out_of_memory(std::string_view tool) {
  return error_tool_result(tools::out_of_memory(tool));
}

mcp::Outcome<std::vector<mcp::Prompt>> RequestHandler::list_prompts(mcp::RequestContext&) {
  return prompt_router().list();
}

mcp::Outcome<mcp::GetPromptResult> RequestHandler::get_prompt(mcp::GetPromptParams params,
                                                              mcp::RequestContext&) {
  auto router = prompt_router();
  const auto* route = router.find(params.name);
  if (route == nullptr) return std::unexpected(prompt_not_found(router, params.name));
  PromptCallContext call{server_, params.name,
                         params.arguments ? std::move(*params.arguments) : Json(nullptr)};
  return route->handler(call);
}

mcp::Outcome<std::vector<mcp::Resource>> RequestHandler::list_resources(mcp::RequestContext&) {
  return server::list_resources(server_);
}

mcp::Outcome<std::vector<mcp::ResourceTemplate>> RequestHandler::list_resource_templates(
    mcp::RequestContext&) {
  return server::list_resource_templates();
}

mcp::Outcome<mcp::ReadResourceResult> RequestHandler::read_resource(mcp::UriParams params,
                                                                    mcp::RequestContext&) {
  return read_resource_answer(server_, params.uri);
}

mcp::Outcome<void> RequestHandler::subscribe(mcp::UriParams params, mcp::RequestContext& ctx) {
  server_.state()->subscriptions->subscribe(std::move(params.uri), ctx.peer);
  return {};
}

mcp::Outcome<void> RequestHandler::unsubscribe(mcp::UriParams params, mcp::RequestContext&) {
  server_.state()->subscriptions->unsubscribe(params.uri);
  return {};
}

bool RequestHandler::hands_reading_over_when_waiting(std::string_view method,
                                                     const mcp::Json& params) const {
  // The tool's row says whether its every wait gives notice first (see
  // `tools::Waits`): such a call is served where it was read, and the
  // hand-over of reading to another thread is left until it has to wait.
  if (method != "tools/call" || !params.is_object()) return false;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return false;
  const auto* row = tools::find_tool_row(name->get_ref<const std::string&>());
  return row != nullptr && row->waits == tools::Waits::Announced;
}

std::expected<void, std::string> serve_stdio(OrvanDbServer server) {
  RequestHandler handler(std::move(server));
  // A stop signal ends the session as the end of its input does (the
  // handlers are installed once, at the program's start).
  const auto stop_fd = mcp::stop_on_signals();
  auto served = mcp::serve(handler, {.stop_fd = stop_fd.value_or(-1)});
  // A standard input that ends before any message (a run by hand stopped with
  // Ctrl-D, a probe that only starts the program) is a quiet end, not a failure.
  if (!served && !served.error().nothing_received)
    return std::unexpected(std::move(served).error().text);
  return {};
}

}  // namespace rurezor::server
