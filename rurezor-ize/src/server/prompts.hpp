#pragma once

#include <optional>
#include <string>

#include "platform/mcp/router.hpp"
#include "server/server.hpp"

namespace rurezor::server {

/// Everything a prompt route gets for one "prompts/get".
struct PromptCallContext {
  const OrvanDbServer& server;
  std::string name;
  /// The request's `arguments`; null when absent.
  Json arguments;
};

using PromptRouter = platform::mcp::PromptRouter<PromptCallContext>;

/// The four prompts with their argument definitions. Built per request.
PromptRouter prompt_router();

/// The unknown-prompt refusal: -32602 "prompt '{}' not found" with the available names.
platform::mcp::ErrorObject prompt_not_found(const PromptRouter& router, std::string_view name);

}  // namespace rurezor::server
