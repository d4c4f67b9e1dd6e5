// A replaced table survives its engine being killed at any step of the
// replacement: the target holds its former rows or its new ones, never none,
// and nothing of the half-made replacement is left.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>

#include "engine/engine.hpp"
#include "engine/routing.hpp"
#include "engine/staging_tables.hpp"
#include "engine/table_replace.hpp"
#include "engine_test_support.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rurezor::engine;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using rurezor::engine::testing::test_log_dir;

std::unique_ptr<Engine> start_on(const fs::path& db) {
  auto e = Engine::start(db, test_log_dir(), EngineLaunch::PrivateServer);
  EXPECT_TRUE(e) << (e ? std::string() : e.error().display());
  return e ? std::move(*e) : nullptr;
}

// Kills the engine server and waits until it can run nothing more (the
// process is left for its owner to reap).
void kill_engine(Engine& engine) {
  ASSERT_NE(engine.process(), nullptr);
  const auto pid = engine.process()->pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(TableReplace, AKilledEngineLeavesTheTargetWhole) {
  struct Case {
    const char* name;
    std::optional<ReplaceStep> kill_after;
    std::int64_t want;
  };
  const Case cases[] = {
      {"killed after the new table was made", ReplaceStep::Create, 3},
      {"killed after the target was dropped", ReplaceStep::Drop, 3},
      {"killed after the rename", ReplaceStep::Rename, 3},
      {"not killed", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("rz-replace");
    const fs::path db = dir.path() / "kept.orvan";
    {
      auto engine = start_on(db);
      ASSERT_TRUE(engine);
      exec(*engine, "CREATE TABLE persistent.public.t AS SELECT * FROM range(3) AS r(a)");
      auto replaced = replace_table_with_query(
          *engine, kPersistentAlias, "t", "SELECT * FROM range(5) AS r(a)", [&](ReplaceStep step) {
            if (c.kill_after && step == *c.kill_after) kill_engine(*engine);
          });
      EXPECT_EQ(replaced.has_value(), !c.kill_after);
    }
    auto engine = start_on(db);
    ASSERT_TRUE(engine);
    auto rows = query(*engine, "SELECT COUNT(*) AS n FROM persistent.public.t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], c.want);
    auto tables =
        query(*engine,
              "SELECT tablename FROM persistent.pg_catalog.pg_tables WHERE schemaname = 'public'");
    for (const auto& row : tables)
      EXPECT_FALSE(row["tablename"].get<std::string>().starts_with(kCopyStagingPrefix))
          << row["tablename"];
  }
}

}  // namespace
