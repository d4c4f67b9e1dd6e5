// Which values an integer or NUMERIC column holds as written: judged on the
// decimal digits, as the file wrote them, never on a double's.
#include "schema/exact_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace rurezor::schema;

// The number is wrapped in a record because its source text is kept only for a record's own
// members, and only with this option. Otherwise a value such as 12345678901234567.89 would already
// be rounded to a double before the check.
Json read(const std::string& number) {
  auto record = parse_json("{\"v\": " + number + "}", {.keep_number_text = true});
  EXPECT_TRUE(record) << number;
  return (*record)["v"];
}

TEST(ExactValues, DigitsDecideWhetherAColumnHoldsAValue) {
  // NUMERIC(p,s) leaves p-s digits before the point. NUMERIC(20,2) leaves 18, so
  // 123456789012345678.9 fits and one more leading digit does not; 1e30 has 31 digits and fits
  // NUMERIC(38,0), while 1e38 has 39. Trailing zeros cost nothing, so 1.0 fits an integer column.
  // A bare NUMERIC has scale 0. Strings are judged by the number they spell, null fits, and
  // booleans and arrays do not.
  const struct {
    std::string type;
    std::string value;  // JSON text of the value
    bool holds;
  } cases[] = {
      {"NUMERIC(38,0)", "123456789012345678901234567890", true},
      {"NUMERIC(38,0)", "1.5", false},
      {"NUMERIC(38,0)", "1.0", true},
      {"NUMERIC(38,0)", "1e30", true},
      {"NUMERIC(38,0)", "1e38", false},
      {"NUMERIC(20,2)", "12345678901234567.89", true},
      {"NUMERIC(20,2)", "12345678901234567.891", false},
      {"NUMERIC(20,2)", "12345678901234567.890", true},
      {"NUMERIC(20,2)", "123456789012345678.9", true},
      {"NUMERIC(20,2)", "1234567890123456789.9", false},
      {"NUMERIC(20,2)", "-0.01", true},
      {"NUMERIC(20,2)", "0.001", false},
      {"NUMERIC(20,2)", "1.5e-1", true},
      {"NUMERIC(20,2)", "1.5e-3", false},
      {"NUMERIC(20,2)", "\"12.25\"", true},
      {"NUMERIC(20,2)", "\" 12.255 \"", false},
      {"NUMERIC(20,2)", "\"abc\"", false},
      {"NUMERIC(20,2)", "true", false},
      {"NUMERIC(20,2)", "null", true},
      {"NUMERIC", "7", true},
      {"NUMERIC", "7.5", false},
      {"BIGINT", "12345678901234567.0", true},
      {"BIGINT", "9223372036854775807", true},
      {"BIGINT", "9223372036854775808", false},
      {"BIGINT", "-9223372036854775808", true},
      {"BIGINT", "-9223372036854775809", false},
      {"BIGINT", "123456789012345678901234567890", false},
      {"BIGINT", "1e3", true},
      {"BIGINT", "\"1e1000000000\"", false},
      {"BIGINT", "\"1e-1000000000\"", false},
      {"INTEGER", "2147483647", true},
      {"INTEGER", "2147483648", false},
      {"INTEGER", "1.25", false},
      {"INTEGER", "\"+12\"", true},
      {"SMALLINT", "-32768", true},
      {"SMALLINT", "32768", false},
      {"INT", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    // The target comes from the type's SQL name and is empty for a type that has no exact check,
    // as the last two lines show for TEXT and DOUBLE PRECISION.
    const auto target = exact_target(c.type);
    ASSERT_TRUE(target);
    EXPECT_EQ(holds_exactly(read(c.value), *target), c.holds);
  }
  EXPECT_FALSE(exact_target("TEXT"));
  EXPECT_FALSE(exact_target("DOUBLE PRECISION"));
}

TEST(ExactValues, AdviceNamesTheNumericThatHoldsTheValue) {
  // The advised type keeps the column's digits before the point and takes the value's scale.
  // NUMERIC(20,1) has 19 such digits, and two decimals make NUMERIC(21, 2); NUMERIC(10,2) has 8,
  // and three decimals make NUMERIC(11, 3). Precision stops at 38, so a bare NUMERIC with 1.5 gets
  // NUMERIC(38, 1), and a 40-digit value gets no NUMERIC at all.
  const struct {
    std::string type;
    std::string value;
    std::string advice;
  } cases[] = {
      {"NUMERIC(20,1)", "12345678901234567.89", "Override 'v' as NUMERIC(21, 2)"},
      {"BIGINT", "123456789012345678901234567890", "Override 'v' as NUMERIC(30, 0)"},
      // The digits the column held stay: an INTEGER's ten, a NUMERIC's own.
      {"INTEGER", "1.25",
       "Override 'v' as NUMERIC(12, 2), which holds every digit of it, or as "
       "DOUBLE PRECISION"},
      {"NUMERIC", "1.5", "Override 'v' as NUMERIC(38, 1)"},
      {"NUMERIC(10,2)", "1.239", "Override 'v' as NUMERIC(11, 3)"},
      {"NUMERIC(38,0)", "1234567890123456789012345678901234567890", "No NUMERIC holds more"},
      {"INTEGER", "\"abc\"", "Correct the value, or override 'v' as TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    const auto advice = exact_value_suggestion(read(c.value), *exact_target(c.type), "v");
    // Only the start is compared, so a row may stop before the end of the advice.
    EXPECT_TRUE(advice.starts_with(c.advice)) << advice;
  }
}

}  // namespace
