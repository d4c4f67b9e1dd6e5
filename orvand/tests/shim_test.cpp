// The shim against a real DuckDB instance: databases, search paths, loads,
// catalog queries and the isolation of sessions from each other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/duck_exec.hpp"
#include "shim/dispatch.hpp"
#include "shim/namespace/registry.hpp"
#include "shim/namespace/session_namespace.hpp"
#if __has_include("sql/engine_error_map.hpp")
#include "sql/engine_error_map.hpp"
// Defined only when the header can be found. With it, failed() derives the SQLSTATE and text from
// the engine's error; without it the state is the word "engine", and the checks of mapped states
// wrapped in this macro are left out of the build.
#define HAVE_ERROR_MAP 1
#endif
#include "test_support/temp_dir.hpp"

namespace orvand::shim {
namespace {

namespace fs = std::filesystem;

// What a client would be told for one statement, flattened to strings. A refusal or failure leaves
// ok at false and fills sqlstate and message, with columns and rows empty. A SQL NULL arrives as
// the text "NULL", the same as a cell holding that word, which is why the CSV tests select
// coalesce(..., '<null>') instead. types runs parallel to columns.
struct Answer {
  bool ok = false;
  std::string tag;
  std::string sqlstate;
  std::string message;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<duckdb_type> types;
};

// One client of the shim: an engine connection, the namespace the registry opened on it, and
// whether a transaction block is open. Statements go in through q(), which turns each of
// dispatch's four outcomes into an Answer, running SQL on the engine only when the shim hands some
// back. A Session is used by one thread at a time; the concurrent tests move a whole one into each
// thread.
class Session {
 public:
  // The checks are EXPECT because gtest's ASSERT macros return from the function and so cannot
  // stand in a constructor. The id has to come from the caller, which hands out a different one
  // for each session.
  Session(duckdb_database db, Registry& reg, std::uint64_t id) {
    EXPECT_EQ(duckdb_connect(db, &conn_), DuckDBSuccess);
    auto ns = reg.open_session(conn_, id);
    EXPECT_TRUE(ns) << (ns ? "" : ns.error());
    ns_ = std::move(*ns);
  }
  ~Session() {
    // An open block is rolled back first, so that a test which ends halfway leaves no transaction
    // behind to hold up other sessions or a detach. Its result is dropped, since nothing is left
    // to report it to.
    if (in_block_) (void)engine::execute(conn_, "ROLLBACK");
    // The namespace was opened on this connection, so it goes before the disconnect. Ending it
    // also gives back the database references the session still holds, which the tests that count
    // references rely on.
    ns_.reset();
    duckdb_disconnect(&conn_);
  }
  SessionNamespace& ns() { return *ns_; }

  // Plays the wire layer: dispatch, run what the shim hands back, and settle
  // before the answer is read, as the wire layer does before ReadyForQuery.
  Answer q(const std::string& text) {
    // The answer is already copied into plain strings when settle runs, and the engine's result is
    // destroyed, so settling cannot disturb what the test reads. Settling follows failed and
    // refused statements too.
    Answer a = run_one(text);
    settle(*ns_);
    return a;
  }

  // Tries the outcomes in turn: a Reply is complete as it is, a Refuse brings its own SQLSTATE, a
  // Failed takes the same mapping as an error from duckdb_query, and what remains must be a Run,
  // since std::get throws on anything else.
  Answer run_one(const std::string& text) {
    Answer a;
    // The mode tells the shim whether the statement stands alone or belongs to an open block, and
    // this changes what comes back: an UPDATE in a block is given no conflict retries.
    auto outcome = dispatch(*ns_, conn_, text,
                            in_block_ ? engine::TxnMode::Block : engine::TxnMode::Autocommit);
    if (auto* reply = std::get_if<engine::Reply>(&outcome)) {
      a.ok = true;
      a.tag = reply->tag;
      return a;
    }
    if (auto* r = std::get_if<engine::Refuse>(&outcome)) {
      // The state is the shim's own and is passed on untouched. Only the text goes through scrub,
      // since it may hold internal database names.
      a.sqlstate = r->sqlstate;
      a.message = scrub(*ns_, r->message);
      return a;
    }
    if (auto* f = std::get_if<engine::Failed>(&outcome)) return failed(f->type, f->message);
    auto& run = std::get<engine::Run>(outcome);
    a.tag = run.tag;
    // Runs the SQL again only for an update conflict and only while attempts remain. With
    // conflict_retries at 3, attempts 0, 1 and 2 may each lead to another run and a conflict on
    // attempt 3 is returned, so the statement runs at most four times. With 0 the first conflict
    // is returned.
    for (int attempt = 0;; ++attempt) {
      duckdb_result res;
      if (duckdb_query(conn_, run.sql.c_str(), &res) != DuckDBSuccess) {
        // The error text belongs to the result, so it is copied into a string before the result is
        // destroyed. A failed result needs destroying as well, on each attempt.
        std::string msg = duckdb_result_error(&res);
        auto type = duckdb_result_error_type(&res);
        duckdb_destroy_result(&res);
        if (attempt < run.conflict_retries && msg.find("Conflict on update!") != std::string::npos)
          continue;
        return failed(type, msg);
      }
      for (idx_t c = 0; c < duckdb_column_count(&res); ++c) {
        // Names pass through the shim because the engine's own differ from what a client should
        // see: count_star() becomes count, and an internal database name becomes its alias.
        a.columns.push_back(column_name(*ns_, duckdb_column_name(&res, c)));
        a.types.push_back(duckdb_column_type(&res, c));
      }
      for (idx_t r = 0; r < duckdb_row_count(&res); ++r) {
        std::vector<std::string> row;
        for (idx_t c = 0; c < duckdb_column_count(&res); ++c) {
          // The engine allocates this string and the caller must free it. It is null for a SQL
          // NULL, so it is tested before it is made into a std::string.
          char* v = duckdb_value_varchar(&res, c, r);
          row.emplace_back(v ? v : "NULL");
          // Some answers hold internal names in their cells and not only in their headings. For
          // those the shim sets map_text_cells, and each cell gets the same renaming as a column
          // name.
          if (run.map_text_cells) row.back() = column_name(*ns_, row.back());
          duckdb_free(v);
        }
        a.rows.push_back(std::move(row));
      }
      duckdb_destroy_result(&res);
      break;
    }
    // The flag moves only after the statement has succeeded. A statement that fails inside a
    // block, or a COMMIT that fails, leaves it set, so the next dispatch is still told it is in a
    // block until a ROLLBACK goes through.
    if (run.cls == engine::StatementClass::Begin) in_block_ = true;
    if (run.cls == engine::StatementClass::Commit || run.cls == engine::StatementClass::Rollback) {
      in_block_ = false;
      // The namespace is told that the transaction is over before q() settles it, so settle
      // already sees the block as closed.
      on_transaction_end(*ns_);
    }
    a.ok = true;
    return a;
  }

  // Every cell of the first column.
  std::vector<std::string> col(const std::string& text) {
    auto a = q(text);
    // A failed statement marks the test as failed and still returns, with an empty vector, so the
    // caller's own comparison fails as well instead of the test stopping here.
    EXPECT_TRUE(a.ok) << text << ": " << a.sqlstate << " " << a.message;
    std::vector<std::string> out;
    for (auto& r : a.rows) out.push_back(r.at(0));
    return out;
  }

  // For steps that only prepare a test. The failure is recorded with the statement and its error,
  // and the test goes on.
  void ok(const std::string& text) {
    auto a = q(text);
    EXPECT_TRUE(a.ok) << text << ": " << a.sqlstate << " " << a.message;
  }

 private:
  // Builds a fresh Answer, so a tag already set by the caller is lost on failure. Both the shim's
  // Failed outcome and errors from duckdb_query end here, and so are worded alike.
  Answer failed(duckdb_error_type type, const std::string& msg) {
    Answer a;
#ifdef HAVE_ERROR_MAP
    // The cast carries the engine's error number over unchanged, so the two enums have to agree on
    // the number of each kind of error. Scrubbing comes after the mapping, which needs the
    // engine's text as it was written.
    auto mapped = sql::map_engine_error(static_cast<sql::EngineErrorType>(type), msg);
    a.sqlstate = mapped.sqlstate;
    a.message = scrub(*ns_, mapped.message);
#else
    (void)type;
    a.sqlstate = "engine";
    a.message = scrub(*ns_, msg);
#endif
    return a;
  }

