/*
 * Builds the four prompts and the router that serves them. prompt_router registers each prompt's
 * definition together with an instance of route; on a call, route reads the arguments into the
 * prompt's record, and the body fetches table context from the server and sets it into a fixed
 * text. Each body returns a user message with the task and an assistant message that opens the
 * reply. The registered names must match those known to params::prompt_arguments, which supplies
 * the published argument lists.
 */
#include "server/prompts.hpp"

#include "server/params/params.hpp"

namespace rurezor::server {

namespace {

using platform::mcp::GetPromptResult;
using platform::mcp::Outcome;
using platform::mcp::PromptMessage;
using platform::mcp::Role;

// Takes both texts by value so that the strings the callers have just joined are moved into the
// result, not copied.
GetPromptResult two_messages(std::string user, std::string assistant) {
  GetPromptResult result;
  result.messages.push_back(PromptMessage{Role::User, std::move(user)});
  result.messages.push_back(PromptMessage{Role::Assistant, std::move(assistant)});
  return result;
}

// Turns a reading failure into an invalid-params error that carries the reader's text, so a bad
// call ends before any prompt body runs.
template <class Args>
Outcome<Args> read_args(const PromptCallContext& ctx) {
  auto args = params::read<Args>(ctx.arguments);
  if (!args) return std::unexpected(platform::mcp::ErrorObject::invalid_params(args.error()));
  return std::move(*args);
}

}  // namespace

// None of the listed checks run here: the text asks the model to make them with the query tool,
// and only the table context is fetched now.
GetPromptResult prompt_data_quality(const OrvanDbServer& server,
                                    const params::DataQualityArgs& args) {
  const auto& t = args.table;
  std::string context = server.table_context_json(t);
  return two_messages(
      "Run a data quality assessment on the `" + t + "` table.\n\n" + context +
          "\n\nPlease use the query tool to check:\n1. NULL rate per column \u2014 run SELECT "
          "COUNT(*) FILTER (WHERE col IS NULL) / COUNT(*) for each column\n2. Duplicate rows "
          "\u2014 compare COUNT(*) vs COUNT(DISTINCT *) or use GROUP BY\n3. Low-cardinality "
          "columns \u2014 columns with suspiciously few distinct values\n4. Numeric outliers "
          "\u2014 values more than 3 stddev from the mean\n5. Date sanity \u2014 future dates or "
          "impossibly old dates in date/timestamp columns\n\nSummarize findings with severity "
          "(critical / warning / info) and suggest remediation for each issue.",
      "I'll perform a systematic data quality assessment on `" + t +
          "`. Let me run targeted queries for each check category.");
}

GetPromptResult prompt_analyze_table(const OrvanDbServer& server,
                                     const params::AnalyzeTableArgs& args) {
  const auto& t = args.table;
  std::string context = server.table_context_with_heading(t);
  return two_messages(
      "Analyze the `" + t + "` table thoroughly.\n\n" + context +
          "\n\nPlease:\n1. Describe each column (what it likely represents based on name and "
          "sample values)\n2. Compute basic statistics using the query tool: min/max/avg for "
          "numeric columns, distinct count and top values for text columns\n3. Flag any data "
          "quality issues: unexpected NULLs, suspicious outliers, inconsistent formats\n4. "
          "Summarize your findings in plain English",
      "I'll analyze the `" + t +
          "` table systematically. Let me start by examining the schema and sample, then run "
          "targeted queries for statistics and data quality.");
}

// The text supplies its own Table A and Table B headings, so both contexts are taken from
// table_context_json.
GetPromptResult prompt_compare_tables(const OrvanDbServer& server,
                                      const params::CompareTablesArgs& args) {
  const auto& a = args.table_a;
  const auto& b = args.table_b;
  // Two separate engine steps: other requests may run between them.
  std::string context_a = server.table_context_json(a);
  // A change made to the data between the two calls may therefore show in B's context but not in
  // A's.
  std::string context_b = server.table_context_json(b);
  return two_messages(
      "Compare these two tables:\n\n## Table A: `" + a + "`\n" + context_a + "\n\n## Table B: `" +
          b + "`\n" + context_b +
          "\n\nPlease:\n1. Identify columns that appear in both tables (by name or semantic "
          "match)\n2. Suggest likely JOIN keys and the JOIN type (inner, left, etc.)\n3. Highlight "
          "schema differences (column types, nullability)\n4. Propose 3-5 analytical queries that "
          "combine both tables and explain what each reveals",
      "I'll compare `" + a + "` and `" + b +
          "` systematically \u2014 schema alignment first, then join keys, then analytical "
          "opportunities.");
}

GetPromptResult prompt_suggest_queries(const OrvanDbServer& server,
                                       const params::SuggestQueriesArgs& args) {
  const auto& t = args.table;
  std::string context = server.table_context_with_heading(t);
  std::string goal;
  // An empty goal counts as none. The goal "find late orders" adds a blank line and "Specific
  // goal: find late orders" after the context; otherwise the string stays empty and the text is
  // unchanged.
  if (args.goal && !args.goal->empty()) goal = "\n\nSpecific goal: " + *args.goal;
  return two_messages(
      "Given the `" + t + "` table:\n\n" + context + goal +
          "\n\nSuggest 5 analytical SQL queries that would be useful for exploring this data. For "
          "each query, provide:\n- A descriptive title\n- The exact SQL (valid for Orvan / "
          "PostgreSQL-compatible syntax)\n- One sentence explaining what insight it reveals\n\n"
          "Prefer queries that use aggregations, GROUP BY, window functions, or CTEs to "
          "demonstrate the power of SQL analytics.",
      "Based on the schema and sample of `" + t + "`, here are 5 analytical queries.");
}

namespace {

platform::mcp::Prompt definition(std::string_view name, std::string description) {
  platform::mcp::Prompt prompt;
  prompt.name = std::string(name);
  prompt.description = std::move(description);
  // Null means the params table has no row for this name. The prompt is then published without
  // arguments and no error is raised here, so keep the two spellings equal.
  if (const auto* args = params::prompt_arguments(name)) {
    for (const auto& arg : *args) {
      prompt.arguments.push_back(
          platform::mcp::PromptArgument{arg.name, arg.description, arg.required});
    }
  }
  return prompt;
}

// Body is a template argument, so each instance is a plain function that takes only the call
// context, and one router can hold bodies with different record types. Args must be the record
// type that Body takes, or the instance does not compile.
template <class Args, GetPromptResult (*Body)(const OrvanDbServer&, const Args&)>
Outcome<GetPromptResult> route(PromptCallContext& ctx) {
  auto args = read_args<Args>(ctx);
  if (!args) return std::unexpected(args.error());
  return Body(ctx.server, *args);
}

}  // namespace

// The order of registration differs from the order of the params table, which does no harm because
// argument lists are found by name.
PromptRouter prompt_router() {
  PromptRouter router;
  router.add(definition("analyze-table",
                        "Deep analysis of a single table: schema, sample, column stats, data "
                        "quality"),
             route<params::AnalyzeTableArgs, prompt_analyze_table>);
  router.add(definition("compare-tables",
                        "Compare two tables: schema alignment, common keys, JOIN opportunities"),
             route<params::CompareTablesArgs, prompt_compare_tables>);
  router.add(definition("data-quality",
                        "Systematic data quality assessment: NULL rates, duplicates, low "
                        "cardinality, outliers"),
             route<params::DataQualityArgs, prompt_data_quality>);
  router.add(definition("suggest-queries",
                        "Suggest analytical SQL queries for a table, optionally guided by a goal"),
             route<params::SuggestQueriesArgs, prompt_suggest_queries>);
  return router;
}

// For the name "foo" the message is "prompt 'foo' not found", and the error data is an object
// whose available_prompts array holds the router's names in the order names() gives them.
platform::mcp::ErrorObject prompt_not_found(const PromptRouter& router, std::string_view name) {
  Json available = Json::array();
  for (const auto& n : router.names()) available.push_back(n);
  return platform::mcp::ErrorObject::invalid_params("prompt '" + std::string(name) + "' not found",
                                                    Json{{"available_prompts", available}});
}

}  // namespace rurezor::server
