// The blocking Arrow inserter against the running engine stand-in: rows
// land with COPY n, a dropped inserter leaves no rows and a usable
// connection, and the server's type check reaches the caller.

#include "orvandb/arrow_inserter.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "arrow_batches.hpp"
#include "engine_fixture.hpp"

namespace orvandb::testing {
namespace {

namespace pa = platform::arrow;

// Gives each test an open connection and an empty People table whose columns match `people()` and
// `batch_of`.
class ArrowInserterTest : public AgainstEngine {
 protected:
  void SetUp() override {
    auto c = open_plain();
    ASSERT_TRUE(c) << c.error().display();
    conn_.emplace(std::move(*c));
    // A table from an earlier test may still be there, possibly with other column types.
    ASSERT_TRUE(conn_->execute_command("DROP TABLE IF EXISTS \"People\""));
    ASSERT_TRUE(
        conn_->execute_command("CREATE TABLE \"People\" (id BIGINT NOT NULL, \"Name\" TEXT)"));
  }
  // A failed query gives -1, so it cannot pass for an empty table.
  std::optional<std::int64_t> count() {
    return conn_->fetch_scalar("SELECT count(*) FROM \"People\"").value_or(-1);
  }
  std::optional<Connection> conn_;
};

TEST_F(ArrowInserterTest, BatchesLandWithTheServersRowCount) {
  auto inserter = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(inserter) << inserter.error().display();
  const auto first = batch_of(0, 3);
  ASSERT_TRUE(inserter->insert_batch(first));
  ASSERT_TRUE(inserter->insert_batch(batch_of(3, 5000)));
  // What was sent is the schema and the batch messages, without the
  // end-of-stream marker.
  std::vector<pa::RecordBatch> both = {first, batch_of(3, 5000)};
  // Encoding both batches as one stream counts the schema once, just as the inserter sends it once
  // for two calls.
  auto stream = pa::encode_stream(first.schema, both, pa::WriteOptions{64});
  ASSERT_TRUE(stream);
  // Arrow's end-of-stream marker takes 8 bytes: a continuation word and a zero length.
  EXPECT_EQ(inserter->total_bytes(), stream->size() - 8);
  EXPECT_EQ(inserter->chunks(), 2u);
  auto rows = std::move(*inserter).execute();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 5003u);
  EXPECT_EQ(count(), 5003);
  // Ids run from 0 to 5002, so the last row shows that names and ids still belong together at the
  // end of the second batch.
  EXPECT_EQ(
      conn_->fetch_scalar("SELECT max(id) FROM \"People\" WHERE \"Name\" = 'n5002'").value_or(-1),
      5002);
}

// Finishing without a batch is a success with 0 rows, not an error.
TEST_F(ArrowInserterTest, WithoutBatchesNothingIsSent) {
  auto inserter = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(inserter);
  auto rows = std::move(*inserter).execute();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0u);
  EXPECT_EQ(count(), 0);
}

TEST_F(ArrowInserterTest, DroppedInserterCancelsAndTheConnectionWorks) {
  {
    // Leaving this block destroys the inserter without `execute()`, after 100 rows have been
    // handed to it.
    auto inserter = ArrowInserter::make(*conn_, people());
    ASSERT_TRUE(inserter);
    ASSERT_TRUE(inserter->insert_batch(batch_of(0, 100)));
  }
  EXPECT_EQ(count(), 0);
  // A second load on the same connection shows that it accepts more than plain queries after the
  // cancel.
  auto again = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->insert_batch(batch_of(0, 2)));
  EXPECT_EQ(std::move(*again).execute().value_or(0), 2u);
}

TEST_F(ArrowInserterTest, TypeMismatchIsTheServers42804) {
  ASSERT_TRUE(conn_->execute_command("DROP TABLE \"People\""));
  // The table's id is now INTEGER, while the definition and the batches still say BIGINT.
  ASSERT_TRUE(conn_->execute_command("CREATE TABLE \"People\" (id INTEGER, \"Name\" TEXT)"));
  auto inserter = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(inserter);
  auto sent = inserter->insert_batch(batch_of(0, 10));
  // The server's refusal may surface while sending or only at the end, so the error is taken from
  // whichever step reports it.
  auto result =
      sent ? std::move(*inserter).execute() : Result<std::uint64_t>(std::unexpected(sent.error()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sqlstate().value_or(""), "42804") << result.error().display();
  EXPECT_EQ(count(), 0);
}

// The refusal comes from `make` itself, before any batch is given; no test creates a table named
// "t".
TEST_F(ArrowInserterTest, RefusesADefinitionWithoutColumns) {
  auto inserter = ArrowInserter::make(*conn_, TableDefinition{"t"});
  ASSERT_FALSE(inserter);
  EXPECT_NE(inserter.error().display().find("Table definition must have at least one column"),
            std::string::npos);
}

}  // namespace
}  // namespace orvandb::testing
