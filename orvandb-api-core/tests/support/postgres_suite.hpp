#pragma once
// The fixture base of a suite run against a real PostgreSQL server: one
// server for the whole suite, started before its first case and stopped
// after its last, and every log line of the client library captured. A case
// fails at once with the reason when the server did not start. `Suite` (the
// deriving fixture) gives each suite its own server and capture; `Base` is
// the gtest fixture it extends (`::testing::TestWithParam<…>` for a suite of
// parameterized cases).

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "capture_sink.hpp"
#include "orvandb/core/log.hpp"
#include "test_postgres.hpp"

namespace orvandb::test {

template <class Suite, class Base = ::testing::Test>
class PostgresSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    sink_ = std::make_shared<CaptureSink>();
    auto logger = core::core_logger();
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::trace);
    auto pg = TestPostgres::start();
    if (!pg) {
      start_error_ = pg.error();
      return;
    }
    pg_ = std::move(*pg);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pg_) << "PostgreSQL test server did not start: " << start_error_;
  }

  inline static std::unique_ptr<TestPostgres> pg_;
  inline static std::string start_error_;
  inline static std::shared_ptr<CaptureSink> sink_;
};

}  // namespace orvandb::test
