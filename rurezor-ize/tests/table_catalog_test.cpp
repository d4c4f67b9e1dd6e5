// The table catalog in the persistent database and in attached databases,
// against the real engine server.
#include <gtest/gtest.h>

#include "attach/attach_registry.hpp"
#include "attach_catalog_support.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor {
namespace {

using errors::ErrorCode;
using testing::exec;
using testing::FreshDir;
using testing::rows;
namespace fs = std::filesystem;
namespace tc = table_catalog;

// A blank, "T" or "t" may separate date and time on input. On output the fraction takes none,
// three, six or nine digits, whichever is the shortest that loses nothing: ".5" becomes ".500",
// while a single nanosecond needs all nine.
TEST(CatalogTimestamps, ReadAndWrite) {
  auto t = tc::parse_timestamp("2025-03-01 12:00:00.123456");
  ASSERT_TRUE(t);
  EXPECT_EQ(tc::rfc3339(*t), "2025-03-01T12:00:00.123456+00:00");
  EXPECT_EQ(tc::format_timestamp(*t), "2025-03-01 12:00:00.123456");
  EXPECT_EQ(tc::rfc3339(tc::parse_timestamp("2025-03-01T12:00:00").value()),
            "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(tc::rfc3339(tc::parse_timestamp("2025-03-01t12:00:00.5").value()),
            "2025-03-01T12:00:00.500+00:00");
  EXPECT_EQ(tc::rfc3339(tc::parse_timestamp("2025-03-01 12:00:00.000000001").value()),
            "2025-03-01T12:00:00.000000001+00:00");
  // Unreadable text yields an error that quotes the input; only the beginning is compared, as the
  // reason follows it.
  auto bad = tc::parse_timestamp("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InternalError);
  EXPECT_TRUE(bad.error().message.starts_with("Could not parse timestamp 'yesterday': "));
}

TEST(CatalogRows, FromRow) {
  engine::Json row = {{"table_name", "t"},
                      {"loaded_at", "2025-03-01 12:00:00"},
                      {"last_refreshed_at", "2025-03-01 12:00:00"},
                      {"row_count", 1.5},
                      {"notes", 3}};
  auto e = tc::CatalogEntry::from_row(row);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->row_count);
  EXPECT_FALSE(e->notes);
  engine::Json no_name = {{"loaded_at", "2025-03-01 12:00:00"}};
  EXPECT_EQ(tc::CatalogEntry::from_row(no_name).error().message,
            "_table_catalog row missing 'table_name'");
  // The catalog's own table, names with the internal prefix and entries that are not text are
  // filtered out. The prefix is compared with regard to case, so "_Orvandb_x" counts as a user's
  // table.
  EXPECT_EQ(tc::user_table_names({{{"tablename", "_table_catalog"}},
                                  {{"tablename", "_orvandb_saved_queries"}},
                                  {{"tablename", "_Orvandb_x"}},
                                  {{"tablename", 3}}}),
            std::vector<std::string>{"_Orvandb_x"});
}

// Gives each test a running engine on a new persistent database in its own folder, with the
// catalog table already set up.
class CatalogEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_.emplace("catalog");
    dir_ = fresh_->path();
    engine_ = testing::start_engine(dir_ / "workspace.orvan");
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(tc::ensure_catalog_table(*engine_, std::nullopt));
  }
  // The engine goes first, because its database file lies in the folder that is released next. The
  // members are declared in the matching order, so plain destruction would do the same.
  void TearDown() override {
    engine_.reset();
    fresh_.reset();
  }
  // Looks up a row that has to exist. The lookup can fail, or succeed and find nothing, hence the
  // two checks. In either case the test is marked as failed and gets an empty entry, so the caller
  // never reads through an empty result.
  tc::CatalogEntry entry(std::string_view table, tc::DbArg db = std::nullopt) {
    auto e = tc::get_entry(*engine_, table, db);
    EXPECT_TRUE(e && *e) << table;
    return e && *e ? **e : tc::CatalogEntry{};
  }
  std::optional<FreshDir> fresh_;
  fs::path dir_;
  std::unique_ptr<engine::Engine> engine_;
};

