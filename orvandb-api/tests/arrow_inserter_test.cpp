// The blocking Arrow inserter against the running engine stand-in: rows
// land with COPY n, a dropped inserter leaves no rows and a usable
// connection, and the server's type check reaches the caller.

#include "orvandb/arrow_inserter.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.hpp"

namespace orvandb::testing {
namespace {

namespace pa = platform::arrow;
using core::types::SqlType;

pa::Buffer bytes_of(const void* p, std::size_t n) {
  return pa::Buffer::copy_of({static_cast<const std::byte*>(p), n});
}

// (id BIGINT NOT NULL, name TEXT) with `rows` rows starting at `first`.
pa::RecordBatch batch_of(std::int64_t first, std::int64_t rows) {
  auto schema = std::make_shared<pa::Schema>();
  pa::Field id;
  id.name = "id";
  id.type = pa::DataType::integer(64, true);
  id.nullable = false;
  pa::Field name;
  name.name = "Name";
  name.type = pa::DataType::of(pa::TypeId::Utf8);
  schema->fields = {id, name};
  std::vector<std::int64_t> ids;
  std::vector<std::int32_t> offsets{0};
  std::string text;
  for (std::int64_t i = 0; i < rows; ++i) {
    ids.push_back(first + i);
    text += "n" + std::to_string(first + i);
    offsets.push_back(static_cast<std::int32_t>(text.size()));
  }
  pa::RecordBatch b;
  b.schema = schema;
  b.length = rows;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = rows;
  a->buffers = {pa::Buffer{}, bytes_of(ids.data(), ids.size() * 8)};
  auto s = std::make_shared<pa::ArrayData>();
  s->length = rows;
  s->buffers = {pa::Buffer{}, bytes_of(offsets.data(), offsets.size() * 4),
                bytes_of(text.data(), text.size())};
  b.columns = {a, s};
  return b;
}

TableDefinition people() {
  TableDefinition t{"People"};
  t.add_column("id", SqlType(SqlType::Kind::BigInt), false);
  t.add_column("Name", SqlType(SqlType::Kind::Text), true);
  return t;
}

class ArrowInserterTest : public AgainstEngine {
 protected:
  void SetUp() override {
    auto c = open_plain();
    ASSERT_TRUE(c) << c.error().display();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute_command("DROP TABLE IF EXISTS \"People\""));
    ASSERT_TRUE(
        conn_->execute_command("CREATE TABLE \"People\" (id BIGINT NOT NULL, \"Name\" TEXT)"));
  }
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
  auto stream = pa::encode_stream(first.schema, both, pa::WriteOptions{64});
  ASSERT_TRUE(stream);
  EXPECT_EQ(inserter->total_bytes(), stream->size() - 8);
  EXPECT_EQ(inserter->chunks(), 2u);
  auto rows = std::move(*inserter).execute();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 5003u);
  EXPECT_EQ(count(), 5003);
  EXPECT_EQ(
      conn_->fetch_scalar("SELECT max(id) FROM \"People\" WHERE \"Name\" = 'n5002'").value_or(-1),
      5002);
}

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
    auto inserter = ArrowInserter::make(*conn_, people());
    ASSERT_TRUE(inserter);
    ASSERT_TRUE(inserter->insert_batch(batch_of(0, 100)));
  }
  EXPECT_EQ(count(), 0);
  auto again = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->insert_batch(batch_of(0, 2)));
  EXPECT_EQ(std::move(*again).execute().value_or(0), 2u);
}

TEST_F(ArrowInserterTest, TypeMismatchIsTheServers42804) {
  ASSERT_TRUE(conn_->execute_command("DROP TABLE \"People\""));
  ASSERT_TRUE(conn_->execute_command("CREATE TABLE \"People\" (id INTEGER, \"Name\" TEXT)"));
  auto inserter = ArrowInserter::make(*conn_, people());
  ASSERT_TRUE(inserter);
  auto sent = inserter->insert_batch(batch_of(0, 10));
  auto result =
      sent ? std::move(*inserter).execute() : Result<std::uint64_t>(std::unexpected(sent.error()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sqlstate().value_or(""), "42804") << result.error().display();
  EXPECT_EQ(count(), 0);
}

TEST_F(ArrowInserterTest, RefusesADefinitionWithoutColumns) {
  auto inserter = ArrowInserter::make(*conn_, TableDefinition{"t"});
  ASSERT_FALSE(inserter);
  EXPECT_NE(inserter.error().display().find("Table definition must have at least one column"),
            std::string::npos);
}

}  // namespace
}  // namespace orvandb::testing
