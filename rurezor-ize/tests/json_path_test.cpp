// GCC 12 warns falsely of overlapping copies in inlined string
// concatenations at -O3 (a known fault of its -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/json_path.hpp"
#include "ingest/json_records.hpp"
#include "ingest/request.hpp"
#include "schema/json_text.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace rurezor::ingest;
using rurezor::schema::Json;
namespace fs = std::filesystem;
namespace schema = rurezor::schema;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("rz-json-path") {}
};

std::string bytes_of(const fs::path& file, std::uint64_t begin, std::uint64_t end) {
  std::ifstream in(file, std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return all.substr(begin, end - begin);
}

// What the reader of the whole text answers: the file read whole (its
// faults named), then the path walked over its document tree.
Expected<std::string> whole_text_answer(const fs::path& file, const std::string& path) {
  auto text = read_text_file(file);
  if (!text) return std::unexpected(cannot_read_named_file("shown.json", text.error()));
  return json_extract_path(*text, path);
}

// What the stream of parse events answers, an array of the file given as
// the compact text of its bytes.
Expected<std::string> streamed_answer(const fs::path& file, const std::string& path) {
  auto found = find_json_path(file, "shown.json", path);
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->array) return found->text;
  const std::string bytes = bytes_of(file, found->array->first, found->array->second);
  EXPECT_TRUE(bytes.starts_with('[') && bytes.ends_with(']')) << bytes;
  auto parsed = schema::parse_json(bytes);
  if (!parsed)
    return std::unexpected(rurezor::errors::McpError::make(
        rurezor::errors::ErrorCode::InternalError, "unreadable part: " + bytes));
  return parsed->dump();
}

