// The registration table of the tools: what every row carries, that routing
// and the tool list come from it, and the one wrapper every call goes through.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/tools/tool_router.hpp"
#include "server/tools/tool_table.hpp"
#include "server_test_support.hpp"

namespace rurezor::server {
namespace {

using tools::Access;
using tools::Reach;
using tools::ToolRow;

// The table is first checked to hold rows, since the loop over an empty one would pass without
// checking anything. The checks on the schema's shape are ASSERTs because the lines after them
// read into it: indexing a constant JSON object by a key it lacks is not allowed.
TEST(ToolTable, EveryRowHasADescriptionAndAnObjectSchema) {
  ASSERT_FALSE(tools::tool_rows().empty());
  for (const ToolRow& row : tools::tool_rows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.description.empty());
    const Json& schema = row.input_schema();
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema.value("type", ""), "object");
    ASSERT_TRUE(schema.contains("properties"));
    EXPECT_TRUE(schema["properties"].is_object());
  }
}

TEST(ToolTable, ListingAndLookupsComeFromTheRows) {
  const auto listed = tool_router().list();
  // Equal sizes come first so that `names[i]` stays in range. With them, the name check at each
  // index shows that the list holds the same names as the rows, in sorted order, with none left
  // out or added.
  ASSERT_EQ(listed.size(), tools::tool_rows().size());
  std::vector<std::string> names;
  for (const ToolRow& row : tools::tool_rows()) names.emplace_back(row.name);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].name);
    EXPECT_EQ(listed[i].name, names[i]);  // sorted by name
    const ToolRow* row = tools::find_tool_row(listed[i].name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(listed[i].description, row->description);
    ASSERT_NE(listed[i].input_schema, nullptr);
    EXPECT_EQ(*listed[i].input_schema, row->input_schema());
    // This compares addresses, not contents: the lookup has to hand out the row's own schema
    // object, so `input_schema()` must return a reference to the same object on every call.
    EXPECT_EQ(tool_input_schema(listed[i].name), &row->input_schema());
    EXPECT_EQ(tool_description(listed[i].name), row->description);
    auto definition = get_tool(listed[i].name);
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->description, row->description);
  }
}

TEST(ToolTable, NamesThatAreNoToolHaveNothing) {
  // Near misses of the real name "query" show that a lookup is exact: it neither folds case nor
  // trims spaces. Absence is reported by a null pointer, an empty description or an empty result,
  // depending on the function.
  for (const char* name : {"", "Query", "query ", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tools::find_tool_row(name), nullptr);
    EXPECT_EQ(tool_input_schema(name), nullptr);
    EXPECT_TRUE(tool_description(name).empty());
    EXPECT_FALSE(get_tool(name));
  }
}

TEST(ToolTable, TheWritingToolsAreTheOnesRefusedInReadOnlySessions) {
  std::set<std::string> writing;
  for (const ToolRow& row : tools::tool_rows())
    if (row.access == Access::Writes) writing.emplace(row.name);
  // Access is separate from the gate a row reaches: `query_data` and `query_file` reach
  // `Reach::Loads` just as `load_file` does, yet they are not writing tools. A row newly marked
  // `Access::Writes` fails this test until its name is added here.
  const std::set<std::string> expected = {
      "copy_query", "delete_query", "execute",    "load_data",          "load_file",
      "load_files", "load_iceberg", "save_query", "set_table_metadata", "watch_directory"};
  EXPECT_EQ(writing, expected);
}

// Which gate of the workspace engine behind the engine view each tool
// reaches. A row's column and its body's context type agree, or the table
// does not build (`row<>`), so this table is the bodies' own; no row reaches
// the whole engine.
TEST(ToolTable, EveryToolNamesTheGateItReaches) {
  const std::map<std::string, Reach> expected = {
      {"attach_database", Reach::Attachments},
      {"chart", Reach::Statements},
      {"copy_query", Reach::Copies},
      {"delete_query", Reach::SavedQueries},
      {"describe", Reach::Catalog},
      {"detach_database", Reach::Attachments},
      {"execute", Reach::Statements},
      {"export", Reach::Statements},
      {"get_readme", Reach::View},
      {"inspect_file", Reach::View},
      {"list_attached_databases", Reach::View},
      {"load_data", Reach::Loads},
      {"load_file", Reach::Loads},
      {"load_files", Reach::Loads},
      {"load_iceberg", Reach::Loads},
      {"query", Reach::Statements},
      {"query_data", Reach::Loads},
      {"query_file", Reach::Loads},
      {"sample", Reach::View},
      {"save_query", Reach::SavedQueries},
      {"set_table_metadata", Reach::Catalog},
      {"status", Reach::View},
      {"unwatch_directory", Reach::View},
      {"watch_directory", Reach::View},
  };
  std::map<std::string, Reach> reaches;
  for (const ToolRow& row : tools::tool_rows()) reaches.emplace(row.name, row.reach);
  // Comparing whole maps checks names as well as gates, so a tool that is added, removed or
  // renamed fails here until the expected table follows.
  EXPECT_EQ(reaches, expected);
}

// The wrapper, driven through probe rows whose bodies only note that they ran.
std::vector<std::string> probe_runs;

