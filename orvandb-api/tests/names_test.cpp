/*
 * Checks how names become SQL text and how SQL text becomes names. Quoting and length checks work
 * on single strings, the parsers split dotted references into parts, and the formatting tests turn
 * parts back into text. Failures come back as values holding an Error, so the tests test the
 * result first and only then read its message.
 */
#include "orvandb/names.hpp"

#include <gtest/gtest.h>

#include "orvandb/table_definition.hpp"

namespace orvandb {
namespace {

// The displayed text starts with the error's category, such as "invalid name: ", so the
// comparisons below cover the category and the detail together.
std::string message_of(const Error& e) {
  return e.display();
}

TEST(QuoteIdentifier, DoublesEmbeddedQuotes) {
  // Each inner quote is doubled and one pair goes around the whole: a"b has one quote inside and
  // four once quoted. An empty name still yields a pair of quotes.
  EXPECT_EQ(names::quote_identifier(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(names::quote_identifier(""), R"("")");
  EXPECT_EQ(names::quote_identifier("/tmp/x y/scratch.orvan"), R"("/tmp/x y/scratch.orvan")");
}

TEST(QuoteLiteral, DoublesApostrophesOnly) {
  EXPECT_EQ(names::quote_literal("O'Brien"), "'O''Brien'");
  // Backslashes pass through unchanged, which keeps Windows paths usable inside a literal.
  EXPECT_EQ(names::quote_literal(R"(C:\data\x.csv)"), R"('C:\data\x.csv')");
}

TEST(CheckedIdentifier, CountsCharactersNotBytes) {
  EXPECT_TRUE(names::checked_identifier(std::string(63, 'a')));
  auto too_long = names::checked_identifier(std::string(64, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(message_of(too_long.error()),
            "invalid name: Name exceeds PostgreSQL identifier limit (64 > 63)");
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // 40 characters, 80 bytes
  // A byte count would refuse this, as 80 is over 63; a character count of 40 passes.
  EXPECT_TRUE(names::checked_identifier(wide));
}

TEST(ValidateName, RefusesEmpty) {
  auto r = names::validate_name("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<Error::InvalidName>(), nullptr);
  EXPECT_EQ(message_of(r.error()), "invalid name: Name must not be empty");
}

struct ParseCase {
  const char* text;
  // A nullopt means that the reference did not contain the part.
  std::optional<std::string> database, schema;
  std::string table;
};

TEST(TableNameParse, SplitsDottedReferences) {
  // Dots split only outside quotes, and a doubled quote inside a quoted part stands for one. Empty
  // parts are dropped, so "a..b" has two parts, and a quote left open takes in the rest of the
  // text, dot included.
  const ParseCase cases[] = {
      {"Sales.Orders", std::nullopt, "Sales", "Orders"},
      {"orders", std::nullopt, std::nullopt, "orders"},
      {R"("a.b".c)", std::nullopt, "a.b", "c"},
      {R"(s."x""y")", std::nullopt, "s", R"(x"y)"},
      {"a..b", std::nullopt, "a", "b"},
      {"db.s.t", "db", "s", "t"},
      {R"("unterminated.t)", std::nullopt, std::nullopt, "unterminated.t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = TableName::parse(c.text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->table.unquoted, c.table);
    EXPECT_EQ(r->schema ? std::optional(r->schema->unquoted) : std::nullopt, c.schema);
    EXPECT_EQ(r->database ? std::optional(r->database->unquoted) : std::nullopt, c.database);
  }
}

TEST(TableNameParse, FormatsEveryPartQuoted) {
  EXPECT_EQ(TableName::parse("Sales.Orders")->to_string(), R"("Sales"."Orders")");
  EXPECT_EQ(fmt::format("{}", *TableName::parse(R"(d.s."t""x")")), R"("d"."s"."t""x")");
}

TEST(TableNameParse, RefusesBadShapes) {
  // Dropping empty parts leaves nothing of "..." or "", while "a.b.c.d" has one part more than
  // database, schema and table.
  for (const char* text : {"...", "", "a.b.c.d"}) {
    SCOPED_TRACE(text);
    auto r = TableName::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), fmt::format("invalid name: Invalid SQL identifier: {}", text));
  }
  // Both parts too long: the table, checked first, is reported.
  auto r = TableName::parse(std::string(70, 's') + "." + std::string(65, 't'));
  ASSERT_FALSE(r);
  // The schema's 70 characters would have given "(70 > 63)".
  EXPECT_NE(message_of(r.error()).find("(65 > 63)"), std::string::npos);
}

TEST(SchemaNameParse, OneOrTwoParts) {
  auto r = SchemaName::parse("db.s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->schema.unquoted, "s");
  EXPECT_EQ(r->database->unquoted, "db");
  EXPECT_FALSE(SchemaName::parse("a.b.c"));
}

TEST(QualifiedName, QuotesOnlyWhatNeedsIt) {
  struct Case {
    TableDefinition def;
    const char* expected;
  };
  // The constructor takes table, schema, database, the reverse of the printed order. Capitals,
  // spaces, a leading digit or a leading dollar sign force quotes; a dollar sign further in does
  // not. A missing schema leaves no gap, hence "db.t".
  const Case cases[] = {
      {TableDefinition("orders", "public"), "public.orders"},
      {TableDefinition("Orders", "public"), R"(public."Orders")"},
      {TableDefinition("a$b"), "a$b"},
      {TableDefinition("$ab"), R"("$ab")"},
      {TableDefinition("1ab"), R"("1ab")"},
      {TableDefinition("t", std::nullopt, "db"), "db.t"},
      {TableDefinition("t", "s", "My DB"), R"("My DB".s.t)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.def.qualified_name(), c.expected);
  }
}

TEST(TableDefinition, KeepsColumnOrderAndTypes) {
  // Adding "b" before "a" would expose any sorting of the columns.
  TableDefinition def("t");
  def.add_column("b", SqlType(SqlType::Kind::BigInt), false)
      .add_column("a", SqlType::numeric_unchecked(38, 4), true);
  EXPECT_EQ(def.column_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(def.columns()[1].type_name(), SqlType::numeric_unchecked(38, 4).to_string());
  // A type given as plain text is reported exactly as written.
  ColumnDefinition raw{"x", std::string("GEOMETRY"), true};
  EXPECT_EQ(raw.type_name(), "GEOMETRY");
}

}  // namespace
}  // namespace orvandb
