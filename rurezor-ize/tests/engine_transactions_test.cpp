/*
 * Runs units of work against a real engine server to check that each one lands whole or leaves
 * nothing behind, then checks the SQL text such units are built from. A load test describes
 * columns and rows, turns them into a plan with json_rows_plan or arrow_batches_plan, executes it
 * through run_plan and reads the table back afterwards. The fixture tests share one engine and do
 * not drop their tables, so each test must use table names of its own. The JsonInserts and SqlUtil
 * tests only build strings and need no server.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/transactions.hpp"
#include "engine_test_support.hpp"
#include "ingest/json_inserts.hpp"
#include "load_plan_support.hpp"
#include "sql/sql_util.hpp"

namespace {

using namespace rurezor::engine;
using rurezor::engine::testing::EngineSuite;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using rurezor::errors::ErrorCode;
using rurezor::ingest::testing::arrow_batches_plan;
using rurezor::ingest::testing::json_rows_plan;
using rurezor::ingest::testing::request_for;
using rurezor::ingest::testing::run_plan;

// Handed to run_statement_batch as its text callback. Returning the statement unchanged lets the
// tests compare the reported SQL with the exact input.
std::string identity(std::string_view sql) {
  return std::string(sql);
}

// The name goes into the SQL as it is, so a caller must quote it where needed. A failed query
// gives no rows and then -1, which cannot pass for the 0 a rollback test expects.
std::int64_t count(Engine& engine, const std::string& table) {
  auto rows = query(engine, "SELECT COUNT(*) AS cnt FROM " + table);
  return rows.empty() ? -1 : rows[0]["cnt"].get<std::int64_t>();
}

// Adds nothing to EngineSuite but a suite name. SetUpTestSuite runs once for it, so the tests
// below meet the same engine and the tables left by earlier ones.
class Transactions : public EngineSuite {};

TEST_F(Transactions, BatchFailingAtTheSecondStatementLeavesNothing) {
  exec(engine(), "CREATE TABLE batch_t (a BIGINT)");
  // The first insert has already run when the second meets a table that was never created, so an
  // empty batch_t at the end proves an undo and not just an early stop.
  const std::vector<std::string> batch = {"INSERT INTO batch_t VALUES (1)",
                                          "INSERT INTO batch_missing VALUES (2)",
                                          "INSERT INTO batch_t VALUES (3)"};
  // The batch's error leaves the lambda as its result, not as an exception; with_transaction has
  // to roll back on it and still hand the error to the caller.
  auto result = engine().with_transaction(
      [&](orvandb::Connection& conn) { return run_statement_batch(conn, batch, identity); });
  ASSERT_FALSE(result);
  // Statements are counted from one in the message, so the entry at index 1 is "statement 2 of 3".
  EXPECT_TRUE(result.error().message.starts_with("statement 2 of 3 failed: "))
      << result.error().message;
  ASSERT_TRUE(result.error().suggestion);
  // Only the ending is compared, which leaves open what advice stands before the failing SQL.
  EXPECT_TRUE(
      result.error().suggestion->ends_with("Failing SQL: INSERT INTO batch_missing VALUES (2). All "
                                           "previous statements in this batch were rolled back."))
      << *result.error().suggestion;
  EXPECT_EQ(count(engine(), "batch_t"), 0);
}

TEST_F(Transactions, BatchThatSucceedsReportsEachStatementAndTheTotal) {
  exec(engine(), "CREATE TABLE batch_ok (a BIGINT)");
  const std::vector<std::string> batch = {"INSERT INTO batch_ok VALUES (1), (2)",
                                          "UPDATE batch_ok SET a = a + 1"};
  auto result = engine().with_transaction(
      [&](orvandb::Connection& conn) { return run_statement_batch(conn, batch, identity); });
  ASSERT_TRUE(result) << result.error().display();
  // The insert touches 2 rows and the update the same 2 again, so the total is 4 while the table
  // holds 2.
  EXPECT_EQ(result->total_affected_rows, 4u);
  ASSERT_EQ(result->statements.size(), 2u);
  EXPECT_EQ(result->statements[0]["sql"], batch[0]);
  EXPECT_EQ(result->statements[0]["affected_rows"], 2);
  // The time differs from run to run, so only its type is checked: a whole number that is not
  // negative.
  EXPECT_TRUE(result->statements[1]["elapsed_ms"].is_number_unsigned());
  EXPECT_EQ(count(engine(), "batch_ok"), 2);
}

TEST_F(Transactions, FailingJsonLoadRollsBackTheCreatedTable) {
  const std::vector<InferredColumn> columns = {{"id", "BIGINT", false}, {"name", "TEXT", true}};
  // The first row is valid and the second puts a word in a BIGINT column, so the load fails on its
  // data and not on the table's definition. The table's absence then shows that creating it was
  // undone too.
  const std::vector<Json> rows = {Json::parse(R"({"id": 1, "name": "it's"})"),
                                  Json::parse(R"({"id": "not a number", "name": "x"})")};
  const auto request = request_for("json_failed");
  auto result = run_plan(engine(), request, json_rows_plan(request, columns, rows));
  ASSERT_FALSE(result);
  EXPECT_FALSE(engine().table_exists_in(std::nullopt, "json_failed").value());
}

TEST_F(Transactions, JsonLoadKeepsQuotesNullsAndNestedValues) {
  // The quote inside the second name has to be doubled both when the table is created and when
  // rows are inserted.
  const std::vector<InferredColumn> columns = {
      {"id", "BIGINT", false}, {"na\"me", "TEXT", true}, {"doc", "TEXT", true}};
  // The second record lacks two of the keys. A missing key must load as NULL, which is why those
  // columns are nullable.
  const std::vector<Json> rows = {
      Json::parse(R"({"id": 1, "na\"me": "it's", "doc": {"k": [1, "x'y"]}})"),
      Json::parse(R"({"id": 2})")};
  const auto request = request_for("json_ok");
  auto result = run_plan(engine(), request, json_rows_plan(request, columns, rows));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 2u);
  auto back = query(engine(), "SELECT * FROM json_ok ORDER BY id");
  ASSERT_EQ(back.size(), 2u);
  // The nested object was stored as compact JSON text in a TEXT column, so it comes back as a
  // string with its quotes escaped, not as an object.
  EXPECT_EQ(back[0].dump(), R"({"id":1,"na\"me":"it's","doc":"{\"k\":[1,\"x'y\"]}"})");
  EXPECT_EQ(back[1].dump(), R"({"id":2,"na\"me":null,"doc":null})");
}

// Builds a batch with one int64 column that holds no nulls. Its length is given on the batch and
// again on the column's array, and the two must agree.
platform::arrow::RecordBatch arrow_ids(std::vector<std::int64_t> ids) {
  namespace pa = platform::arrow;
  auto schema = std::make_shared<pa::Schema>();
  pa::Field id;
  id.name = "id";
  id.type = pa::DataType::integer(64, true);
  id.nullable = false;
  schema->fields = {id};
  pa::RecordBatch b;
  b.schema = schema;
  b.length = static_cast<std::int64_t>(ids.size());
  auto a = std::make_shared<pa::ArrayData>();
  a->length = b.length;
  // Arrow puts the validity bitmap first and the values second; the bitmap may be empty because
  // nothing is null. The values need a copy since ids ends with this function.
  a->buffers = {pa::Buffer{}, pa::Buffer::copy_of(std::as_bytes(std::span(ids)))};
  b.columns = {a};
  return b;
}

TEST_F(Transactions, ArrowLoadStreamsEveryBatch) {
  const std::vector<InferredColumn> columns = {{"id", "BIGINT", false}};
  // Two batches of unequal size give 3 + 1 = 4 rows, so a load that stopped after the first would
  // report 3.
  const std::vector<platform::arrow::RecordBatch> batches = {arrow_ids({1, 2, 3}), arrow_ids({4})};
  const auto request = request_for("Arrow Ok");
  auto result = run_plan(engine(), request, arrow_batches_plan(request, columns, batches));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 4u);
  // The space and capitals in the name survive only if the load quoted it; count needs the quotes
  // written out.
  EXPECT_EQ(count(engine(), "\"Arrow Ok\""), 4);
}

TEST_F(Transactions, FailingArrowLoadRollsBackTheCreatedTable) {
  // The table's INTEGER column does not match the batches' int64: the
  // engine refuses the stream and nothing of the load stays.
  const std::vector<InferredColumn> columns = {{"id", "INT", false}};
  const std::vector<platform::arrow::RecordBatch> batches = {arrow_ids({1, 2, 3})};
  const auto request = request_for("arrow_failed");
  auto result = run_plan(engine(), request, arrow_batches_plan(request, columns, batches));
  ASSERT_FALSE(result);
  // The message must name the type, so that an unrelated failure does not pass for the mismatch.
  EXPECT_NE(result.error().display().find("int64"), std::string::npos) << result.error().display();
  EXPECT_FALSE(engine().table_exists_in(std::nullopt, "arrow_failed").value());
}

// Many records go in few statements: a bounded number of rows each, and a
// row that alone passes the size bound is a statement of its own.
TEST(JsonInsertsTest, BatchesAreBoundedByRowsAndBytes) {
  const std::vector<InferredColumn> columns = {{"a", "BIGINT", true}, {"b", "TEXT", true}};
  // The text alone is as long as the byte bound, so any statement holding one such row is already
  // past it and can take no second.
  const std::string big(JsonInserts::kMaxBytes, 'x');
  struct Case {
    const char* name;
    std::size_t rows;
    const std::string* text;
    std::vector<std::size_t> batches;
  };
  const std::string small = "it's";
  // The thousands row ties the row bound to 2048: 5000 - 904 = 4096, which is two full statements.
  // An exact batch must not be followed by an empty statement, and no rows give no statement at
  // all.
  const Case cases[] = {
      {"none", 0, &small, {}},
      {"one", 1, &small, {1}},
      {"exactly a batch", JsonInserts::kMaxRows, &small, {JsonInserts::kMaxRows}},
      {"thousands", 5000, &small, {JsonInserts::kMaxRows, JsonInserts::kMaxRows, 904}},
      {"rows past the size bound", 3, &big, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Json> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(Json{{"a", i}, {"b", *c.text}});
    JsonInserts inserts("\"t\"", columns, rows);
    std::vector<std::size_t> got;
    while (auto sql = inserts.next()) {
      // last_rows() speaks of the statement just returned, so it is read before the next call to
      // next().
      got.push_back(inserts.last_rows());
      EXPECT_TRUE(sql->starts_with("INSERT INTO \"t\" (\"a\", \"b\") VALUES (")) << c.name;
    }
    EXPECT_EQ(got, c.batches) << c.name;
  }
  // The first record has its keys in the other order and the second has none: values follow the
  // column list, and an absent key becomes NULL.
  const std::vector<Json> two = {Json::parse(R"({"b": "it's", "a": 1})"), Json::parse("{}")};
  JsonInserts pair("\"t\"", columns, two);
  EXPECT_EQ(pair.next(), R"(INSERT INTO "t" ("a", "b") VALUES (1, 'it''s'), (NULL, NULL))");
  EXPECT_EQ(pair.next(), std::nullopt);
}

TEST_F(Transactions, JsonLoadOfThousandsOfRowsKeepsEveryRow) {
  const std::vector<InferredColumn> columns = {{"id", "BIGINT", false}, {"t", "TEXT", true}};
  std::vector<Json> rows;
  for (int i = 0; i < 5000; ++i) {
    Json row{{"id", i}};
    // Multiples of 7 from 0 to 4998 get no text. That is 715 rows, which leaves 5000 - 715 = 4285
    // texts.
    if (i % 7) row["t"] = fmt::format("r{}", i);
    rows.push_back(std::move(row));
  }
  const auto request = request_for("json_many");
  auto result = run_plan(engine(), request, json_rows_plan(request, columns, rows));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 5000u);
  // The sum is 4999 * 5000 / 2 = 12497500. The filter compares each text with its own id, so
  // values that slipped to another row between statements would lower the last count.
  auto back = query(engine(),
                    "SELECT count(*) AS n, sum(id)::BIGINT AS s, count(t) AS texts, "
                    "count(*) FILTER (WHERE t = 'r' || id) AS matching FROM json_many");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].dump(), R"({"n":5000,"s":12497500,"texts":4285,"matching":4285})");
}

TEST_F(Transactions, EmptyJsonLoadCreatesTheTable) {
  const std::vector<InferredColumn> columns = {{"a", "BIGINT", true}};
  const auto request = request_for("json_empty");
  // With no rows there is nothing to insert, so the table's presence shows that its creation does
  // not depend on data.
  auto result = run_plan(engine(), request, json_rows_plan(request, columns, {}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 0u);
  EXPECT_TRUE(engine().table_exists_in(std::nullopt, "json_empty").value());
}

TEST_F(Transactions, ExceptionInAUnitRollsBackAndPropagates) {
  exec(engine(), "CREATE TABLE throw_t (a BIGINT)");
  // The lambda has no return statement, so its result type must be spelled out. The insert comes
  // before the throw to give the rollback something to undo.
  EXPECT_THROW((void)engine().with_transaction([&](orvandb::Connection& conn) -> Expected<int> {
    (void)conn.execute_command("INSERT INTO throw_t VALUES (1)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count(engine(), "throw_t"), 0);
  // The connection is usable and outside any transaction again.
  exec(engine(), "INSERT INTO throw_t VALUES (2)");
  EXPECT_EQ(count(engine(), "throw_t"), 1);
}

TEST_F(Transactions, AppendAddsTwoNewColumnsInOneStatement) {
  const std::vector<InferredColumn> first = {{"id", "BIGINT", false}};
  ASSERT_TRUE(engine().create_table("widen_t", first, rurezor::engine::ExistingTable::Replace,
                                    std::nullopt));
  exec(engine(), "INSERT INTO widen_t VALUES (1)");
  // x is marked as not nullable, yet the row already in the table has no value for it; the column
  // must be added without NOT NULL for the statement to succeed.
  const std::vector<InferredColumn> added = {{"x", "TEXT", false}, {"y", "BIGINT", true}};
  auto widened = engine().with_transaction([&](orvandb::Connection&) -> Expected<int> {
    if (auto r = engine().add_columns(std::nullopt, "widen_t", added); !r)
      return std::unexpected(r.error());
    return 0;
  });
  ASSERT_TRUE(widened) << widened.error().display();
  exec(engine(), "INSERT INTO widen_t VALUES (2, 'b', 3)");
  auto rows = query(engine(), "SELECT * FROM widen_t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"id":1,"x":null,"y":null})");
  EXPECT_EQ(rows[1].dump(), R"({"id":2,"x":"b","y":3})");
}

TEST_F(Transactions, CreateTableChecksItsInput) {
  auto none =
      engine().create_table("no_cols", {}, rurezor::engine::ExistingTable::Replace, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::EmptyData);
  EXPECT_EQ(none.error().message, "No columns to create table from");
  // The first column is valid and the second is not. The whole list must be refused, with the
  // message naming the column at fault, and no table may appear.
  const std::vector<InferredColumn> bad = {{"a", "BIGINT", true}, {"b", "WIDGET", true}};
  auto unknown =
      engine().create_table("bad_type", bad, rurezor::engine::ExistingTable::Replace, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::SchemaMismatch);
  EXPECT_EQ(unknown.error().message, "Unknown type 'WIDGET' for column 'b'");
  EXPECT_FALSE(engine().table_exists_in(std::nullopt, "bad_type").value());
}

TEST_F(Transactions, CreateOutsideReplaceKeepsAnExistingTable) {
  const std::vector<InferredColumn> cols = {{"a", "STRING", true}, {"b", "BIGINT", false}};
  ASSERT_TRUE(
      engine().create_table("keep_t", cols, rurezor::engine::ExistingTable::Replace, std::nullopt));
  exec(engine(), "INSERT INTO keep_t VALUES ('x', 1)");
  const std::vector<InferredColumn> other = {{"z", "BIGINT", true}};
  // Keep reports success although the columns differ from those of the existing table, and the row
  // inserted before must still be there.
  ASSERT_TRUE(
      engine().create_table("keep_t", other, rurezor::engine::ExistingTable::Keep, std::nullopt));
  EXPECT_EQ(count(engine(), "keep_t"), 1);
  auto missing_null = engine().execute("INSERT INTO keep_t VALUES ('y', NULL)");
  EXPECT_FALSE(missing_null);  // b was created NOT NULL
}

TEST(SqlUtil, FragmentsQuoteNames) {
  EXPECT_EQ(rurezor::sql_util::column_ddl({"a\"b", "TEXT", false}), "\"a\"\"b\" TEXT NOT NULL");
  // The same flag that gives NOT NULL in column_ddl is left out of an added column.
  EXPECT_EQ(rurezor::sql_util::add_column_clause({"x", "BIGINT", false}),
            "ADD COLUMN \"x\" BIGINT");
  EXPECT_EQ(rurezor::sql_util::merge_condition("k\""), "t.\"k\"\"\" = s.\"k\"\"\"");
  EXPECT_EQ(rurezor::sql_util::target_table_name(std::string("db"), "t"),
            "\"db\".\"public\".\"t\"");
}

TEST(SqlUtil, LiteralOfEachJsonKind) {
  const Json values =
      Json::parse(R"({"a": null, "b": true, "c": 1.5, "d": "it's", "e": [1, "q'"]})");
  // A null key stands for a value that is absent altogether, which must give the same NULL as a
  // JSON null.
  const struct {
    const char* key;
    const char* literal;
  } cases[] = {{"a", "NULL"},    {"b", "true"},          {"c", "1.5"},
               {"d", "'it''s'"}, {"e", "'[1,\"q''\"]'"}, {nullptr, "NULL"}};
  for (const auto& c : cases) {
    std::string out;
    // The function appends, so out starts empty for each case. An array is written as compact JSON
    // inside SQL quotes: its double quotes stay and only the single quote is doubled.
    rurezor::sql_util::append_sql_literal(out, c.key ? &values.at(c.key) : nullptr);
    EXPECT_EQ(out, c.literal) << (c.key ? c.key : "none");
  }
}

}  // namespace
