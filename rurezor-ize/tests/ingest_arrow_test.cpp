/*
 * Checks the path from a columnar file to a table: column types come from an Arrow schema or a
 * Parquet footer, go into a select list and a load statement, and at the end a row count is read
 * from a reply. Schemas, footers and rows are built by hand in memory, so no data file has to
 * exist. The two type tables are not interchangeable, since the routes can differ for one Arrow
 * type: an unsigned 8-bit integer is TEXT from an Arrow schema but SMALLINT from a Parquet footer.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ingest/parquet_loader.hpp"
#include "ingest/pooled_runner.hpp"
#include "ingest/reading.hpp"
#include "ingest/row_counts.hpp"
#include "platform/arrow/parquet_footer.hpp"

namespace rurezor::ingest_arrow {
namespace {

namespace pa = platform::arrow;
using ingest::count_field;
using ingest::row_count_cell;

// The name is only printed when a check fails; the type is the whole input of the function under
// test.
struct TypeCase {
  const char* name;
  pa::DataType type;
  const char* sql;
};

TEST(ArrowTypeSqlName, EachArrowTypeHasItsSqlText) {
  // Unsigned 16 and 32 bit integers go one signed size up, as 65535 does not fit SMALLINT and
  // 4294967295 does not fit INT. A timestamp with a zone is TIMESTAMPTZ whichever zone it names,
  // and one without is TIMESTAMP. Decimals keep precision and scale, a negative scale included, at
  // widths 128 and 256, while widths 32 and 64 fall back to TEXT.
  const TypeCase cases[] = {
      {"bool", pa::DataType::of(pa::TypeId::Boolean), "BOOL"},
      {"int8", pa::DataType::integer(8, true), "SMALLINT"},
      {"int16", pa::DataType::integer(16, true), "SMALLINT"},
      {"int32", pa::DataType::integer(32, true), "INT"},
      {"int64", pa::DataType::integer(64, true), "BIGINT"},
      {"uint8 is text", pa::DataType::integer(8, false), "TEXT"},
      {"uint16", pa::DataType::integer(16, false), "INT"},
      {"uint32", pa::DataType::integer(32, false), "BIGINT"},
      {"uint64", pa::DataType::integer(64, false), "BIGINT"},
      {"float16", pa::DataType::floating(pa::FloatPrecision::Half), "DOUBLE PRECISION"},
      {"float64", pa::DataType::floating(pa::FloatPrecision::Double), "DOUBLE PRECISION"},
      {"timestamp utc", pa::DataType::timestamp(pa::TimeUnit::Micro, "UTC"), "TIMESTAMPTZ"},
      {"timestamp other zone", pa::DataType::timestamp(pa::TimeUnit::Second, "Europe/Oslo"),
       "TIMESTAMPTZ"},
      {"timestamp naive", pa::DataType::timestamp(pa::TimeUnit::Nano), "TIMESTAMP"},
      {"date64", pa::DataType::date(pa::DateUnit::Milli), "DATE"},
      {"time64", pa::DataType::time(pa::TimeUnit::Nano), "TIME"},
      {"binary", pa::DataType::of(pa::TypeId::Binary), "BYTEA"},
      {"large binary", pa::DataType::of(pa::TypeId::LargeBinary), "BYTEA"},
      {"decimal128", pa::DataType::decimal(38, 10, 128), "NUMERIC(38, 10)"},
      {"decimal256 negative scale", pa::DataType::decimal(50, -2, 256), "NUMERIC(50, -2)"},
      {"decimal32", pa::DataType::decimal(9, 2, 32), "TEXT"},
      {"decimal64", pa::DataType::decimal(18, 2, 64), "TEXT"},
      {"utf8", pa::DataType::of(pa::TypeId::Utf8), "TEXT"},
      {"list", pa::DataType::of(pa::TypeId::List), "TEXT"},
      {"struct", pa::DataType::of(pa::TypeId::Struct), "TEXT"},
      {"duration", pa::DataType::duration(pa::TimeUnit::Milli), "TEXT"},
      {"fixed size binary", pa::DataType::fixed_size_binary(16), "TEXT"},
      {"null", pa::DataType::of(pa::TypeId::Null), "TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(arrow_type_sql_name(c.type), c.sql) << c.name;
}

TEST(ArrowSchemaColumns, DictionaryIsTextAndNullabilityIsKept) {
  pa::Schema schema;
  // The field's own type is a 64-bit integer, which alone would give BIGINT; the dictionary
  // encoding has to win and make the column TEXT. The second field carries no encoding and so
  // keeps its INT.
  pa::Field dict{"d", pa::DataType::integer(64, true), true, pa::DictionaryEncoding{}, {}, {}};
  pa::Field required{"r", pa::DataType::integer(32, true), false, std::nullopt, {}, {}};
  schema.fields = {dict, required};
  const auto columns = arrow_schema_columns(schema);
  // The count is asserted, not just expected, so that a short result ends the test before it is
  // indexed.
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].type_name, "TEXT");
  EXPECT_TRUE(columns[0].nullable);
  EXPECT_EQ(columns[1].type_name, "INT");
  EXPECT_FALSE(columns[1].nullable);
  // A Null-type field holds nulls whatever its flag says.
  schema.fields = {{"n", pa::DataType::of(pa::TypeId::Null), false, std::nullopt, {}, {}}};
  EXPECT_TRUE(arrow_schema_columns(schema)[0].nullable);
}

// One top-level leaf per case: the footer's element and the Arrow field it
// yields, and the type the engine's reading gives the table's column.
TEST(ParquetFooterColumns, EachColumnHasTheTypeOfItsTable) {
  using Kind = pa::ParquetLogicalType::Kind;
  // The footer describes a column twice, by the Arrow field and by the raw element's converted
  // type, logical kind and repetition. The expected SQL type depends on both, so each row sets
  // them all. A repetition of 0 is the one that makes the column not nullable.
  struct Case {
    const char* name;
    pa::DataType arrow;
    std::optional<std::int32_t> converted;
    Kind logical;
    std::int32_t repetition;
    const char* sql;
  };
  // Shared by "legacy ms" and "utc", which differ in nothing but the logical kind: without
  // Kind::Timestamp the column is TIMESTAMP, with it TIMESTAMPTZ. The zone in the Arrow type
  // therefore does not decide this alone.
  const pa::DataType utc_ms = pa::DataType::timestamp(pa::TimeUnit::Milli, "UTC");
  // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits and is past BIGINT,
  // hence NUMERIC(38, 0). A decimal of precision 9 stays exact, while one of precision 50 becomes
  // DOUBLE PRECISION. "repeated" and "required" have the same Arrow integer, but repetition 2
  // makes the first one TEXT.
  const Case cases[] = {
      {"u8", pa::DataType::integer(8, false), 11, Kind::None, 1, "SMALLINT"},
      {"u16", pa::DataType::integer(16, false), 12, Kind::None, 1, "INT"},
      {"u32", pa::DataType::integer(32, false), 13, Kind::None, 1, "BIGINT"},
      {"u64", pa::DataType::integer(64, false), 14, Kind::None, 1, "NUMERIC(38, 0)"},
      {"i8", pa::DataType::integer(8, true), 15, Kind::None, 1, "SMALLINT"},
      {"f16", pa::DataType::floating(pa::FloatPrecision::Half), {}, Kind::Float16, 1, "REAL"},
      {"f32", pa::DataType::floating(pa::FloatPrecision::Single), {}, Kind::None, 1, "REAL"},
      {"f64",
       pa::DataType::floating(pa::FloatPrecision::Double),
       {},
       Kind::None,
       1,
       "DOUBLE PRECISION"},
      {"legacy ms", utc_ms, 9, Kind::None, 1, "TIMESTAMP"},
      {"legacy us", pa::DataType::timestamp(pa::TimeUnit::Micro, "UTC"), 10, Kind::None, 1,
       "TIMESTAMP"},
      {"utc", utc_ms, 9, Kind::Timestamp, 1, "TIMESTAMPTZ"},
      {"local", pa::DataType::timestamp(pa::TimeUnit::Micro), {}, Kind::Timestamp, 1, "TIMESTAMP"},
      {"int96", pa::DataType::timestamp(pa::TimeUnit::Nano), {}, Kind::None, 1, "TIMESTAMP"},
      {"json", pa::DataType::of(pa::TypeId::Utf8), 19, Kind::Json, 1, "TEXT"},
      {"uuid", pa::DataType::fixed_size_binary(16), {}, Kind::Uuid, 1, "TEXT"},
      {"fixed", pa::DataType::fixed_size_binary(4), {}, Kind::None, 1, "BYTEA"},
      {"dec", pa::DataType::decimal(9, 2, 128), 5, Kind::Decimal, 1, "NUMERIC(9, 2)"},
      {"wide dec", pa::DataType::decimal(50, 2, 256), 5, Kind::Decimal, 1, "DOUBLE PRECISION"},
      {"repeated", pa::DataType::integer(32, true), {}, Kind::None, 2, "TEXT"},
      {"required", pa::DataType::integer(32, true), {}, Kind::None, 0, "INT"},
      {"interval", pa::DataType::fixed_size_binary(12), 21, Kind::None, 1, "TEXT"},
  };
  for (const auto& c : cases) {
    pa::ParquetFooter footer;
    // Element 0 is the root, whose child count says how many top-level columns follow; element 1
    // is the leaf under test.
    footer.elements.resize(2);
    footer.elements[0].num_children = 1;
    footer.elements[1].name = c.name;
    // The physical type is the same for each row, floats and byte arrays included, so the
    // differing answers have to come from the other fields.
    footer.elements[1].physical_type = 1;
    footer.elements[1].converted_type = c.converted;
    footer.elements[1].logical.kind = c.logical;
    footer.elements[1].repetition = c.repetition;
    // The Arrow field's nullable flag is derived from the repetition, so the two descriptions of
    // the column agree.
    footer.arrow_schema.fields = {{c.name, c.arrow, c.repetition != 0, std::nullopt, {}, {}}};
    const auto columns = parquet_footer_columns(footer);
    ASSERT_EQ(columns.size(), 1u) << c.name;
    EXPECT_EQ(columns[0].type_name, c.sql) << c.name;
    EXPECT_EQ(columns[0].nullable, c.repetition != 0) << c.name;
  }
}

// A group's members are skipped: the next column is the next top-level one.
TEST(ParquetFooterColumns, NestedGroupsAreOneTextColumn) {
  pa::ParquetFooter footer;
  // The elements are a tree laid out depth first, each group followed by its children: root, tags,
  // list, element, pt, x. The group at 1 has one child at 2, which has one child at 3, so the next
  // top-level column starts at 4. Stepping by one element instead would take "list" for the second
  // column.
  footer.elements.resize(6);
  // Writes through a reference into the elements, so the vector must already have its full size.
  // Groups have children and no physical type; leaves have zero children and a physical type.
  auto element = [&](std::size_t i, const char* name, std::int32_t children,
                     std::optional<std::int32_t> physical, std::int32_t repetition) {
    footer.elements[i].name = name;
    footer.elements[i].num_children = children;
    footer.elements[i].physical_type = physical;
    footer.elements[i].repetition = repetition;
  };
  footer.elements[0].num_children = 2;
  element(1, "tags", 1, std::nullopt, 1);
  footer.elements[1].converted_type = 3;  // LIST
  element(2, "list", 1, std::nullopt, 2);
  element(3, "element", 0, 6, 1);
  element(4, "pt", 1, std::nullopt, 1);
  element(5, "x", 0, 1, 1);
  // The Arrow schema lists top-level fields only, two here against six elements, so a field's
  // position counts columns and not elements.
  footer.arrow_schema.fields = {{"tags", pa::DataType::of(pa::TypeId::List), true, {}, {}, {}},
                                {"pt", pa::DataType::of(pa::TypeId::Struct), true, {}, {}, {}}};
  const auto columns = parquet_footer_columns(footer);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].name, "tags");
  EXPECT_EQ(columns[0].type_name, "TEXT");
  EXPECT_EQ(columns[1].name, "pt");
  EXPECT_EQ(columns[1].type_name, "TEXT");
}

// A codec the engine cannot decode is refused by name, with the column.
TEST(RefuseUnreadCodecs, NamesTheCodecAndTheColumn) {
  pa::ParquetFooter footer;
  // Each pair is a codec number and the column that uses it; all six of these numbers must be let
  // through.
  footer.codecs = {{1, "id"}, {6, "v"}, {7, "w"}, {2, "x"}, {4, "y"}, {0, "z"}};
  EXPECT_TRUE(refuse_unread_codecs(footer, "f.parquet"));
  // 9 has no name to show, so the number itself stands in the message.
  for (const auto& [codec, name] : {std::pair{5, "LZ4"}, std::pair{3, "LZO"}, std::pair{9, "9"}}) {
    // The first column is readable, so the refusal can only come from looking past it, and it must
    // name the second column by its full dotted path.
    footer.codecs = {{1, "id"}, {codec, "dims.w"}};
    auto refused = refuse_unread_codecs(footer, "f.parquet");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, errors::ErrorCode::UnsupportedFormat);
    EXPECT_NE(
        refused.error().message.find(std::string("the ") + name + " codec (column \"dims.w\")"),
        std::string::npos)
        << refused.error().message;
    // The suggestion is optional and is dereferenced next, so its presence is asserted first.
    ASSERT_TRUE(refused.error().suggestion);
    EXPECT_NE(refused.error().suggestion->find("ZSTD"), std::string::npos);
  }
}

TEST(ParquetSelectList, CastsOnlyWhereTheTypeTextDiffers) {
  // The third name contains a double quote, which has to be doubled inside a quoted identifier:
  // q"x is written "q""x", both in the cast and after AS.
  const schema::Columns file = {{"a", "INT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}};
  // The comparison is of type texts, not of types: INTEGER against INT gets a cast although both
  // mean the same type. A cast column is given its own name again with AS, and the others are
  // listed bare.
  struct Case {
    const char* name;
    schema::Columns effective;
    const char* list;
  } cases[] = {
      {"no overrides", file, R"("a", "b", "q""x")"},
      {"bigint",
       {{"a", "BIGINT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}},
       R"("a"::BIGINT AS "a", "b", "q""x")"},
      {"same words",
       {{"a", "INT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}},
       R"("a", "b", "q""x")"},
      {"synonym",
       {{"a", "INTEGER", true}, {"b", "TEXT", true}, {"q\"x", "SMALLINT", true}},
       R"("a"::INTEGER AS "a", "b", "q""x"::SMALLINT AS "q""x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parquet_select_list(file, c.effective), c.list) << c.name;
}

// The flag picks CREATE TABLE AS when true and INSERT when false; the column list passed last
// shows up only in the INSERT. In the path, an opening bracket, a star and a question mark are
// each wrapped in brackets, so a[1]*?.parquet becomes a[[]1][*][?].parquet, and the closing
// bracket stays as it is.
TEST(ParquetLoadSql, ReplaceAppendAndDatabase) {
  // A single quote in the path is doubled, or it would end the SQL string early.
  EXPECT_EQ(parquet_load_sql("t", "/d/it's.parquet", "\"a\"", true, std::nullopt, "(\"a\")"),
            "CREATE TABLE \"t\" AS SELECT \"a\" FROM external('/d/it''s.parquet', FORMAT => "
            "'parquet')");
  EXPECT_EQ(parquet_load_sql("a\"b", "/p", "\"a\"", false, std::nullopt, "(\"a\")"),
            "INSERT INTO \"a\"\"b\" (\"a\") SELECT \"a\" FROM external('/p', FORMAT => 'parquet')");
  // With a database the name has three parts, the schema being "public"; without one the table
  // name stands alone.
  EXPECT_EQ(parquet_load_sql("t", "/p", "\"a\"", true, std::string("d"), "(\"a\")"),
            "CREATE TABLE \"d\".\"public\".\"t\" AS SELECT \"a\" FROM external('/p', FORMAT => "
            "'parquet')");
  // One file is meant: its wildcards match only themselves.
  EXPECT_EQ(
      parquet_load_sql("t", "/d/a[1]*?.parquet", "\"a\"", false, std::nullopt, "(\"a\")"),
      "INSERT INTO \"t\" (\"a\") SELECT \"a\" FROM external('/d/a[[]1][*][?].parquet', FORMAT => "
      "'parquet')");
}

// The count is looked up under the key "count" and must be a number: neither the key
// "count_star()" nor the string "3" is accepted. A negative number gives no count at all here,
// whereas row_count_cell turns a negative cell into 0.
TEST(CountField, OnlyANonNegativeIntegerCounts) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(count_field({J{{"count", 3}}}), 3u);
  EXPECT_EQ(count_field({J{{"count", 0}}}), 0u);
  EXPECT_FALSE(count_field({}).has_value());
  EXPECT_FALSE(count_field({J{{"count_star()", 3}}}).has_value());
  EXPECT_FALSE(count_field({J{{"count", -1}}}).has_value());
  EXPECT_FALSE(count_field({J{{"count", "3"}}}).has_value());
}

// A one-column binary row: the cell's 4-byte big-endian length (-1: NULL),
// then its bytes; `cut` drops bytes from the end (a truncated row).
orvandb::Row one_cell_row(std::int32_t length, std::vector<std::uint8_t> payload,
                          std::size_t cut = 0, std::uint16_t columns = 1) {
  auto storage = std::make_shared<orvandb::core::RowBatch::Storage>();
  // Converting to unsigned keeps the bit pattern, so a length of -1 is written as four 0xFF bytes,
  // the mark of a NULL cell.
  const auto u = static_cast<std::uint32_t>(length);
  for (int shift = 24; shift >= 0; shift -= 8)
    storage->bytes.push_back(static_cast<std::byte>((u >> shift) & 0xFF));
  for (auto b : payload) storage->bytes.push_back(static_cast<std::byte>(b));
  // The length prefix is left as it was, so a cut makes it promise more than is there: length 8
  // with a cut of 2 leaves 10 of 12 bytes. The cut must not exceed the bytes written, or the
  // subtraction wraps around.
  storage->bytes.resize(storage->bytes.size() - cut);
  if (columns == 0) storage->bytes.clear();
  // The row spans the whole buffer, so it is added only after the cut and the clearing have
  // settled the size.
  storage->rows.push_back({0, storage->bytes.size(), columns});
  return orvandb::Row({storage, 0}, nullptr);
}

TEST(RowCountCell, EightFourOrTwoLittleEndianBytesCount) {
  struct Case {
    const char* name;
    orvandb::Row row;
    std::optional<std::uint64_t> count;
  };
  // The payload is little-endian although the length prefix is big-endian: 42, 1 reads as 42 + 1 *
  // 256 = 298, and 0xFF, 0x7F as 32767. Eight 0xFF bytes are -1, which counts as 0. A NULL, a
  // width of 3, a truncated cell and a row without columns give no count.
  const Case cases[] = {
      {"bigint", one_cell_row(8, {42, 1, 0, 0, 0, 0, 0, 0}), 298},
      {"integer", one_cell_row(4, {7, 0, 0, 0}), 7},
      {"smallint", one_cell_row(2, {0xFF, 0x7F}), 32767},
      {"negative is zero", one_cell_row(8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0},
      {"null", one_cell_row(-1, {}), std::nullopt},
      {"odd width", one_cell_row(3, {1, 2, 3}), std::nullopt},
      {"shorter than its prefix", one_cell_row(8, {1, 0, 0, 0, 0, 0, 0, 0}, 2), std::nullopt},
      {"no column", one_cell_row(8, {}, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(row_count_cell(c.row), c.count) << c.name;
}

TEST(ReadArrowIpcFileTask, MissingFileIsRefusedUnread) {
  auto r = read_arrow_ipc_file_task("/no/such/file.arrow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, errors::ErrorCode::FileNotFound);
}

TEST(RunFileTask, AnEscapingExceptionIsATaskJoinError) {
  // The exception must not leave run_file_task. Only the start of the message is compared, as the
  // text of std::bad_alloc belongs to the standard library.
  auto thrown = ingest::run_file_task([]() -> ingest::Expected<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code, errors::ErrorCode::InternalError);
  EXPECT_TRUE(thrown.error().message.starts_with("Task join error: ")) << thrown.error().message;
  // An error that the task returns, rather than throws, comes back unchanged and without the join
  // prefix; a value passes straight through too.
  auto returned = ingest::run_file_task(
      []() -> ingest::Expected<int> { return std::unexpected(ingest::file_not_found("x")); });
  ASSERT_FALSE(returned.has_value());
  EXPECT_EQ(returned.error().message, "File not found: x");
  EXPECT_EQ(*ingest::run_file_task([]() -> ingest::Expected<int> { return 3; }), 3);
}

}  // namespace
}  // namespace rurezor::ingest_arrow
