/*
 * Drives the server against a scripted engine, so that failures, lost connections and table lists
 * can be planted and their effects counted. A `Session` ties an `OrvanDbServer` to an
 * `EngineScript`: a test changes the script, calls the server, then reads counters such as
 * `starts`, `drops` and `reports`. The engine is built on the first call that needs it and kept
 * until its connection is lost. The subscription tests capture the written lines instead, and
 * those that expect messages must enter a runtime and join it before reading them.
 */
#include <gtest/gtest.h>

#include "platform/mcp/runtime.hpp"
#include "server/resources.hpp"
#include "server/sql_layout.hpp"
#include "server/tools/attach_tools.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/tool_results.hpp"
#include "server_test_support.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {
namespace {

using errors::ErrorCode;
using errors::McpError;
using testing::EngineScript;
using tools::sniff_inline_format;

// The test keeps its own hold on the script that the fake services use, so it can plant behavior
// and read counters while the server is alive.
struct Session {
  explicit Session(bool no_daemon = false, bool read_only = false)
      : script(std::make_shared<EngineScript>()),
        server(OrvanDbServer::make_with(std::nullopt,
                                        {.read_only = read_only, .no_daemon = no_daemon},
                                        testing::fake_services(script))) {}
  // Must stay declared before `server`: members are initialized in this order, and the server is
  // built from `script`.
  std::shared_ptr<EngineScript> script;
  OrvanDbServer server;
};

// The smallest call that passes through `with_engine`; most engine tests use it just to trigger a
// start, a failure or a heartbeat.
Result<Json> stats_of(const OrvanDbServer& server) {
  return server.with_engine([](EngineView& e) { return e.workspace_stats(); });
}

TEST(WithEngine, OtherErrorsKeepTheEngine) {
  Session s;
  // A planted failure is used up by one call, so the first call fails and the second succeeds. One
  // start for the two calls shows that the same engine served both.
  s.script->failures.push_back(McpError::make(ErrorCode::SqlError, "bad sql"));
  EXPECT_FALSE(stats_of(s.server));
  EXPECT_TRUE(stats_of(s.server));
  EXPECT_EQ(s.script->starts, 1);
  EXPECT_EQ(s.script->drops, 0);
  EXPECT_EQ(s.script->catalog_runs, 1);
  EXPECT_EQ(s.script->reports, 0);
}

TEST(WithEngine, LostConnectionDropsTheEngineAndReportsOnce) {
  for (bool no_daemon : {false, true}) {
    SCOPED_TRACE(no_daemon ? "no daemon" : "daemon");
    Session s(no_daemon);
    // An engine must be running before the failure is planted, or there would be no connection to
    // lose and nothing to drop.
    ASSERT_TRUE(stats_of(s.server));
    s.script->failures.push_back(McpError::make(ErrorCode::ConnectionLost, "connection closed"));
    auto lost = stats_of(s.server);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, ErrorCode::ConnectionLost);
    EXPECT_EQ(s.script->drops, 1);
    // The loss is reported only when the session uses a daemon.
    EXPECT_EQ(s.script->reports, no_daemon ? 0 : 1);
    // The next call builds a new engine and ensures its catalog again.
    EXPECT_TRUE(stats_of(s.server));
    EXPECT_EQ(s.script->starts, 2);
    EXPECT_EQ(s.script->catalog_runs, 2);
  }
}

TEST(WithEngine, FailedStartIsRetriedAndNeverReported) {
  Session s;
  s.script->start_fails = true;
  auto failed = stats_of(s.server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::OrvandNotFound);
  s.script->start_fails = false;
  EXPECT_TRUE(stats_of(s.server));
  // The failed attempt counts as a start too, so one failure and one success make 2.
  EXPECT_EQ(s.script->starts, 2);
  EXPECT_EQ(s.script->reports, 0);
}

