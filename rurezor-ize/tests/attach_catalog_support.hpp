// A workspace engine with a persistent database in a fresh folder, on a
// private engine server from ORVAND_PATH.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine_test_support.hpp"
#include "test_support/temp_dir.hpp"

namespace rurezor::testing {

namespace fs = std::filesystem;

/// A fresh folder of the test's own, named by its canonical path, removed
/// with everything in it at the end.
class FreshDir {
 public:
  explicit FreshDir(const std::string& tag)
      : temp_("rz-" + tag), path_(fs::canonical(temp_.path())) {}
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  test_support::TempDir temp_;
  fs::path path_;
};

inline std::unique_ptr<engine::Engine> start_engine(std::optional<fs::path> persistent) {
  if (!std::getenv("ORVAND_PATH")) {
    ADD_FAILURE() << "ORVAND_PATH is not set: the tests need the built engine server";
    return nullptr;
  }
  // The log folder a session hands over: the persistent file's own.
  const fs::path logs = persistent ? persistent->parent_path() : engine::testing::test_log_dir();
  auto e = engine::Engine::start(std::move(persistent), logs,
                                 rurezor::engine::EngineLaunch::PrivateServer);
  if (!e) {
    ADD_FAILURE() << "engine start failed: " << e.error().display();
    return nullptr;
  }
  return std::move(*e);
}

inline void exec(engine::Engine& engine, const std::string& sql) {
  auto r = engine.execute(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

inline engine::Rows rows(engine::Engine& engine, const std::string& sql) {
  auto r = engine.query_json(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? std::string() : r.error().display());
  return r ? std::move(*r) : engine::Rows{};
}

}  // namespace rurezor::testing
