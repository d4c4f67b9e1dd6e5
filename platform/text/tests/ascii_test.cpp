/*
 * Checks the mapping from a non-ASCII code point to its ASCII upper case, where an empty string
 * means that there is none.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"

namespace {

TEST(AsciiUpperMapping, OnlyLettersWhoseUpperCaseIsAscii) {
  struct Case {
    const char* name;
    char32_t cp;
    // May be longer than one letter: U+FB03 gives three.
    std::string_view upper;
  };
  const Case cases[] = {
      {"sharp s", 0x00DF, "SS"},
      {"dotless i", 0x0131, "I"},
      {"long s", 0x017F, "S"},
      {"ff", 0xFB00, "FF"},
      {"fi", 0xFB01, "FI"},
      {"fl", 0xFB02, "FL"},
      {"ffi", 0xFB03, "FFI"},
      {"ffl", 0xFB04, "FFL"},
      {"long s t", 0xFB05, "ST"},
      {"st", 0xFB06, "ST"},
      // Their neighbours and look-alikes upper-case to something outside ASCII.
      {"e acute", 0x00E9, ""},
      {"capital sharp s", 0x1E9E, ""},
      {"capital I with dot", 0x0130, ""},
      {"kelvin sign", 0x212A, ""},
      {"armenian ligature", 0xFB13, ""},
      {"after the ligatures", 0xFB07, ""},
      // ASCII is the ordinary helpers' business, not this table's.
      {"ascii letter", U'a', ""},
      {"nul", 0, ""},
      {"past the last scalar value", 0x110000, ""},
  };
  for (const auto& c : cases) {
    // A failed expectation does not stop the loop, so the trace tells which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ascii_upper_mapping(c.cp), c.upper);
  }
}

}  // namespace