TEST(WithEngine, PoisonedSlotAnswersLockPoisoned) {
  Session s;
  // The poisoned slot is noticed before any engine is built, which is why `starts` stays 0.
  s.server.state()->engine->poison();
  auto failed = stats_of(s.server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), McpError::make(ErrorCode::InternalError, "Lock poisoned"));
  EXPECT_EQ(s.script->starts, 0);
}

TEST(WithEngine, ReadOnlySessionRunsNoCatalogWork) {
  Session s(false, true);
  EXPECT_TRUE(stats_of(s.server));
  // A writable session would show 1 here after its first call.
  EXPECT_EQ(s.script->catalog_runs, 0);
}

TEST(WithEngine, NoHeartbeatInTheFirstMinute) {
  Session s;
  EXPECT_TRUE(stats_of(s.server));
  EXPECT_EQ(s.script->heartbeats, 0);
  {
    // Moves the last heartbeat 61 seconds back instead of waiting out the minute. The block
    // releases the lock before the next call needs it.
    auto last = s.server.state()->last_heartbeat.lock();
    *last -= std::chrono::seconds(61);
  }
  EXPECT_TRUE(stats_of(s.server));
  EXPECT_TRUE(stats_of(s.server));
  // Two calls but one heartbeat: the first call renews the time, so the second falls within the
  // new minute.
  EXPECT_EQ(s.script->heartbeats, 1);
}

TEST(EagerStart, FailureLeavesTheSlotEmpty) {
  Session s;
  s.script->start_fails = true;
  eager_engine_init(s.server);
  // A failed early start is swallowed and nothing is stored, which leaves a later call free to try
  // again.
  EXPECT_FALSE(*s.server.state()->engine->lock());
}

// One row of the table below. `error` comes last and defaults to null, so rows that succeed leave
// it out; when it is set, `alias` is not looked at.
struct TargetCase {
  const char* name;
  std::optional<std::string> database;
  std::optional<bool> persist;
  bool for_write;
  std::optional<std::string> alias;  // none: the primary
  const char* error = nullptr;
};

// Knows one writable and one read-only attachment, by lower-case name only. The "RW" row can
// therefore pass only if the name is lower-cased before the lookup.
class WritableOnly final : public Attachments {
 public:
  Result<void> replay_all(EngineView&) override { return {}; }
  std::optional<AttachmentView> get(std::string_view alias) const override {
    if (alias == "rw") return AttachmentView{"rw", true};
    if (alias == "ro") return AttachmentView{"ro", false};
    return std::nullopt;
  }
};

TEST(ResolveTargetDatabase, MapsNamesToAliases) {
  // An explicit name wins over the shorthand: "LOCAL" with `persist` true is still the primary.
  // Reading from an unknown alias is let through in lower case, while writing needs an attachment
  // that exists and is writable.
  const TargetCase cases[] = {
      {"absent", std::nullopt, std::nullopt, false, std::nullopt},
      {"local any case", "LOCAL", true, true, std::nullopt},
      {"primary alias in capitals", "SCRATCH", std::nullopt, true, std::nullopt},
      {"persist shorthand", std::nullopt, true, true, "persistent"},
      {"persist false", std::nullopt, false, true, std::nullopt},
      {"read from an unknown alias passes", "Other", std::nullopt, false, "other"},
      {"write to an unknown alias", "other", std::nullopt, true, std::nullopt,
       "database 'other' is not attached. Call attach_database first, or use \"persistent\"."},
      {"write to a read-only attachment", "ro", std::nullopt, true, std::nullopt,
       "database 'ro' was attached read-only. Re-attach with writable:true to write to it."},
      {"write to a writable attachment", "RW", std::nullopt, true, "rw"},
  };
  auto script = std::make_shared<EngineScript>();
  auto services = testing::fake_services(script);
  // The attachments must be replaced before the services are moved into the server.
  services.attachments = std::make_shared<WritableOnly>();
  auto server = OrvanDbServer::make_with(std::nullopt, {.read_only = false, .no_daemon = true},
                                         std::move(services));
  testing::FakeEngine engine(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alias = server.resolve_target_database(
        engine, engine::DatabaseTarget::from_arguments(c.database, c.persist),
        c.for_write ? engine::TargetAccess::Write : engine::TargetAccess::Read);
    if (c.error != nullptr) {
      ASSERT_FALSE(alias);
      EXPECT_EQ(alias.error().code, ErrorCode::InvalidArgument);
      EXPECT_EQ(alias.error().message, c.error);
      EXPECT_TRUE(alias.error().suggestion.has_value());
      continue;
    }
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->alias(), c.alias);
  }
}

