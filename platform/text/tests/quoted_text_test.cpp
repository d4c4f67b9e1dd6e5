/*
 * Checks that text is put in double quotes with quotes, backslashes and control characters
 * escaped, while other bytes, even ill-formed ones, pass unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/text/quoted_text.hpp"

namespace {

using namespace std::string_literals;

TEST(QuotedText, EscapesWhatAReaderCannotSee) {
  struct Case {
    const char* name;
    // A string with its own length, so that the row with a NUL in the middle keeps all three
    // bytes.
    std::string text;
    std::string quoted;
  };
  // C2 begins a C1 control only when 80 to 9F follows. Before a newline it is kept, and the
  // newline still gets its own escape.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "orders 2024", R"("orders 2024")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\t\r\n", R"("\t\r\n")"},
      {"nul", "a\0b"s, R"("a\0b")"},
      {"other C0", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"delete", "\x7f", R"("\u{7f}")"},
      {"C1 first and last", "\xC2\x80|\xC2\x9F", R"("\u{80}|\u{9f}")"},
      {"just past C1", "\xC2\xA0", "\"\xC2\xA0\""},
      {"multi-byte kept", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"ill-formed bytes kept", "\xFF\x80", "\"\xFF\x80\""},
      {"C2 at the end", "a\xC2", "\"a\xC2\""},
      {"C2 before a control", "\xC2\n", "\"\xC2\\n\""},
      {"printable ASCII", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}",
       R"("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::quoted_text(c.text), c.quoted);
  }
}

TEST(QuotedText, AppendsAfterWhatIsThere) {
  // The text already in `out` must survive both calls.
  std::string out = "[";
  platform::append_quoted_text(out, "a");
  out += ", ";
  platform::append_quoted_text(out, "b\n");
  EXPECT_EQ(out, R"(["a", "b\n")");
}

}  // namespace
