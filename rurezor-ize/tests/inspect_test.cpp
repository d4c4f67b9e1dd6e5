#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "inspect/inspect.hpp"
#include "test_support/temp_dir.hpp"

namespace rurezor::inspect {
namespace {

TEST(FormatNumber, Extremes) {
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(format_number(0), "0");
  EXPECT_EQ(format_number(-42), "-42");
  EXPECT_EQ(format_number(min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(format_number(~min), "170141183460469231731687303715884105727");
}

TEST(ParseI128, SignDigitsAndRange) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"7", "7"},
      {"+7", "7"},
      {"-0", "0"},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728"},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_i128(c.text);
    if (!c.value) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(format_number(*v), *c.value) << c.text;
    }
  }
}

TEST(JsonCellText, KindsAndTheCut) {
  EXPECT_EQ(json_cell_text(nullptr), "");
  const Json null_value = nullptr;
  EXPECT_EQ(json_cell_text(&null_value), "");
  const Json b = true, n = 12, s = "a\"b", o = Json::parse(R"({"k": [1, 2]})");
  EXPECT_EQ(json_cell_text(&b), "true");
  EXPECT_EQ(json_cell_text(&n), "12");
  EXPECT_EQ(json_cell_text(&s), "a\"b");
  EXPECT_EQ(json_cell_text(&o), R"({"k":[1,2]})");
  const Json exact = std::string(120, 'x');
  EXPECT_EQ(json_cell_text(&exact), std::string(120, 'x'));
  // A two-byte character straddling byte 120 is left out whole.
  const Json straddle = std::string(119, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(json_cell_text(&straddle), std::string(119, 'x') + "\xE2\x80\xA6");
}

TEST(InspectJsonText, LabelsCountsAndNulls) {
  auto r = inspect_json_text("  {\"a\": 1}\n{\"b\": null}\n", 99, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->file_format, "jsonl");
  EXPECT_EQ(r->row_count, 2u);
  EXPECT_EQ(r->file_size_bytes, 99u);
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->summaries[0].null_count, 1u);
  EXPECT_EQ(r->summaries[1].null_count, 2u);
  EXPECT_EQ(r->sample_rows.size(), 1u);  // a sample of 0 counts as 1
  auto arr = inspect_json_text("[{\"a\": 1}]", 0, 5);
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->file_format, "json");
}

// A CSV file in a folder of its own, removed at the end.
class CsvFile {
 public:
  explicit CsvFile(const std::string& bytes) : path_((dir_.path() / "data.csv").string()) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  test_support::TempDir dir_{"rz-inspect"};
  std::string path_;
};

// The answer or the error, as one text to compare.
std::string outcome(const Expected<FileInspection>& r) {
  if (!r)
    return "error " + std::string(errors::json_name(r.error().code)) + ": " + r.error().message;
  return inspection_to_json(*r).dump();
}

std::string many_records(std::size_t n, const std::string& late) {
  std::string text = "id,v,s\n";
  for (std::size_t i = 0; i < n; ++i)
    text += std::to_string(i) + "," + std::to_string(i * 3) + ",\"s," + std::to_string(i) + "\"\n";
  return text + late;
}

// The file is read a window at a time: wherever a window ends (inside a
// quoted line end, between CR and LF, inside a character, before the records
// that inference classifies are whole), the answer is the one of a window
// holding the whole file.
TEST(InspectCsvFile, EveryWindowGivesTheWholeFileAnswer) {
  const std::vector<std::string> texts = {
      "a,b,c\r\n1,\"x\r\ny\",2.5\r\n\r\n\"3\",\"he said "
      "\"\"hi\"\"\",NA\r\n4,\"a\"b\"c,-1e400\r\n\n\n5,,7\r\n",
      "a,b\n\xC2\xA0 7 \xE3\x80\x80,-0\n+8,0\nnan,-0\n 9,inf\n",
      "h\xC3\xA9,w\r1,\xE2\x82\xAC\r2,\xF0\x9F\x98\x80\r",
      "a,b\n1,\"unterminated\nquote",
      "a,b\r\n",
      "\n\n\r\n",
      "",
      "a,b\n1,2\n3\n4,5\n",
      many_records(1100, "1100,2.5,x\n1101,-7,y\n"),  // widened to DOUBLE PRECISION late
      many_records(1100, "1100,abc,x\n"),             // widened to NUMERIC(38,0)
      many_records(1100, "1100,99999999999,x\n"),     // widened to BIGINT
      many_records(1100, "1100,1\n"),                 // a fault after inference
      many_records(1100, "1,2\n3,\xFF\n"),            // invalid UTF-8 wins over the fault
      many_records(1100, "x,y,\"no end\n"),
  };
  for (const auto& text : texts) {
    CsvFile file(text);
    const std::string whole = outcome(inspect_csv_file(file.path(), 3, 1 << 20));
    for (std::size_t window : {1, 2, 3, 5, 8, 13, 64, 1000, 4096}) {
      EXPECT_EQ(outcome(inspect_csv_file(file.path(), 3, window)), whole)
          << "window " << window << " text " << text.substr(0, 60);
    }
  }
}

