/*
 * Answers the framework's calls for one server through overrides of platform::mcp::ServerHandler.
 * The calls share the single server record in server_, and the request's own context comes in by
 * reference beside the params. The list, tool, prompt, resource and subscription calls report
 * failure through Outcome, while initialize returns a bare result and has no error value to give.
 */
#pragma once

#include "platform/mcp/handler.hpp"
#include "server/server.hpp"

namespace rurezor::server {

/// The server's request handler: initialize, tools, prompts, resources and
/// subscriptions on one server record; everything else is the framework's.
class RequestHandler final : public platform::mcp::ServerHandler {
 public:
  // Takes the server by value and moves it into place, so the caller decides between giving it a
  // copy and handing over its own.
  explicit RequestHandler(OrvanDbServer server) : server_(std::move(server)) {}

  platform::mcp::InitializeResult initialize(const platform::mcp::InitializeParams& params,
                                             platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<std::vector<platform::mcp::Tool>> list_tools(
      platform::mcp::RequestContext& ctx) override;
  // The params come by value: the call owns its arguments and may move out of them.
  platform::mcp::Outcome<platform::mcp::CallToolResult> call_tool(
      platform::mcp::CallToolParams params, platform::mcp::RequestContext& ctx) override;
  /// The tool's INTERNAL_ERROR answer "Out of memory: …".
  platform::mcp::Outcome<platform::mcp::CallToolResult> call_tool_out_of_memory(
      std::string_view tool) override;
  platform::mcp::Outcome<std::vector<platform::mcp::Prompt>> list_prompts(
      platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<platform::mcp::GetPromptResult> get_prompt(
      platform::mcp::GetPromptParams params, platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<std::vector<platform::mcp::Resource>> list_resources(
      platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<std::vector<platform::mcp::ResourceTemplate>> list_resource_templates(
      platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<platform::mcp::ReadResourceResult> read_resource(
      platform::mcp::UriParams params, platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<void> subscribe(platform::mcp::UriParams params,
                                         platform::mcp::RequestContext& ctx) override;
  platform::mcp::Outcome<void> unsubscribe(platform::mcp::UriParams params,
                                           platform::mcp::RequestContext& ctx) override;
  // Gets no RequestContext and is const, so the answer has to come from the method name, the
  // params and the unchanged server record.
  [[nodiscard]] bool hands_reading_over_when_waiting(
      std::string_view method, const platform::mcp::Json& params) const override;

 private:
  OrvanDbServer server_;
};

}  // namespace rurezor::server
