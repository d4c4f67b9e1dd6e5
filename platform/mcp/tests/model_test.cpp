/*
 * Checks that the direct text writers for tool-call and resource results give the same bytes as
 * building a JSON tree and dumping it. For each case the tree made by to_json and dump_compact is
 * the reference. The tool-call result is also asked for in pieces, which must join to the same
 * text and be cut only around large escaped texts. The last test covers a literal nested inside
 * another literal.
 */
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
  // The literal keeps its own quotes, so a writer can put it into the output as it stands.
  return EscapedTextContent{std::move(literal)};
}

// The same literal cut into `count` pieces.
EscapedTextContent escaped_in_pieces(std::string_view text, std::size_t count) {
  const std::string literal = escaped(text).json_string;
  // Adding 1 keeps the step above zero and the pieces at no more than `count`: a literal of 10
  // bytes cut in 3 gives a step of 4 and pieces of 4, 4 and 2. The cuts count bytes, so one may
  // fall inside an escape.
  const std::size_t step = literal.size() / count + 1;
  EscapedTextContent out{literal.substr(0, step)};
  for (std::size_t at = step; at < literal.size(); at += step)
    out.more.push_back(literal.substr(at, step));
  return out;
}

TEST(CallToolResultText, SameBytesAsTheTree) {
  struct Case {
    const char* name;
    CallToolResult result;
  };
  const std::string awkward = "q\"b\\n\nt\t\x01\x1f\x7f caf\xc3\xa9";
  const std::string large(200'000, 'x');
  // In the invalid UTF-8 case the string is split before `b`, which would otherwise be read as a
  // further digit of the hex escape.
  const Case cases[] = {
      {"no content", {{}, std::nullopt, std::nullopt}},
      {"two large escaped texts between plain ones",
       {{TextContent{"a"}, escaped(large + awkward), TextContent{awkward}, escaped(large)},
        Json{{"k", 1}},
        false}},
      {"escaped texts in pieces, a large one and a small one",
       {{escaped_in_pieces(large + awkward, 5), escaped_in_pieces(awkward, 3)},
        std::nullopt,
        true}},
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
    const std::string tree = dump_compact(to_json(c.result));
    EXPECT_EQ(call_tool_result_text(c.result), tree);
    // In pieces: the same bytes, each large escaped text a piece of its own.
    std::size_t own_pieces = 0;
    for (const auto& item : c.result.content) {
      const auto* text = std::get_if<EscapedTextContent>(&item);
      // Its pieces, and the piece after it.
      if (text != nullptr && text->size() >= 64 * 1024) own_pieces += 2 + text->more.size();
    }
    // Two large texts of one piece each give 1 + 2 + 2 = 5 pieces. A large one in five pieces
    // gives 1 + 2 + 4 = 7, and the small one beside it adds none.
    const auto pieces = call_tool_result_pieces(c.result);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, tree);
    EXPECT_EQ(pieces.size(), 1 + own_pieces);
  }
}

TEST(ReadResourceResultText, SameBytesAsTheTree) {
  struct Case {
    const char* name;
    ReadResourceResult result;
  };
  const std::string awkward = "q\"b\\n\nt\t\x01\x1f\x7f caf\xc3\xa9";
  const std::string literal = escaped(awkward).json_string;
  // A trailing `true` marks a text that already is a literal with its quotes, so `"\"\""` stands
  // for an empty text.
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
  // The returned size is that of the literal escaped once, quotes included, not the number of
  // bytes appended. A newline counts as two bytes there, though it takes three in `nested`.
  EXPECT_EQ(append_nested_literal(nested, text), literal.size());
  std::string expected;
  append_escaped(expected, literal);
  EXPECT_EQ(nested, expected);
}

}  // namespace