// Loads a table again and checks what survives. The quote in the table name shows that names and
// notes reach the engine properly quoted.
TEST_F(CatalogEngine, RecordLoadKeepsMetadataAndCreator) {
  exec(*engine_, "CREATE TABLE persistent.public.\"o'brien\" AS SELECT 1 AS x");
  ASSERT_TRUE(tc::record_load(*engine_, "o'brien", "load_file", R"({"path":"/x"})", 1, true,
                              std::nullopt, "client-a"));
  auto first = entry("o'brien");
  EXPECT_EQ(first.load_tool, "load_file");
  EXPECT_EQ(first.created_by, "client-a");
  EXPECT_EQ(first.loaded_at, first.last_refreshed_at);
  tc::TableMetadataUpdate up;
  up.notes = "O'Brien's notes";
  up.purpose = "tests";
  // The database name is given in upper case on purpose: it must be matched without regard to
  // case.
  auto set = tc::set_table_metadata(*engine_, "o'brien", up, "PERSISTENT");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->notes, "O'Brien's notes");
  // This load replaces tool and row count but passes false where the first passed true, and
  // last_refreshed_at keeps its old value. The empty database name stands for the persistent
  // database, just as no name does. No client is given, so "client-a" stays on record.
  ASSERT_TRUE(
      tc::record_load(*engine_, "o'brien", "load_data", std::nullopt, 5, false, "", std::nullopt));
  auto second = entry("o'brien");
  EXPECT_EQ(second.load_tool, "load_data");
  EXPECT_EQ(second.row_count, 5);
  EXPECT_EQ(second.notes, "O'Brien's notes");
  EXPECT_EQ(second.created_by, "client-a");
  EXPECT_EQ(second.last_modified_by, "client-a");
  EXPECT_EQ(second.last_refreshed_at, first.last_refreshed_at);
  EXPECT_EQ(second.loaded_at, first.loaded_at);
  // The second load must update the existing row, not add another.
  EXPECT_EQ(rows(*engine_, "SELECT * FROM persistent.public._table_catalog").size(), 1u);
}

// A field of the update has three states: not set leaves the stored value alone, text replaces it,
// and an empty text clears it. Here notes "n" and licence "MIT" are stored, then an empty note
// removes the note while the licence stays.
TEST_F(CatalogEngine, SetTableMetadataThreeStates) {
  exec(*engine_, "CREATE TABLE persistent.public.t AS SELECT 1 AS x");
  ASSERT_TRUE(tc::record_load(*engine_, "t", "load_file", std::nullopt, 1, true, std::nullopt,
                              std::nullopt));
  // An update in which no field is set is an error, not a silent success.
  tc::TableMetadataUpdate none;
  auto empty = tc::set_table_metadata(*engine_, "t", none, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::EmptyData);
  tc::TableMetadataUpdate a;
  a.notes = "n";
  a.license = "MIT";
  ASSERT_TRUE(tc::set_table_metadata(*engine_, "t", a, std::nullopt));
  tc::TableMetadataUpdate b;
  b.notes = "";
  auto r = tc::set_table_metadata(*engine_, "t", b, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->notes);
  EXPECT_EQ(r->license, "MIT");
  auto j = r->to_json();
  // A cleared field remains in the JSON as null, so clients still see the key.
  EXPECT_TRUE(j["notes"].is_null());
  // This update has fields set, so it passes the check for an empty one and fails on the missing
  // table.
  auto missing = tc::set_table_metadata(*engine_, "nope", a, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::TableNotFound);
  EXPECT_TRUE(missing.error().message.starts_with("No catalog entry for table 'nope'. Load"));
}

// Follows the catalog through changes made behind its back. The first pass adds rows for tables it
// has not seen, with "unknown" as their tool and the counted number of rows. The second finds "a"
// gone and "b" new with the same 42 rows, so it moves the row and keeps its source; the row of the
// dropped table disappears and the internal table gets none. The third only refreshes the count,
// 42 + 1 = 43.
TEST_F(CatalogEngine, ReconcileFindsRenamesDropsAndNewTables) {
  exec(*engine_, "CREATE TABLE persistent.public.a AS SELECT * FROM range(42) r(x)");
  exec(*engine_, "CREATE TABLE persistent.public.gone AS SELECT 1 AS x");
  ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
  EXPECT_EQ(entry("a").load_tool, "unknown");
  EXPECT_EQ(entry("a").row_count, 42);
  tc::TableMetadataUpdate up;
  up.source_url = "https://example.org/a.csv";
  ASSERT_TRUE(tc::set_table_metadata(*engine_, "a", up, std::nullopt));
  exec(*engine_, "ALTER TABLE persistent.public.a RENAME TO b");
  exec(*engine_, "DROP TABLE persistent.public.gone");
  exec(*engine_, "CREATE TABLE persistent.public._orvandb_x AS SELECT 1 AS x");
  ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
  auto list = tc::list_entries(*engine_, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].table_name, "b");
  EXPECT_EQ((*list)[0].source_url, "https://example.org/a.csv");
  exec(*engine_, "INSERT INTO persistent.public.b VALUES (100)");
  ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
  EXPECT_EQ(entry("b").row_count, 43);
}

