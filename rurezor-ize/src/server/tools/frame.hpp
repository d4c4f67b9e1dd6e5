#pragma once

// Steps the tool bodies share around their engine work.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "server/params/params.hpp"
#include "server/results.hpp"
#include "server/tool_call.hpp"

namespace rurezor::server::tools {

/// READ_ONLY_VIOLATION for a writing tool in a read-only session.
errors::McpError read_only_refusal(std::string_view operation);

/// Whole milliseconds since `started`, saturating.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);

/// The workspace engine behind the server's view; INTERNAL_ERROR for a view without one.
Result<engine::Engine*> workspace_of(EngineView& engine);

/// Reads the call's arguments into `Record`; a failure is the -32602 answer.
template <class Record>
platform::mcp::Outcome<Record> read_arguments(const ToolCallContext& ctx) {
  auto record = params::read<Record>(ctx.arguments);
  if (!record) return std::unexpected(platform::mcp::ErrorObject::invalid_params(record.error()));
  return std::move(*record);
}

/// A tool result from the outcome of the engine work.
inline ToolOutcome answer(Result<Json> result) {
  if (!result) return error_tool_result(std::move(result).error());
  return json_tool_result(std::move(*result));
}

}  // namespace rurezor::server::tools
