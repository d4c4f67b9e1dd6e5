// The workspace status object of a running engine.
#include <gtest/gtest.h>

#include <fstream>

#include "attach_catalog_support.hpp"
#include "server/workspace_engine.hpp"

namespace rurezor {
namespace {

using testing::exec;
using testing::FreshDir;
namespace fs = std::filesystem;

// Without a persistent database the path is null and has_persistent is false, yet every key is
// still there and in this order.
TEST(WorkspaceStatus, EphemeralOnlyWithoutTables) {
  auto engine = testing::start_engine(std::nullopt);
  ASSERT_TRUE(engine);
  // Creates a real table with one row, so the zeros expected below show that names with this
  // prefix are left out of both counts.
  exec(*engine, "CREATE TABLE _orvandb_hidden AS SELECT 1 AS x");
  auto s = server::workspace_stats_of(*engine);
  ASSERT_TRUE(s) << s.error().display();
  std::vector<std::string> keys;
  for (auto it = s->begin(); it != s->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"orvand_running", "ephemeral_path", "persistent_path",
                                      "has_persistent", "table_count", "total_rows",
                                      "disk_usage_bytes", "engine", "orvan_api_version", "logs"}));
  EXPECT_EQ((*s)["orvand_running"], true);
  EXPECT_TRUE((*s)["persistent_path"].is_null());
  EXPECT_EQ((*s)["has_persistent"], false);
  EXPECT_EQ((*s)["table_count"], 0);
  EXPECT_EQ((*s)["total_rows"], 0);
  // The file itself counts even though no table is reported, so this is the size of the file and
  // not a sum over tables.
  EXPECT_EQ((*s)["disk_usage_bytes"], fs::file_size(engine->scratch_path()));
  EXPECT_EQ((*s)["engine"]["mode"], "local");
  EXPECT_TRUE((*s)["engine"]["daemon_health_port"].is_null());
  EXPECT_EQ((*s)["orvan_api_version"], "0.5.5.rcdbcd8e6");
  EXPECT_EQ((*s)["ephemeral_path"], engine->scratch_path().string());
}

// Tables a and b hold 3 and 4 rows, giving 2 tables and 7 rows. The 100 rows of p lie in the
// persistent database and must not be added. Disk usage, by contrast, covers both files.
TEST(WorkspaceStatus, CountsOnlyThePrimarysPublicTables) {
  const FreshDir fresh("status");
  const auto& dir = fresh.path();
  auto engine = testing::start_engine(dir / "workspace.orvan");
  ASSERT_TRUE(engine);
  exec(*engine, "CREATE TABLE a AS SELECT * FROM range(3) r(x)");
  exec(*engine, "CREATE TABLE b AS SELECT * FROM range(4) r(x)");
  exec(*engine, "CREATE TABLE persistent.public.p AS SELECT * FROM range(100) r(x)");
  auto s = server::workspace_stats_of(*engine);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ((*s)["table_count"], 2);
  EXPECT_EQ((*s)["total_rows"], 7);
  EXPECT_EQ((*s)["has_persistent"], true);
  EXPECT_EQ((*s)["persistent_path"], (dir / "workspace.orvan").string());
  EXPECT_EQ((*s)["disk_usage_bytes"].get<std::uint64_t>(),
            fs::file_size(engine->scratch_path()) + fs::file_size(dir / "workspace.orvan"));
  // The log path is reported only once the file exists. The test writes that file itself and asks
  // again, which also shows that the answer is not kept from the first call.
  EXPECT_TRUE((*s)["logs"]["client_log"].is_null());
  std::ofstream(dir / "rurezor-ize.log") << "x";
  auto again = server::workspace_stats_of(*engine);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["logs"]["client_log"], (dir / "rurezor-ize.log").string());
  // The engine has to stop before its folder is deleted, since its database file lies in there.
  engine.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rurezor
