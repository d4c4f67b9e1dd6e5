// Both saved-query stores; the workspace store against the real engine server,
// across a restart of the engine.
#include <gtest/gtest.h>

#include "attach_catalog_support.hpp"
#include "saved_queries/saved_queries.hpp"

namespace rurezor {
namespace {

using errors::ErrorCode;
using saved_queries::SavedQuery;
using testing::exec;
using testing::FreshDir;
using testing::rows;
namespace fs = std::filesystem;

SavedQuery query(std::string name, std::string sql, std::optional<std::string> d = std::nullopt) {
  // A fixed creation time keeps the JSON predictable: the half second given here comes out as
  // .500+00:00.
  return {std::move(name), std::move(sql), std::move(d),
          table_catalog::read_timestamp("2025-03-01 12:00:00.5").value()};
}

// Runs the same sequence against either store, with a null engine for the session store. It leaves
// three queries behind, a, ab and b, with a holding SELECT 4; the restart test counts on exactly
// that.
void exercise(saved_queries::QueryStore& store, engine::Engine* engine) {
  ASSERT_TRUE(store.save(query("b", "SELECT 'it''s'", "O'Brien"), engine));
  ASSERT_TRUE(store.save(query("ab", "SELECT 2", ""), engine));
  ASSERT_TRUE(store.save(query("a", "SELECT 1"), engine));
  // The name alone makes a duplicate: the SQL differs and the save is still refused, leaving
  // SELECT 1 in place as the list below shows.
  auto dup = store.save(query("a", "SELECT 3"), engine);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(dup.error().message,
            "A saved query named 'a' already exists. Delete it first with delete_query if you "
            "intend to overwrite.");
  auto list = store.list(engine);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 3u);
  // Saved as b, ab, a and listed by name, so the order cannot come from insertion.
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, "ab");
  EXPECT_EQ((*list)[2].name, "b");
  EXPECT_EQ((*list)[0].sql, "SELECT 1");
  EXPECT_EQ((*list)[2].sql, "SELECT 'it''s'");
  EXPECT_EQ((*list)[2].description, "O'Brien");
  // An empty description and an absent one stay distinct: ab keeps its empty string, while a has
  // none and writes null in its JSON.
  EXPECT_EQ((*list)[1].description, "");
  EXPECT_FALSE((*list)[0].description);
  EXPECT_EQ(
      (*list)[0].to_json().dump(),
      R"({"name":"a","sql":"SELECT 1","description":null,"created_at":"2025-03-01T12:00:00.500+00:00"})");
  auto got = store.get("b", engine);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sql, "SELECT 'it''s'");
  // Names are matched by case, and a name not found is a successful empty result, not an error.
  EXPECT_FALSE(store.get("B", engine).value());
  EXPECT_TRUE(store.remove("a", engine).value());
  // Removing a name that is gone reports false without failing.
  EXPECT_FALSE(store.remove("a", engine).value());
  // Removal frees the name, so the save refused above now succeeds.
  EXPECT_TRUE(store.save(query("a", "SELECT 4"), engine));
  EXPECT_EQ(store.get("a", engine).value()->sql, "SELECT 4");
}

TEST(SessionStore, WorksWithoutAnEngine) {
  auto store = saved_queries::new_store(false);
  EXPECT_FALSE(store->needs_engine());
  exercise(*store, nullptr);
  // Q1 and q1 are two names, so neither save counts as a duplicate.
  EXPECT_TRUE(store->save(query("Q1", "SELECT 1"), nullptr));
  EXPECT_TRUE(store->save(query("q1", "SELECT 1"), nullptr));
}

TEST(WorkspaceStore, NeedsAnEngine) {
  saved_queries::WorkspaceStore store;
  // A null engine must come back as an error value, since this store keeps its queries in the
  // engine's database.
  auto r = store.list(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WorkspaceStore requires an engine handle");
}

TEST(WorkspaceStore, SurvivesARestartInThePersistentDatabase) {
  const FreshDir fresh("saved");
  const auto& dir = fresh.path();
  {
    auto engine = testing::start_engine(dir / "workspace.orvan");
    ASSERT_TRUE(engine);
    auto store = saved_queries::new_store(true);
    exercise(*store, engine.get());
    // The workspace's own listings leave the table out.
    auto tables = engine->list_tables_of_schema("persistent.public");
    if (tables) {
      EXPECT_TRUE(engine::filter_internal_tables(*tables).empty());
    }
  }
  // The first engine and its store ended with the scope above. This engine opens the same file and
  // the store below is new, so what it lists must come from the database.
  auto engine = testing::start_engine(dir / "workspace.orvan");
  ASSERT_TRUE(engine);
  saved_queries::WorkspaceStore store;
  auto list = store.list(engine.get());
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 3u);
  // This is the query saved again at the end of the exercise, so the removal and the later save
  // both lasted.
  EXPECT_EQ((*list)[0].sql, "SELECT 4");
  engine.reset();
}

}  // namespace
}  // namespace rurezor
