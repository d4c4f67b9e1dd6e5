#include "engine/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvand::engine {
namespace {

// The engine's JSON writer puts bare NaN and infinities where numbers stand;
// they become strings, and nothing inside a string changes.
TEST(JsonText, NonFiniteNumbersBecomeStrings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[1.5,NaN]", R"([1.5,"NaN"])"},
      {"[Infinity,-Infinity]", R"(["Infinity","-Infinity"])"},
      {R"({"w":NaN,"h":{"x":-Infinity}})", R"({"w":"NaN","h":{"x":"-Infinity"}})"},
      {R"(["NaN","a,NaN,b","Infinity"])", R"(["NaN","a,NaN,b","Infinity"])"},
      {R"({"NaN":1})", R"({"NaN":1})"},
      {R"(["say \"NaN\" \\",NaN])", R"(["say \"NaN\" \\","NaN"])"},
      {"[1e300,-0.1]", "[1e300,-0.1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_non_finite(c.in), c.out) << c.in;
}

TEST(JsonText, ExpressionWrapsTheEnginesWriter) {
  EXPECT_EQ(json_text_of("\"tags\""), "__orvan_json_text(to_json(\"tags\"))");
}

}  // namespace
}  // namespace orvand::engine