  duckdb_connection conn_ = nullptr;
  std::unique_ptr<SessionNamespace> ns_;
  // Mirrors the engine's transaction state for dispatch. Only run_one changes it, so BEGIN and
  // COMMIT must go through q() or run_one() and not straight to the connection.
  bool in_block_ = false;
};

// Gives each test its own in-memory engine, registry and temporary folder, so names and reference
// counts never carry over from one test to the next. Sessions are locals of the test body and are
// therefore gone before TearDown closes the registry and the engine under them.
class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    duckdb_config config;
    ASSERT_EQ(duckdb_create_config(&config), DuckDBSuccess);
    // With installing and loading on demand both off, a statement that needs an absent extension
    // fails at once instead of fetching one, which keeps the results independent of the machine.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    duckdb_set_config(config, "threads", "2");
    char* err = nullptr;
    // A null path opens the engine in memory. Database files come into play only through the
    // statements the tests send.
    ASSERT_EQ(duckdb_open_ext(nullptr, &db_, config, &err), DuckDBSuccess) << (err ? err : "");
    duckdb_destroy_config(&config);
    auto reg = Registry::create(db_, {});
    ASSERT_TRUE(reg) << reg.error();
    reg_ = std::move(*reg);
    temp_.emplace("shim-test");
    dir_ = temp_->path().string();
  }
  void TearDown() override {
    // The order matters: the registry works on the open engine, so it goes first, and the folder
    // is removed only after the engine has closed the files in it.
    reg_.reset();
    duckdb_close(&db_);
    temp_.reset();
  }
  // Held by pointer so that a test can end a session early with reset() or move it into a thread.
  // next_id_ is a plain counter, so this is called on the test's main thread, even for sessions
  // that other threads will use.
  std::unique_ptr<Session> session() { return std::make_unique<Session>(db_, *reg_, next_id_++); }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // Gives the path as a double-quoted identifier, the form the database statements here take.
  // Nothing inside is escaped, so a name with a double quote in it would end the identifier early.
  std::string quoted(const std::string& name) const {
    // Appended, not `"\"" + …`: g++ 12 at -O3 sees a false overlap in the latter.
    std::string text = "\"";
    text += path(name);
    text += '"';
    return text;
  }

  duckdb_database db_ = nullptr;
  std::unique_ptr<Registry> reg_;
  std::optional<test_support::TempDir> temp_;
  std::string dir_;
  std::uint64_t next_id_ = 1;
};

// Takes one file through create, attach, use, detach and drop, with the wrong move tried at each
// stage. The order is part of the test: the drop is refused while the alias is attached and
// succeeds after the detach.
TEST_F(ShimTest, DatabaseLifecycle) {
  auto s = session();
  EXPECT_EQ(s->q("CREATE DATABASE " + quoted("a.orvan")).tag, "CREATE DATABASE");
  EXPECT_TRUE(fs::exists(path("a.orvan")));
  auto again = s->q("CREATE DATABASE " + quoted("a.orvan"));
  EXPECT_EQ(again.sqlstate, "42P04");
  EXPECT_EQ(again.message, "database \"" + path("a.orvan") + "\" already exists");
  s->ok("CREATE DATABASE IF NOT EXISTS " + quoted("a.orvan"));
  // CREATE DATABASE does not make missing parent folders; it reports the path as not found.
  EXPECT_EQ(s->q("CREATE DATABASE " + quoted("nodir/a.orvan")).sqlstate, "58P01");

  EXPECT_EQ(s->q("ATTACH DATABASE " + quoted("a.orvan") + " AS \"a\"").tag, "ATTACH DATABASE");
  // Aliases are compared without regard to case, even when quoted, so "A" collides with "a". The
  // message repeats the alias as this statement spelled it.
  auto dup = s->q("ATTACH DATABASE " + quoted("a.orvan") + " AS \"A\"");
  EXPECT_EQ(dup.sqlstate, "42710");
  EXPECT_EQ(dup.message, "database \"A\" is already attached");
  auto missing = s->q("ATTACH DATABASE " + quoted("missing.orvan") + " AS \"m\"");
  EXPECT_EQ(missing.sqlstate, "58P01");
  EXPECT_EQ(missing.message, "could not open database file \"" + path("missing.orvan") +
                                 "\": No such file or directory");
  // The engine's own ATTACH would create a missing file, so the refusal alone is not enough: the
  // folder must also show that nothing was made.
  EXPECT_FALSE(fs::exists(path("missing.orvan")));
  { std::ofstream(path("junk.txt")) << "this is not a database file at all, just text\n"; }
  EXPECT_EQ(s->q("ATTACH DATABASE " + quoted("junk.txt") + " AS \"j\"").sqlstate, "22P04");

  EXPECT_EQ(s->q("SET search_path TO \"a\", public").tag, "SET");
  EXPECT_EQ(s->q("CREATE TABLE t(x INT)").tag, "CREATE TABLE");
  auto ins = s->q("INSERT INTO t VALUES (1),(2)");
  EXPECT_EQ(ins.tag, "INSERT");
  auto count = s->q("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok) << count.message;
  // The engine calls this column count_star(). Clients expect the PostgreSQL name, so the shim
  // renames it while the type stays a 64-bit integer.
  EXPECT_EQ(count.columns, std::vector<std::string>{"count"});
  EXPECT_EQ(count.rows.at(0).at(0), "2");
  EXPECT_EQ(count.types.at(0), DUCKDB_TYPE_BIGINT);
  EXPECT_EQ(s->col("SELECT current_database()"), std::vector<std::string>{"a"});
  // With no schema_search_path set, SHOW answers with the database that search_path named. Both
  // this and current_database() give the alias and not the internal name.
  EXPECT_EQ(s->col("SHOW schema_search_path"), std::vector<std::string>{"a"});

  // The reference in the way is this session's own alias. Being the only user of a file does not
  // permit dropping it while it is attached.
  auto in_use = s->q("DROP DATABASE " + quoted("a.orvan"));
  EXPECT_EQ(in_use.sqlstate, "55006");
  EXPECT_EQ(in_use.message, "cannot drop database \"" + path("a.orvan") + "\": database is in use");
  EXPECT_EQ(s->q("DETACH DATABASE \"a\"").tag, "DETACH DATABASE");
  // The file is still on disk at this point. A count of zero means only that no alias refers to
  // it, which is what lets the later DROP through.
  EXPECT_EQ(reg_->references(path("a.orvan")), 0);
  auto gone = s->q("DETACH DATABASE \"a\"");
  EXPECT_EQ(gone.sqlstate, "3D000");
  EXPECT_EQ(gone.message, "database \"a\" is not attached");
  // The connection still works after its current database went away.
  EXPECT_EQ(s->col("SELECT 1"), std::vector<std::string>{"1"});
  EXPECT_EQ(s->q("DROP DATABASE " + quoted("a.orvan")).tag, "DROP DATABASE");
  EXPECT_FALSE(fs::exists(path("a.orvan")));
  EXPECT_EQ(s->q("DROP DATABASE " + quoted("a.orvan")).sqlstate, "3D000");
  s->ok("DROP DATABASE IF EXISTS " + quoted("a.orvan"));
}

// Two settings decide where a bare name goes: search_path picks the home database, and
// schema_search_path overrides it until it is reset. The second alias holds a dot to show that it
// is taken as one name and never split into database and schema.
TEST_F(ShimTest, SchemaSearchPathScopesUnqualifiedNames) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("p.orvan"));
  s->ok("CREATE DATABASE " + quoted("archive.tar"));
  s->ok("ATTACH DATABASE " + quoted("p.orvan") + " AS \"p\"");
  s->ok("ATTACH DATABASE " + quoted("archive.tar") + " AS \"archive.tar\"");
  s->ok("SET search_path TO \"p\", public");
  s->ok("CREATE TABLE home_t(x INT)");
  s->ok("SET schema_search_path = 'archive.tar'");
  s->ok("CREATE TABLE arch_t(x INT)");
  // Both the current database and the unprefixed catalog follow the override, so arch_t is listed
  // here and home_t is not.
  EXPECT_EQ(s->col("SELECT current_database()"), std::vector<std::string>{"archive.tar"});
  EXPECT_EQ(s->col("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"arch_t"});
  // RESET falls back to the database given in search_path, "p", and not to the session's private
  // default.
  s->ok("RESET schema_search_path");
  EXPECT_EQ(s->col("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"home_t"});
  EXPECT_EQ(s->col("SELECT COUNT(*) FROM \"archive.tar\".public.arch_t"),
            std::vector<std::string>{"0"});
  auto unknown = s->q("SET schema_search_path = 'nope'");
  EXPECT_EQ(unknown.sqlstate, "3D000");
  EXPECT_EQ(unknown.message, "database \"nope\" is not attached");
  s->ok("CREATE SCHEMA IF NOT EXISTS \"archive.tar\".\"staging\"");
  EXPECT_EQ(
      s->col("SELECT nspname FROM \"archive.tar\".pg_catalog.pg_namespace WHERE nspname NOT IN "
             "('pg_catalog', 'pg_temp', 'information_schema') AND nspname NOT LIKE 'pg_%' ORDER BY "
             "nspname"),
      (std::vector<std::string>{"public", "staging"}));
  // Detaching the home database falls back to the private default first.
  s->ok("DETACH DATABASE \"p\"");
  EXPECT_EQ(s->col("SELECT 1"), std::vector<std::string>{"1"});
}

// An ALTER with several clauses either applies all of them or none. The proof is the column list
// at the end, read back from the catalog.
TEST_F(ShimTest, MultiClauseAlterIsAllOrNothing) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("a.orvan"));
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"a\"");
  s->ok("CREATE TABLE \"a\".\"public\".\"_table_catalog\" (\"k\" BIGINT)");
  EXPECT_EQ(s->q("ALTER TABLE \"a\".\"public\".\"_table_catalog\" ADD COLUMN \"x\" TEXT, ADD "
                 "COLUMN \"y\" BIGINT")
                .tag,
            "ALTER TABLE");
  // The first clause is valid and the second names a column that exists, so by the time the error
  // is met "z" could already have been added. The final list k, x, y, created_by shows that it was
  // not kept.
  auto dup = s->q(
      "ALTER TABLE \"a\".\"public\".\"_table_catalog\" ADD COLUMN \"z\" TEXT, ADD COLUMN \"x\" "
      "TEXT");
  EXPECT_EQ(dup.sqlstate, "42701");
  EXPECT_EQ(dup.message, "column \"x\" of relation \"_table_catalog\" already exists");
  auto single = s->q("ALTER TABLE \"a\".\"public\".\"_table_catalog\" ADD COLUMN created_by TEXT");
  EXPECT_TRUE(single.ok);
  // A single-clause ALTER gives the same state and wording for a duplicate as the multi-clause
  // form does.
  auto again = s->q("ALTER TABLE \"a\".\"public\".\"_table_catalog\" ADD COLUMN created_by TEXT");
  EXPECT_EQ(again.sqlstate, "42701");
  EXPECT_EQ(again.message, "column \"created_by\" of relation \"_table_catalog\" already exists");
  // Not poisoned, and the failed multi-clause ALTER left nothing behind.
  EXPECT_EQ(s->col("SELECT a.attname FROM \"a\".pg_catalog.pg_attribute a JOIN "
                   "\"a\".pg_catalog.pg_class c ON "
                   "a.attrelid = c.oid WHERE c.relname = '_table_catalog' ORDER BY a.attnum"),
            (std::vector<std::string>{"k", "x", "y", "created_by"}));
}