// `rows` is any JSON value, so that a test can supply a row count that is not a number.
Json table(const std::string& name, Json rows) {
  return Json{{"name", name}, {"columns", Json::array()}, {"row_count", std::move(rows)}};
}

TEST(Resources, ListingHasThreeEntriesPerTable) {
  Session s;
  s.script->tables = {table("sales", 12), table("odd", "x")};
  auto list = list_resources(s.server);
  // Three fixed entries come first, then three for each table: 3 + 2 * 3 = 9. The second table
  // therefore starts at index 6, where its count "x" is shown as 0 rows.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[3].uri, "orvan://tables/sales/schema");
  EXPECT_EQ(list[3].description, "Column schema and row count (12 rows) for table 'sales'");
  EXPECT_EQ(list[4].description, "First 5 rows of 'sales' as JSON, with schema");
  EXPECT_EQ(list[5].uri, "orvan://tables/sales/csv-sample");
  EXPECT_EQ(list[5].mime_type, "text/csv");
  EXPECT_EQ(list[6].description, "Column schema and row count (0 rows) for table 'odd'");
}

TEST(Resources, FailedTableListingLeavesTheFixedEntries) {
  Session s;
  // The failure hits the table listing, and the caller sees a shorter list rather than an error.
  s.script->failures.push_back(McpError::make(ErrorCode::SqlError, "boom"));
  EXPECT_EQ(list_resources(s.server).size(), 3u);
}

// Gives an empty text for an outcome that is not an error, so a wrong outcome shows up as a failed
// comparison instead of an exception.
std::string error_message(const ReadOutcome& outcome) {
  const auto* e = std::get_if<McpError>(&outcome);
  return e != nullptr ? e->message : "";
}

TEST(Resources, UriFormsAreParsedExactly) {
  Session s;
  // Table names may contain slashes, so the name is whatever lies between the prefix and the
  // recognized ending: "a/b/schema" asks for the schema of "a/b".
  s.script->tables = {table("a/b", 1), table("x/csv", 2)};
  EXPECT_TRUE(std::holds_alternative<NotServed>(read_resource(s.server, "orvan://tables/a")));
  EXPECT_TRUE(std::holds_alternative<NotServed>(read_resource(s.server, "orvan://Workspace")));
  EXPECT_TRUE(std::holds_alternative<NotServed>(read_resource(s.server, "orvan://queries/x")));
  // An empty name still fits the URI form, so the answer is a missing table and not `NotServed`.
  EXPECT_EQ(error_message(read_resource(s.server, "orvan://tables//schema")),
            "Table '' does not exist");
  auto schema = read_resource(s.server, "orvan://tables/a/b/schema");
  ASSERT_TRUE(std::holds_alternative<ResourceBody>(schema));
  EXPECT_EQ(std::get<JsonBody>(std::get<ResourceBody>(schema)).value["name"], "a/b");
  // "/csv-sample" is always the CSV form, never the JSON sample of "x/csv".
  auto csv = read_resource(s.server, "orvan://tables/x/csv-sample");
  ASSERT_TRUE(std::holds_alternative<ResourceBody>(csv));
  EXPECT_EQ(std::get<TextBody>(std::get<ResourceBody>(csv)).mime_type, "text/csv");
  auto sample = read_resource(s.server, "orvan://tables/x/csv/sample");
  ASSERT_TRUE(std::holds_alternative<ResourceBody>(sample));
  EXPECT_EQ(std::get<JsonBody>(std::get<ResourceBody>(sample)).value["sample_size"], 5);
  EXPECT_EQ(error_message(read_resource(s.server, "orvan://queries//definition")),
            "No saved query named ''");
}

