// Value texts in the client's forms: bytea input and array literals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/pg_input.hpp"

namespace {

using orvand::sql::decode_bytea;
using orvand::sql::split_array_literal;

TEST(PgInput, ByteaInputInHexAndEscapeForms) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nothing: refused
    std::string sqlstate;
  };
  // Text starting with \x is read as hex, where spaces between pairs are skipped and an odd or
  // wrong digit gives 22023. Other text is in escape form, where faults give 22P02: octal \377 is
  // 255 and fits a byte, \400 is 256 and does not. Expected bytes holding a zero carry their
  // length, or they would end at it.
  const std::vector<Case> cases = {
      {"\\x0102", std::string("\x01\x02", 2), ""},
      {"\\x", std::string(), ""},
      {"\\x00 01ff", std::string("\x00\x01\xff", 3), ""},
      {"\\xABcd", std::string("\xab\xcd", 2), ""},
      {"\\x012", std::nullopt, "22023"},
      {"\\x0g", std::nullopt, "22023"},
      {"abc", std::string("abc"), ""},
      {"a\\\\b", std::string("a\\b"), ""},
      {"\\000\\377", std::string("\x00\xff", 2), ""},
      {"\\400", std::nullopt, "22P02"},
      {"tail\\", std::nullopt, "22P02"},
  };
  for (const auto& c : cases) {
    auto r = decode_bytea(c.text);
    if (!c.bytes) {
      // ASSERT ends the test here, so error() is not read from a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().sqlstate, c.sqlstate) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, *c.bytes) << c.text;
  }
}

TEST(PgInput, ArrayLiteralsOfOneDimension) {
  using Elements = std::vector<std::optional<std::string>>;
  // Nothing in elements means the literal is refused; nothing inside the list means a NULL
  // element.
  struct Case {
    std::string text;
    std::optional<Elements> elements;
  };
  // Bare NULL is a null in either case, but "NULL" in quotes is text. Spaces around braces and
  // elements are dropped. {} is an empty list, while the gap in {1,,2} is refused and not read as
  // an empty string.
  const std::vector<Case> cases = {
      {"{1,2,3}", Elements{"1", "2", "3"}},
      {"{}", Elements{}},
      {" { 1 , NULL ,3 } ", Elements{"1", std::nullopt, "3"}},
      {"{\"a,b\",\"NULL\",\"q\\\"x\"}", Elements{"a,b", "NULL", "q\"x"}},
      {"{null}", Elements{std::nullopt}},
      {"{{1,2},{3,4}}", std::nullopt},
      {"{1,2", std::nullopt},
      {"1,2", std::nullopt},
      {"{1,,2}", std::nullopt},
      {"{1} x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = split_array_literal(c.text);
    if (!c.elements) {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Refusals here share one SQLSTATE, so the rows carry none, unlike those for bytea.
      EXPECT_EQ(r.error().sqlstate, "22P02") << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, *c.elements) << c.text;
  }
}

}  // namespace