// Reads a file with CRLF line ends, doubled quotes, an empty field and a line break inside quotes,
// then tries an unknown option and a word in an integer column.
TEST_F(ShimTest, CsvCopyFromFile) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("a.orvan"));
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"a\"");
  s->ok("SET search_path TO \"a\", public");
  s->ok("CREATE TABLE c (\"id\" BIGINT, \"txt\" TEXT)");
  {
    std::ofstream f(path("in.csv"), std::ios::binary);
    // Row 1 reads as a,"b" once the doubled quotes are undone. Row 2 has an empty field, which is
    // the null text. Row 3 keeps NA as ordinary text, since NULL '' does not list it. Row 4 spans
    // two physical lines but is one record, so the count is 4.
    f << "id,txt\r\n1,\"a,\"\"b\"\"\"\r\n2,\r\n3,NA\r\n4,\"two\nlines\"\r\n";
  }
  auto copy = s->q("COPY \"c\" FROM '" + path("in.csv") +
                   "' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)");
  ASSERT_TRUE(copy.ok) << copy.message;
  EXPECT_EQ(copy.tag, "COPY");
  EXPECT_EQ(copy.rows.at(0).at(0), "4");
  EXPECT_EQ(s->col("SELECT coalesce(txt, '<null>') FROM c ORDER BY id"),
            (std::vector<std::string>{"a,\"b\"", "<null>", "NA", "two\nlines"}));
  auto bad = s->q("COPY \"c\" FROM '" + path("in.csv") + "' WITH (FORMAT csv, BOGUS 1)");
  EXPECT_EQ(bad.sqlstate, "42601");
  // The option name comes back in lower case, as an unquoted identifier would, although it was
  // sent as BOGUS.
  EXPECT_EQ(bad.message, "option \"bogus\" not recognized");
  s->ok("CREATE TABLE n (\"v\" INT)");
  { std::ofstream(path("na.csv")) << "v\n1\nNA\n"; }
  // The same NA that was kept in a text column cannot become an integer. It is not listed as a
  // null text, so the COPY fails instead of storing a null.
  auto na = s->q("COPY n FROM '" + path("na.csv") +
                 "' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)");
  EXPECT_FALSE(na.ok);
#ifdef HAVE_ERROR_MAP
  EXPECT_EQ(na.sqlstate, "22P02");
#endif
}