// Two new tables of 42 rows fit the lost one equally well. Picking either could attach the
// description to the wrong data, so the old row goes and both tables start with new ones.
TEST_F(CatalogEngine, AmbiguousRenameIsNotGuessed) {
  exec(*engine_, "CREATE TABLE persistent.public.a AS SELECT * FROM range(42) r(x)");
  ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
  exec(*engine_, "DROP TABLE persistent.public.a");
  exec(*engine_, "CREATE TABLE persistent.public.c1 AS SELECT * FROM range(42) r(x)");
  exec(*engine_, "CREATE TABLE persistent.public.c2 AS SELECT * FROM range(42) r(x)");
  ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
  auto list = tc::list_entries(*engine_, std::nullopt).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].table_name, "c1");
  EXPECT_EQ(list[1].table_name, "c2");
  EXPECT_EQ(list[0].load_tool, "unknown");
}

// Which tables a catalog row may move to. Each case: a first look (as the
// server's start-up reconcile takes one) unless `unseen`, the statements
// before the loads, the loads (each then given the purpose "p:<table>"),
// the statements after, a reconcile, and the rows with their purposes.
struct MoveCase {
  const char* name;
  // Skips the first reconcile, so there is no earlier state to tell new tables from old ones.
  bool unseen;
  std::vector<std::string> before;
  std::vector<std::pair<std::string, tc::OptText>> loads;  // table, database argument
  std::vector<std::string> after;
  std::vector<std::pair<std::string, tc::OptText>> expect;  // table_name, purpose
};

