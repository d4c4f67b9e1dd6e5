// The readme and CSV texts built from workspace data, and the fixed guide.

#include <gtest/gtest.h>

#include "server/resources.hpp"
#include "server/tools/readme_document.hpp"
#include "server/tools/tool_table.hpp"

namespace rurezor::server {
namespace {

// Malformed text throws here, so a typo in a case fails its test instead of passing on a discarded
// value.
Json parse(const char* text) {
  return Json::parse(text);
}

// Both readme tests expect this text word for word at the end, whether or not there are tables.
const char* const kToolHints =
    "## Tool hints\n"
    "\n"
    "- `query(sql)` — read-only SQL (SELECT / WITH / EXPLAIN / SHOW / VALUES).\n"
    "- `execute(sql)` — DDL/DML; `sql` is an array of statements, and a batch\n"
    "  of several data changes commits or rolls back as one (disabled in\n"
    "  read-only mode).\n"
    "- `sample(table, n)` — configurable row sample; the fixed-size\n"
    "  `orvan://tables/{name}/sample` resource uses n=5.\n"
    "- `inspect_file(path)` — dry-run schema inference before loading.\n"
    "- `chart(sql, chart_type, x, y, ...)` — render a PNG/SVG from a query.\n"
    "- `export(sql|table, path, format)` — write to CSV / Parquet / Arrow IPC / .orvan.\n";

// With no path in the status there is no path line, and an empty table list puts the loading
// advice where the table and the resource links would be.
TEST(WorkspaceReadme, NoTablesGoesStraightToTheHints) {
  auto text = workspace_readme_text(parse(R"({"has_persistent": false})"), {}, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("# OrvanDB workspace\n\n- Mode: **ephemeral-only**\n\n"
                               "- Tables: **0**\n\n_No tables loaded yet._ Use the `load_file` or "
                               "`load_data` tools to ingest CSV / JSON / Parquet / Arrow IPC data; "
                               "call `inspect_file` first if you're unsure of the schema.\n") +
                       kToolHints);
}

// Covers the fallbacks for incomplete data. A status without has_persistent gives the mode
// "unknown", not "ephemeral-only". Column x has no type and is left out of the cell. The second
// table has a number for a name, a string for a row count and no columns, so its row reads `?`, 0
// and an empty cell, yet it still counts towards the 2 tables. The resource links name only t.
TEST(WorkspaceReadme, TablesWithColumnsAndResources) {
  std::vector<Json> tables{
      parse(R"({"name": "t", "row_count": 3, "columns": [
        {"name": "id", "type": "INTEGER"}, {"name": "x"}, {"name": "s", "type": "TEXT"}]})"),
      parse(R"({"name": 5, "row_count": "many"})"),
  };
  auto text =
      workspace_readme_text(parse(R"({"ephemeral_path": "/e/scratch.orvan"})"), tables, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("# OrvanDB workspace\n\n- Mode: **unknown** (read-only)\n\n"
                               "- Path: `/e/scratch.orvan`\n\n- Tables: **2**\n\n## Tables\n\n"
                               "| Table | Rows | Columns |\n|---|---:|---|\n"
                               "| `t` | 3 | `id` INTEGER, `s` TEXT |\n| `?` | 0 |  |\n\n"
                               "## Related resources\n\n"
                               "- `orvan://tables/t/schema` — JSON schema and row count\n"
                               "- `orvan://tables/t/sample` — first 5 rows as JSON\n"
                               "- `orvan://tables/t/csv-sample` — first 20 rows as CSV\n\n") +
                       kToolHints);
}

// The sample is JSON text as a table sample would give it; csv is the exact output, line ends
// included.
struct CsvCase {
  const char* name;
  const char* sample;
  const char* csv;
};

