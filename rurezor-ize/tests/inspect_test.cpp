#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "inspect/inspect.hpp"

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

}  // namespace
}  // namespace rurezor::inspect
