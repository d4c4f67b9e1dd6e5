#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/params/params.hpp"
#include "server/tools/tool_router.hpp"
#include "server/tools/tool_table.hpp"

namespace {

using nlohmann::ordered_json;
using namespace rurezor::server::params;
using rurezor::server::tool_input_schema;

// The published schemas, one file per tool, each checked by hand against the published contract
// once; any change to a description, a key or the key order shows up here.
// The folder comes from the build (a compiler cache may rewrite source paths).
const std::filesystem::path kGoldenDir = RZ_SCHEMA_GOLDEN_DIR;

// Every tool of the registration table.
std::vector<std::string_view> tool_names() {
  std::vector<std::string_view> out;
  for (const auto& row : rurezor::server::tools::tool_rows()) out.push_back(row.name);
  return out;
}

constexpr std::array<std::string_view, 4> kPrompts = {"data-quality", "analyze-table",
                                                      "compare-tables", "suggest-queries"};

ordered_json load_golden(const std::string& file) {
  std::ifstream in(kGoldenDir / file);
  EXPECT_TRUE(in) << "missing golden file " << (kGoldenDir / file);
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

TEST(ToolInputSchema, EqualsPublishedSchemaKeyOrderIncluded) {
  for (const auto tool : tool_names()) {
    SCOPED_TRACE(tool);
    const ordered_json* schema = tool_input_schema(tool);
    ASSERT_NE(schema, nullptr);
    const ordered_json golden = load_golden(std::string(tool) + ".json");
    // The dumps compare the order of keys at every depth, not only the content.
    EXPECT_EQ(schema->dump(2), golden.dump(2));
  }
}

TEST(ToolInputSchema, OneGoldenFilePerTool) {
  // A tool without its golden file, or a golden file of a tool that is gone, shows up here.
  std::set<std::string> golden;
  for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !file.starts_with("prompt-"))
      golden.insert(entry.path().stem().string());
  }
  std::set<std::string> tools;
  for (const auto tool : tool_names()) tools.emplace(tool);
  EXPECT_EQ(golden, tools);
}

TEST(PromptSchema, EqualsPublishedSchemaKeyOrderIncluded) {
  for (const auto prompt : kPrompts) {
    SCOPED_TRACE(prompt);
    const ordered_json* schema = prompt_schema(prompt);
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->dump(2), load_golden("prompt-" + std::string(prompt) + ".json").dump(2));
  }
}

TEST(ToolInputSchema, UnknownToolHasNone) {
  EXPECT_EQ(tool_input_schema("Query"), nullptr);
  EXPECT_EQ(tool_input_schema("query "), nullptr);
  EXPECT_EQ(tool_input_schema(""), nullptr);
  EXPECT_EQ(prompt_schema("data_quality"), nullptr);
  EXPECT_EQ(prompt_arguments("nope"), nullptr);
}

TEST(ToolInputSchema, SharedObjectIsReturnedEveryTime) {
  EXPECT_EQ(tool_input_schema("chart"), tool_input_schema("chart"));
  EXPECT_EQ(tool_input_schema("chart"), &ChartParams::input_schema());
}

TEST(ToolInputSchema, DefinitionsOnlyWhereNestedRecordsAreReached) {
  // Each generation starts with no definitions: reading load_files first must not leak its
  // definitions into records generated afterwards.
  ASSERT_NE(tool_input_schema("load_files"), nullptr);
  for (const auto tool : tool_names()) {
    SCOPED_TRACE(tool);
    const bool has_defs = tool == "load_files" || tool == "load_file" || tool == "copy_query";
    EXPECT_EQ(tool_input_schema(tool)->contains("$defs"), has_defs);
  }
}

TEST(ToolInputSchema, SameFromAnotherThread) {
  std::string other;
  std::thread([&] { other = tool_input_schema("load_files")->dump(); }).join();
  EXPECT_EQ(other, tool_input_schema("load_files")->dump());
}

TEST(PromptArguments, FollowTheRecordSchema) {
  const auto* compare = prompt_arguments("compare-tables");
  ASSERT_NE(compare, nullptr);
  ASSERT_EQ(compare->size(), 2u);
  EXPECT_EQ((*compare)[0].name, "table_a");
  EXPECT_EQ((*compare)[0].description, "First table to compare");
  EXPECT_TRUE((*compare)[0].required);
  EXPECT_EQ((*compare)[1].name, "table_b");
  EXPECT_TRUE((*compare)[1].required);

  const auto* suggest = prompt_arguments("suggest-queries");
  ASSERT_NE(suggest, nullptr);
  ASSERT_EQ(suggest->size(), 2u);
  EXPECT_EQ((*suggest)[0].name, "table");
  EXPECT_TRUE((*suggest)[0].required);
  EXPECT_EQ((*suggest)[1].name, "goal");
  EXPECT_EQ((*suggest)[1].description,
            "Optional goal or focus area (e.g. \"find top customers\", \"detect anomalies\")");
  EXPECT_FALSE((*suggest)[1].required);

  const auto* quality = prompt_arguments("data-quality");
  const auto* analyze = prompt_arguments("analyze-table");
  ASSERT_NE(quality, nullptr);
  ASSERT_NE(analyze, nullptr);
  EXPECT_EQ((*quality)[0].description, "Name of the table to assess");
  EXPECT_EQ((*analyze)[0].description, "Name of the table to analyze");
}

}  // namespace
