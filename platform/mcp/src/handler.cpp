/*
 * Turns one request into a reply. dispatch_request checks that the method belongs to a handler and
 * that its params are an object or null, then dispatch_known decodes them, calls the matching
 * ServerHandler method and encodes the result. Errors travel as ErrorObject values, while
 * exceptions derived from std::exception are caught in dispatch_request and answered there. Other
 * methods go to framework_default. The ServerHandler defaults describe a server that offers
 * nothing, so an override is needed just for what a server has.
 */
#include "platform/mcp/handler.hpp"

#include <exception>
#include <new>
#include <unordered_map>

#include "platform/log/log.hpp"

namespace platform::mcp {

// The default lists succeed and are empty, whereas the default look-ups by name or URI fail with
// invalid params.
Outcome<std::vector<Tool>> ServerHandler::list_tools(RequestContext&) {
  return std::vector<Tool>{};
}
Outcome<CallToolResult> ServerHandler::call_tool(CallToolParams, RequestContext&) {
  return std::unexpected(ErrorObject::invalid_params("tool not found"));
}
Outcome<std::vector<Prompt>> ServerHandler::list_prompts(RequestContext&) {
  return std::vector<Prompt>{};
}
Outcome<GetPromptResult> ServerHandler::get_prompt(GetPromptParams params, RequestContext&) {
  return std::unexpected(ErrorObject::invalid_params("prompt '" + params.name + "' not found"));
}
Outcome<std::vector<Resource>> ServerHandler::list_resources(RequestContext&) {
  return std::vector<Resource>{};
}
Outcome<std::vector<ResourceTemplate>> ServerHandler::list_resource_templates(RequestContext&) {
  return std::vector<ResourceTemplate>{};
}
Outcome<ReadResourceResult> ServerHandler::read_resource(UriParams params, RequestContext&) {
  return std::unexpected(ErrorObject::invalid_params("resource not found: " + params.uri));
}
// Refused as an unknown method and not as bad params, so the client sees a server without
// subscriptions.
Outcome<void> ServerHandler::subscribe(UriParams, RequestContext&) {
  return std::unexpected(ErrorObject::method_not_found("resources/subscribe"));
}
Outcome<void> ServerHandler::unsubscribe(UriParams, RequestContext&) {
  return std::unexpected(ErrorObject::method_not_found("resources/unsubscribe"));
}
void ServerHandler::on_notification(std::string_view, const Json&, const Peer&) {}

bool ServerHandler::may_block(std::string_view method) const {
  return method == "tools/call" || method == "prompts/get" || method == "resources/read" ||
         method == "resources/list";
}

bool ServerHandler::hands_reading_over_when_waiting(std::string_view, const Json&) const {
  return false;
}

// `tool` is empty when the params held no usable name. Building this text allocates too; if that
// throws, out_of_memory_reply falls back to an error without text.
Outcome<CallToolResult> ServerHandler::call_tool_out_of_memory(std::string_view tool) {
  return std::unexpected(
      ErrorObject::internal_error("Out of memory: '" + std::string(tool) +
                                  "' needed more memory than the server could get, and stopped"));
}

// No value means no objection. An unknown tool passes, which leaves it to the call itself to
// report it. A tool that states no task support counts as Forbidden, so a call with a task is
// refused.
std::optional<ErrorObject> check_task_support(const std::optional<Tool>& tool, bool has_task) {
  if (!tool) return std::nullopt;
  const TaskSupport support = tool->task_support.value_or(TaskSupport::Forbidden);
  if (support == TaskSupport::Required && !has_task) {
    return ErrorObject{error_code::kMethodNotFound, "Tool requires task-based invocation", {}};
  }
  if (support == TaskSupport::Forbidden && has_task) {
    return ErrorObject::invalid_params("Tool does not support task-based invocation");
  }
  return std::nullopt;
}

ErrorObject enqueue_tool_task(std::string_view tool_name) {
  platform::log::get("platform_mcp")->info("Enqueueing task for tool call: {}", tool_name);
  return ErrorObject::internal_error("Task processing not implemented");
}

// The last test is a prefix match: every name that begins with "tasks/" counts, whatever follows.
bool is_framework_method(std::string_view method) {
  return method == "ping" || method == "completion/complete" || method == "logging/setLevel" ||
         method.starts_with("tasks/");
}

namespace {

// Each name here needs its own branch in dispatch_known. A name added here alone would fall
// through to the end of that function, be asked for a "uri" and then be treated as an unsubscribe.
const std::string_view kKnownHandlerMethods[] = {
    "initialize",
    "tools/list",
    "tools/call",
    "prompts/list",
    "prompts/get",
    "resources/list",
    "resources/templates/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
};

bool is_handler_method(std::string_view method) {
  for (auto m : kKnownHandlerMethods)
    if (m == method) return true;
  return false;
}

ErrorObject missing_field(std::string_view field) {
  return ErrorObject::invalid_params("invalid params: missing field `" + std::string(field) + "`");
}

ErrorObject wrong_type(std::string_view field, std::string_view expected) {
  return ErrorObject::invalid_params("invalid params: field `" + std::string(field) + "` must be " +
                                     std::string(expected));
}

// Null counts as missing, not as a wrong type; an empty string is accepted. With {"name": 5} the
// error says that field `name` must be a string.
Outcome<std::string> string_field(const Json& params, const char* field) {
  auto it = params.find(field);
  if (it == params.end() || it->is_null()) return std::unexpected(missing_field(field));
  if (!it->is_string()) return std::unexpected(wrong_type(field, "a string"));
  return it->get<std::string>();
}

// An optional object member: absent or null reads as absent.
Outcome<std::optional<Json>> object_field(const Json& params, const char* field) {
  auto it = params.find(field);
  if (it == params.end() || it->is_null()) return std::optional<Json>{};
  if (!it->is_object()) return std::unexpected(wrong_type(field, "an object"));
  return std::optional<Json>{*it};
}

Outcome<InitializeParams> decode_initialize(const Json& params) {
  InitializeParams out;
  // The whole params are kept, so the handler can still read members that are not decoded here.
  out.raw = params;
  auto info = params.find("clientInfo");
  if (info == params.end() || info->is_null()) return std::unexpected(missing_field("clientInfo"));
  if (!info->is_object()) return std::unexpected(wrong_type("clientInfo", "an object"));
  auto name = string_field(*info, "name");
  if (!name) return std::unexpected(name.error());
  out.client_name = std::move(*name);
  // The version is optional: absent or not a string, it leaves client_version as it was and the
  // request goes on. The name above is required.
  auto version = info->find("version");
  if (version != info->end() && version->is_string())
    out.client_version = version->get<std::string>();
  return out;
}

// Every list is answered whole, so no cursor was ever handed out: any cursor
// a client sends is one this server cannot continue from.
std::optional<ErrorObject> refuse_cursor(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("cursor");
  // A null cursor reads as none; a value of any other type is refused.
  if (it == params.end() || it->is_null()) return std::nullopt;
  return ErrorObject::invalid_params("invalid params: unknown pagination cursor");
}

bool is_list_method(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list";
}

template <class T>
Json list_json(const char* key, const std::vector<T>& items) {
  // Made an array from the start, so that no items give {"prompts":[]} and not a null member.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  Json out = Json::object();
  out[key] = std::move(list);
  return out;
}

// The answers that need no handler. For a method it does not know, the error's message is the bare
// method name.
Outcome<Reply> framework_default(std::string_view method) {
  if (method == "ping") return Json::object();
  if (method == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  return std::unexpected(ErrorObject::method_not_found(std::string(method)));
}

// Needs `method` to be one of kKnownHandlerMethods and `params` to be an object. Params are
// decoded before the handler is called, so a malformed request never reaches it. An error the
// handler returns is passed on unchanged, and exceptions are left to dispatch_request.
Outcome<Reply> dispatch_known(ServerHandler& handler, std::string_view method, const Json& params,
                              RequestContext& ctx) {
  if (method == "initialize") {
    auto decoded = decode_initialize(params);
    if (!decoded) return std::unexpected(decoded.error());
    return to_json(handler.initialize(*decoded, ctx));
  }
  if (is_list_method(method)) {
    if (auto refused = refuse_cursor(params)) return std::unexpected(std::move(*refused));
  }
  if (method == "tools/list") {
    auto tools = handler.list_tools(ctx);
    if (!tools) return std::unexpected(tools.error());
    // Already JSON text, joined from cached pieces, so unchanged tools are not encoded again.
    return RawJson{tools_list_text(*tools)};
  }
  if (method == "tools/call") {
    CallToolParams call;
    auto name = string_field(params, "name");
    if (!name) return std::unexpected(name.error());
    call.name = std::move(*name);
    auto arguments = object_field(params, "arguments");
    if (!arguments) return std::unexpected(arguments.error());
    call.arguments = std::move(*arguments);
    auto task = params.find("task");
    // Taken with its type unchecked, unlike `arguments`, which must be an object. Null reads as no
    // task.
    if (task != params.end() && !task->is_null()) call.task = *task;
    auto result = handler.call_tool(std::move(call), ctx);
    if (!result) return std::unexpected(result.error());
    auto pieces = call_tool_result_pieces(std::move(*result));
    // The first piece starts the reply and the others follow in `more` in the same order. They are
    // moved, so a large result is not joined into one string. There must be at least one piece for
    // front() to be valid.
    RawJson raw{std::move(pieces.front())};
    raw.more.assign(std::make_move_iterator(pieces.begin() + 1),
                    std::make_move_iterator(pieces.end()));
    return raw;
  }
  if (method == "prompts/list") {
    auto prompts = handler.list_prompts(ctx);
    if (!prompts) return std::unexpected(prompts.error());
    return list_json("prompts", *prompts);
  }
  if (method == "prompts/get") {
    GetPromptParams get;
    auto name = string_field(params, "name");
    if (!name) return std::unexpected(name.error());
    get.name = std::move(*name);
    auto arguments = object_field(params, "arguments");
    if (!arguments) return std::unexpected(arguments.error());
    get.arguments = std::move(*arguments);
    auto result = handler.get_prompt(std::move(get), ctx);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
  }
  if (method == "resources/list") {
    auto resources = handler.list_resources(ctx);
    if (!resources) return std::unexpected(resources.error());
    return list_json("resources", *resources);
  }
  if (method == "resources/templates/list") {
    auto templates = handler.list_resource_templates(ctx);
    if (!templates) return std::unexpected(templates.error());
    return list_json("resourceTemplates", *templates);
  }
  // The methods left (read, subscribe, unsubscribe) all take a "uri", so it is decoded once for
  // the three.
  auto uri = string_field(params, "uri");
  if (!uri) return std::unexpected(uri.error());
  if (method == "resources/read") {
    auto result = handler.read_resource(UriParams{std::move(*uri)}, ctx);
    if (!result) return std::unexpected(result.error());
    return RawJson{read_resource_result_text(*result)};
  }
  // Just one side of the choice is evaluated, so `uri` is moved from once.
  auto done = method == "resources/subscribe"
                  ? handler.subscribe(UriParams{std::move(*uri)}, ctx)
                  : handler.unsubscribe(UriParams{std::move(*uri)}, ctx);
  if (!done) return std::unexpected(done.error());
  return Json::object();
}

}  // namespace

// Gives {"tools":[A,B]} for two tools and {"tools":[]} for none. The text of each tool is cached
// by name, per thread, so no lock is needed.
std::string tools_list_text(const std::vector<Tool>& tools) {
  struct Cached {
    Tool tool;
    std::string text;
  };
  thread_local std::unordered_map<std::string, Cached> cache;
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const auto& tool : tools) {
    auto it = cache.find(tool.name);
    // The cached text is reused while these fields are equal. A field added to a tool's JSON has
    // to be compared here too, or a change to it would go on being answered with the old text.
    const bool same = it != cache.end() && it->second.tool.input_schema == tool.input_schema &&
                      it->second.tool.description == tool.description &&
                      it->second.tool.title == tool.title &&
                      it->second.tool.task_support == tool.task_support;
    if (!same) {
      // Replaces an outdated entry or adds a new one, and `it` then points at it in both cases.
      // Two tools of one name still come out right, since the text is copied out before the next
      // tool is looked at.
      it = cache.insert_or_assign(tool.name, Cached{tool, dump_compact(to_json(tool))}).first;
    }
    if (!first) out.push_back(',');
    first = false;
    out += it->second.text;
  }
  out += "]}";
  return out;
}

// Being noexcept, it does all work that can throw inside the try. A tool call is put to the
// handler, which may answer with a result instead of an error.
Outcome<Reply> out_of_memory_reply(ServerHandler& handler, std::string_view method,
                                   const Json& params) noexcept {
  try {
    if (method == "tools/call") {
      std::string_view tool;
      if (params.is_object()) {
        auto name = params.find("name");
        // A view into `params`, not a copy: memory is short here, and `params` outlives the call.
        if (name != params.end() && name->is_string()) tool = name->get_ref<const std::string&>();
      }
      auto result = handler.call_tool_out_of_memory(tool);
      if (!result) return std::unexpected(std::move(result).error());
      return RawJson{call_tool_result_text(*result)};
    }
    return std::unexpected(
        ErrorObject::internal_error("Out of memory: '" + std::string(method) +
                                    "' needed more memory than the server could get, and stopped"));
  } catch (...) {
    // Not even the small answer fits: the shortest one, with no text built.
    return std::unexpected(ErrorObject{error_code::kInternalError, {}, {}});
  }
}

Outcome<Reply> dispatch_request(ServerHandler& handler, std::string_view method, const Json& params,
                                RequestContext& ctx) {
  // Decided before the params are looked at, so a ping with an array as params is still answered.
  if (!is_handler_method(method)) return framework_default(method);
  // Stands in for null params, so the decoders can rely on an object and report the field that is
  // missing. Static, because `p` refers to it.
  static const Json kEmpty = Json::object();
  const Json& p = params.is_object() ? params : kEmpty;
  if (!params.is_null() && !params.is_object()) {
    return std::unexpected(ErrorObject::invalid_params("invalid params: expected an object"));
  }
  // bad_alloc derives from std::exception, so its handler has to stay first.
  try {
    return dispatch_known(handler, method, p, ctx);
  } catch (const std::bad_alloc&) {
    // What the request held is let go by now: a small answer can be built.
    return out_of_memory_reply(handler, method, p);
  } catch (const std::exception& e) {
    // The {:?} format quotes and escapes the text, so a line break in it cannot split the log
    // entry.
    platform::log::get("platform_mcp")
        ->error("request-failed method={} error={:?}", method, std::string(e.what()));
    return std::unexpected(ErrorObject::internal_error(e.what()));
  }
}

}  // namespace platform::mcp