// The CSV COPY's null texts and forced columns, and the values it refuses
// rather than change to fit the column.
TEST_F(ShimTest, CsvCopyNullTextsAndExactValues) {
  // No database is attached in this test, so its tables all land in the session's private default.
  auto s = session();
  {
    std::ofstream f(path("mixed.csv"), std::ios::binary);
    // Column t holds NA unquoted, NA quoted, an empty field and x, so each quoting rule shows in
    // one position. Column n ends in a quoted "NA" and column i holds the word NULL, which counts
    // as a null only where the option list names it.
    f << "n,t,i\n1.5,NA,1\nNA,\"NA\",NULL\nnull,,\n\"NA\",x,4\n";
  }
  struct Case {
    const char* name;
    const char* table;
    const char* options;
    std::vector<std::string> t_cells;  // coalesce(t, '<null>') in row order
    // Nulls expected in n. The two-column file has NA and null, giving 2. The three-column file
    // adds a quoted "NA", giving 3, and this holds even where n is not in FORCE_NULL, as in the
    // last case.
    std::string n_nulls;
  };
  // How t should read its four cells: by default a quoted "NA" stays text while the unquoted one
  // is null; FORCE_NULL makes both null; FORCE_NOT_NULL keeps both as text and the empty field as
  // an empty string. The x is never affected.
  const std::vector<Case> cases = {
      {"null list, unquoted only",
       "(n DOUBLE, t TEXT)",
       "NULL ('', 'NA', 'null')",
       {"<null>", "NA", "<null>", "x"},
       "2"},
      {"null list, forced everywhere",
       "(n DOUBLE, t TEXT)",
       "NULL ('', 'NA', 'null'), FORCE_NULL (n, t)",
       {"<null>", "<null>", "<null>", "x"},
       "2"},
      {"numbers forced, quoted text kept",
       "(n DOUBLE, t TEXT)",
       "NULL ('', 'NA', 'null'), FORCE_NULL (n)",
       {"<null>", "NA", "<null>", "x"},
       "2"},
      {"a column kept as written",
       "(n DOUBLE, t TEXT)",
       "NULL ('', 'NA', 'null'), FORCE_NULL (n), FORCE_NOT_NULL (t)",
       {"NA", "NA", "", "x"},
       "2"},
      {"integer column read exactly",
       "(n DOUBLE, t TEXT, i BIGINT)",
       "NULL ('', 'NA', 'NULL', 'null'), FORCE_NULL (n, t, i)",
       {"<null>", "<null>", "<null>", "x"},
       "3"},
      {"text forced, other text kept",
       "(n TEXT, t TEXT)",
       "NULL ('', 'NA', 'null'), FORCE_NULL (n)",
       {"<null>", "NA", "<null>", "x"},
       "2"},
      {"integer forced, text kept",
       "(n DOUBLE, t TEXT, i BIGINT)",
       "NULL ('', 'NA', 'NULL', 'null'), FORCE_NULL (n, i)",
       {"<null>", "NA", "<null>", "x"},
       "3"},
      {"integer and number tested per column",
       "(n DOUBLE, t TEXT, i BIGINT)",
       "NULL ('', 'NA', 'NULL', 'null'), FORCE_NOT_NULL (t)",
       {"NA", "NA", "", "x"},
       "3"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    std::string table = "m";
    table += std::to_string(k);
    s->ok("CREATE TABLE " + table + " " + c.table);
    // Picks the input by looking for " i " with its spaces in the column list: "(n DOUBLE, t TEXT,
    // i BIGINT)" matches and "(n DOUBLE, t TEXT)" does not. A new case with a third column has to
    // spell it the same way.
    const bool three = std::string(c.table).find(" i ") != std::string::npos;
    const std::string file = three ? path("mixed.csv") : path("mixed2.csv");
    if (!three) {
      // Tables without i get a two-column file, so that file and table have the same columns. The
      // stream is local to this block, which flushes and closes the file before the COPY reads it.
      std::ofstream f(file, std::ios::binary);
      f << "n,t\n1.5,NA\nNA,\"NA\"\nnull,\n2,x\n";
    }
    auto copy = s->q("COPY " + table + " FROM '" + file + "' WITH (FORMAT csv, " + c.options +
                     ", DELIMITER ',', HEADER)");
    ASSERT_TRUE(copy.ok) << copy.message;
    EXPECT_EQ(copy.rows.at(0).at(0), "4");
    // Ordering by rowid gives the rows back in the order they were loaded, so cells can be
    // compared by position.
    EXPECT_EQ(s->col("SELECT coalesce(t, '<null>') FROM " + table + " ORDER BY rowid"), c.t_cells);
    // count(n) skips nulls and count(*) does not, so the difference is the number of nulls in n.
    EXPECT_EQ(s->col("SELECT count(*) - count(n) FROM " + table),
              std::vector<std::string>{c.n_nulls});
    if (three) {
      // The third column reads 1, NULL, an empty field and 4. Both middle cells are in the null
      // list of each case that has this column.
      EXPECT_EQ(s->col("SELECT coalesce(i::TEXT, '<null>') FROM " + table + " ORDER BY rowid"),
                (std::vector<std::string>{"1", "<null>", "<null>", "4"}));
    }
  }

  // The options beside FORMAT csv and HEADER; a type may add columns after `v`.
  struct Refusal {
    const char* name;
    // Placed after "v " in the CREATE TABLE text, so "INTEGER, t TEXT" gives the table (v INTEGER,
    // t TEXT).
    const char* type;
    const char* cells;
    const char* sqlstate;
    const char* message;
    const char* options = "NULL '', DELIMITER ','";
  };
  const std::vector<Refusal> refusals = {
      {"fraction into integer", "INTEGER", "v\n1\n12.8\n", "22P02",
       "invalid input syntax for type integer: \"12.8\" (column \"v\")"},
      {"fraction into bigint", "BIGINT", "v\n1e3\n", "22P02",
       "invalid input syntax for type bigint: \"1e3\" (column \"v\")"},
      {"out of range", "SMALLINT", "v\n40000\n", "22003",
       "value \"40000\" is out of range for type smallint (column \"v\")"},
      {"word into integer", "INTEGER", "v\nNA\n", "22P02",
       "invalid input syntax for type integer: \"NA\" (column \"v\")"},
      {"date", "DATE", "v\n2024-01-01\nsomeday\n", "22P02",
       "invalid input syntax for type date: \"someday\" (line 3, column \"v\")"},
      {"fraction into forced integer", "INTEGER, t TEXT", "v,t\n\"NA\",a\n12.8,b\n", "22P02",
       "invalid input syntax for type integer: \"12.8\" (column \"v\")",
       "NULL ('', 'NA'), FORCE_NULL (v)"},
      {"forced integer out of range", "SMALLINT, t TEXT", "v,t\nNA,a\n7,c\n40000,b\n", "22003",
       "value \"40000\" is out of range for type smallint (column \"v\")",
       "NULL ('', 'NA'), FORCE_NULL (v)"},
      {"forced date", "DATE, t TEXT", "v,t\n\"NA\",a\nsomeday,b\n", "22P02",
       "invalid input syntax for type date: \"someday\" (column \"v\")",
       "NULL ('', 'NA'), FORCE_NULL (v)"},
      {"number beside a kept column", "DOUBLE, t TEXT", "v,t\nNA,NA\n2.5,y\nabc,x\n", "22P02",
       "invalid input syntax for type double: \"abc\" (column \"v\")",
       "NULL ('', 'NA'), FORCE_NOT_NULL (t)"},
  };
  for (std::size_t k = 0; k < refusals.size(); ++k) {
    const auto& r = refusals[k];
    SCOPED_TRACE(r.name);
    std::string table = "r";
    table += std::to_string(k);
    s->ok("CREATE TABLE " + table + " (v " + r.type + ")");
    { std::ofstream(path(table + ".csv")) << r.cells; }
    auto copy = s->q("COPY " + table + " FROM '" + path(table + ".csv") + "' WITH (FORMAT csv, " +
                     r.options + ", HEADER)");
    EXPECT_FALSE(copy.ok);
#ifdef HAVE_ERROR_MAP
    EXPECT_EQ(copy.sqlstate, r.sqlstate);
    EXPECT_EQ(copy.message, r.message);
#endif
    // Nothing of a refused file stays. In the first case the valid 1 comes before 12.8 and must
    // not be left in the table.
    EXPECT_EQ(s->col("SELECT count(*) FROM " + table), std::vector<std::string>{"0"});
  }
  s->ok("CREATE TABLE w (v INTEGER)");
  { std::ofstream(path("whole.csv")) << "v\n 7\n+8\n-9\n007\n"; }
  auto whole = s->q("COPY w FROM '" + path("whole.csv") + "' WITH (FORMAT csv, NULL '', HEADER)");
  ASSERT_TRUE(whole.ok) << whole.message;
  // Exactness does not rule out a leading space, a plus sign or leading zeros. The four values are
  // 7, 8, -9 and 7, which add up to 13.
  EXPECT_EQ(s->col("SELECT sum(v) FROM w"), std::vector<std::string>{"13"});

  // A null text a number or a truth value could read as is still a null
  // text, in every forced column, quoted or not.
  s->ok("CREATE TABLE z (v INTEGER, d DOUBLE, b BOOLEAN, t TEXT)");
  { std::ofstream(path("zero.csv")) << "v,d,b,t\n0,0,0,a\n\"0\",\"0\",\"0\",b\n5,1.5,1,0\n"; }
  // Both 0 and "0" are nulls in the three forced columns, so only the last row counts there: 5,
  // 1.5 and 1. Column t is not forced, but its unquoted 0 is still a null text, and string_agg
  // skips it, leaving a,b.
  auto zero = s->q("COPY z FROM '" + path("zero.csv") +
                   "' WITH (FORMAT csv, NULL ('', '0'), FORCE_NULL (v, d, b), HEADER)");
  ASSERT_TRUE(zero.ok) << zero.message;
  EXPECT_EQ(s->col("SELECT count(v) || ' ' || count(d) || ' ' || count(b) || ' ' || "
                   "coalesce(string_agg(t, ',' ORDER BY rowid), '') FROM z"),
            std::vector<std::string>{"1 1 1 a,b"});

  // A refusal names a column whose name holds a percent sign and a quote
  // as it is written.
  s->ok("CREATE TABLE pct (\"p%s'q\" DOUBLE, t TEXT)");
  { std::ofstream(path("pct.csv")) << "p%s'q,t\n1,a\nabc,b\n"; }
  auto pct = s->q("COPY pct FROM '" + path("pct.csv") +
                  "' WITH (FORMAT csv, NULL ('', 'NA'), FORCE_NULL (\"p%s'q\"), HEADER)");
  EXPECT_FALSE(pct.ok);
  // The name would come out changed if the message were built by using it as a format string or by
  // placing it in a SQL literal without doubling the quote.
  EXPECT_EQ(pct.message, "invalid input syntax for type double: \"abc\" (column \"p%s'q\")");
}

// The catalog query for one table's columns. {p} stands for an optional database prefix with its
// trailing dot and {t} for the table name; fill() puts both in.
const char* kTableDefinition =
    "SELECT a.attname, t.typname, NOT a.attnotnull as is_nullable, a.atttypid, a.atttypmod\n"
    "                 FROM {p}pg_catalog.pg_attribute a\n"
    "                 JOIN {p}pg_catalog.pg_type t ON a.atttypid = t.oid\n"
    "                 JOIN {p}pg_catalog.pg_class c ON a.attrelid = c.oid\n"
    "                 JOIN {p}pg_catalog.pg_namespace n ON c.relnamespace = n.oid\n"
    "                 WHERE n.nspname = 'public' AND c.relname = '{t}'\n"
    "                   AND a.attnum > 0 AND NOT a.attisdropped\n"
    "                 ORDER BY a.attnum";

// Each search starts again from the beginning of the text, so a replacement must not itself
// contain the mark or the loop would not end. Both marks are three characters long, which is the 3
// passed to replace.
std::string fill(std::string text, const std::string& prefix, const std::string& table) {
  for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}"))
    text.replace(at, 3, prefix);
  for (auto at = text.find("{t}"); at != std::string::npos; at = text.find("{t}"))
    text.replace(at, 3, table);
  return text;
}

