#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/mcp/handler.hpp"
#include "platform/mcp/model.hpp"
#include "server/server.hpp"

namespace rurezor::saved_queries {
struct SavedQuery;
}

namespace rurezor::server {

/// What a served URI yields: a JSON value or a text with its own MIME type.
struct JsonBody {
  Json value;
};
struct TextBody {
  std::string mime_type;
  std::string text;
};
/// A JSON body already written: its pretty-printed text as a JSON string
/// literal, quotes included, copied into the answer as it is.
struct JsonLiteralBody {
  std::string literal;
};
using ResourceBody = std::variant<JsonBody, TextBody, JsonLiteralBody>;

/// No resource serves the URI.
struct NotServed {};
using ReadOutcome = std::variant<NotServed, errors::McpError, ResourceBody>;

/// The fixed resources, then three per table of the primary and two per saved
/// query. Never fails: what cannot be listed is left out.
std::vector<platform::mcp::Resource> list_resources(const OrvanDbServer& server);

/// The five URI templates, always the same.
std::vector<platform::mcp::ResourceTemplate> list_resource_templates();

/// Reads one URI exactly as received.
ReadOutcome read_resource(const OrvanDbServer& server, std::string_view uri);

/// The answer to a read of `query`'s result, run on `engine`: the object
/// {"name", "sql", "result" (every row), "stats"} pretty-printed and written
/// as a JSON string literal, the rows straight from the wire into it.
Result<std::string> saved_query_answer(EngineView& engine, const saved_queries::SavedQuery& query);

/// The body's text: a text as is, JSON pretty-printed with two-space indents.
std::string json_value_text(const ResourceBody& body);

/// The answer to "resources/read": one content item, the failure shape for
/// an error, or -32602 "Unknown resource URI: ..." when nothing serves the URI.
platform::mcp::Outcome<platform::mcp::ReadResourceResult> read_resource_answer(
    const OrvanDbServer& server, std::string_view uri);

// The texts of the readme and the CSV sample, built from fetched data.
Result<std::string> workspace_readme_text(const Json& stats, const std::vector<Json>& tables,
                                          bool read_only);
Result<std::string> csv_sample_text(const Json& sample);

/// "`name` type" for each column object with a string "name" and "type".
std::vector<std::string> column_descriptions(const Json& columns);
/// The string "name" of each schema entry, in order.
std::vector<std::string> column_names(const Json& schema);
/// A JSON value as a CSV field: null empty, strings bare, arrays and objects compact JSON.
std::string json_value_to_cell_text(const Json& value);

}  // namespace rurezor::server