// A long CSV cell is shown cut, as a JSON one is, in the sample values and
// in the sample rows.
TEST(InspectCsvFile, LongCellsAreCut) {
  const std::string cut = std::string(120, 'x') + "\xE2\x80\xA6";
  CsvFile file("a,b\n1," + std::string(5000, 'x') + "\n2,short\n");
  auto r = inspect_csv_file(file.path(), 5, 1 << 20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->columns[1].type_name, "TEXT");
  EXPECT_EQ(r->summaries[1].sample_values, (std::vector<std::string>{cut, "short"}));
  ASSERT_EQ(r->sample_rows.size(), 2u);
  EXPECT_EQ(r->sample_rows[0], (std::vector<std::string>{"1", cut}));
}

// A cell longer than the bound is held to its first bytes and the rest read
// past: wherever the cut falls (in quotes, among doubled quotes, line ends
// and characters of several bytes, after the closing quote) the records, the
// counts, the cut sample texts and the place a fault names are those of a
// read that holds every cell whole.
TEST(InspectCsvFile, CellsPastTheBoundAreReadPast) {
  const std::string x(300, 'x');
  const std::string mixed = [] {
    std::string t;
    for (int i = 0; i < 60; ++i) t += "a\"\"\r\n\r\xE2\x82\xAC\n,";
    return t;
  }();
  const std::vector<std::string> texts = {
      "id,text\n1," + x + "\n2,short\n",
      "id,text\r\n1,\"" + mixed + "\"\r\n2,\"" + x + "\"tail" + x + "\r\n3,\"\"\r\n",
      "id,text\n1,\"" + x + "\"" + x + ",\n2,x\n",
      "id,text\n1,\"" + mixed + "\"\n2,\"" + mixed + "\",extra\n",  // a fault past two cuts
      "id,\"" + mixed + "\"\n1,2\n3\n",                             // a cut header, then a fault
      "id,text\n1,\"" + mixed + "\n",                               // unterminated at the end
      "id,text\n1,\"" + x + "\r",
      many_records(1100, "1," + x + "\n\n2,\"" + mixed + "\"\n3\n"),
  };
  for (const auto& text : texts) {
    CsvFile file(text);
    const std::string whole = outcome(inspect_csv_file(file.path(), 3, 1 << 20));
    for (std::size_t window : {1, 7, 64, 1000, 1 << 20}) {
      for (std::size_t cell : {250, 251, 280}) {  // room for 121 bytes of doubled quotes
        EXPECT_EQ(outcome(inspect_csv_file(file.path(), 3, window, cell)), whole)
            << "window " << window << " cell " << cell << " text " << text.substr(0, 60);
      }
    }
  }
  // Past the bound, read on from window to window, a cell is text whatever
  // it would have been whole.
  CsvFile digits("n\n" + std::string(300, '7') + "\n");
  auto d = inspect_csv_file(digits.path(), 1, 64, 200);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->columns[0].type_name, "TEXT");
  EXPECT_EQ(d->summaries[0].sample_values[0], std::string(120, '7') + "\xE2\x80\xA6");
}

TEST(InspectCsvFile, WideningBoundsAndFaults) {
  CsvFile doubled(many_records(1100, "1100,2.5,x\n1101,-7,y\n"));
  auto d = inspect_csv_file(doubled.path(), 1, 7);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->columns[1].type_name, "DOUBLE PRECISION");
  EXPECT_EQ(d->summaries[1].min_f64, -7.0);
  EXPECT_EQ(d->summaries[1].max_f64, 3297.0);
  EXPECT_FALSE(d->summaries[1].min);
  EXPECT_EQ(d->row_count, 1102u);

  // The bounds are those of the cells in file order: a "-0" before the
  // first fraction stays a negative zero.
  std::string signed_zero = "id,v\n";
  for (int i = 1; i <= 1100; ++i) signed_zero += std::to_string(i) + "," + std::to_string(i) + "\n";
  CsvFile zero(signed_zero + "0,-0\n0,0\n0,2.5\n");
  auto z = inspect_csv_file(zero.path(), 1, 9);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->columns[1].type_name, "DOUBLE PRECISION");
  ASSERT_TRUE(z->summaries[1].min_f64);
  EXPECT_EQ(*z->summaries[1].min_f64, 0.0);
  EXPECT_TRUE(std::signbit(*z->summaries[1].min_f64));
  EXPECT_EQ(z->summaries[1].max_f64, 1100.0);

  CsvFile numeric(many_records(1100, "1100,abc,x\n"));
  auto n = inspect_csv_file(numeric.path(), 1, 7);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->columns[1].type_name, "NUMERIC(38,0)");
  EXPECT_EQ(n->summaries[1].min, 0);
  EXPECT_EQ(n->summaries[1].max, 3297);
  EXPECT_FALSE(n->summaries[1].min_f64);

  CsvFile fault(many_records(1100, "1100,1\n"));
  auto f = inspect_csv_file(fault.path(), 1, 5);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message,
            "CSV parse error at row 1101: CSV error: record 1101 (line: 1102, byte: 18315): found "
            "record with 2 fields, but the previous record has 3 fields");

  CsvFile late_utf8(many_records(1100, "1,2\n3,\xFF\n"));
  auto u = inspect_csv_file(late_utf8.path(), 1, 5);
  ASSERT_FALSE(u);
  // The fault names where the first byte that is not UTF-8 stands, found by
  // the windowed reader far past the first window.
  EXPECT_EQ(u.error().code, errors::ErrorCode::InvalidArgument);
  EXPECT_EQ(u.error().message,
            "The file is not UTF-8 text: the first byte that is not valid UTF-8 is byte 0xFF at "
            "line 1103, byte offset 18321");
}

}  // namespace
}  // namespace rurezor::inspect