// Two sessions use the alias "scratch" for different files and "persistent" for the same one. Each
// may see its own scratch tables and the shared table, but never the other's, whether the catalog
// is asked with a database prefix or without.
TEST_F(ShimTest, SessionsSeeOnlyTheirOwnTables) {
  const std::string persistent = quoted("persistent.orvan");
  auto s1 = session();
  auto s2 = session();
  s1->ok("CREATE DATABASE IF NOT EXISTS " + persistent);
  fs::create_directories(path("s1"));
  fs::create_directories(path("s2"));
  s1->ok("CREATE DATABASE " + quoted("s1/scratch.orvan"));
  s2->ok("CREATE DATABASE " + quoted("s2/scratch.orvan"));
  s1->ok("ATTACH DATABASE " + quoted("s1/scratch.orvan") + " AS \"scratch\"");
  s2->ok("ATTACH DATABASE " + quoted("s2/scratch.orvan") + " AS \"scratch\"");
  s1->ok("ATTACH DATABASE " + persistent + " AS \"persistent\"");
  s2->ok("ATTACH DATABASE " + persistent + " AS \"persistent\"");
  // The count is per attached alias, so the two sessions together hold two references to the one
  // file.
  EXPECT_EQ(reg_->references(path("persistent.orvan")), 2);
  s1->ok("CREATE TABLE IF NOT EXISTS \"persistent\".\"public\".\"_table_catalog\" (\"name\" TEXT)");
  s1->ok("SET search_path TO \"scratch\", public");
  s2->ok("SET search_path TO \"scratch\", public");
  s1->ok(
      "CREATE TABLE one (\"id\" BIGINT NOT NULL, \"price\" DECIMAL(10,2), \"big\" NUMERIC(38, 4), "
      "\"at\" TIMESTAMP, "
      "\"d\" DATE, \"ok\" BOOLEAN, \"t\" TEXT, \"h\" HUGEINT, \"f\" FLOAT, \"b\" BYTES)");
  s2->ok("CREATE TABLE two (\"id\" BIGINT)");

  for (auto* s : {s1.get(), s2.get()}) {
    SCOPED_TRACE(s == s1.get() ? "session 1" : "session 2");
    const std::string mine = s == s1.get() ? "one" : "two";
    EXPECT_EQ(
        s->col(
            "SELECT tablename FROM \"scratch\".pg_catalog.pg_tables WHERE schemaname = 'public'"),
        std::vector<std::string>{mine});
    EXPECT_EQ(s->col("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' ORDER "
                     "BY tablename"),
              std::vector<std::string>{mine});
    EXPECT_EQ(s->col("SELECT COUNT(*) AS cnt FROM \"scratch\".pg_catalog.pg_tables WHERE "
                     "schemaname = 'public'"),
              std::vector<std::string>{"1"});
    // Session 1 alone created this table, yet both sessions count it, because the alias leads to
    // the same file. The scratch count just before is also 1 but stands for a different table in
    // each session.
    EXPECT_EQ(s->col("SELECT COUNT(*) AS cnt FROM \"persistent\".pg_catalog.pg_tables WHERE "
                     "schemaname = 'public'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(s->col("SELECT tablename FROM \"persistent\".pg_catalog.pg_tables WHERE schemaname = "
                     "'public' AND "
                     "tablename = '_table_catalog'"),
              std::vector<std::string>{"_table_catalog"});
    EXPECT_EQ(s->col("SELECT 1 AS one FROM \"scratch\".pg_catalog.pg_tables WHERE schemaname = "
                     "'public' AND "
                     "tablename = 'one'")
                  .size(),
              s == s1.get() ? 1u : 0u);
    auto other = s->q(fill(kTableDefinition, "", s == s1.get() ? "two" : "one"));
    ASSERT_TRUE(other.ok) << other.message;
    // A table of another session is answered like one that does not exist: the query succeeds with
    // no rows, so not even an error gives its name away.
    EXPECT_TRUE(other.rows.empty());
    // Asked without a schema filter, so a name from the other session would show up even if it
    // were listed under an unexpected schema.
    auto tables = s->q("SELECT tablename FROM pg_tables");
    for (auto& r : tables.rows) EXPECT_NE(r.at(0), s == s1.get() ? "two" : "one");
  }

  auto def = s1->q(fill(kTableDefinition, "\"scratch\".", "one"));
  ASSERT_TRUE(def.ok) << def.message;
  EXPECT_EQ(def.columns, (std::vector<std::string>{"attname", "typname", "is_nullable", "atttypid",
                                                   "atttypmod"}));
  EXPECT_EQ(def.types,
            (std::vector<duckdb_type>{DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BOOLEAN,
                                      DUCKDB_TYPE_INTEGER, DUCKDB_TYPE_INTEGER}));
  // The last number of a decimal packs precision and scale as PostgreSQL does, precision * 65536 +
  // scale + 4: DECIMAL(10,2) gives 655360 + 2 + 4 = 655366, and NUMERIC(38,4) gives 2490376.
  // HUGEINT has no PostgreSQL type and is shown as numeric with precision 38 and scale 0, so
  // 2490372. The -1 means no modifier.
  const std::vector<std::vector<std::string>> expected = {
      {"id", "int8", "false", "20", "-1"},
      {"price", "numeric", "true", "1700", "655366"},
      {"big", "numeric", "true", "1700", "2490376"},
      {"at", "timestamp", "true", "1114", "-1"},
      {"d", "date", "true", "1082", "-1"},
      {"ok", "bool", "true", "16", "-1"},
      {"t", "text", "true", "25", "-1"},
      {"h", "numeric", "true", "1700", "2490372"},
      {"f", "float8", "true", "701", "-1"},
      {"b", "bytea", "true", "17", "-1"},
  };
  EXPECT_EQ(def.rows, expected);
  // search_path points at scratch, so leaving out the prefix must give exactly the same rows.
  EXPECT_EQ(s1->q(fill(kTableDefinition, "", "one")).rows, expected);

  auto named = s1->q(
      "SELECT a.attname AS name, t.typname AS type_name, NOT a.attnotnull AS nullable, a.attnum AS "
      "ordinal FROM "
      "\"scratch\".pg_catalog.pg_attribute a JOIN \"scratch\".pg_catalog.pg_class c ON a.attrelid "
      "= c.oid JOIN "
      "\"scratch\".pg_catalog.pg_namespace n ON c.relnamespace = n.oid JOIN "
      "\"scratch\".pg_catalog.pg_type t ON "
      "a.atttypid = t.oid WHERE n.nspname = 'public' AND c.relname = 'one' AND a.attnum > 0 ORDER "
      "BY a.attnum");
  ASSERT_TRUE(named.ok) << named.message;
  ASSERT_EQ(named.rows.size(), 10u);
  EXPECT_EQ(named.rows[0], (std::vector<std::string>{"id", "int8", "false", "1"}));

  // Tables made in an open block are listed on that connection only.
  s2->ok("BEGIN TRANSACTION");
  s2->ok("CREATE TABLE pending (\"x\" INT)");
  EXPECT_EQ(s2->col("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' ORDER "
                    "BY tablename"),
            (std::vector<std::string>{"pending", "two"}));
  // The session without the block counts only its own table "one". The pending table is in another
  // file and uncommitted, so it must not appear on either ground.
  EXPECT_EQ(s1->col("SELECT COUNT(*) FROM pg_catalog.pg_tables"), std::vector<std::string>{"1"});
  s2->ok("ROLLBACK");
}