std::string nested(std::size_t levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Read as a stream of events, a file answers what its whole text answered:
// the same value (an array of the file by its bytes), or the same fault,
// word for word, whatever follows the value or where reading breaks.
TEST(FindJsonPath, AnswersWhatTheWholeDocumentAnswers) {
  const std::string long_text(3u << 20, 'x');  // strings across the 1 MiB pieces
  std::string accents;
  for (int i = 0; i < 700'000; ++i) accents += "\xC3\xA9";  // é, a piece ends inside one
  const std::string wrapped =
      R"({"data": [{"a": 1}], "content": [{"text": "[{\"x\": 2}]"}], "0": 5, "s": "\"[1]\"",)"
      R"( "n": null, "w": "plain", "": {"e": true}})";
  struct Case {
    std::string name, document;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"wrapped",
       wrapped,
       {"data",
        "content.0.text",
        "content.+0.text",
        "content.00.text",
        "w",
        "n",
        "data.0.a",
        ".e",
        "s",
        "0",
        "data.-1",
        "data.1",
        "missing",
        "w.x",
        "s.0",
        "data.",
        "n.x",
        "",
        "data.0",
        "content.0",
        "content.0.text.0.x",
        "content.0.text.1",
        "0.1"}},
      {"later key wins",
       R"({"a": [1, 2], "b": 0, "a": {"c": [3], "d": "[4]"}, "e": {"f": [5]}, "e": 7})",
       {"a", "a.c", "a.d", "a.d.0", "a.0", "e", "e.f", "b.c"}},
      {"later key of an inner object",
       R"({"a": {"b": [1], "c": {"b": 2}, "b": [[3, 4]]}})",
       {"a.b", "a.b.0", "a.b.0.1", "a.c.b", "a.b.1", "a.x"}},
      {"array at the top",
       R"([{"r": [1]}, [[], [{"k": "v"}]], "{\"q\": [\"z\"]}", 12.50, -0, 1E2])",
       {"0", "0.r", "1.1", "1.1.0.k", "1.0", "2", "2.q", "3", "4", "5", "6", "x"}},
      {"a number out of range", R"({"d": [1], "e": 1e400})", {"d"}},
      {"punctuation inside strings",
       R"({"d": ["]", "[", "\"]\\", {"k]": "}{"}], "t": "x"})",
       {"d", "d.3", "t"}},
      {"white space everywhere", " \n\t{ \"d\" :\r\n [ 1 ,\n2 ] \n, \"e\": [ ] }\n\n ", {"d", "e"}},
      {"long strings", R"({"pad": ")" + long_text + R"(", "d": [")" + long_text + R"("]})", {"d"}},
      {"characters cut by the pieces",
       R"({"pad": ")" + accents + R"(", "d": [")" + accents + R"(", 1]})",
       {"d", "pad"}},
      {"invalid after the value", R"({"d": [1, 2]} x)", {"d"}},
      {"invalid inside another member", R"({"d": [1, 2], "e": [1,]})", {"d"}},
      {"invalid inside the value", R"({"d": [1, 2,]})", {"d"}},
      {"unended", R"({"d": [1, 2])", {"d"}},
      {"two documents", R"({"d": [1]} {"d": [2]})", {"d"}},
      {"too deep after the value", R"({"d": [1], "e": )" + nested(128, "") + "}", {"d"}},
      {"deep but within the limit", R"({"e": )" + nested(127, "1") + "}", {"e", "e.0.0"}},
      {"a byte order mark", "\xEF\xBB\xBF{\"d\": [1]}", {"d"}},
      {"empty", "", {"d"}},
      {"only white space", " \n ", {"d"}},
      {"a NUL in a string", std::string(R"({"d": ["a)") + '\0' + R"(b"]})", {"d"}},
      {"a NUL outside strings", std::string(R"({"d": [1])") + '\0' + "}", {"d"}},
      {"a string at the top", R"("{\"d\": [1, 2]}")", {"d", "d.1", "e"}},
      {"not JSON", "a,b\n1,2\n", {"x"}},
      {"not UTF-8 after the value", "{\"d\": [1]}   \xFF", {"d"}},
      {"not UTF-8 inside the value", "{\"d\": [\"\xC3\x28\"]}", {"d"}},
      {"not UTF-8 after a syntax error", "{\"d\": [1]] \xFF", {"d"}},
      {"compressed", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "rest", {"d"}},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir.write("doc" + std::to_string(n++) + ".json", c.document);
    for (const auto& path : c.paths) {
      SCOPED_TRACE(c.name + " / path '" + path + "'");
      const auto whole = whole_text_answer(file, path);
      const auto streamed = streamed_answer(file, path);
      ASSERT_EQ(streamed.has_value(), whole.has_value())
          << (whole ? *whole : whole.error().message) << " / "
          << (streamed ? *streamed : streamed.error().message);
      if (whole) {
        EXPECT_EQ(*streamed, *whole);
      } else {
        EXPECT_EQ(streamed.error().code, whole.error().code);
        EXPECT_EQ(streamed.error().message, whole.error().message);
      }
    }
  }
}

// The array a path reaches is read from the file a record at a time: its
// elements, and the end of the input right after its "]".
TEST(FindJsonPath, TheArrayIsReadFromTheFile) {
  TempDir dir;
  const fs::path file = dir.write("doc.json", R"({"meta": {"n": 3}, "rows": [{"a": 1}, {"a": 2},)"
                                              "\n"
                                              R"( {"a": 3}], "after": [{"a": 9}]})");
  auto found = find_json_path(file, "doc.json", "rows");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->array);
  auto reader = JsonRecordReader::open_part(file, found->array->first, found->array->second,
                                            {.refuse_nul = true, .depth = 1});
  ASSERT_TRUE(reader) << reader.error().message;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> seen;
    for (;;) {
      auto record = reader->next();
      ASSERT_TRUE(record) << record.error().message;
      if (!*record) break;
      seen.push_back((**record).dump());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":3})"}));
    ASSERT_TRUE(reader->rewind());
  }
}

}  // namespace