// A null in a lone column is written as a quoted empty field, so the record does not become a
// blank line; with more columns a missing value is simply empty, as in "false,". An empty schema
// takes the header from the first row's keys in their written order, k before j. Nested values
// become compact JSON and are then quoted: [1,{"b":2}] has its inner quotes doubled. A row that is
// no object, such as 7, still gives one empty field per column, and a sample with neither schema
// nor rows gives no text at all.
const CsvCase kCsv[] = {
    {"plain", R"({"schema": [{"name": "a"}, {"name": "b"}], "rows": [{"a": 1, "b": "x"}]})",
     "a,b\n1,x\n"},
    {"null single column", R"({"schema": [{"name": "a"}], "rows": [{"a": null}]})", "a\n\"\"\n"},
    {"comma and quote",
     R"({"schema": [{"name": "a"}], "rows": [{"a": "x,y"}, {"a": "say \"hi\""}]})",
     "a\n\"x,y\"\n\"say \"\"hi\"\"\"\n"},
    {"line feed", R"({"schema": [{"name": "a"}], "rows": [{"a": "l1\nl2"}]})", "a\n\"l1\nl2\"\n"},
    {"header from first row", R"({"schema": [], "rows": [{"k": true, "j": 1.5}, {"k": false}]})",
     "k,j\ntrue,1.5\nfalse,\n"},
    {"nested values", R"({"schema": [{"name": "a"}], "rows": [{"a": [1, {"b": 2}]}]})",
     "a\n\"[1,{\"\"b\"\":2}]\"\n"},
    {"nothing", R"({})", ""},
    {"row not an object", R"({"schema": [{"name": "a"}, {"name": "b"}], "rows": [7]})", "a,b\n,\n"},
};

TEST(CsvSample, Records) {
  for (const auto& c : kCsv) {
    SCOPED_TRACE(c.name);
    auto text = csv_sample_text(parse(c.sample));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.csv);
  }
}

TEST(CsvSample, InvalidUtf8IsRefused) {
  Json sample = parse(R"({"schema": [{"name": "a"}]})");
  // The byte 0xff cannot occur in UTF-8 and the parser would reject it, so it is put into the
  // value after parsing.
  sample["rows"] = Json::array({Json::object({{"a", std::string("\xff")}})});
  auto text = csv_sample_text(sample);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, errors::ErrorCode::InternalError);
  EXPECT_TRUE(text.error().message.starts_with("CSV produced invalid UTF-8: "));
}

// Pins the guide's outline and ties it to the tool table, so a new heading or a new tool needs a
// matching change here or in the guide.
TEST(ReadmeDocument, HeadingsInOrderAndEveryLineEnded) {
  const std::string doc(tools::readme_document());
  // Must stop the test when it fails, since back() on an empty string is undefined.
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  std::vector<std::string> headings;
  std::size_t start = 0;
  bool in_code = false;
  while (start < doc.size()) {
    const auto end = doc.find('\n', start);
    const std::string line = doc.substr(start, end - start);
    // A line starting with # inside a fenced block is sample code, not a heading. The opening and
    // closing fences both flip the flag.
    if (line.starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with("#")) headings.push_back(line);
    // Steps over the newline; after the last ended line start equals the size and the loop stops.
    start = end + 1;
  }
  const std::vector<std::string> expected{"# OrvanDB MCP",
                                          "## What this is",
                                          "## When to use this MCP",
                                          "## Workspace model — queryable memory",
                                          "### Persistent as memory — when and how to use it",
                                          "### Routing data to a destination",
                                          "## Tool index",
                                          "### Query",
                                          "### Load",
                                          "### Inspect",
                                          "### Export",
                                          "### Saved queries & metadata",
                                          "### Multi-database",
                                          "### Directory watching",
                                          "### Introspection",
                                          "## Parameter rules",
                                          "## SQL dialect quick-reference",
                                          "## Examples",
                                          "## Tips for picking the right tool"};
  EXPECT_EQ(headings, expected);
  // Each tool needs a list entry of the form "- `name` — ". The check runs one way only: an entry
  // for a tool that is not in the table goes unnoticed. It does not stop at the first miss, so one
  // run names all the missing tools.
  for (const auto& row : tools::tool_rows()) {
    const std::string tool(row.name);
    EXPECT_NE(doc.find(std::string("- `") + tool + "` — "), std::string::npos) << tool;
  }
}

}  // namespace
}  // namespace rurezor::server