// Every table here has a single row, so the row count alone would match any pair. What decides is
// whether the old table has really vanished and whether the new one appeared in the same database
// since the last look. A table that still exists keeps its row, a table of the primary database
// never hands its row to a persistent one, and without an earlier look no row moves.
TEST_F(CatalogEngine, RowsMoveOnlyToTablesThatAppearedWhenTheirsDisappeared) {
  const MoveCase cases[] = {
      {"a primary table beside a new persistent table of its row count",
       false,
       {"CREATE TABLE sales AS SELECT 1 AS z"},
       {{"sales", std::nullopt}},
       {"CREATE TABLE persistent.public.other AS SELECT 1 AS z"},
       {{"other", std::nullopt}, {"sales", "p:sales"}}},
      {"a dropped primary table is not matched to a persistent one",
       false,
       {"CREATE TABLE sales AS SELECT 1 AS z"},
       {{"sales", std::nullopt}},
       {"DROP TABLE sales", "CREATE TABLE persistent.public.other AS SELECT 1 AS z"},
       {{"other", std::nullopt}}},
      {"a persistent table loaded since the last look, then renamed",
       false,
       {"CREATE TABLE persistent.public.t AS SELECT 1 AS z"},
       {{"t", "persistent"}},
       {"ALTER TABLE persistent.public.t RENAME TO u"},
       {{"u", "p:t"}}},
      {"without a first look nothing is known to have appeared",
       true,
       {"CREATE TABLE persistent.public.t AS SELECT 1 AS z"},
       {{"t", "persistent"}},
       {"ALTER TABLE persistent.public.t RENAME TO u"},
       {{"u", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new engine and an empty catalog, so the fixture is taken down and set up
    // by hand. The framework's own call takes down the last one.
    TearDown();
    SetUp();
    if (!c.unseen) {
      ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
    }
    for (const auto& sql : c.before) exec(*engine_, sql);
    for (const auto& [table, db] : c.loads) {
      ASSERT_TRUE(
          tc::record_load(*engine_, table, "load_data", std::nullopt, 1, true, db, std::nullopt));
      tc::TableMetadataUpdate up;
      // The purpose carries the original table name and so works as a marker: "p:t" on the row of
      // "u" proves that the row moved, while an empty purpose means that a new row was created.
      up.purpose = "p:" + table;
      ASSERT_TRUE(tc::set_table_metadata(*engine_, table, up, db));
    }
    for (const auto& sql : c.after) exec(*engine_, sql);
    ASSERT_TRUE(tc::reconcile(*engine_, std::nullopt));
    auto listed = tc::list_entries(*engine_, std::nullopt);
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, tc::OptText>> got;
    for (const auto& e : *listed) got.emplace_back(e.table_name, e.purpose);
    // Names, markers and order are compared together, so an extra row is noticed as well as a
    // missing one.
    EXPECT_EQ(got, c.expect);
  }
}

// Puts an older form of the catalog table in place, one without data_url, created_by and
// last_modified_by, and expects the set-up to add them.
TEST_F(CatalogEngine, MigratesAnOldCatalog) {
  exec(*engine_, "DROP TABLE persistent.public._table_catalog");
  exec(*engine_,
       "CREATE TABLE persistent.public._table_catalog (table_name TEXT NOT NULL, source_url TEXT, "
       "source_description TEXT, purpose TEXT, load_tool TEXT, load_params TEXT, license TEXT, "
       "loaded_at TIMESTAMP NOT NULL, last_refreshed_at TIMESTAMP NOT NULL, row_count BIGINT, "
       "notes TEXT)");
  // The set-up runs once per engine: DDL outside the tools has it forgotten.
  engine_->forget_catalog("persistent");
  // The second call has to succeed as well: setting up a catalog that is already current must do
  // no harm.
  ASSERT_TRUE(tc::ensure_catalog_table(*engine_, std::nullopt));
  ASSERT_TRUE(tc::ensure_catalog_table(*engine_, std::nullopt));
  // Names the three columns that the old definition lacks. The table was created empty and the
  // migration must not invent rows.
  auto cols = rows(*engine_,
                   "SELECT data_url, created_by, last_modified_by FROM "
                   "persistent.public._table_catalog");
  EXPECT_TRUE(cols.empty());
}

// The database is attached as "Sales" and found under "sales" too, so its name ignores case. A
// load recorded there is visible only in that database's catalog: the same lookup without a
// database name finds nothing.
TEST_F(CatalogEngine, AttachedDatabaseHasItsOwnCatalog) {
  attach::AttachRegistry registry;
  auto a = attach::attach_database(registry, *engine_, {"Sales", dir_ / "sales.orvan", true, true});
  ASSERT_TRUE(a) << a.error().display();
  exec(*engine_, "CREATE TABLE sales.public.orders AS SELECT 1 AS id");
  ASSERT_TRUE(tc::record_load(*engine_, "orders", "copy_query", std::nullopt, 1, true, "Sales",
                              std::nullopt));
  EXPECT_TRUE(tc::get_entry(*engine_, "orders", "sales").value().has_value());
  EXPECT_FALSE(tc::get_entry(*engine_, "orders", std::nullopt).value().has_value());
  tc::TableMetadataUpdate up;
  up.notes = "x";
  auto missing = tc::set_table_metadata(*engine_, "nope", up, "Sales");
  ASSERT_FALSE(missing);
  // For an attached database the message also names the database, so the user can tell which
  // catalog was searched.
  EXPECT_TRUE(missing.error().message.starts_with(
      "No catalog entry for table 'nope' in database 'Sales'. Load"));
}

// Without a persistent database there is nowhere to keep a catalog. Recording and reconciling
// therefore succeed without effect, so that loads still work, and lookups come back empty. Only
// setting metadata is refused, because the user would otherwise believe that it was stored.
TEST(CatalogEphemeral, NothingToRecordAndMetadataRefused) {
  auto engine = testing::start_engine(std::nullopt);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(tc::ensure_catalog_table(*engine, std::nullopt));
  EXPECT_TRUE(tc::record_load(*engine, "t", "load_file", std::nullopt, 1, true, std::nullopt,
                              std::nullopt));
  EXPECT_TRUE(tc::reconcile(*engine, std::nullopt));
  EXPECT_FALSE(tc::get_entry(*engine, "t", std::nullopt).value());
  EXPECT_TRUE(tc::list_entries(*engine, std::nullopt).value().empty());
  // The call itself succeeds; the value false says that there was nothing to delete.
  EXPECT_FALSE(tc::delete_entry(*engine, "t", std::nullopt).value());
  tc::TableMetadataUpdate none;
  // The check for an empty update comes first, so this error appears even where no update could be
  // stored. Once a field is set, the same call reports the read-only violation instead.
  EXPECT_EQ(tc::set_table_metadata(*engine, "t", none, std::nullopt).error().code,
            ErrorCode::EmptyData);
  tc::TableMetadataUpdate up;
  up.notes = "x";
  auto r = tc::set_table_metadata(*engine, "t", up, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ReadOnlyViolation);
}

}  // namespace
}  // namespace rurezor
