#pragma once
// The engine stand-in, started once per test binary through the real engine
// process owner, and connections on it.

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "orvandb/connection.hpp"
#include "orvandb/process.hpp"
#include "temp_dir.hpp"

namespace orvandb::testing {

// Opens `dir`/scratch.orvan as `var`, failing the test when that fails.
#define OPEN_SCRATCH(var, ...)                                 \
  auto var##_opened = open_scratch(__VA_ARGS__);               \
  ASSERT_TRUE(var##_opened) << var##_opened.error().display(); \
  auto& var = *var##_opened

inline bool gone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

class AgainstEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr)
        << "ORVAND_PATH must name the built engine stand-in (the build sets it for ctest)";
    auto started = OrvanProcess::start();
    ASSERT_TRUE(started) << started.error().display();
    engine_ = std::make_unique<OrvanProcess>(std::move(*started));
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static Result<Connection> open_scratch(const TempDir& dir,
                                         CreateMode mode = CreateMode::CreateAndReplace) {
    return Connection::make(*engine_, dir.path() / "scratch.orvan", mode);
  }

  // A connection without a database file: nothing is created or attached.
  static Result<Connection> open_plain() {
    auto endpoint = engine_->endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint).error());
    return Connection::open(blocking_connection::default_config(*endpoint));
  }

  inline static std::unique_ptr<OrvanProcess> engine_;
};

}  // namespace orvandb::testing