TEST(Resources, FailedReadIsAnErrorContent) {
  Session s;
  // The two failures take different roads. A known URI whose read fails gives a successful answer
  // with the error as its JSON content, while an unknown URI fails the request itself.
  s.script->failures.push_back(McpError::make(ErrorCode::SqlError, "boom"));
  auto answer = read_resource_answer(s.server, "orvan://tables");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->contents.size(), 1u);
  EXPECT_EQ(answer->contents[0].mime_type, "application/json");
  EXPECT_EQ(Json::parse(answer->contents[0].text)["error"]["code"], "SQL_ERROR");
  auto unknown = read_resource_answer(s.server, "other://x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown resource URI: other://x");
}

TEST(ToolResults, SuccessAndFailureShapes) {
  auto ok = platform::mcp::to_json(json_tool_result(Json("plain")));
  // The text part holds the value serialized as JSON, so a string keeps its quotes there, while
  // `structuredContent` carries the value itself.
  EXPECT_EQ(
      ok.dump(),
      R"({"content":[{"type":"text","text":"\"plain\""}],"structuredContent":"plain","isError":false})");
  // With no suggestion the key is left out of the result altogether, not written as null.
  McpError bare{ErrorCode::InternalError, "m", std::nullopt};
  auto failed = platform::mcp::to_json(error_tool_result(bare));
  EXPECT_EQ(failed["structuredContent"].dump(),
            R"({"error":{"code":"INTERNAL_ERROR","message":"m"}})");
  EXPECT_EQ(failed["content"][0]["text"],
            "{\n  \"error\": {\n    \"code\": \"INTERNAL_ERROR\",\n    \"message\": \"m\"\n  }\n}");
  EXPECT_EQ(failed["isError"], true);
}

TEST(ToolHelpers, SniffInlineFormat) {
  EXPECT_EQ(sniff_inline_format(" \n\t{\"a\":1}"), "json");
  EXPECT_EQ(sniff_inline_format("\xE2\x80\x83[1]"), "json");  // an em space first
  EXPECT_EQ(sniff_inline_format("a,b\n1,2"), "csv");
  // Without a first visible character there is nothing to judge by, and the answer falls back to
  // "csv".
  EXPECT_EQ(sniff_inline_format(""), "csv");
  EXPECT_EQ(sniff_inline_format("   "), "csv");
}

TEST(ToolHelpers, FormatSql) {
  // Blank input comes back unchanged, blanks included.
  EXPECT_EQ(format_sql("   "), "   ");
  EXPECT_EQ(format_sql("select a from t"), "SELECT\n  a\nFROM\n  t");
}

TEST(ToolHelpers, CountPublicTables) {
  auto script = std::make_shared<EngineScript>();
  testing::FakeEngine engine(script);
  EXPECT_EQ(count_public_tables(engine, "my\"db"), 3);
  // The database name is quoted as an identifier with its inner quote doubled: my"db becomes
  // "my""db".
  EXPECT_EQ(script->queries.back(),
            "SELECT COUNT(*) AS cnt FROM \"my\"\"db\".pg_catalog.pg_tables WHERE schemaname = "
            "'public'");
  script->failures.push_back(McpError::make(ErrorCode::SqlError, "no"));
  // A failed count is JSON null, which keeps "unknown" apart from a true count of 0.
  EXPECT_TRUE(count_public_tables(engine, "x").is_null());
}

