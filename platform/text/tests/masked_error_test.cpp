// Error texts as the logs hold them: the failure's kind readable, the values
// it quotes gone.
#include "platform/text/masked_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct MaskCase {
  const char* name;
  std::string text;
  std::string logged;
};

// The cut takes the rest of the message along with the value: in the INT64 row the digit 6 already
// ends the kept text. The row without a value must come through whole, with no mark added.
const MaskCase kErrors[] = {
    {"conversion", "Conversion Error: Could not convert string 'secret' to INT32",
     "Conversion Error: Could not convert string ?"},
    {"duplicate key", "Constraint Error: Duplicate key \"id: 5\" violates primary key constraint.",
     "Constraint Error: Duplicate key ?"},
    {"out of range", "Conversion Error: Type INT64 with value 99999999999 can't be cast",
     "Conversion Error: Type INT ?"},
    {"value after a colon", "Invalid Input Error: Malformed JSON.  Input: secret",
     "Invalid Input Error: Malformed JSON.  Input ?"},
    {"query line", "Parser Error: syntax error at end of input\n\nLINE 1: SELECT secret",
     "Parser Error: syntax error at end of input ?"},
    {"postgres style", "invalid input syntax for type integer: \"secret\"",
     "invalid input syntax for type integer ?"},
    {"key and value", "Key (id)=(secret) already exists.", "Key ?"},
    {"no value", "Catalog Error: Table with name t does not exist!",
     "Catalog Error: Table with name t does not exist!"},
    {"non-ASCII value", "value \xc3\xa9t\xc3\xa9 is bad", "value ?"},
};

TEST(MaskedError, ValuesAreCutAway) {
  for (const auto& c : kErrors) {
    // The limit of 300 is beyond the length of each row, so masking alone shapes these results.
    EXPECT_EQ(masked_error_text(c.text, 300), c.logged) << c.name;
  }
  // The dots come on top of the limit: 300 letters and three dots.
  EXPECT_EQ(masked_error_text(std::string(400, 'a'), 300), std::string(300, 'a') + "...");
}

TEST(MaskedError, CutsAtACharacterBoundary) {
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xc3\xa9";
  // Each character takes two bytes, so byte 5 is the first half of the third one; the cut falls
  // back to 4 bytes.
  cut_at_character(wide, 5);
  EXPECT_EQ(wide, "\xc3\xa9\xc3\xa9...");
}

}  // namespace
}  // namespace platform