// Noting the SQL text, not just the fact of a run, lets a test see that the record read from the
// arguments reached the body.
ToolOutcome probe_body(ToolCallContext&, params::QueryParams record) {
  probe_runs.push_back(record.sql);
  return json_tool_result(Json("ran"));
}

ToolOutcome no_arguments_body(ToolCallContext&, params::NoArguments) {
  probe_runs.emplace_back("-");
  return json_tool_result(Json("ran"));
}

// The two probes share name, description and body and differ only in access, so a different
// outcome in the same session can come only from that column.
constexpr ToolRow kWritingProbe = tools::row<probe_body>("probe", "d", Access::Writes);
constexpr ToolRow kReadingProbe = tools::row<probe_body>("probe", "d", Access::Reads);
constexpr ToolRow kNoArguments = tools::row<no_arguments_body>("bare", "d", Access::Reads);

struct Call {
  explicit Call(bool read_only)
      : server(OrvanDbServer::make_with(
            std::nullopt, {.read_only = read_only},
            testing::fake_services(std::make_shared<testing::EngineScript>()))) {}

  // Calls the row directly, without a lookup by name, because the probe rows are not in the tool
  // table. The notes are cleared first, so afterwards `probe_runs` tells of this call alone, even
  // when one `Call` is used several times.
  ToolOutcome run(const ToolRow& row, Json arguments) {
    probe_runs.clear();
    ToolCallContext ctx{server, std::string(row.name), std::move(arguments), request};
    return row.call(row, ctx);
  }

  OrvanDbServer server;
  platform::mcp::RequestContext request{Json(1), {}};
};

TEST(ToolWrapper, ReadsTheRecordBeforeTheReadOnlyRefusal) {
  Call call(/*read_only=*/true);
  // The session would refuse this tool anyway, so getting the invalid-parameters code for a number
  // in `sql` shows that the arguments are read first. This failure is the error side of the
  // outcome, whereas the refusal below is a tool result with `is_error` set.
  auto bad = call.run(kWritingProbe, Json{{"sql", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_TRUE(probe_runs.empty());

  auto refused = call.run(kWritingProbe, Json{{"sql", "SELECT 1"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->is_error, true);
  const Json& error = (*refused->structured_content)["error"];
  EXPECT_EQ(error["code"], "READ_ONLY_VIOLATION");
  EXPECT_EQ(error["message"], "Operation 'probe' is not permitted in read-only mode");
  EXPECT_TRUE(probe_runs.empty());
}

TEST(ToolWrapper, RunsTheBodyWithTheRecordWhenAllowed) {
  struct Case {
    bool read_only;
    const ToolRow* row;
  };
  // These are the three allowed pairs of session and access; the fourth, a writing tool in a
  // read-only session, is the refusal tested above. Comparing the whole vector also shows that the
  // body ran exactly once.
  for (const Case& c :
       {Case{true, &kReadingProbe}, Case{false, &kReadingProbe}, Case{false, &kWritingProbe}}) {
    Call call(c.read_only);
    auto ran = call.run(*c.row, Json{{"sql", "SELECT 1"}});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->is_error, false);
    EXPECT_EQ(probe_runs, std::vector<std::string>{"SELECT 1"});
  }
}

TEST(ToolWrapper, ToolsWithoutArgumentsIgnoreWhatACallSends) {
  Call call(/*read_only=*/true);
  // Neither null nor a number is an object, and "x" is no known field, yet all three calls run the
  // body.
  for (const Json& arguments : {Json(nullptr), Json(5), Json{{"x", 1}}}) {
    SCOPED_TRACE(arguments.dump());
    auto ran = call.run(kNoArguments, arguments);
    ASSERT_TRUE(ran);
    EXPECT_EQ(probe_runs, std::vector<std::string>{"-"});
  }
  // The comparison is on text, so the order of the keys counts too: "type" before "properties".
  EXPECT_EQ(kNoArguments.input_schema().dump(), R"({"type":"object","properties":{}})");
}

// With a stand-in engine view, a tool whose row names a gate of the workspace
// engine answers INTERNAL_ERROR where its body opens it; a tool that gets
// by with the view answers from the view.
TEST(ToolWrapper, OnlyToolsReachingTheWorkspaceNeedOne) {
  Call call(/*read_only=*/false);
  const ToolRow* describe = tools::find_tool_row("describe");
  ASSERT_NE(describe, nullptr);
  // The gate is checked first, so that a changed row fails here and not as a puzzling answer
  // further down.
  ASSERT_EQ(describe->reach, Reach::Catalog);
  auto missing = call.run(*describe, Json{{"table", "t"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->is_error, true);
  const Json& error = (*missing->structured_content)["error"];
  EXPECT_EQ(error["code"], "INTERNAL_ERROR");
  EXPECT_EQ(error["message"], "The workspace engine is not available.");

  const ToolRow* sample = tools::find_tool_row("sample");
  ASSERT_NE(sample, nullptr);
  ASSERT_EQ(sample->reach, Reach::View);
  auto answered = call.run(*sample, Json{{"table", "t"}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->is_error, false);
  const Json& body = *answered->structured_content;
  EXPECT_EQ(body["table"], "t");
  // The call names only the table, so the 5 is the size used when none is given.
  EXPECT_EQ(body["sample_size"], 5);
}

}  // namespace
}  // namespace rurezor::server
