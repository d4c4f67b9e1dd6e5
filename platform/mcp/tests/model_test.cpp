#include <gtest/gtest.h>

#include "platform/mcp/json_string.hpp"
#include "platform/mcp/model.hpp"

namespace {

using namespace platform::mcp;

// An escaped text item as a tool writes it: the literal of the text.
EscapedTextContent escaped(std::string_view text) {
  std::string literal = "\"";
  append_escaped(literal, text);
  literal.push_back('"');
  return EscapedTextContent{std::move(literal)};
}

TEST(CallToolResultText, SameBytesAsTheTree) {
  struct Case {
    const char* name;
    CallToolResult result;
  };
  const std::string awkward = "q\"b\\n\nt\t\x01\x1f\x7f caf\xc3\xa9";
  const Case cases[] = {
      {"no content", {{}, std::nullopt, std::nullopt}},
      {"text and error flag", {{TextContent{awkward}}, std::nullopt, true}},
      {"escaped text beside plain text",
       {{TextContent{"```sql\nSELECT 1\n```"}, escaped(awkward)}, std::nullopt, false}},
      {"image and structured content",
       {{ImageContent{"AAAA", "image/png"}, escaped("")}, Json{{"k", awkward}}, std::nullopt}},
      {"invalid UTF-8 replaced as the tree replaces it",
       {{TextContent{"a\xff\xc3"
                     "b"},
         TextContent{""}},
        std::nullopt,
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_tool_result_text(c.result), dump_compact(to_json(c.result)));
  }
}

TEST(ReadResourceResultText, SameBytesAsTheTree) {
  struct Case {
    const char* name;
    ReadResourceResult result;
  };
  const std::string awkward = "q\"b\\n\nt\t\x01\x1f\x7f caf\xc3\xa9";
  const std::string literal = escaped(awkward).json_string;
  const Case cases[] = {
      {"no contents", {}},
      {"plain text with a type", {{{"orvan://tables", "application/json", awkward}}}},
      {"no type", {{{"orvan://a\"b", std::nullopt, "x"}}}},
      {"invalid UTF-8 replaced as the tree replaces it",
       {{{"u", "text/csv",
          "a\xff\xc3"
          "b"}}}},
      {"a literal beside plain texts",
       {{{"orvan://queries/q/result", "application/json", literal, true},
         {"orvan://queries/q/result", "application/json", awkward},
         {"orvan://empty", "text/plain", "\"\"", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_resource_result_text(c.result), dump_compact(to_json(c.result)));
  }
}

TEST(JsonString, NestedLiteralIsTheLiteralEscapedAgain) {
  const std::string text = "a\"b\\c\nd\x02 \xe2\x82\xac";
  const std::string literal = dump_compact(Json(text));
  std::string nested;
  EXPECT_EQ(append_nested_literal(nested, text), literal.size());
  std::string expected;
  append_escaped(expected, literal);
  EXPECT_EQ(nested, expected);
}

}  // namespace
