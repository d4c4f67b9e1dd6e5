/*
 * Checks the UTF-8 helpers on raw bytes: validation, lossy repair, and trimming and splitting at
 * Unicode white space. The inputs are written as byte escapes, so malformed sequences can stand
 * beside well-formed ones. Trimming must also cope with invalid bytes, which it keeps as ordinary
 * text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/utf8.hpp"

namespace {

using namespace rurezor::cli;

TEST(Utf8, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Well-formed bits are not enough: C0 AF and E0 80 AF both spell 0x2F in too many bytes, ED A0
  // 80 gives U+D800, and F4 90 80 80 gives U+110000.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
  // Each bad byte here gets its own U+FFFD, so the cut-off E2 80 becomes two. The literals are
  // split before "b" because it would otherwise be read as another hex digit.
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b\xE2\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimUnicodeWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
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
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
  }
}

TEST(Utf8, SplitUnicodeWhitespace) {
  EXPECT_EQ(split_unicode_whitespace("  PONG\xC2\xA0rurezor-ize \t0.5.5\n"),
            (std::vector<std::string_view>{"PONG", "rurezor-ize", "0.5.5"}));
  EXPECT_TRUE(split_unicode_whitespace(" \r\n").empty());
  // The em dash shares its first two bytes with the thin space, E2 80 89, so a separator must be
  // matched whole.
  EXPECT_EQ(split_unicode_whitespace("a\xE2\x80\x94"
                                     "b"),
            (std::vector<std::string_view>{"a\xE2\x80\x94"
                                           "b"}));
}

}  // namespace
