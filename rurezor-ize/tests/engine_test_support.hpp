// A workspace engine on a private engine server, shared by the tests of one
// binary. The engine server comes from ORVAND_PATH, which the build sets.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.hpp"

namespace rurezor::engine::testing {

/// The log folder the tests' engines are started with, as a session's start
/// would hand it over: made once, in the run's own temporary folder.
inline const std::filesystem::path& test_log_dir() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("engine-test-logs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline Engine& started(const Expected<std::unique_ptr<Engine>>& engine) {
  if (!engine) {
    ADD_FAILURE() << "engine start failed: " << engine.error().display();
    std::abort();
  }
  return **engine;
}

/// Runs a statement and fails the test when it fails.
inline void exec(Engine& engine, const std::string& sql) {
  auto r = engine.execute(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

inline Rows query(Engine& engine, const std::string& sql) {
  auto r = engine.query_json(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? std::string() : r.error().display());
  return r ? std::move(*r) : Rows{};
}

class EngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("ORVAND_PATH"))
      FAIL() << "ORVAND_PATH is not set: the tests need the built engine server";
    auto e =
        Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer);
    ASSERT_TRUE(e) << "engine start failed: " << e.error().display();
    engine_ = std::move(*e);
  }
  static void TearDownTestSuite() { engine_.reset(); }
  static Engine& engine() { return *engine_; }
  inline static std::unique_ptr<Engine> engine_;
};

}  // namespace rurezor::engine::testing
