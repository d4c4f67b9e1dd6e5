#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/model.hpp"
#include "platform/mcp/peer.hpp"

namespace platform::mcp {

/// What a request handler knows about the request it serves.
struct RequestContext {
  Json id;    ///< the request id as the client sent it
  Peer peer;  ///< the requesting client; clone it to notify later
};

template <class T>
using Outcome = std::expected<T, ErrorObject>;

/// A server's answers, one member per request kind. Every member is called on
/// a task of its own and may run concurrently with the others. The defaults
/// are the framework's own answers; "ping", "completion/complete",
/// "logging/setLevel", the "tasks/..." methods and methods the protocol does
/// not define are always answered by the framework.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  virtual InitializeResult initialize(const InitializeParams& params, RequestContext& ctx) = 0;
  virtual Outcome<std::vector<Tool>> list_tools(RequestContext& ctx);
  virtual Outcome<CallToolResult> call_tool(CallToolParams params, RequestContext& ctx);
  virtual Outcome<std::vector<Prompt>> list_prompts(RequestContext& ctx);
  virtual Outcome<GetPromptResult> get_prompt(GetPromptParams params, RequestContext& ctx);
  virtual Outcome<std::vector<Resource>> list_resources(RequestContext& ctx);
  virtual Outcome<std::vector<ResourceTemplate>> list_resource_templates(RequestContext& ctx);
  virtual Outcome<ReadResourceResult> read_resource(UriParams params, RequestContext& ctx);
  virtual Outcome<void> subscribe(UriParams params, RequestContext& ctx);
  virtual Outcome<void> unsubscribe(UriParams params, RequestContext& ctx);
  /// Notifications after the handshake ("notifications/cancelled", ...); ignored by default.
  virtual void on_notification(std::string_view method, const Json& params, const Peer& peer);

  /// Whether requests of `method` may block (wait for a lock held across a
  /// tool call, run SQL). Those run as tasks of their own on the blocking pool,
  /// so that a slow call never holds up "ping" or a listing; the others are
  /// answered as soon as they are read.
  [[nodiscard]] virtual bool may_block(std::string_view method) const;

  /// Whether a blocking request (`may_block`) of `method` with `params` gives
  /// a `platform::WaitNotice` before every wait it may come to (its
  /// statement's answer, a lock another request holds, an engine being
  /// started). Such a request is served on the thread that read it, and
  /// reading passes to a thread of the blocking pool only when the notice
  /// comes (for a wait on a descriptor to read, only once the session's
  /// input or stop descriptor is readable first, see
  /// `platform::WaitNotice::before_read`); one that never waits costs no
  /// other thread's wake-up. Any other
  /// request hands reading over before it is served. False by default.
  [[nodiscard]] virtual bool hands_reading_over_when_waiting(std::string_view method,
                                                             const Json& params) const;

  /// The answer to a call of `tool` whose work, or the writing of whose
  /// answer, ran out of memory; asked once what it held was let go. By
  /// default the JSON-RPC internal error of `out_of_memory_reply`.
  virtual Outcome<CallToolResult> call_tool_out_of_memory(std::string_view tool);
};

/// The framework's task-support check on "tools/call": given the definition of
/// the named tool (none when no tool has the name) and whether the call asks to
/// run as a task, the refusal to answer, if any.
std::optional<ErrorObject> check_task_support(const std::optional<Tool>& tool, bool has_task);

/// The framework's task path for a "tools/call" that asked for a task and
/// passed the check. Tasks are not implemented: logs the enqueueing and gives
/// the refusal.
ErrorObject enqueue_tool_task(std::string_view tool_name);

/// A result already written as JSON text (listings whose members repeat
/// unchanged from request to request are written from a per-thread cache).
struct RawJson {
  std::string text;
  /// The rest of the text after `text`, in pieces written one after the
  /// other: a large answer made elsewhere goes out without being copied.
  std::vector<std::string> more = {};
};
using Reply = std::variant<Json, RawJson>;

/// Runs one decoded request through `handler` (or the framework's default)
/// and gives the result or the error to answer. Never throws.
Outcome<Reply> dispatch_request(ServerHandler& handler, std::string_view method, const Json& params,
                                RequestContext& ctx);

/// The answer to a request of `method` (with `params`) that ran out of
/// memory: for "tools/call" the handler's `call_tool_out_of_memory` result,
/// else the JSON-RPC internal error "Out of memory: …". Never throws; asked
/// once what the request held was let go.
Outcome<Reply> out_of_memory_reply(ServerHandler& handler, std::string_view method,
                                   const Json& params) noexcept;

/// The compact JSON text of a tool list {"tools": [...]}; each definition's
/// text is kept per thread and reused while the definition is unchanged.
std::string tools_list_text(const std::vector<Tool>& tools);

/// True for the methods that the framework answers itself, without a handler.
bool is_framework_method(std::string_view method);

}  // namespace platform::mcp
