/*
 * Links each prompt name to the input schema of its argument record and serves two views of it:
 * the schema itself and a flat argument list derived from it. Both lookups walk the same table and
 * give null for a name without a row there.
 */
#include <array>
#include <utility>

#include "server/params/params.hpp"

namespace rurezor::server::params {
namespace {

using Json = nlohmann::ordered_json;
using SchemaOf = const Json& (*)();

// Holds functions rather than schemas, so a schema is built only when its row is first called.
constexpr std::array<std::pair<std::string_view, SchemaOf>, 4> kPrompts = {{
    {"data-quality", &DataQualityArgs::input_schema},
    {"analyze-table", &AnalyzeTableArgs::input_schema},
    {"compare-tables", &CompareTablesArgs::input_schema},
    {"suggest-queries", &SuggestQueriesArgs::input_schema},
}};

template <std::size_t N>
SchemaOf find(const std::array<std::pair<std::string_view, SchemaOf>, N>& table,
              std::string_view name) {
  for (const auto& [key, schema_of] : table) {
    if (key == name) return schema_of;
  }
  return nullptr;
}

// The prompt list declares one argument per property, in order, with its description and
// whether the schema lists it as required.
std::vector<PromptArgument> arguments_of(const Json& schema) {
  std::vector<PromptArgument> out;
  // Either branch yields a temporary Json, which the const reference keeps alive to the end of the
  // function.
  const Json& required = schema.contains("required") ? schema["required"] : Json::array();
  for (const auto& [name, property] : schema["properties"].items()) {
    PromptArgument argument;
    argument.name = name;
    argument.description = property.value("description", "");
    for (const auto& r : required) argument.required = argument.required || r == name;
    out.push_back(std::move(argument));
  }
  return out;
}

}  // namespace

const Json* prompt_schema(std::string_view prompt) {
  const SchemaOf schema_of = find(kPrompts, prompt);
  return schema_of ? &schema_of() : nullptr;
}

const std::vector<PromptArgument>* prompt_arguments(std::string_view prompt) {
  // Filled on the first call for all prompts at once; entry i belongs to row i of kPrompts, which
  // the search below relies on.
  static const std::array<std::vector<PromptArgument>, kPrompts.size()> lists = [] {
    std::array<std::vector<PromptArgument>, kPrompts.size()> out;
    for (std::size_t i = 0; i < kPrompts.size(); ++i) out[i] = arguments_of(kPrompts[i].second());
    return out;
  }();
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    if (kPrompts[i].first == prompt) return &lists[i];
  }
  return nullptr;
}

}  // namespace rurezor::server::params
