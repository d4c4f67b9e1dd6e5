/*
 * Checks filter parsing and lookup directly, then the logging setup through init and get. The
 * loggers and their sink live for the whole process, so state carries over between tests and each
 * Init test sets the filter it needs by calling init again. The file tests read the log only after
 * the guard is gone, because lines reach the file from another thread.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using platform::log::LevelFilter;
using spdlog::level::level_enum;

struct FilterCase {
  const char* filter;
  const char* target;
  level_enum expected;
};

// Covers inheritance through "::", a name that merely shares a prefix, the longest match winning,
// the errors-only default, a bare target, upper case and stray spaces.
const FilterCase kFilterCases[] = {
    {"info,orvandb_mcp=debug", "orvandb_mcp", spdlog::level::debug},
    {"info,orvandb_mcp=debug", "orvandb_mcp::engine", spdlog::level::debug},
    {"info,orvandb_mcp=debug", "orvandb_mcpx", spdlog::level::info},
    {"info,orvandb_mcp=debug", "orvandb_api", spdlog::level::info},
    {"warn,orvandb_mcp=debug,orvandb_mcp::engine=error", "orvandb_mcp::engine", spdlog::level::err},
    {"warn,orvandb_mcp=debug,orvandb_mcp::engine=error", "orvandb_mcp::server",
     spdlog::level::debug},
    {"orvandb_api=trace", "other", spdlog::level::err},
    {"orvandb_api", "orvandb_api", spdlog::level::trace},
    {"DEBUG", "anything", spdlog::level::debug},
    {" info , orvandb_core = warn ", "orvandb_core", spdlog::level::warn},
    {"off", "orvandb_mcp", spdlog::level::off},
};

TEST(LevelFilter, ChoosesLongestMatchingTarget) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    auto f = LevelFilter::parse(c.filter);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for(c.target), c.expected);
  }
}

TEST(LevelFilter, RefusesMalformedText) {
  // Apart from the texts with no directive at all, each has one bad part: an unknown level, a
  // missing target, or a character that targets may not contain. The valid "info" in front of
  // "orvandb_mcp=loud" does not rescue it.
  for (const char* text : {"", ",", "info,orvandb_mcp=loud", "=debug", "verbose!", "a b=info"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LevelFilter::parse(text));
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Init, FileReceivesFilteredLinesAndGuardFlushes) {
  test_support::TempDir temp("rz-log-test");
  const auto& dir = temp.path();
  {
    // The inner scope ends the guard's life before the file is read; its destructor drains the
    // queue and joins the writer thread.
    auto guard = platform::log::init(
        {.file = platform::log::LogFile{dir, "t.log"}, .filter = "info,orvandb_mcp=debug"});
    ASSERT_TRUE(guard.file_in_use());
    platform::log::get("orvandb_mcp::engine")->debug("engine-event n={}", 1);
    // No directive covers orvandb_api, so the default info applies and hides this debug line,
    // while the warning below passes.
    platform::log::get("orvandb_api")->debug("hidden-event");
    platform::log::get("orvandb_api")->warn("shown-event text={:?}", "a\"b");
    // 2000 lines stay far below the queue capacity of 128000, so none is dropped for lack of room.
    for (int i = 0; i < 2000; ++i) platform::log::get("orvandb_mcp")->info("burst i={}", i);
  }
  auto text = read_file(dir / "t.log");
  EXPECT_NE(text.find("DEBUG orvandb_mcp::engine: engine-event n=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden-event"), std::string::npos);
  EXPECT_NE(text.find(" WARN orvandb_api: shown-event text=\"a\\\"b\"\n"), std::string::npos);
  // The last line of the burst is present only if the guard waited for the queue to be written
  // out.
  EXPECT_NE(text.find("burst i=1999\n"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
  // After the guard is gone nothing more reaches the file.
  platform::log::get("orvandb_mcp")->info("after-guard");
  EXPECT_EQ(read_file(dir / "t.log").find("after-guard"), std::string::npos);
}

TEST(Init, UnopenableFileFallsBackToStderr) {
  // Opening creates a missing file but not missing directories, so this path fails and init must
  // carry on without a file.
  auto guard = platform::log::init({.file = platform::log::LogFile{"/nonexistent/dir", "x.log"}});
  EXPECT_FALSE(guard.file_in_use());
  platform::log::get("orvandb_mcp")->info("still-logging");
}

struct SourceCase {
  const char* value;  // of the program's variable; null: unset
  const char* explicit_filter;
  level_enum expected;  // for "app::part"
};

// In the third row "loud" alone would pass as a bare target and the empty part is skipped; the
// lone "=" is what makes the text unreadable.
const SourceCase kSourceCases[] = {
    {nullptr, nullptr, spdlog::level::debug},         // the fallback
    {"warn", nullptr, spdlog::level::warn},           // the variable
    {"loud,,=", nullptr, spdlog::level::debug},       // unreadable: the fallback
    {"warn", "trace", spdlog::level::trace},          // an explicit filter wins
    {"warn", "not a filter!", spdlog::level::debug},  // unreadable explicit: the fallback
};

TEST(Init, FilterComesFromTheProgramsVariableElseItsFallback) {
  // The fallback gives app::part debug through its parent app, which differs from the fallback's
  // own default of info. An expected debug therefore shows that the directive was applied.
  const platform::log::FilterSource source{"RZ_LOG_TEST_FILTER", "info,app=debug"};
  for (const auto& c : kSourceCases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "<unset>") + " / " +
                 (c.explicit_filter ? c.explicit_filter : "<none>"));
    if (c.value) {
      ::setenv(source.variable.c_str(), c.value, 1);
    } else {
      ::unsetenv(source.variable.c_str());
    }
    std::optional<std::string> explicit_filter;
    if (c.explicit_filter) explicit_filter = c.explicit_filter;
    auto guard = platform::log::init({.source = source, .filter = explicit_filter});
    // get returns the same logger on every pass, so this also checks that init updates the level
    // of loggers that already exist.
    EXPECT_EQ(platform::log::get("app::part")->level(), c.expected);
  }
  ::unsetenv(source.variable.c_str());
  // No source and no filter: errors only.
  auto guard = platform::log::init({});
  EXPECT_EQ(platform::log::get("app::part")->level(), spdlog::level::err);
}

TEST(Get, SameTargetSameLogger) {
  // Compares pointers: a second get must find the registered logger instead of making a new one.
  EXPECT_EQ(platform::log::get("orvandb_core"), platform::log::get("orvandb_core"));
  EXPECT_NE(platform::log::get("orvandb_core"), platform::log::get("orvandb_api"));
}

}  // namespace
