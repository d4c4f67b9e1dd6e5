/*
 * Checks the UTF-8 functions on well-formed, broken and cut-off input, then ASCII case mapping and
 * the parsing of port numbers. Most tests run a table of cases and name the failing row through a
 * trace.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"
#include "platform/text/port.hpp"
#include "platform/text/utf8.hpp"

namespace {

TEST(Utf8, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The longer rows reach the eight-byte step of `is_valid`: 17 letters take two words and a
  // single byte. In the last row the dash begins at offset 7, so the first word fails the ASCII
  // test and the bytes are then measured one sequence at a time.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two byte", "\xC3\xA9", true},
      {"three byte", "\xE2\x80\x94", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x80", false},
      {"ff", "a\xFF", false},
      {"long ascii run", "abcdefghijklmnopq", true},
      {"bad byte after eight ascii", "abcdefgh\xFF", false},
      {"bad byte inside a word",
       "abc\xFF"
       "defghijk",
       false},
      {"sequence across a word edge", "abcdefg\xE2\x80\x94xyz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::utf8::is_valid(c.bytes), c.valid);
  }
  // The literal is split because a hex escape takes in every hex digit after it, and 'b' is one.
  // The two bytes of the cut-off sequence get a replacement each.
  EXPECT_EQ(platform::utf8::lossy_per_byte("a\xFF"
                                           "b\xE2\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimUnicodeWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A multi-byte space must go as a whole, and from either end. The row ending in a lone 85 checks
  // that the backward scan does not take a stray continuation byte for a space.
  const Case cases[] = {
      {"  PING \r\n", "PING"},
      {"\xC2\xA0PING\xE3\x80\x80", "PING"},  // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},    // line separator, thin space
      {"x\xC3\xA9", "x\xC3\xA9"},            // a letter at the end stays
      {"\xE2\x80\x94", "\xE2\x80\x94"},      // an em dash is not white space
      {"\x0B\x0Cx\x85", "x\x85"},            // a lone byte 0x85 is not NEL
      {"x\xC2\x85", "x"},                    // NEL as UTF-8 is
      {" \xFF ", "\xFF"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::utf8::trim_white_space(c.in), c.out);
  }
}

TEST(Utf8, SplitUnicodeWhitespace) {
  // The words are views into the literal, which lives as long as the program, so they stay good
  // after the call.
  EXPECT_EQ(platform::utf8::split_white_space("  PONG\xC2\xA0rurezor-ize \t0.5.5\n"),
            (std::vector<std::string_view>{"PONG", "rurezor-ize", "0.5.5"}));
  EXPECT_TRUE(platform::utf8::split_white_space(" \r\n").empty());
  EXPECT_EQ(platform::utf8::split_white_space("a\xE2\x80\x94"
                                              "b"),
            (std::vector<std::string_view>{"a\xE2\x80\x94"
                                           "b"}));
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPrefixOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string repaired;
  };
  // Unlike `lossy_per_byte`, E2 80 yields a single replacement here, both at the end of the text
  // and before an 'x', and the 'x' is kept.
  const Case cases[] = {
      {"well-formed", "a\xC3\xA9", "a\xC3\xA9"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut off at the end", "b\xE2\x80", "b\xEF\xBF\xBD"},
      {"broken in the middle",
       "\xE2\x80"
       "x",
       "\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::utf8::lossy(c.bytes), c.repaired);
  }
}

TEST(Utf8, FindInvalidNamesWhereAndHowLong) {
  EXPECT_FALSE(platform::utf8::find_invalid("abc\xC3\xA9"));
  auto bad = platform::utf8::find_invalid(
      "ab\xE2\x80"
      "x");
  // Stops the test here when nothing was found, since the lines below read through the optional.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->index, 2u);
  EXPECT_EQ(bad->length, 2u);
  auto cut = platform::utf8::find_invalid("ab\xE2\x80");
  ASSERT_TRUE(cut);
  // Zero says that the text ended inside a sequence which more bytes could still complete; the
  // same two bytes before an 'x' gave 2.
  EXPECT_EQ(cut->length, 0u);
  // Seven bytes in sequences of 1, 2 and 4.
  EXPECT_EQ(platform::utf8::count_scalar_values("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Ascii, CaseOnlyForLetters) {
  // The bytes C3 89 are an upper-case letter outside ASCII and must stay as they are.
  EXPECT_EQ(platform::ascii_lower("SeLeCt \xC3\x89"), "select \xC3\x89");
  EXPECT_EQ(platform::ascii_upper("from_1"), "FROM_1");
  EXPECT_TRUE(platform::ascii_iequals("Local", "LOCAL"));
  EXPECT_FALSE(platform::ascii_iequals("local", "locale"));
}

TEST(PortNumber, DigitsAfterAtMostOnePlus) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Zero is a valid result, told apart from failure by the optional. 65535 is the largest value
  // that fits; 65536 must be refused, not wrapped round to 0.
  const Case cases[] = {{"0", 0},
                        {"7485", 7485},
                        {"+80", 80},
                        {"65535", 65535},
                        {"65536", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"++1", std::nullopt},
                        {" 1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"-1", std::nullopt},
                        {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::parse_port_number(c.text), c.port);
  }
}

}  // namespace
