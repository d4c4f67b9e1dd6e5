/*
 * These tests follow a table's text from raw characters to column types. CSV is split into
 * records, each cell gets a class, a column's classes are merged into one SQL type, and a later
 * pass over the whole text widens numeric columns that a sample judged too narrow. JSON arrays
 * take a parallel path through a parser with a nesting limit and fault kinds. Most tests are
 * tables of input and expected result, and the fault tests also pin message text, positions and
 * error codes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/csv_reader.hpp"
#include "schema/inference.hpp"
#include "schema/json_text.hpp"
#include "schema/widening.hpp"

namespace {

using namespace rurezor::schema;
using rurezor::errors::ErrorCode;

// Classes go by the spelling of one cell, with no view of its column, so each row here stands
// alone.
TEST(ClassifyCsvCell, Table) {
  struct Case {
    std::string cell;
    InferredType type;
  };
  // Space around a cell is ignored, including the no-break and ideographic spaces, and NA, null or
  // blank is Null, while N/A and none are text. Integers are Int up to 2147483647, BigInt up to
  // 9223372036854775807 and Double beyond. Dates go by shape, not by calendar: 2024-13-45 is a
  // Date, but 2024-1-15 is Text for its one-digit month. A timestamp needs the T and the seconds,
  // and a zone or Z makes it TimestampTz.
  const Case cases[] = {
      {"NA", InferredType::Null},
      {"na", InferredType::Null},
      {"null", InferredType::Null},
      {"NULL", InferredType::Null},
      {"", InferredType::Null},
      {"   ", InferredType::Null},
      {"\xC2\xA0NA\xE3\x80\x80", InferredType::Null},
      {"N/A", InferredType::Text},
      {"none", InferredType::Text},
      {"nil", InferredType::Text},
      {"NaN", InferredType::Double},
      {"nan", InferredType::Double},
      {"inf", InferredType::Double},
      {"-Infinity", InferredType::Double},
      {"True", InferredType::Bool},
      {"FALSE", InferredType::Bool},
      {"yes", InferredType::Text},
      {"1", InferredType::Int},
      {"0", InferredType::Int},
      {"007", InferredType::Int},
      {"+5", InferredType::Int},
      {" 42 ", InferredType::Int},
      {"2147483647", InferredType::Int},
      {"-2147483648", InferredType::Int},
      {"2147483648", InferredType::BigInt},
      {"9223372036854775807", InferredType::BigInt},
      {"9223372036854775808", InferredType::Double},
      {"-", InferredType::Text},
      {"+", InferredType::Text},
      {"1e5", InferredType::Double},
      {"1E-3", InferredType::Double},
      {"5.", InferredType::Double},
      {".5", InferredType::Double},
      {"1e", InferredType::Text},
      {".", InferredType::Text},
      {"1.2.3", InferredType::Text},
      {"1,000", InferredType::Text},
      {"1_000", InferredType::Text},
      {"0x1F", InferredType::Text},
      {"1e999", InferredType::Double},
      {"2024-01-15", InferredType::Date},
      {"2024-13-45", InferredType::Date},
      {"0000-99-99", InferredType::Date},
      {"+024-+1-+5", InferredType::Date},
      {"2024-1-15", InferredType::Text},
      {"2024-01-15T10:30:00", InferredType::Timestamp},
      {"2024-01-15T10:30:00.123Z", InferredType::TimestampTz},
      {"2024-01-15T10:30:00+02:00", InferredType::TimestampTz},
      {"2018-02-07T02:26:13.840+01:00", InferredType::TimestampTz},
      {"2018-02-07T02:26:13-05:00", InferredType::TimestampTz},
      {"2018-02-07T02:26:13-0500", InferredType::TimestampTz},
      {"2018-02-07T02:26:13.5", InferredType::Timestamp},
      {"2024-01-15 10:30:00", InferredType::Text},
      {"2024-01-15T10:30", InferredType::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(classify_csv_cell(c.cell), c.type);
  }
}

// Nulls give way to the other classes, numbers merge to the wider number, and the other mixtures
// here fall back to TEXT: Bool with Int is not read as 0 and 1, and a Date is not raised to a
// Timestamp. A column with no classes or only nulls is TEXT too.
TEST(ResolveColumnType, Lattice) {
  using T = InferredType;
  struct Case {
    std::vector<T> classes;
    std::string_view sql;
  };
  const Case cases[] = {
      {{}, "TEXT"},
      {{T::Null, T::Null}, "TEXT"},
      {{T::Bool, T::Null}, "BOOL"},
      {{T::Int, T::Double}, "DOUBLE PRECISION"},
      {{T::Int, T::BigInt}, "BIGINT"},
      {{T::Int, T::Text}, "TEXT"},
      {{T::Bool, T::Int}, "TEXT"},
      {{T::Date, T::Timestamp}, "TEXT"},
      {{T::Date}, "DATE"},
      {{T::Timestamp, T::Null}, "TIMESTAMP"},
      {{T::TimestampTz, T::Null}, "TIMESTAMPTZ"},
      {{T::TimestampTz, T::Timestamp}, "TEXT"},
      {{T::TimestampTz, T::Date}, "TEXT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferred_type_sql_name(resolve_column_type(c.classes)), c.sql);
  }
}

TEST(InferCsvSchema, ColumnsAndFaults) {
  // Column b mixes 2.5 and 3 and becomes DOUBLE PRECISION; column d mixes true and 1 and becomes
  // TEXT. The spaces in the name of the first column are kept, though a cell's are ignored when it
  // is classed.
  auto cols = infer_csv_schema(" a ,b,c,d\n1,2.5,x,true\n2,3,y,1\n");
  ASSERT_TRUE(cols) << cols.error().message;
  ASSERT_EQ(cols->size(), 4U);
  EXPECT_EQ((*cols)[0].name, " a ");
  EXPECT_EQ((*cols)[0].type_name, "INT");
  EXPECT_EQ((*cols)[1].type_name, "DOUBLE PRECISION");
  EXPECT_EQ((*cols)[2].type_name, "TEXT");
  EXPECT_EQ((*cols)[3].type_name, "TEXT");
  // The column is nullable although no cell in it is empty.
  EXPECT_TRUE((*cols)[0].nullable);

  // With no data records a column has no classes, which resolves to TEXT.
  auto header_only = infer_csv_schema("x,y\r\n");
  ASSERT_TRUE(header_only);
  EXPECT_EQ((*header_only)[1].type_name, "TEXT");

  // Blank lines are not records, so text made only of them has no header either.
  for (const char* empty : {"", "\n\r\n"}) {
    auto none = infer_csv_schema(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::EmptyData);
    EXPECT_EQ(none.error().message, "CSV has no columns");
  }

  auto ragged = infer_csv_schema("a,b\n1,2\n\n3,4,5\n");
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().code, ErrorCode::SchemaMismatch);
  EXPECT_EQ(ragged.error().message,
            "CSV parse error at row 2: CSV error: record 2 (line: 4, byte: 9): found record with 3 "
            "fields, but the previous record has 2 fields");
  EXPECT_EQ(ragged.error().suggestion, "Retry with an explicit schema override");

  // A fault beyond the first 1,000 data records is not this operation's to find.
  std::string late = "a\n";
  // The 1,500 good records put the ragged one well past the sample.
  for (int i = 0; i < 1500; ++i) late += "1\n";
  late += "1,2\n";
  EXPECT_TRUE(infer_csv_schema(late));
}

// The header as R's write.csv, pandas' to_csv and spreadsheets leave it: the
// names the load's columns get, and the delimiter the head tells.
TEST(InferCsvSchema, HeadersAsWritersLeaveThem) {
  struct Case {
    const char* what;
    std::string text;
    // Passed to csv_delimiter as a hint from outside the text: it selects the tab even where the
    // header holds a comma, as in the row with the name x,y.
    bool tab_by_name;
    std::vector<std::string> names;
    std::vector<std::string> types;
  };
  // Eleven columns, the first unnamed. The last position is 10, so the generated number is padded
  // to two digits and gives column00.
  std::string eleven = ",a,b,c,d,e,f,g,h,i,j\n";
  for (int i = 0; i < 11; ++i) eleven += i == 0 ? "1" : ",1";
  // Only a lone empty name in the first position is replaced. If column0 is taken a suffix is
  // counted up until the name is free: with column0 and column0_1 present the result is column0_2.
  // An empty name elsewhere, or a second one, leaves all names as written. A byte-order mark is
  // dropped only at the very start, before any quote or empty name is looked at, so it cannot
  // become part of the first name.
  const Case cases[] = {
      {"R row names",
       "\"\",\"Ozone\",\"Wind\"\n\"1\",41,7.4\n\"2\",NA,8\n",
       false,
       {"column0", "Ozone", "Wind"},
       {"INT", "INT", "DOUBLE PRECISION"}},
      {"pandas index",
       ",id,name\n0,1,a\n1,2,b\n",
       false,
       {"column0", "id", "name"},
       {"INT", "INT", "TEXT"}},
      {"generated name taken",
       ",column0,column0_1\n1,2,3\n",
       false,
       {"column0_2", "column0", "column0_1"},
       {"INT", "INT", "INT"}},
      {"padded to the last position",
       eleven + "\n",
       false,
       {"column00", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       std::vector<std::string>(11, "INT")},
      {"empty name elsewhere stays", "a,,c\n1,2,3\n", false, {"a", "", "c"}, {"INT", "INT", "INT"}},
      {"two empty names stay", ",,c\n1,2,3\n", false, {"", "", "c"}, {"INT", "INT", "INT"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\n1,x\n",
       false,
       {"a", "b"},
       {"INT", "TEXT"}},
      {"mark before a quoted name",
       "\xEF\xBB\xBF\"a\",b\n1,2\n",
       false,
       {"a", "b"},
       {"INT", "INT"}},
      {"mark and index", "\xEF\xBB\xBF,a\n1,2\n", false, {"column0", "a"}, {"INT", "INT"}},
      {"a mark after the first byte is kept",
       "a,\xEF\xBB\xBF"
       "b\n1,2\n",
       false,
       {"a",
        "\xEF\xBB\xBF"
        "b"},
       {"INT", "INT"}},
      {"tabs and no comma",
       "id\trate\n1\t2.5\n",
       false,
       {"id", "rate"},
       {"INT", "DOUBLE PRECISION"}},
      {"tabs by name", "id\tx,y\n1\t2,3\n", true, {"id", "x,y"}, {"INT", "TEXT"}},
      {"commas win over tabs", "a\tb,c\n1\t2,3\n", false, {"a\tb", "c"}, {"TEXT", "INT"}},
  };
  for (const auto& c : cases) {
    // The delimiter is settled first and handed to inference, which does not choose one itself.
    const char delimiter = csv_delimiter(c.text, c.tab_by_name);
    auto cols = infer_csv_schema(c.text, delimiter);
    ASSERT_TRUE(cols) << c.what << ": " << cols.error().message;
    std::vector<std::string> names, types;
    for (const auto& col : *cols) {
      names.push_back(col.name);
      types.push_back(col.type_name);
    }
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(types, c.types) << c.what;
  }
  // Widening reads the same records past the mark and by the same delimiter.
  auto wide = infer_csv_schema(
      "\xEF\xBB\xBF"
      "a\tb\n1\t2\n",
      '\t');
  ASSERT_TRUE(wide);
  ASSERT_TRUE(
      widen_numeric_columns("\xEF\xBB\xBF"
                            "a\tb\n1\t3000000000\n",
                            *wide, '\t'));
  // 3000000000 is above 2147483647, so the second column must widen. Split on commas, each line
  // would be a single field and the value would not be seen as a number of its own.
  EXPECT_EQ((*wide)[1].type_name, "BIGINT");
}

TEST(CsvReader, QuotingAndLineEnds) {
  // The three records end in three ways: a carriage return with line feed, a lone carriage return,
  // and the end of the text with no line end. Inside quotes a doubled quote gives one quote and a
  // line feed is content.
  CsvReader reader("a,\"b \"\"q\"\"\",\"multi\nline\"\r\nx,,\"\"\ry,z,w");
  ASSERT_EQ(reader.next(), CsvReader::Step::Record);
  EXPECT_EQ(reader.fields(), (std::vector<std::string_view>{"a", "b \"q\"", "multi\nline"}));
  ASSERT_EQ(reader.next(), CsvReader::Step::Record);
  // An unquoted empty field and a quoted one both read as empty; the fields do not tell them
  // apart.
  EXPECT_EQ(reader.fields(), (std::vector<std::string_view>{"x", "", ""}));
  ASSERT_EQ(reader.next(), CsvReader::Step::Record);
  EXPECT_EQ(reader.fields(), (std::vector<std::string_view>{"y", "z", "w"}));
  EXPECT_EQ(reader.next(), CsvReader::Step::End);
  // Line numbers count the line end inside the quoted field.
  CsvReader lines("a\n\"1\n2\"\n3,4\n");
  ASSERT_EQ(lines.next(), CsvReader::Step::Record);
  ASSERT_EQ(lines.next(), CsvReader::Step::Record);
  // A record with a different number of fields is a fault. The second record had one field and
  // this one has two.
  ASSERT_EQ(lines.next(), CsvReader::Step::Fault);
  EXPECT_EQ(lines.fault().line, 4U);
  // The fault points at the start of its record: two bytes for the header line and six for the
  // quoted record make 8. Records are counted from 0, lines from 1.
  EXPECT_EQ(lines.fault().byte, 8U);
  EXPECT_EQ(lines.fault().record, 2U);
}

TEST(InferJsonSchema, KeysSortedAndNullability) {
  // Columns come in byte order of their keys, capitals first, and keys differing only in case are
  // separate columns. A column is nullable if a record holds null for it, as with a, or lacks the
  // key, as with b; B is present in both records and stays non-nullable.
  auto cols = infer_json_schema(R"([{"b": 1, "a": "x", "B": true}, {"a": null, "B": false}])");
  ASSERT_TRUE(cols) << cols.error().message;
  ASSERT_EQ(cols->size(), 3U);
  EXPECT_EQ((*cols)[0], (InferredColumn{"B", "BOOL", false}));
  EXPECT_EQ((*cols)[1], (InferredColumn{"a", "TEXT", true}));
  EXPECT_EQ((*cols)[2], (InferredColumn{"b", "INT", true}));

  struct Case {
    std::string text;
    std::string type;
  };
  // The largest unsigned 64-bit integer does not fit BIGINT and falls to DOUBLE PRECISION. The
  // quoted 42 stays TEXT, unlike the same characters in a CSV cell, while a quoted date is still
  // recognised. Objects and arrays are TEXT.
  const Case cases[] = {
      {R"([{"v": 18446744073709551615}])", "DOUBLE PRECISION"},
      {R"([{"v": 9223372036854775807}])", "BIGINT"},
      {R"([{"v": 1}, {"v": 1.0}])", "DOUBLE PRECISION"},
      {R"([{"v": "42"}])", "TEXT"},
      {R"([{"v": "2024-01-15"}])", "DATE"},
      {R"([{"v": {"x": 1}}])", "TEXT"},
      {R"([{"v": [1]}])", "TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto one = infer_json_schema(c.text);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0].type_name, c.type);
  }
  // The four faults are no array at the top, elements that are not objects, text after the array,
  // and an array cut short. All share one code and message prefix.
  for (const char* bad : {R"({"a": 1})", "[1, 2]", "[{}] x", "[{"}) {
    SCOPED_TRACE(bad);
    auto r = infer_json_schema(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SchemaMismatch);
    EXPECT_TRUE(r.error().message.starts_with("Invalid JSON array: ")) << r.error().message;
  }
  auto empty = infer_json_schema("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "JSON array is empty");
  EXPECT_EQ(empty.error().code, ErrorCode::EmptyData);
  // A record without keys is still data, so this succeeds with no columns, where an empty array is
  // an EmptyData error.
  auto no_keys = infer_json_schema("[{}]");
  ASSERT_TRUE(no_keys);
  EXPECT_TRUE(no_keys->empty());
}

TEST(ParseJson, NestingIsBoundedWithoutRecursion) {
  // The limit itself is allowed and one level more is refused, so a change from at most to less
  // than would fail here.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto refused = parse_json(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "nesting deeper than 128 levels");
  EXPECT_EQ(refused.error().kind, JsonFaultKind::TooDeep);
  // A million levels fail the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
  EXPECT_TRUE(parse_json(R"(["a\u0000b"])"));
  // The escaped NUL is valid JSON and is accepted by default; with the option it is refused both
  // in values, as here, and in keys, as on the next line.
  EXPECT_FALSE(parse_json(R"(["a\u0000b"])", {.refuse_nul = true}));
  EXPECT_FALSE(parse_json(R"([{"a\u0000": 1}])", {.refuse_nul = true}));
}

// Each fault's kind decides the advice: a refusal names its own fix, never
// the generic one of a syntax fault.
TEST(ParseJson, FaultsHaveKindsWithAdvice) {
  const struct {
    std::string text;
    JsonReadOptions options;
    JsonFaultKind kind;
  } cases[] = {
      {"\xEF\xBB\xBF[{\"a\": 1}]", {}, JsonFaultKind::ByteOrderMark},
      {R"([{"a": "x\u0000"}])", {.refuse_nul = true}, JsonFaultKind::Nul},
      {std::string(kMaxJsonDepth + 1, '['), {}, JsonFaultKind::TooDeep},
      {R"([{"a": 1e400}])", {}, JsonFaultKind::NumberOutOfRange},
      {R"([{"a": -1e309}])", {}, JsonFaultKind::NumberOutOfRange},
      {R"([{"a": 1,}])", {}, JsonFaultKind::Syntax},
  };
  for (const auto& c : cases) {
    // The nesting case is 129 brackets long, so the trace is cut to 40 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse_json(c.text, c.options);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind);
    // Syntax is the one kind here without its own advice, so callers must expect an empty result.
    EXPECT_EQ(json_fault_advice(c.kind).has_value(), c.kind != JsonFaultKind::Syntax);
  }
  EXPECT_NE(json_fault_advice(JsonFaultKind::ByteOrderMark)->find("byte-order mark"),
            std::string_view::npos);
}

// A record's number that a double would change is kept as the text it was
// written with; one a double gives back as written stays a double, and so
// does any number below the record's own members.
TEST(ParseJson, KeepsTheTextOfNumbersADoubleWouldChange) {
  const JsonReadOptions keep{.keep_number_text = true};
  // A double holds the value of 1.50 and 1e3 but would not write them back the same way, so those
  // texts are kept as well as the numbers too long for it. The largest unsigned 64-bit integer is
  // held exactly as an integer and needs no text.
  const struct {
    std::string number;
    bool kept;
  } cases[] = {
      {"123456789012345678901234567890", true},
      {"12345678901234567.89", true},
      {"1.50", true},
      {"1e3", true},
      {"0.1", false},
      {"2.5", false},
      {"-3.25", false},
      {"12", false},
      {"18446744073709551615", false},  // the largest unsigned 64-bit integer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The same number is placed as a member and inside a nested array, to show that only the
    // member keeps its text.
    auto record = parse_json("{\"v\": " + c.number + ", \"n\": [" + c.number + "]}", keep);
    ASSERT_TRUE(record);
    const Json& v = (*record)["v"];
    EXPECT_EQ(is_number_text(v), c.kept);
    // For a number that was not kept, the source text is simply what it prints as.
    EXPECT_EQ(number_source_text(v), c.kept ? c.number : v.dump());
    // A kept number still reports itself as a number, so callers that go by the kind name are
    // unaffected by how it is held.
    EXPECT_EQ(json_kind_name(v), "number");
    EXPECT_FALSE(is_number_text((*record)["n"][0]));
    EXPECT_EQ(classify_json_value(v), c.kept ? InferredType::Double : classify_json_value(v));
    // Without the option nothing is kept.
    EXPECT_FALSE(is_number_text((*parse_json("{\"v\": " + c.number + "}"))["v"]));
  }
}

TEST(WidenNumericColumns, WholeTextDecides) {
  // Builds a column of 5,000 ones with the cell under test last, far past the 1,000 records that
  // inference samples, so a result other than the starting type shows that the whole text was
  // read.
  auto widen = [](const std::string& header_type, const std::string& late_cell) {
    std::string text = "v\n";
    for (int i = 0; i < 5000; ++i) text += "1\n";
    text += late_cell + "\n";
    Columns cols{{"v", header_type, true}};
    auto r = widen_numeric_columns(text, cols);
    EXPECT_TRUE(r);
    return cols[0].type_name;
  };
  struct Case {
    std::string type, cell, widened;
  };
  // A larger integer goes to BIGINT while it fits 64 bits and to NUMERIC(38,0) beyond that. Cells
  // that are no integer split on their characters: those with a point or an e give DOUBLE
  // PRECISION, so none and true land there with 1.5, while missing and - give NUMERIC(38,0). Null
  // spellings change nothing, nor do signs or leading zeros, and a type is not narrowed: BIGINT
  // stays for 2147483648 and DOUBLE PRECISION stays for a word.
  const Case cases[] = {
      {"INT", "3000000000", "BIGINT"},
      {"INT", "1.5", "DOUBLE PRECISION"},
      {"INT", "1e5", "DOUBLE PRECISION"},
      {"INT", "10000000000000000000", "NUMERIC(38,0)"},
      {"INT", "missing", "NUMERIC(38,0)"},
      {"INT", "-", "NUMERIC(38,0)"},
      {"INT", "none", "DOUBLE PRECISION"},
      {"INT", "true", "DOUBLE PRECISION"},
      {"BIGINT", "2147483648", "BIGINT"},
      {"BIGINT", "-9223372036854775809", "NUMERIC(38,0)"},
      {"INT", std::string(40, '9'), "NUMERIC(38,0)"},
      {"INT", "NA", "INT"},
      {"INT", " null ", "INT"},
      {"INT", "", "INT"},
      {"INT", "+5", "INT"},
      {"INT", "-0", "INT"},
      {"INT", "007", "INT"},
      {"DOUBLE PRECISION", "word", "DOUBLE PRECISION"},
      {"INTEGER", "-2147483649", "BIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " / " + c.cell);
    EXPECT_EQ(widen(c.type, c.cell), c.widened);
  }
  Columns both{{"v", "INT", true}};
  // Alone, word would give NUMERIC(38,0), as missing does above; after 1.5 the column is already
  // DOUBLE PRECISION and stays so.
  EXPECT_TRUE(widen_numeric_columns("v\n1.5\nword\n", both));
  EXPECT_EQ(both[0].type_name, "DOUBLE PRECISION");
}

TEST(WidenNumericColumns, FaultAnywhereOnlyWithNumericColumns) {
  std::string text = "a,b\n";
  // With 4,999 good records after the header, the three-field one is record 5000.
  for (int i = 0; i < 4999; ++i) text += "1,x\n";
  text += "1,x,extra\n";
  Columns numeric{{"a", "INT", true}, {"b", "TEXT", true}};
  auto r = widen_numeric_columns(text, numeric);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("CSV parse error at row 5000: CSV error: record 5000"))
      << r.error().message;
  // A fault leaves the caller's columns as they were.
  EXPECT_EQ(numeric[0].type_name, "INT");
  Columns text_only{{"a", "TEXT", true}, {"b", "TEXT", true}};
  // With no numeric column there is nothing to widen, so the same text succeeds. A success here
  // therefore does not prove that the text is well formed.
  EXPECT_TRUE(widen_numeric_columns(text, text_only));
}

}  // namespace