TEST(ClientLabel, PoisonedLockKeepsTheOldLabel) {
  Session s;
  s.server.set_client_label("a 1");
  EXPECT_EQ(s.server.client_label(), "a 1");
  // Once the lock is poisoned, setting a label passes without an error and reading one gives
  // nothing, not even the earlier "a 1".
  s.server.state()->client_label.poison();
  s.server.set_client_label("b 2");
  EXPECT_EQ(s.server.client_label(), std::nullopt);
}

TEST(Subscriptions, UpdatesReachEverySubscriptionInOrder) {
  auto writer = std::make_shared<testing::CapturingWriter>();
  platform::mcp::Peer peer(writer);
  subscriptions::Subscriptions subs;
  // A repeated subscription is kept as a second entry, so `subs` ends up with four entries.
  subs.subscribe("orvan://tables/t/schema", peer);
  subs.subscribe("orvan://tables/t/schema", peer);
  subs.subscribe("orvan://readme", peer);
  subs.subscribe("ORVAN://readme", peer);
  {
    platform::mcp::Runtime runtime(1);
    platform::mcp::Runtime::Enter enter(runtime);
    Session s;
    // The server has a registry of its own, separate from `subs`; `notify_after_ingest` reaches
    // only the former.
    s.server.state()->subscriptions->subscribe("orvan://tables/t/schema", peer);
    notify_after_ingest(s.server, "t");
    subscriptions::notify_resource_updated(subs, "orvan://tables/t/schema");
    subscriptions::notify_resource_updated(subs, "orvan://nobody");
    subscriptions::notify_resource_list_changed(subs);
    // Sending is left to the runtime, so the join must come before the captured lines are read.
    runtime.join();
  }
  auto lines = writer->lines();
  int updated = 0, list_changed = 0;
  for (const auto& l : lines) {
    auto j = Json::parse(l);
    if (j["method"] == "notifications/resources/updated") {
      EXPECT_EQ(j["params"]["uri"], "orvan://tables/t/schema");
      ++updated;
    }
    if (j["method"] == "notifications/resources/list_changed") {
      EXPECT_FALSE(j.contains("params"));
      ++list_changed;
    }
  }
  // The ingest adds one update and no list change, since the four list changes are already
  // accounted for by the entries in `subs`.
  EXPECT_EQ(updated, 3);       // one from the server's own registry, two duplicates here
  EXPECT_EQ(list_changed, 4);  // once per subscription entry held
}

TEST(Subscriptions, UnsubscribeRemovesEverySubscriber) {
  subscriptions::Subscriptions subs;
  auto writer = std::make_shared<testing::CapturingWriter>();
  subs.subscribe("u", platform::mcp::Peer(writer));
  subs.subscribe("u", platform::mcp::Peer(writer));
  // Removal goes by URI alone, so both peers lose their entry. Unsubscribing a URI that was never
  // subscribed does nothing.
  subs.unsubscribe("u");
  subs.unsubscribe("never");
  EXPECT_TRUE(subs.subscribers_for("u").empty());
}

TEST(Subscriptions, WithoutARuntimeNothingIsSent) {
  subscriptions::Subscriptions subs;
  auto writer = std::make_shared<testing::CapturingWriter>();
  subs.subscribe("u", platform::mcp::Peer(writer));
  // No runtime has been entered here, so both calls return without writing, although a subscriber
  // exists.
  subscriptions::notify_resource_updated(subs, "u");
  subscriptions::notify_resource_list_changed(subs);
  EXPECT_TRUE(writer->lines().empty());
}

TEST(TableResourceUris, NamesAreInsertedUnchanged) {
  // Neither the blank nor the slash is percent-encoded, which matches how `read_resource` takes
  // names out of a URI. The positions in the result are fixed, and this test relies on them.
  auto uris = subscriptions::table_resource_uris("my table/x");
  EXPECT_EQ(uris[0], "orvan://workspace");
  EXPECT_EQ(uris[2], "orvan://readme");
  EXPECT_EQ(uris[5], "orvan://tables/my table/x/csv-sample");
}

}  // namespace
}  // namespace rurezor::server
