#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mcp/handler.hpp"
#include "platform/mcp/model.hpp"

namespace platform::mcp {

/// Sorts definitions by name, byte by byte, the shorter name first where one
/// is a prefix of the other; stable.
template <class Def>
void sort_by_name(std::vector<Def>& defs) {
  std::stable_sort(defs.begin(), defs.end(),
                   [](const Def& a, const Def& b) { return a.name < b.name; });
}

/// A table of tools: definition and handler by exact name. `Ctx` is whatever
/// the server hands to its tool bodies (the call context).
template <class Ctx>
class ToolRouter {
 public:
  using Handler = std::function<Outcome<CallToolResult>(Ctx&)>;
  struct Route {
    Tool definition;
    Handler handler;
  };

  void add(Tool definition, Handler handler) {
    std::string name = definition.name;
    routes_.insert_or_assign(std::move(name), Route{std::move(definition), std::move(handler)});
  }

  [[nodiscard]] const Route* find(std::string_view name) const {
    auto it = routes_.find(std::string(name));
    return it == routes_.end() ? nullptr : &it->second;
  }

  /// Every definition, sorted by name.
  [[nodiscard]] std::vector<Tool> list() const {
    std::vector<Tool> out;
    out.reserve(routes_.size());
    for (const auto& [name, route] : routes_) out.push_back(route.definition);
    sort_by_name(out);
    return out;
  }

  /// Runs the route of `name`; -32602 "tool not found" when there is none.
  Outcome<CallToolResult> call(std::string_view name, Ctx& ctx) const {
    const Route* route = find(name);
    if (route == nullptr) return std::unexpected(ErrorObject::invalid_params("tool not found"));
    return route->handler(ctx);
  }

  [[nodiscard]] std::size_t size() const noexcept { return routes_.size(); }

 private:
  std::unordered_map<std::string, Route> routes_;
};

/// A table of prompts by exact name.
template <class Ctx>
class PromptRouter {
 public:
  using Handler = std::function<Outcome<GetPromptResult>(Ctx&)>;
  struct Route {
    Prompt definition;
    Handler handler;
  };

  void add(Prompt definition, Handler handler) {
    std::string name = definition.name;
    routes_.insert_or_assign(std::move(name), Route{std::move(definition), std::move(handler)});
  }

  [[nodiscard]] const Route* find(std::string_view name) const {
    auto it = routes_.find(std::string(name));
    return it == routes_.end() ? nullptr : &it->second;
  }

  [[nodiscard]] std::vector<Prompt> list() const {
    std::vector<Prompt> out;
    out.reserve(routes_.size());
    for (const auto& [name, route] : routes_) out.push_back(route.definition);
    sort_by_name(out);
    return out;
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& def : list()) out.push_back(def.name);
    return out;
  }

 private:
  std::unordered_map<std::string, Route> routes_;
};

/// The argument definitions of a prompt from the JSON Schema of its argument
/// record: one per property in property order, described by the property's
/// "description", required when listed in "required".
std::vector<PromptArgument> prompt_arguments_from_schema(const Json& schema);

}  // namespace platform::mcp
