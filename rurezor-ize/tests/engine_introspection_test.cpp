/*
 * Checks what the engine reports about its tables: descriptions, listings, samples, column lists,
 * counts and definitions. One engine is started for the whole suite and filled with a visible and
 * an internal table in both the primary database and the one named "persistent". The tests only
 * read that shared state, so they can run in any order, but their expected counts depend on the
 * rows inserted at set-up. Calls without a database, or with std::nullopt, are checked against the
 * primary tables, and the others name "persistent".
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rurezor::engine;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::test_log_dir;
using rurezor::errors::ErrorCode;

class Introspection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time apart, and the removal below
    // clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("ws-introspection-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto e = Engine::start(dir_ / "work.orvan", test_log_dir(),
                           rurezor::engine::EngineLaunch::PrivateServer);
    ASSERT_TRUE(e) << e.error().display();
    engine_ = std::move(*e);
    exec(engine(), "CREATE TABLE people (id BIGINT NOT NULL, name TEXT)");
    // The end of range is exclusive, so the ids run from 0 to 149, which gives the 150 rows
    // expected below.
    exec(engine(), "INSERT INTO people SELECT i, 'p' || i FROM range(0, 150) t(i)");
    exec(engine(), "CREATE TABLE _orvandb_hidden (a BIGINT)");
    exec(engine(), "INSERT INTO _orvandb_hidden VALUES (1)");
    exec(engine(), "CREATE TABLE \"persistent\".\"public\".\"p_t\" (k BIGINT, v TEXT NOT NULL)");
    exec(engine(), "INSERT INTO \"persistent\".\"public\".\"p_t\" VALUES (1, 'a'), (2, 'b')");
    exec(engine(), "CREATE TABLE \"persistent\".\"public\".\"_orvandb_saved_queries\" (name TEXT)");
  }
  // The engine goes first, so that its directory is not deleted while it is still running. After a
  // failed start engine_ is null, and the reset does nothing.
  static void TearDownTestSuite() {
    engine_.reset();
    fs::remove_all(dir_);
  }
  static Engine& engine() { return *engine_; }
  inline static std::unique_ptr<Engine> engine_;
  inline static fs::path dir_;
};

TEST_F(Introspection, DescribePrimaryTable) {
  auto d = engine().describe_table("people");
  ASSERT_TRUE(d) << d.error().display();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(d->dump(),
            R"({"name":"people","columns":[{"name":"id","type":"BIGINT","nullable":false},)"
            R"({"name":"name","type":"TEXT","nullable":true}],"row_count":150})");
}

TEST_F(Introspection, DescribeHidesInternalTablesAndIsCaseSensitive) {
  // "People" differs from an existing table only in case, and the internal table gets the same
  // code and wording as a name that was never created.
  for (const char* name : {"_orvandb_hidden", "People", "nope"}) {
    SCOPED_TRACE(name);
    auto d = engine().describe_table(name);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, ErrorCode::TableNotFound);
    EXPECT_EQ(d.error().message, fmt::format("Table '{}' does not exist", name));
  }
  auto hidden = engine().describe_table_in(std::string("persistent"), "_orvandb_saved_queries");
  ASSERT_FALSE(hidden);
  // Said as of a table that is not there at all: nothing tells it exists.
  EXPECT_EQ(hidden.error().message,
            "Table '_orvandb_saved_queries' does not exist in database 'persistent'");
  auto missing = engine().describe_table_in(std::string("persistent"), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Table 'nope' does not exist in database 'persistent'");
}

TEST_F(Introspection, ListingsLeaveInternalTablesOut) {
  auto primary = engine().list_tables_json();
  ASSERT_TRUE(primary) << primary.error().display();
  for (const auto& t : *primary)
    EXPECT_FALSE(t["name"].get<std::string>().starts_with("_orvandb_"));
  auto persistent = engine().list_tables_json_in(std::string("persistent"));
  ASSERT_TRUE(persistent) << persistent.error().display();
  // Two tables were created there, so a size of one shows that the internal one was dropped.
  ASSERT_EQ(persistent->size(), 1u);
  EXPECT_EQ((*persistent)[0]["name"], "p_t");
  EXPECT_EQ((*persistent)[0]["row_count"], 2);
  const auto& cols = (*persistent)[0]["columns"];
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0]["name"], "k");
  // Declared as BIGINT, but columns of this database are reported with names such as int8, where
  // the primary one keeps BIGINT.
  EXPECT_EQ(cols[0]["type"], "int8");
  EXPECT_EQ(cols[1]["nullable"], false);
  // Existence tests see internal tables.
  EXPECT_TRUE(engine().table_exists_in(std::nullopt, "_orvandb_hidden").value());
  EXPECT_TRUE(
      engine().table_exists_in(std::string("persistent"), "_orvandb_saved_queries").value());
}

TEST_F(Introspection, SampleSizes) {
  struct Case {
    std::uint64_t n;
    std::size_t rows;
  };
  // A request for 0 rows is raised to 1 and one for 250 is cut to 100. The table holds 150 rows,
  // so that 100 is a cap and not the end of the data.
  for (const Case c : {Case{0, 1}, Case{5, 5}, Case{250, 100}}) {
    SCOPED_TRACE(c.n);
    auto s = engine().sample_table(std::nullopt, "people", c.n);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ((*s)["rows"].size(), c.rows);
    EXPECT_EQ((*s)["sample_size"], c.rows);
    // The count covers the whole table, however few rows the sample returns.
    EXPECT_EQ((*s)["row_count"], 150);
    EXPECT_EQ((*s)["schema"].size(), 2u);
  }
  // Sampling does reach an internal table, unlike describing it. Asking for 3 rows yields the
  // single one it holds.
  auto internal = engine().sample_table(std::nullopt, "_orvandb_hidden", 3);
  ASSERT_TRUE(internal) << internal.error().display();
  EXPECT_EQ((*internal)["rows"].size(), 1u);
  auto named = engine().sample_table(std::string("persistent"), "p_t", 10);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ((*named)["schema"][1]["type"], "text");
  auto missing = engine().sample_table(std::nullopt, "nope", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::TableNotFound);
  EXPECT_EQ(missing.error().message, "Table 'nope' does not exist");
}

TEST_F(Introspection, ColumnsForIngest) {
  auto primary = engine().table_columns_in(std::nullopt, "people");
  ASSERT_TRUE(primary) << primary.error().display();
  EXPECT_EQ(*primary, (std::vector<ColumnTriple>{{"id", "BIGINT", false}, {"name", "TEXT", true}}));
  auto named = engine().table_columns_in(std::string("persistent"), "p_t");
  ASSERT_TRUE(named) << named.error().display();
  // Nullability follows the declaration: k has no constraint and v is NOT NULL.
  EXPECT_EQ(*named, (std::vector<ColumnTriple>{{"k", "int8", true}, {"v", "text", false}}));
  auto missing = engine().table_columns_in(std::string("persistent"), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Table 'nope' does not exist in database 'persistent'");
  auto missing_primary = engine().table_columns_in(std::nullopt, "nope");
  ASSERT_FALSE(missing_primary);
  // Here only a fragment is matched, and it carries the schema-qualified name, unlike the message
  // for a named database.
  EXPECT_NE(missing_primary.error().message.find("Table public.nope"), std::string::npos)
      << missing_primary.error().message;
}

TEST_F(Introspection, CountsAndDefinitions) {
  EXPECT_EQ(engine().count_rows_of("people").value(), 150);
  // A name of four dotted parts gives an error, while the three-part one below resolves to
  // database, schema and table.
  EXPECT_FALSE(engine().count_rows_of("a.b.c.d"));
  auto def = engine().table_definition("persistent.public.p_t");
  ASSERT_TRUE(def) << def.error().display();
  EXPECT_EQ(def->columns().size(), 2u);
  EXPECT_EQ(def->database(), "persistent");
}

}  // namespace
