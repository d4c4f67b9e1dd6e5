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

namespace rurezor::testing {

namespace fs = std::filesystem;

inline fs::path fresh_dir(const std::string& tag) {
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("rz-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

inline std::unique_ptr<engine::Engine> start_engine(std::optional<fs::path> persistent) {
  if (!std::getenv("ORVAND_PATH")) {
    ADD_FAILURE() << "ORVAND_PATH is not set: the tests need the built engine server";
    return nullptr;
  }
  auto e =
      engine::Engine::start(std::move(persistent), rurezor::engine::EngineLaunch::PrivateServer);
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