// Catalog answers outside a block come from rows kept between changes: each
// change another session settles is seen by the next question, a block sees
// its own snapshot, and the kept answer is the macros' answer.
TEST_F(ShimTest, CatalogAnswersFollowEveryChange) {
  auto s1 = session();
  auto s2 = session();
  s1->ok("CREATE DATABASE " + quoted("shared.orvan"));
  for (auto* s : {s1.get(), s2.get()}) {
    s->ok("ATTACH DATABASE " + quoted("shared.orvan") + " AS \"shared\"");
    s->ok("SET search_path TO \"shared\", public");
  }
  const std::string tables =
      "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' ORDER BY tablename";
  const std::string columns =
      "SELECT c.relname, a.attname, t.typname, NOT a.attnotnull AS is_nullable, a.atttypid, "
      "a.atttypmod FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON a.atttypid = t.oid "
      "JOIN pg_catalog.pg_class c ON a.attrelid = c.oid JOIN pg_catalog.pg_namespace n ON "
      "c.relnamespace = n.oid WHERE n.nspname = 'public' AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY c.relname, a.attnum";
  using Rows = std::vector<std::vector<std::string>>;
  s1->ok("CREATE TABLE a (\"x\" INT)");
  EXPECT_EQ(s2->col(tables), std::vector<std::string>{"a"});
  // Asked twice with no change in between: the second answer may come from the kept rows and has
  // to equal the first.
  EXPECT_EQ(s2->col(tables), std::vector<std::string>{"a"});

  // The steps build on each other, so each lists the whole catalog expected after its change and
  // not just the difference. The view in the last step appears among the columns but not among the
  // tables, since pg_tables lists tables only.
  const struct {
    const char* change;
    std::vector<std::string> tables;
    Rows columns;
  } steps[] = {
      {"CREATE TABLE b (\"y\" DECIMAL(10,2) NOT NULL)",
       {"a", "b"},
       {{"a", "x", "int4", "true", "23", "-1"}, {"b", "y", "numeric", "false", "1700", "655366"}}},
      {"ALTER TABLE a ADD COLUMN \"z\" TEXT",
       {"a", "b"},
       {{"a", "x", "int4", "true", "23", "-1"},
        {"a", "z", "text", "true", "25", "-1"},
        {"b", "y", "numeric", "false", "1700", "655366"}}},
      {"DROP TABLE a", {"b"}, {{"b", "y", "numeric", "false", "1700", "655366"}}},
      {"CREATE VIEW v AS SELECT 1 AS one",
       {"b"},
       {{"b", "y", "numeric", "false", "1700", "655366"},
        {"v", "one", "int4", "true", "23", "-1"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    s1->ok(step.change);
    EXPECT_EQ(s2->col(tables), step.tables);
    // Read from the session that did not make the change, which has to notice that its kept rows
    // are out of date.
    EXPECT_EQ(s2->q(columns).rows, step.columns);
    // Inside a block the macros answer, and alike.
    s2->ok("BEGIN TRANSACTION");
    EXPECT_EQ(s2->q(columns).rows, step.columns);
    s2->ok("ROLLBACK");
  }

  // A block's own table is its own until it commits.
  s1->ok("BEGIN TRANSACTION");
  s1->ok("CREATE TABLE pending (\"p\" INT)");
  EXPECT_EQ(s1->col(tables), (std::vector<std::string>{"b", "pending"}));
  // The open block sees its own table while the other session does not, so an uncommitted table
  // must not get into the rows kept for questions outside a block.
  EXPECT_EQ(s2->col(tables), std::vector<std::string>{"b"});
  s1->ok("COMMIT");
  EXPECT_EQ(s2->col(tables), (std::vector<std::string>{"b", "pending"}));
  EXPECT_EQ(s1->col(tables), (std::vector<std::string>{"b", "pending"}));

  // The kept answer has the macros' column names and types.
  auto kept = s2->q(columns);
  s2->ok("BEGIN TRANSACTION");
  auto live = s2->q(columns);
  s2->ok("ROLLBACK");
  ASSERT_TRUE(kept.ok) << kept.message;
  // Rows alone would not show a difference in heading or type, since run_one turns each cell into
  // text. An integer kept as a wider integer would pass the row check and fail the one on types.
  EXPECT_EQ(kept.columns, live.columns);
  EXPECT_EQ(kept.types, live.types);
  EXPECT_EQ(kept.rows, live.rows);
}

// Sends statements that fail in many different ways and looks through each message for traces of
// the engine, then looks at the two places where a successful answer could show an internal name:
// plan text and column headings.
TEST_F(ShimTest, NothingInternalLeaks) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("a.orvan"));
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"a\"");
  s->ok("SET search_path TO \"a\", public");
  s->ok("CREATE TABLE t (x INT)");
  // Each of these must fail. They cover unknown tables, schemas and columns, a guessed internal
  // name, catalogs that are not offered, a value of the wrong type, a syntax error and forbidden
  // statements.
  const std::string probes[] = {
      "SELECT * FROM a.public.nope",
      "SELECT * FROM a.nope.t",
      "SELECT nocol FROM a.public.t",
      "SELECT * FROM \"__orvan_db_1\".public.t",
      "SELECT * FROM duckdb_databases()",
      "SELECT * FROM information_schema.tables",
      "SELECT * FROM pg_catalog.pg_database",
      "SHOW DATABASES",
      "SELECT * FROM a.pg_catalog.pg_tables WHERE nope = 1",
      "INSERT INTO a.public.t VALUES ('x')",
      "SELEC 1",
      "USE a",
      "INSTALL httpfs",
      "SET threads = 1",
      "ATTACH 'x.db' AS x (TYPE sqlite)",
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p);
    auto a = s->q(p);
    EXPECT_FALSE(a.ok);
    // Holds even for the probe that spells out such a name itself: the message may not repeat it
    // back.
    EXPECT_EQ(a.message.find("__orvan"), std::string::npos) << a.message;
    EXPECT_EQ(a.message.find("Did you mean"), std::string::npos) << a.message;
    EXPECT_EQ(a.message.find("LINE "), std::string::npos) << a.message;
    EXPECT_EQ(a.message.find("DuckDB"), std::string::npos) << a.message;
  }
  EXPECT_EQ(s->q("USE a").message, "USE is not permitted");
  // The engine does have a setting called threads. The client is told it is unknown, so the answer
  // does not reveal what lies behind the shim.
  EXPECT_EQ(s->q("SET threads = 1").sqlstate, "42704");
  EXPECT_EQ(s->q("SET threads = 1").message, "unrecognized configuration parameter \"threads\"");
  EXPECT_EQ(s->q("SET extra_float_digits = 3").tag, "SET");
  EXPECT_EQ(s->q("SET TimeZone = 'UTC'").tag, "SET");
  EXPECT_EQ(s->q("SET TIME ZONE 'UTC'").tag, "SET");
  // TimeZone may be set only to the value the server already keeps. UTC is accepted in both
  // spellings above, while another zone is refused instead of being ignored.
  EXPECT_EQ(s->q("SET TimeZone = 'Europe/Paris'").sqlstate, "22023");
  auto plan = s->q("EXPLAIN SELECT * FROM a.public.t");
  ASSERT_TRUE(plan.ok) << plan.message;
  for (const auto& r : plan.rows) {
    // A plan is returned as text in cells, so the renaming of column headings does not reach it.
    // This checks the map_text_cells path in run_one.
    for (const auto& c : r) EXPECT_EQ(c.find("__orvan"), std::string::npos) << c;
  }
  auto cols = s->q("SELECT * FROM a.public.t, a.pg_catalog.pg_tables");
  ASSERT_TRUE(cols.ok) << cols.message;
  for (const auto& c : cols.columns) EXPECT_EQ(c.find("__orvan"), std::string::npos) << c;
}

// Attaches one file twice in a session, once writable and once read-only, then tries each kind of
// write through the read-only alias. The shim has to find the target in every form of statement,
// including behind a WITH and as a bare name.
TEST_F(ShimTest, ReadOnlyAliasRefusesWrites) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("a.orvan"));
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"w\"");
  s->ok("CREATE TABLE w.public.t (x INT)");
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"ro\" (READ_ONLY)");
  // Two aliases in the same session count as two references, so the count follows aliases and not
  // sessions.
  EXPECT_EQ(reg_->references(path("a.orvan")), 2);
  auto ins = s->q("INSERT INTO ro.public.t VALUES (1)");
  EXPECT_EQ(ins.sqlstate, "25006");
  EXPECT_EQ(ins.message, "cannot execute INSERT in a read-only database \"ro\"");
  EXPECT_EQ(s->q("CREATE TABLE ro.public.u (x INT)").sqlstate, "25006");
  EXPECT_EQ(s->q("DROP TABLE ro.public.t").sqlstate, "25006");
  EXPECT_EQ(s->q("CREATE INDEX i ON ro.public.t (x)").sqlstate, "25006");
  EXPECT_EQ(s->q("INSERT OR REPLACE INTO ro.public.t VALUES (1)").sqlstate, "25006");
  EXPECT_EQ(s->q("CREATE VIEW ro.public.v AS SELECT 1").sqlstate, "25006");
  EXPECT_EQ(s->q("COMMENT ON TABLE ro.public.t IS 'x'").sqlstate, "25006");
  EXPECT_EQ(s->q("WITH x AS (SELECT 1) INSERT INTO ro.public.t SELECT * FROM x").sqlstate, "25006");
  EXPECT_EQ(s->q("TRUNCATE ro.public.t").sqlstate, "25006");
  // The file does not exist, yet the answer is about the read-only target, so the target is judged
  // before the source is opened.
  EXPECT_EQ(s->q("COPY ro.public.t FROM '/nonexistent.csv' (FORMAT csv)").sqlstate, "25006");
  // From here t carries no prefix, so the check has to work on the database the name resolves to
  // and not on the text of the statement.
  s->ok("SET schema_search_path = 'ro'");
  EXPECT_EQ(s->q("DELETE FROM t").sqlstate, "25006");
  EXPECT_EQ(s->q("ALTER TABLE t ADD COLUMN y INT").sqlstate, "25006");
  // Reading through the alias works, and the zero shows that neither of the refused INSERTs left a
  // row.
  EXPECT_EQ(s->col("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
  // While one alias of the file is read-only, no alias of this session
  // writes it.
  EXPECT_EQ(s->q("INSERT INTO w.public.t VALUES (1)").sqlstate, "25006");
  // Reading the read-only alias while writing another database stays allowed.
  s->ok("CREATE DATABASE " + quoted("b.orvan"));
  s->ok("ATTACH DATABASE " + quoted("b.orvan") + " AS \"b\"");
  s->ok("CREATE TABLE b.public.t (x INT)");
  s->ok("INSERT INTO b.public.t SELECT COUNT(*) FROM ro.public.t");
}

// Many sessions share one file under the same alias. The reference count must rise by one with
// each attach and return to zero however the sessions let go.
TEST_F(ShimTest, ThirtyThreeConnectionsShareOneFile) {
  const std::string file = quoted("shared.orvan");
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 33; ++i) {
    sessions.push_back(session());
    // Only the first session creates the file, and it must do so before the first ATTACH on the
    // next line.
    if (i == 0) sessions[0]->ok("CREATE DATABASE " + file);
    sessions.back()->ok("ATTACH DATABASE " + file + " AS \"workspace\"");
    sessions.back()->ok("SET search_path TO \"workspace\", public");
  }
  EXPECT_EQ(reg_->references(path("shared.orvan")), 33);
  sessions[0]->ok("CREATE TABLE t (x INT)");
  // The last session uses a table made by the first, which shows that all of them work on one open
  // database and not on copies.
  sessions[32]->ok("INSERT INTO t VALUES (1)");
  for (int i = 0; i < 33; ++i) {
    // Both ways of letting go are mixed: the 17 even sessions detach and the 16 odd ones are
    // closed while still attached. Together they must release all 33 references.
    if (i % 2 == 0) {
      sessions[i]->ok("DETACH DATABASE \"workspace\"");
    } else {
      sessions[i].reset();  // a closing session releases its reference
    }
  }
  EXPECT_EQ(reg_->references(path("shared.orvan")), 0);
  sessions.clear();
  auto s = session();
  // A session that never attached the file can drop it, because the count is zero and no earlier
  // user is left.
  EXPECT_EQ(s->q("DROP DATABASE " + file).tag, "DROP DATABASE");
  EXPECT_FALSE(fs::exists(path("shared.orvan")));
}

