/*
 * Keeps built schemas per thread and derives prompt arguments from a schema's properties.
 */
#include "platform/mcp/schema_cache.hpp"

#include <string>
#include <unordered_map>

#include "platform/mcp/router.hpp"

namespace platform::mcp {

std::shared_ptr<const Json> cached_schema(std::string_view key, const std::function<Json()>& make) {
  // Being per thread, the cache needs no lock, but `make` runs anew in each thread that asks. A
  // key must stand for one schema, since a hit ignores `make`.
  thread_local std::unordered_map<std::string, std::shared_ptr<const Json>> cache;
  std::string k(key);
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  auto schema = std::make_shared<const Json>(make());
  cache.emplace(std::move(k), schema);
  return schema;
}

// Missing or non-object properties give an empty list. With properties a and b and required ["b"],
// both are listed and `required` is set for b alone.
std::vector<PromptArgument> prompt_arguments_from_schema(const Json& schema) {
  std::vector<PromptArgument> out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  auto required = schema.find("required");
  for (const auto& [name, prop] : props->items()) {
    PromptArgument arg;
    arg.name = name;
    if (prop.is_object()) {
      auto d = prop.find("description");
      if (d != prop.end() && d->is_string()) arg.description = d->get<std::string>();
    }
    if (required != schema.end() && required->is_array()) {
      for (const auto& r : *required)
        if (r.is_string() && r.get<std::string>() == name) arg.required = true;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace platform::mcp
