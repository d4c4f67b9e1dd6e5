/*
 * Checks which database a name or an unqualified statement reaches when an engine has both a
 * scratch and a persistent database. One engine is shared by the suite, so each test uses table
 * names of its own. A guard object points unqualified names at the persistent database, and
 * leaving its scope brings back the primary. The tests look up the tables in both databases
 * afterwards to see where they really landed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_test_support.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rurezor::engine;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using rurezor::engine::testing::test_log_dir;
using rurezor::errors::ErrorCode;

// Starting an engine means starting a server, so it is done once for the suite. Tables made by one
// test stay visible to the others.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_.emplace("ws-routing");
    dir_ = temp_->path();
    auto e = Engine::start(dir_ / "work.orvan", test_log_dir(),
                           rurezor::engine::EngineLaunch::PrivateServer);
    ASSERT_TRUE(e) << e.error().display();
    engine_ = std::move(*e);
  }
  static void TearDownTestSuite() {
    // The engine goes first, because its database file lies in the temporary folder removed next.
    engine_.reset();
    temp_.reset();
  }
  static Engine& engine() { return *engine_; }
  // Gives false when the listing itself fails, as well as when the table is absent.
  static bool in_primary(const std::string& table) {
    auto tables = engine().list_tables_of_schema("public");
    return tables && std::find(tables->begin(), tables->end(), table) != tables->end();
  }
  // An error from the lookup also reads as false here.
  static bool in_persistent(const std::string& table) {
    return engine().table_exists_in("persistent", table).value_or(false);
  }
  inline static std::unique_ptr<Engine> engine_;
  inline static std::optional<test_support::TempDir> temp_;
  inline static fs::path dir_;
};

TEST_F(Routing, ResolveDatabaseNames) {
  struct Case {
    std::optional<std::string> name;
    std::string alias;
  };
  // A missing, empty or blank name means scratch. Others are trimmed and put into lower case, but
  // just for ASCII letters: the two bytes C3 9C are a capital U with umlaut and stay as they are.
  // The last case has a no-break space in front and an ideographic space behind, and both are
  // trimmed.
  const Case cases[] = {{std::nullopt, "scratch"},
                        {"", "scratch"},
                        {" \t ", "scratch"},
                        {"Scratch", "scratch"},
                        {"  Persistent ", "persistent"},
                        {"SALES", "sales"},
                        {"\xC3\x9C", "\xC3\x9C"},
                        {"\xC2\xA0Mi\xC3\x9C\xE3\x80\x80", "mi\xC3\x9C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    auto alias = engine().resolve_database(rurezor::engine::DatabaseTarget::parse(
        c.name ? std::optional<std::string_view>(*c.name) : std::nullopt));
    ASSERT_TRUE(alias) << alias.error().display();
    EXPECT_EQ(*alias, c.alias);
  }
}

// Needs its own engine, started without a persistent path, since the shared one has such a
// database. The padded name shows that trimming comes before the refusal.
TEST_F(Routing, PersistentIsRefusedWithoutAPersistentDatabase) {
  auto e =
      Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer);
  ASSERT_TRUE(e) << e.error().display();
  auto alias = (*e)->resolve_database(rurezor::engine::DatabaseTarget::parse(" persistent "));
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(alias.error().message,
            "no persistent database in this session \xE2\x80\x94 rurezor-ize was started with "
            "--ephemeral-only");
  EXPECT_TRUE(alias.error().suggestion.has_value());
}

// The inner block bounds the guard's life. Within it CREATE, INSERT and SELECT all use the
// persistent database; after it the same unqualified name must fail and new tables must go to the
// primary.
TEST_F(Routing, ScopedNamesReachTheNamedDatabaseAndThePrimaryComesBack) {
  {
    auto guard = engine().scope_search_path("persistent");
    ASSERT_TRUE(guard) << guard.error().display();
    exec(engine(), "CREATE TABLE routed (a BIGINT)");
    exec(engine(), "INSERT INTO routed VALUES (1), (2)");
    auto rows = query(engine(), "SELECT COUNT(*) AS cnt FROM routed");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["cnt"], 2);
  }
  EXPECT_TRUE(in_persistent("routed"));
  EXPECT_FALSE(in_primary("routed"));
  // Back on the primary: unqualified names no longer see the persistent table.
  EXPECT_FALSE(engine().query_json("SELECT * FROM routed"));
  exec(engine(), "CREATE TABLE after_scope (a BIGINT)");
  EXPECT_TRUE(in_primary("after_scope"));
  EXPECT_FALSE(in_persistent("after_scope"));
}

TEST_F(Routing, SearchPathIsRestoredAfterAFailingStatement) {
  {
    auto guard = engine().scope_search_path("persistent");
    ASSERT_TRUE(guard) << guard.error().display();
    // The statement fails while the guard is still held, so the restoring at the end of the block
    // has to work on a connection that has just reported an error.
    auto failed = engine().execute("INSERT INTO no_such_routed_table VALUES (1)");
    ASSERT_FALSE(failed);
  }
  exec(engine(), "CREATE TABLE after_error (a BIGINT)");
  EXPECT_TRUE(in_primary("after_error"));
  EXPECT_FALSE(in_persistent("after_error"));
}

}  // namespace