// Eight threads create the same table in overlapping transactions, a case where the engine would
// report a write-write conflict on create. The shim has to keep that from reaching any of them.
TEST_F(ShimTest, ConcurrentCreateIfNotExistsNeverConflicts) {
  const std::string file = quoted("race.orvan");
  {
    auto s = session();
    s->ok("CREATE DATABASE " + file);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Made on the main thread, because session() changes next_id_ without a lock, and then moved
    // into the thread. The lambda is mutable so that it can end the session itself.
    auto s = session();
    threads.emplace_back([this, &failures, file, s = std::move(s)]() mutable {
      if (!s->q("ATTACH DATABASE " + file + " AS \"race\"").ok) ++failures;
      for (int round = 0; round < 10; ++round) {
        for (const std::string& text :
             {std::string("BEGIN TRANSACTION"),
              std::string("CREATE TABLE IF NOT EXISTS \"race\".\"public\".\"t\" (\"x\" BIGINT)"),
              std::string("INSERT INTO \"race\".\"public\".\"t\" VALUES (1)"),
              std::string("COMMIT")}) {
          auto a = s->q(text);
          if (!a.ok) {
            ++failures;
            ADD_FAILURE() << text << ": " << a.sqlstate << " " << a.message;
            // The failed block has to be closed before the next round, or its BEGIN would meet a
            // transaction that is still open. The break then skips the statements left in this
            // round.
            s->q("ROLLBACK");
            break;
          }
        }
      }
      s.reset();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = session();
  s->ok("ATTACH DATABASE " + file + " AS \"race\"");
  // Eight threads with ten rounds of one row each give 80. A lower number would mean that a commit
  // was reported but its row lost.
  EXPECT_EQ(s->col("SELECT COUNT(*) FROM race.public.t"), std::vector<std::string>{"80"});
}

// Covers refusals that need no database, then the private default: a table made with nothing
// attached belongs to its session alone.
TEST_F(ShimTest, TransactionsAndGuardRails) {
  auto s = session();
  EXPECT_EQ(s->q("SAVEPOINT x").sqlstate, "42601");
  EXPECT_EQ(s->q("CREATE SECRET (TYPE s3)").message, "CREATE SECRET is not permitted");
  EXPECT_EQ(s->q("PRAGMA database_list").message, "PRAGMA is not permitted");
  EXPECT_EQ(s->q("SHOW ALL TABLES").sqlstate, "42P01");
  // Called directly, since q() stands for a single statement. The argument is the number shown in
  // the message.
  auto several = several_statements(2);
  EXPECT_EQ(several.sqlstate, "0A000");
  EXPECT_EQ(several.message,
            "several SQL statements were sent in one call (2); send one statement per call");
  // The private default keeps tables away from every shared database.
  s->ok("CREATE TABLE mine (x INT)");
  auto other = session();
  // The other session's bare name resolves in its own private default, so the table is simply not
  // found.
  auto missing = other->q("SELECT * FROM mine");
  EXPECT_FALSE(missing.ok);
#ifdef HAVE_ERROR_MAP
  EXPECT_EQ(missing.sqlstate, "42P01");
#endif
  EXPECT_EQ(s->col("SELECT tablename FROM pg_catalog.pg_tables"), std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace orvand::shim

namespace orvand::shim {
namespace {

// A statement with the class and command tag that dispatch should give it. The two are separate:
// CREATE TABLE AS has a class of its own but carries the tag SELECT.
struct ClassCase {
  const char* text;
  engine::StatementClass cls;
  const char* tag;
};

// The less obvious rows: a WITH is classed by the statement it leads into, so it may be Select or
// Insert. The AS in a generated column does not make a CREATE TABLE AS. A view's AS SELECT leaves
// it as Ddl.
const ClassCase kClasses[] = {
    {"SELECT 1", engine::StatementClass::Select, "SELECT"},
    {"(SELECT 1)", engine::StatementClass::Select, "SELECT"},
    {"WITH x AS (SELECT 1) SELECT * FROM x", engine::StatementClass::Select, "SELECT"},
    {"VALUES (1)", engine::StatementClass::Select, "SELECT"},
    {"EXPLAIN SELECT 1", engine::StatementClass::Select, "SELECT"},
    {"INSERT INTO t VALUES (1)", engine::StatementClass::Insert, "INSERT"},
    {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", engine::StatementClass::Insert,
     "INSERT"},
    {"UPDATE t SET x = 1", engine::StatementClass::Update, "UPDATE"},
    {"DELETE FROM t t USING u s WHERE t.\"k1\" = s.\"k1\"", engine::StatementClass::Delete,
     "DELETE"},
    {"CREATE TABLE IF NOT EXISTS t (x INT)", engine::StatementClass::Ddl, "CREATE TABLE"},
    {"CREATE OR REPLACE TEMP TABLE t (x INT)", engine::StatementClass::Ddl, "CREATE TABLE"},
    {"CREATE TABLE t AS SELECT 1 AS x", engine::StatementClass::CreateAs, "SELECT"},
    {"CREATE TABLE t (x INT GENERATED ALWAYS AS (1))", engine::StatementClass::Ddl, "CREATE TABLE"},
    {"DROP TABLE IF EXISTS t", engine::StatementClass::Ddl, "DROP TABLE"},
    {"CREATE VIEW v AS SELECT 1", engine::StatementClass::Ddl, "CREATE VIEW"},
    {"CREATE SCHEMA IF NOT EXISTS public", engine::StatementClass::Ddl, "CREATE SCHEMA"},
    {"TRUNCATE t", engine::StatementClass::Ddl, "TRUNCATE TABLE"},
    {"BEGIN TRANSACTION", engine::StatementClass::Begin, "BEGIN"},
    {"START TRANSACTION", engine::StatementClass::Begin, "BEGIN"},
    {"COMMIT", engine::StatementClass::Commit, "COMMIT"},
    {"END", engine::StatementClass::Commit, "COMMIT"},
    {"ROLLBACK", engine::StatementClass::Rollback, "ROLLBACK"},
    {"ABORT", engine::StatementClass::Rollback, "ROLLBACK"},
    {"SHOW schema_search_path", engine::StatementClass::Select, "SELECT"},
};

// Looks at the Run that dispatch hands back, which Session keeps to itself. The SQL is never
// executed here, so t and u need not exist and a BEGIN opens no block.
TEST_F(ShimTest, ClassifiesStatements) {
  duckdb_connection conn;
  ASSERT_EQ(duckdb_connect(db_, &conn), DuckDBSuccess);
  {
    // The id lies well away from those session() hands out from 1 upward. The braces around this
    // part end the namespace before the connection under it is closed.
    auto ns = reg_->open_session(conn, 99);
    ASSERT_TRUE(ns);
    for (const auto& c : kClasses) {
      SCOPED_TRACE(c.text);
      auto out = dispatch(**ns, conn, c.text, engine::TxnMode::Autocommit);
      auto* run = std::get_if<engine::Run>(&out);
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run->cls, c.cls);
      EXPECT_EQ(run->tag, c.tag);
    }
    auto ret =
        dispatch(**ns, conn, "INSERT INTO t VALUES (1) RETURNING x", engine::TxnMode::Autocommit);
    EXPECT_TRUE(std::get<engine::Run>(ret).returning);
    // A lone INSERT may be run again up to three times, while the UPDATE in a block below gets
    // none, so run_one would return its first conflict to the client.
    EXPECT_EQ(std::get<engine::Run>(ret).conflict_retries, 3);
    auto in_block = dispatch(**ns, conn, "UPDATE t SET x = 1", engine::TxnMode::Block);
    EXPECT_EQ(std::get<engine::Run>(in_block).conflict_retries, 0);
    auto stdin_copy =
        dispatch(**ns, conn,
                 "COPY public.\"Orders\" (\"c1\", \"c\"\"2\") FROM STDIN WITH (FORMAT ARROWSTREAM)",
                 engine::TxnMode::Autocommit);
    const auto& in = std::get<engine::Run>(stdin_copy).copy_in;
    ASSERT_TRUE(in.has_value());
    // No database was named and none is set, so the target is the session's private one. Names
    // come out unquoted with their case kept, and the doubled quote in "c""2" becomes a single
    // one.
    EXPECT_EQ(in->catalog, (*ns)->private_name());
    EXPECT_EQ(in->schema, "public");
    EXPECT_EQ(in->table, "Orders");
    EXPECT_EQ(in->columns, (std::vector<std::string>{"c1", "c\"2"}));
    EXPECT_EQ(in->format, "ARROWSTREAM");
  }
  duckdb_disconnect(&conn);
}

}  // namespace
}  // namespace orvand::shim

namespace orvand::shim {
namespace {

// Feeds scrub() engine messages directly, which allows texts that would be hard to provoke, such
// as a lock held by another process.
TEST_F(ShimTest, ScrubsInternalNamesAndEngineNoise) {
  auto s = session();
  s->ok("CREATE DATABASE " + quoted("a.orvan"));
  s->ok("CREATE DATABASE " + quoted("b.orvan"));
  s->ok("ATTACH DATABASE " + quoted("a.orvan") + " AS \"mine\"");
  auto other = session();
  other->ok("ATTACH DATABASE " + quoted("b.orvan") + " AS \"theirs\"");
  const std::string mine = *s->ns().internal_name("mine");
  // An internal name that exists but is unknown to the session s. It must be hidden behind a
  // general phrase, since s has no alias to show for it.
  const std::string theirs = *other->ns().internal_name("theirs");
  struct Case {
    std::string in;
    std::string out;
  };
  // In order: the hint and the quoted source line are cut off, an own database becomes its alias,
  // a foreign one becomes "another database", the documentation link goes, zero bytes are dropped,
  // the macro's schema becomes pg_catalog, and the private database becomes "default". The length
  // 87 is needed because a string built from the literal alone would stop at the first zero byte.
  const Case cases[] = {
      {"Catalog Error: Table with name nope does not exist!\nDid you mean \"" + theirs +
           ".public.secret\"?\n\nLINE 1: SELECT * FROM nope\n                      ^",
       "Catalog Error: Table with name nope does not exist!"},
      {"Binder Error: Catalog \"" + mine + "\" does not exist!",
       "Binder Error: Catalog \"mine\" does not exist!"},
      {"Binder Error: Catalog \"" + theirs + "\" does not exist!",
       "Binder Error: Catalog \"another database\" does not exist!"},
      {"IO Error: Could not set lock on file \"/x/f.db\": Conflicting lock is held in /bin/x (PID "
       "7). See also "
       "https://duckdb.org/docs/stable/connect/concurrency",
       "IO Error: Could not set lock on file \"/x/f.db\": Conflicting lock is held in /bin/x (PID "
       "7)."},
      {std::string("TransactionContext Error: Catalog write-write conflict on create with "
                   "\"Schema\0public\0t\"",
                   87),
       "TransactionContext Error: Catalog write-write conflict on create with \"Schemapublict\""},
      {"Binder Error: Macro __orvan_sys.pg.pg_tables() does not support the supplied arguments",
       "Binder Error: Macro pg_catalog.pg_tables() does not support the supplied arguments"},
      {"Catalog Error: Table with name t does not exist in " + s->ns().private_name(),
       "Catalog Error: Table with name t does not exist in default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scrub(s->ns(), c.in), c.out);
  }
  // Only the exact name count_star() is changed. A count over a column keeps its own heading, and
  // an internal database name inside a longer heading is replaced where it stands.
  EXPECT_EQ(column_name(s->ns(), "count_star()"), "count");
  EXPECT_EQ(column_name(s->ns(), "count(x)"), "count(x)");
  EXPECT_EQ(column_name(s->ns(), mine + ".public.t.x"), "mine.public.t.x");
}

}  // namespace
}  // namespace orvand::shim

namespace orvand::shim {
namespace {

// Eight threads attach, read and detach the same file over and over, so one may be letting go of
// the last reference while another asks for a new one. No attach may fail, and no reference may be
// left over.
TEST_F(ShimTest, ConcurrentAttachAndDetachOfOneFile) {
  const std::string file = quoted("busy.orvan");
  {
    // This session ends with its block, so the file is attached by nobody when the threads start
    // and the first attach has to open it afresh.
    auto s = session();
    s->ok("CREATE DATABASE " + file);
    s->ok("ATTACH DATABASE " + file + " AS \"busy\"");
    s->ok("CREATE TABLE busy.public.t AS SELECT range AS x FROM range(1000)");
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The capture s = session() is evaluated here on the main thread, before the new thread
    // starts, so the id counter is never touched by two threads at once.
    threads.emplace_back([this, &failures, file, s = session()]() mutable {
      for (int round = 0; round < 20; ++round) {
        for (const std::string& text :
             {"ATTACH DATABASE " + file + " AS \"busy\"",
              std::string("SET search_path TO \"busy\", public"),
              std::string("SELECT COUNT(*) FROM t"), std::string("DETACH DATABASE \"busy\"")}) {
          auto a = s->q(text);
          if (!a.ok) {
            ++failures;
            ADD_FAILURE() << text << ": " << a.sqlstate << " " << a.message;
          }
        }
      }
      s.reset();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A missed release would leave the count above zero and one too many would take it below, and
  // the DROP that follows depends on the same count.
  EXPECT_EQ(reg_->references(path("busy.orvan")), 0);
  auto s = session();
  EXPECT_EQ(s->q("DROP DATABASE " + file).tag, "DROP DATABASE");
}

}  // namespace
}  // namespace orvand::shim

namespace orvand::shim {
namespace {

// A detached file stays open in the engine until every transaction that
// began before its detach has ended; an attach of it meanwhile must wait for
// that release rather than fail.
TEST_F(ShimTest, AttachWaitsForAnEndedSessionsPendingRelease) {
  const std::string file = quoted("again.orvan");
  // Declared outside the inner block because its transaction has to outlive the session that owns
  // the file.
  auto holder = session();
  {
    auto first = session();
    first->ok("CREATE DATABASE " + file);
    first->ok("ATTACH DATABASE " + file + " AS \"again\"");
    first->ok("CREATE TABLE again.public.t AS SELECT 1 AS x");
    // A transaction of another session, open across the detach.
    holder->ok("BEGIN");
    holder->ok("SELECT COUNT(*) FROM pg_catalog.pg_tables");
  }  // the session ends: its reference is released and the file detached
  // The commit comes from a second thread because the main one is expected to be waiting inside
  // ATTACH by then. Committing after the ATTACH on the same thread would leave that wait with
  // nothing to end it. The 300 ms give the ATTACH time to start first.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->ok("COMMIT");
  });
  auto next = session();
  auto a = next->q("ATTACH DATABASE " + file + " AS \"again\"");
  // Joined before anything is checked: the thread uses holder by reference, and destroying a
  // std::thread that has not been joined ends the program.
  later.join();
  EXPECT_TRUE(a.ok) << a.sqlstate << " " << a.message;
  // The value was written by the session that has ended, so reading it back shows that the new
  // attach reached the same file with its contents whole.
  EXPECT_EQ(next->col("SELECT x FROM again.public.t"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvand::shim
