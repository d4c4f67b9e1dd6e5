// The settings the engine pins at start keep the values a fresh engine
// library has, and a session's own SET and RESET still behave as before.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/engine.hpp"
#include "support/engine_scalar.hpp"

namespace {

using orvand::engine::ConnectionOwner;
using orvand::engine::Engine;
using orvand::engine::EngineOptions;
using orvand::testing::scalar;

// Every setting by name, its value as text.
std::map<std::string, std::string> all_settings(duckdb_connection c) {
  std::map<std::string, std::string> out;
  duckdb_result r;
  if (duckdb_query(c, "SELECT name, coalesce(value, 'NULL') FROM duckdb_settings()", &r) !=
      DuckDBSuccess) {
    duckdb_destroy_result(&r);
    return out;
  }
  for (idx_t row = 0; row < duckdb_row_count(&r); ++row) {
    duckdb_string name = duckdb_value_string(&r, 0, row);
    duckdb_string value = duckdb_value_string(&r, 1, row);
    out.emplace(std::string(name.data, name.size), std::string(value.data, value.size));
    duckdb_free(name.data);
    duckdb_free(value.data);
  }
  duckdb_destroy_result(&r);
  return out;
}

TEST(EngineSettings, PinnedSettingsKeepTheLibrarysOwnValues) {
  EngineOptions options;
  options.threads = std::string("2");
  auto engine = Engine::open(options);
  ASSERT_TRUE(engine) << engine.error();
  ConnectionOwner ours(*(*engine)->connect());

  // A bare engine library given the options the stand-in sets on purpose.
  duckdb_config config = nullptr;
  ASSERT_EQ(duckdb_create_config(&config), DuckDBSuccess);
  for (const char* off : {"autoinstall_known_extensions", "autoload_known_extensions",
                          "allow_community_extensions", "allow_unsigned_extensions"}) {
    duckdb_set_config(config, off, "false");
  }
  duckdb_set_config(config, "threads", "2");
  duckdb_database plain_db = nullptr;
  char* error = nullptr;
  ASSERT_EQ(duckdb_open_ext(nullptr, &plain_db, config, &error), DuckDBSuccess);
  duckdb_destroy_config(&config);
  duckdb_connection plain = nullptr;
  ASSERT_EQ(duckdb_connect(plain_db, &plain), DuckDBSuccess);
  EXPECT_EQ(scalar(plain, "SET GLOBAL TimeZone = 'UTC'"), "NULL");

  auto wanted = all_settings(plain);
  auto got = all_settings(ours.get());
  ASSERT_GT(wanted.size(), 100u);
  // Set by the stand-in's helper threads.
  wanted.erase("external_threads");
  got.erase("external_threads");
  EXPECT_EQ(got, wanted);
  duckdb_disconnect(&plain);
  duckdb_close(&plain_db);

  // A session's own value wins, and RESET gives back the pinned one.
  EXPECT_EQ(scalar(ours.get(), "SELECT current_setting('preserve_insertion_order')"), "true");
  EXPECT_EQ(scalar(ours.get(), "SET preserve_insertion_order = false"), "NULL");
  EXPECT_EQ(scalar(ours.get(), "SELECT current_setting('preserve_insertion_order')"), "false");
  EXPECT_EQ(scalar(ours.get(), "RESET preserve_insertion_order"), "NULL");
  EXPECT_EQ(scalar(ours.get(), "SELECT current_setting('preserve_insertion_order')"), "true");
  EXPECT_EQ(scalar(ours.get(), "SELECT 7 / 2"), "3.5");
}

}  // namespace
