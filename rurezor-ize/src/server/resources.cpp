#include "server/resources.hpp"
#include "sql/statement_analyzer.hpp"

#include <chrono>
#include <limits>

#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/json_string.hpp"
#include "saved_queries/saved_queries.hpp"
#include "server/sql_layout.hpp"
#include "sql/statement_analyzer.hpp"
#include "stats/stats.hpp"

namespace rurezor::server {

using saved_queries::SavedQuery;

namespace {

using errors::ErrorCode;
using errors::McpError;
using platform::mcp::Resource;
using platform::mcp::ResourceTemplate;

// These limits drive both the engine calls and the listing's descriptions. The readme spells out 5
// and 20 in its own text, so it has to be changed along with them.
constexpr std::size_t kJsonSampleRows = 5;
constexpr std::size_t kCsvSampleRows = 20;

Resource entry(std::string uri, std::string name, std::string title, std::string description,
               std::string mime_type) {
  return Resource{std::move(uri), std::move(name), std::move(title), std::move(description),
                  std::move(mime_type)};
}

std::int64_t row_count_of(const Json& table) {
  auto it = table.find("row_count");
  if (it == table.end()) return 0;
  // The JSON type reports unsigned numbers as integers too, so the signed branch excludes them and
  // the unsigned one checks the range first. A count above the int64 maximum falls through to 0
  // rather than turning negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return 0;
}

// With no persistent database the store is asked with a null workspace and the engine is not
// entered at all; otherwise the listing runs inside with_engine, where the workspace pointer is
// obtained.
Result<std::vector<SavedQuery>> list_saved_queries(const OrvanDbServer& server) {
  auto& store = *server.state()->saved_queries;
  if (!server.state()->persistent_db) return store.list(nullptr);
  return server.with_engine([&](EngineView& engine) -> Result<std::vector<SavedQuery>> {
    return store.list(engine.workspace());
  });
}

Result<std::optional<SavedQuery>> lookup_saved_query(const OrvanDbServer& server,
                                                     std::string_view name) {
  auto& store = *server.state()->saved_queries;
  if (!server.state()->persistent_db) return store.get(name, nullptr);
  return server.with_engine([&](EngineView& engine) -> Result<std::optional<SavedQuery>> {
    return store.get(name, engine.workspace());
  });
}

// Folds an empty lookup into an error, so callers get either a query or a failure. A missing query
// uses the TableNotFound code, the same as a missing table.
Result<SavedQuery> find_saved_query(const OrvanDbServer& server, std::string_view name) {
  auto found = lookup_saved_query(server, name);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    return std::unexpected(McpError::make(ErrorCode::TableNotFound,
                                          "No saved query named '" + std::string(name) + "'"));
  }
  return std::move(**found);
}

// Truncates rather than rounds: 1,999,999 ns gives 1. A negative duration is cut to 0 before the
// cast, which would otherwise produce a huge unsigned value.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

// The query is looked up and classified before with_engine is entered for the run. The lookup may
// itself call with_engine, so the two calls follow one another instead of nesting.
Result<ResourceBody> saved_query_result(const OrvanDbServer& server, std::string_view name) {
  auto query = find_saved_query(server, name);
  if (!query) return std::unexpected(std::move(query).error());
  // The stored text is checked again: a query written into the store by other
  // means must not run a write when its result is read.
  if (engine::classify_statement(query->sql) != engine::StatementKind::ReadOnly) {
    return std::unexpected(McpError::make(
        ErrorCode::SqlError,
        "Saved query '" + query->name + "' is not read-only SQL and will not be run."));
  }
  return server.with_engine([&](EngineView& engine) -> Result<ResourceBody> {
    auto literal = saved_query_answer(engine, *query);
    if (!literal) return std::unexpected(std::move(literal).error());
    return JsonLiteralBody{std::move(*literal)};
  });
}

template <class T>
Result<ResourceBody> as_json_body(Result<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  return JsonBody{Json(std::move(*value))};
}

Json array_of(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Sets served to tell the caller whether a form matched; when it is false the returned error must
// be ignored. The name is all that precedes the suffix, so "a/b/schema" asks for table "a/b".
Result<ResourceBody> read_table_form(const OrvanDbServer& server, std::string_view rest,
                                     bool& served) {
  served = true;
  if (rest.size() >= 7 && ends_with(rest, "/schema")) {
    std::string name(rest.substr(0, rest.size() - 7));
    return server.with_engine([&](EngineView& engine) -> Result<ResourceBody> {
      auto tables = engine.list_tables_json();
      if (!tables) return std::unexpected(std::move(tables).error());
      for (auto& table : *tables) {
        auto n = table.find("name");
        if (n != table.end() && n->is_string() && n->get<std::string>() == name) {
          return JsonBody{std::move(table)};
        }
      }
      return std::unexpected(
          McpError::make(ErrorCode::TableNotFound, "Table '" + name + "' does not exist"));
    });
  }
  // The suffix includes the slash, so "orders/csv-sample" does not match here: the character
  // before "sample" is '-'. The order of these tests therefore does not matter.
  if (rest.size() >= 7 && ends_with(rest, "/sample")) {
    std::string name(rest.substr(0, rest.size() - 7));
    return as_json_body(server.with_engine([&](EngineView& engine) {
      return engine.sample_table(std::nullopt, name, kJsonSampleRows);
    }));
  }
  if (rest.size() >= 11 && ends_with(rest, "/csv-sample")) {
    std::string name(rest.substr(0, rest.size() - 11));
    auto sample = server.with_engine([&](EngineView& engine) {
      return engine.sample_table(std::nullopt, name, kCsvSampleRows);
    });
    if (!sample) return std::unexpected(std::move(sample).error());
    auto text = csv_sample_text(*sample);
    if (!text) return std::unexpected(std::move(text).error());
    return TextBody{"text/csv", std::move(*text)};
  }
  served = false;
  return std::unexpected(McpError::make(ErrorCode::InternalError, "not served"));
}

}  // namespace

// Builds the literal strictly in order: opening quote, escaped head, rows, closing bracket,
// escaped stats, closing quote. Everything appended must already be escaped, because the result is
// used as a finished literal. If the query fails, the partial text is discarded and the error
// returned.
Result<std::string> saved_query_answer(EngineView& engine, const SavedQuery& query) {
  // "name" and "sql" as the pretty writer lays out the whole object, up to
  // the opening of "result".
  Json head = Json::object();
  head["name"] = query.name;
  head["sql"] = format_sql(query.sql);
  std::string head_text = platform::mcp::dump_pretty(head);
  head_text.resize(head_text.size() - 2);  // its closing "\n}"
  head_text += ",\n  \"result\": [";
  std::string text = "\"";
  platform::mcp::append_escaped(text, head_text);

  // A steady clock keeps wall-clock changes out of the figure. The span covers running the query
  // and joining the pieces, but not writing the stats.
  const auto started = std::chrono::steady_clock::now();
  // Every row (the answer has no row cap), written once as text; none is
  // held as a JSON value. The saved statement runs read-only in the engine.
  const auto read_only = engine.read_only_statements();
  // The head goes in as the first piece, and text stays moved-from until it is reassigned below: a
  // single piece is moved back, several are joined.
  std::vector<std::string> pieces{std::move(text)};
  auto rows = engine.query_rows_escaped(query.sql, std::numeric_limits<std::size_t>::max(), pieces);
  if (!rows) return std::unexpected(std::move(rows).error());
  text = pieces.size() == 1 ? std::move(pieces.front()) : engine::joined_pieces(pieces);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The doubled backslash puts the two characters \n into the literal, since text is already in
  // escaped form. With rows the bracket goes on its own line; with none the array closes at once
  // as "result": []. The comma leads on to "stats".
  text += rows->written > 0 ? "\\n  ]," : "],";

  stats::QueryStats query_stats;
  query_stats.operation = "saved_query";
  query_stats.rows_returned = rows->written;
  query_stats.rows_scanned = 0;
  query_stats.elapsed_ms = whole_millis(elapsed);
  query_stats.result_size_bytes = rows->compact_size;
  // "stats", laid out at the same depth by the same writer.
  Json rest = Json::object();
  rest["stats"] = query_stats.to_json();
  // The final "}" of this dump closes the object that the head opened, whose own closing brace was
  // cut off above.
  const std::string rest_text = platform::mcp::dump_pretty(rest);
  platform::mcp::append_escaped(text, std::string_view(rest_text).substr(1));  // past its "{"
  text.push_back('"');
  return text;
}

std::vector<Resource> list_resources(const OrvanDbServer& server) {
  std::vector<Resource> out;
  out.push_back(entry("orvan://workspace", "Workspace Info", "Orvan Workspace",
                      "Workspace mode, table count, total rows, disk usage", "application/json"));
  out.push_back(entry("orvan://tables", "All Tables", "All Tables",
                      "List of all tables with column schemas and row counts", "application/json"));
  out.push_back(entry("orvan://readme", "Workspace Readme", "OrvanDB workspace readme",
                      "Markdown overview of the workspace: tables, row counts, related resources, "
                      "and tool hints for LLMs orienting themselves.",
                      "text/markdown"));

  auto tables = server.with_engine([](EngineView& engine) { return engine.list_tables_json(); });
  if (tables) {
    for (const auto& table : *tables) {
      auto n = table.find("name");
      if (n == table.end() || !n->is_string()) continue;
      const std::string name = n->get<std::string>();
      const auto rows = row_count_of(table);
      // Names go into the URI as they are, and read_resource cuts them back out as they are, so a
      // listed URI leads to the same name. Encoding them here would need matching decoding there.
      out.push_back(entry("orvan://tables/" + name + "/schema", "Schema of " + name,
                          name + " schema",
                          "Column schema and row count (" + std::to_string(rows) +
                              " rows) for table '" + name + "'",
                          "application/json"));
      out.push_back(entry("orvan://tables/" + name + "/sample", "Sample of " + name,
                          name + " sample (JSON)",
                          "First " + std::to_string(kJsonSampleRows) + " rows of '" + name +
                              "' as JSON, with schema",
                          "application/json"));
      out.push_back(entry(
          "orvan://tables/" + name + "/csv-sample", "CSV sample of " + name, name + " sample (CSV)",
          "First " + std::to_string(kCsvSampleRows) + " rows of '" + name + "' as CSV",
          "text/csv"));
    }
  }

  auto queries = list_saved_queries(server);
  if (queries) {
    for (const auto& q : *queries) {
      std::string d = q.description ? *q.description : "Saved read-only SQL query '" + q.name + "'";
      out.push_back(entry("orvan://queries/" + q.name + "/definition", "Query: " + q.name,
                          q.name + " (definition)",
                          "SQL + metadata for saved query '" + q.name + "'", "application/json"));
      out.push_back(entry("orvan://queries/" + q.name + "/result", "Result: " + q.name,
                          q.name + " (result)", d + " \u2014 re-runs on every read",
                          "application/json"));
    }
  }
  return out;
}

std::vector<ResourceTemplate> list_resource_templates() {
  return {
      {"orvan://tables/{name}/schema", "Table Schema", "Table Schema",
       "Column schema, types, nullability, and row count for a named table", "application/json"},
      {"orvan://tables/{name}/sample", "Table Sample (JSON)", "Table Sample",
       "First few rows of a named table as JSON, with schema. For a configurable row count use "
       "the `sample` tool instead.",
       "application/json"},
      {"orvan://tables/{name}/csv-sample", "Table Sample (CSV)", "Table Sample (CSV)",
       "First few rows of a named table as CSV, header-first, for spreadsheet and Pandas "
       "consumers.",
       "text/csv"},
      {"orvan://queries/{name}/definition", "Saved Query Definition", "Saved Query Definition",
       "Stored SQL plus metadata (description, created_at) for a saved query registered via the "
       "`save_query` tool.",
       "application/json"},
      {"orvan://queries/{name}/result", "Saved Query Result", "Saved Query Result",
       "Live result of a saved query. The stored SQL re-runs on every resource read \u2014 no "
       "caching, always fresh.",
       "application/json"},
  };
}

ReadOutcome read_resource(const OrvanDbServer& server, std::string_view uri) {
  auto settle = [](Result<ResourceBody> r) -> ReadOutcome {
    if (!r) return std::move(r).error();
    return std::move(*r);
  };
  if (uri == "orvan://workspace") {
    return settle(as_json_body(
        server.with_engine([](EngineView& engine) { return engine.workspace_stats(); })));
  }
  if (uri == "orvan://tables") {
    auto tables = server.with_engine([](EngineView& engine) { return engine.list_tables_json(); });
    if (!tables) return std::move(tables).error();
    return ResourceBody{JsonBody{Json{{"tables", array_of(std::move(*tables))}}}};
  }
  if (uri == "orvan://readme") {
    auto stats = server.with_engine([](EngineView& engine) { return engine.workspace_stats(); });
    if (!stats) return std::move(stats).error();
    // The stats are required but the table listing is not: if it fails, the readme is written from
    // an empty list and shows 0 tables.
    auto tables = server.with_engine([](EngineView& engine) { return engine.list_tables_json(); });
    auto text =
        workspace_readme_text(*stats, tables ? *tables : std::vector<Json>{}, server.read_only());
    if (!text) return std::move(text).error();
    return ResourceBody{TextBody{"text/markdown", std::move(*text)}};
  }
  constexpr std::string_view kTables = "orvan://tables/";
  if (uri.starts_with(kTables)) {
    bool served = false;
    auto body = read_table_form(server, uri.substr(kTables.size()), served);
    if (served) return settle(std::move(body));
    return NotServed{};
  }
  constexpr std::string_view kQueries = "orvan://queries/";
  if (uri.starts_with(kQueries)) {
    if (uri.size() >= 27 && ends_with(uri, "/definition")) {
      auto name = uri.substr(kQueries.size(), uri.size() - kQueries.size() - 11);
      auto query = find_saved_query(server, name);
      if (!query) return std::move(query).error();
      return ResourceBody{JsonBody{query->to_json()}};
    }
    if (uri.size() >= 23 && ends_with(uri, "/result")) {
      auto name = uri.substr(kQueries.size(), uri.size() - kQueries.size() - 7);
      return settle(saved_query_result(server, name));
    }
  }
  return NotServed{};
}

// A literal is parsed back to recover its plain text, with exceptions turned off; a malformed or
// non-string literal yields an empty string. The final get relies on the two branches before it
// having ruled out the other alternatives.
std::string json_value_text(const ResourceBody& body) {
  if (const auto* text = std::get_if<TextBody>(&body)) return text->text;
  if (const auto* literal = std::get_if<JsonLiteralBody>(&body)) {
    auto parsed = Json::parse(literal->literal, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string();
  }
  return platform::mcp::dump_pretty(std::get<JsonBody>(body).value);
}

platform::mcp::Outcome<platform::mcp::ReadResourceResult> read_resource_answer(
    const OrvanDbServer& server, std::string_view uri) {
  auto outcome = read_resource(server, uri);
  platform::mcp::TextResourceContents content;
  content.uri = std::string(uri);
  // Only a URI that nothing serves becomes a protocol error. A served read that failed is still a
  // successful reply, whose content is a JSON object with the failure under "error".
  if (std::holds_alternative<NotServed>(outcome)) {
    return std::unexpected(
        platform::mcp::ErrorObject::invalid_params("Unknown resource URI: " + std::string(uri)));
  }
  if (const auto* error = std::get_if<McpError>(&outcome)) {
    Json wrapped = Json::object();
    wrapped["error"] = error->to_json();
    content.mime_type = "application/json";
    content.text = platform::mcp::dump_pretty(wrapped);
  } else {
    auto& body = std::get<ResourceBody>(outcome);
    content.mime_type = std::holds_alternative<TextBody>(body) ? std::get<TextBody>(body).mime_type
                                                               : std::string("application/json");
    // The flag marks the text as already quoted and escaped, so the two assignments belong
    // together. Going through json_value_text instead would parse the whole result again just to
    // unescape it.
    if (auto* literal = std::get_if<JsonLiteralBody>(&body)) {
      content.text = std::move(literal->literal);
      content.text_is_literal = true;
    } else {
      content.text = json_value_text(body);
    }
  }
  platform::mcp::ReadResourceResult result;
  result.contents.push_back(std::move(content));
  return result;
}

}  // namespace rurezor::server
