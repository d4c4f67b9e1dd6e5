// The answer to a read of a saved query's result, written once with its rows
// straight from the wire, against the JSON tree it replaces: the same bytes
// in the resource text and in the whole "resources/read" result, for every
// kind of value, an empty result, and names and SQL that need escaping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <regex>
#include <string>

#include "engine_test_support.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/model.hpp"
#include "saved_queries/saved_queries.hpp"
#include "server/resources.hpp"
#include "server/sql_layout.hpp"
#include "server/workspace_engine.hpp"
#include "stats/stats.hpp"

namespace {

using platform::mcp::dump_compact;
using platform::mcp::dump_pretty;
using rurezor::saved_queries::SavedQuery;
using rurezor::server::Json;
using rurezor::server::WorkspaceEngine;

class SavedQueryAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("ORVAND_PATH"))
      FAIL() << "ORVAND_PATH is not set: the tests need the built engine server";
    auto e = rurezor::engine::Engine::start(std::nullopt, rurezor::engine::testing::test_log_dir(),
                                            rurezor::engine::EngineLaunch::PrivateServer);
    ASSERT_TRUE(e) << "engine start failed: " << e.error().display();
    engine_ = std::make_unique<WorkspaceEngine>(std::move(*e));
  }
  static void TearDownTestSuite() { engine_.reset(); }
  inline static std::unique_ptr<WorkspaceEngine> engine_;
};

// The answer as the JSON tree wrote it: row objects, the compact dump for the
// size, the pretty-printed object, then that text as a JSON string.
std::string tree_literal(WorkspaceEngine& engine, const SavedQuery& q) {
  auto rows = engine.query_json(q.sql);
  EXPECT_TRUE(rows) << rows.error().display();
  if (!rows) return {};
  Json result = Json::array();
  for (auto& row : *rows) result.push_back(std::move(row));
  rurezor::stats::QueryStats query_stats;
  query_stats.operation = "saved_query";
  query_stats.rows_returned = result.size();
  query_stats.rows_scanned = 0;
  query_stats.elapsed_ms = 0;
  query_stats.result_size_bytes = dump_compact(result).size();
  Json out = Json::object();
  out["name"] = q.name;
  out["sql"] = rurezor::server::format_sql(q.sql);
  out["result"] = std::move(result);
  out["stats"] = query_stats.to_json();
  return dump_compact(Json(dump_pretty(out)));
}

// The elapsed time is the one part two runs may differ in.
const std::regex& elapsed_member() {
  static const std::regex elapsed(R"re(\\"elapsed_ms\\": [0-9]+)re");
  return elapsed;
}
std::string without_elapsed(const std::string& text) {
  return std::regex_replace(text, elapsed_member(), "\\\"elapsed_ms\\\": 0");
}

// Empty when equal, else where the texts part (a diff of megabytes would
// take the test minutes to print).
std::string difference(const std::string& a, const std::string& b) {
  if (a == b) return {};
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "at byte " + std::to_string(at) + ": written \"" + a.substr(from, 80) + "\", tree \"" +
         b.substr(from, 80) + "\"";
}

platform::mcp::ReadResourceResult read_result(std::string text, bool literal) {
  platform::mcp::ReadResourceResult r;
  r.contents.push_back({"orvan://queries/q/result", "application/json", std::move(text), literal});
  return r;
}

TEST_F(SavedQueryAnswer, SameBytesAsTheTree) {
  struct Case {
    const char* what;
    SavedQuery query;
  };
  const Case cases[] = {
      {"every kind of value",
       {"mixed",
        "SELECT i, i * 7 AS k, CAST(i AS DECIMAL(15,2)) / 100 AS amount, i * 0.5 AS ratio, "
        "CAST(i AS DOUBLE) / 3 AS third, i % 3 = 0 AS flag, "
        "DATE '2000-01-01' + CAST(i % 10000 AS INTEGER) AS day, "
        "TIMESTAMP '2024-02-29 13:05:00' + i * INTERVAL 1 SECOND AS ts, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE 'row \"' || CAST(i AS VARCHAR) || '\"\\\n\t"
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80' END AS label, "
        "CAST(i AS SMALLINT) AS label FROM range(3000) t(i)",
        std::nullopt,
        {}}},
      {"no rows", {"empty", "SELECT 1 AS a WHERE false", std::nullopt, {}}},
      {"one row", {"one", "SELECT 42 AS answer", std::nullopt, {}}},
      {"a name and SQL that need escaping",
       {"top \"orders\" \\ caf\xc3\xa9",
        "-- the first ones\nSELECT\n  'a\\b' AS \"x\"\"y\",\n  NULL AS n\nFROM range(3)",
        std::nullopt,
        {}}},
      {"wide texts",
       {"wide", "SELECT repeat('\\\"x\x01', 70) AS t FROM range(500)", std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = rurezor::server::saved_query_answer(*engine_, c.query);
    ASSERT_TRUE(written) << written.error().display();
    const std::string tree = tree_literal(*engine_, c.query);
    EXPECT_TRUE(std::regex_search(*written, elapsed_member()));
    EXPECT_EQ(difference(without_elapsed(*written), without_elapsed(tree)), "");
    const std::string line = platform::mcp::read_resource_result_text(read_result(*written, true));
    const std::string tree_line = dump_compact(
        to_json(read_result(Json::parse(tree, nullptr, false).get<std::string>(), false)));
    EXPECT_EQ(difference(without_elapsed(line), without_elapsed(tree_line)), "");
  }
}

TEST_F(SavedQueryAnswer, AFailingQueryGivesItsErrorAndNoText) {
  auto written = rurezor::server::saved_query_answer(
      *engine_, SavedQuery{"bad", "SELECT * FROM no_such_table_here", std::nullopt, {}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("no_such_table_here"), std::string::npos)
      << written.error().message;
}

}  // namespace
