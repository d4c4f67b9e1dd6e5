// GCC 12 warns falsely of overlapping copies in inlined string
// concatenations at -O3 (a known fault of its -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/json_loader.hpp"
#include "ingest/json_records.hpp"
#include "platform/text/utf8.hpp"
#include "schema/inference.hpp"
#include "schema/json_text.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace rurezor::ingest;
using rurezor::errors::ErrorCode;
using rurezor::schema::Json;
namespace fs = std::filesystem;
namespace schema = rurezor::schema;

constexpr schema::JsonReadOptions kElements{.refuse_nul = true, .depth = 1};

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("rz-json-records") {}
};

// The columns or the fault of a text as the whole-text reader judges it:
// an array parsed whole with U+0000 refused, or lines parsed one at a time
// and judged as the text of their array would be.
Expected<Columns> whole_text_answer(const std::string& text) {
  if (platform::utf8::trim_white_space(text).starts_with('[')) {
    auto parsed = schema::parse_json(text, {.refuse_nul = true});
    if (!parsed) return std::unexpected(schema::invalid_json_array(parsed.error()));
    return schema::infer_json_records(*parsed);
  }
  auto records = jsonl_records(text);
  if (!records) return std::unexpected(std::move(records).error());
  if (auto fault = schema::fault_when_read_back(*records, {.refuse_nul = true}))
    return std::unexpected(schema::invalid_json_array(*fault));
  return schema::infer_json_records(*records);
}

Expected<Columns> scanned_answer(const std::string& text) {
  auto scan = scan_json_records(JsonRecordReader::over_text(text, kElements));
  if (!scan) return std::unexpected(std::move(scan).error());
  if ((*scan)->fault) return std::unexpected(*(*scan)->fault);
  return (*scan)->columns;
}

// Read a record at a time, a text answers what it answered read whole: the
// same columns, or the same fault (faults of the array's own punctuation,
// which the whole-text reader words its own way, by code and prefix).
TEST(JsonRecordReader, AnswersWhatTheWholeTextReaderAnswers) {
  std::string deep;
  for (std::size_t i = 0; i < schema::kMaxJsonDepth; ++i) deep += '[';
  for (std::size_t i = 0; i < schema::kMaxJsonDepth; ++i) deep += ']';
  struct Case {
    std::string text;
    bool same_words = true;
  };
  const Case cases[] = {
      {R"([{"a": 1, "b": "x"}, {"a": 2.5, "c": null}])"},
      {" \n\t[{\"b\": true}, {\"a\": \"2024-01-02\"}]\n "},
      {R"([{"s": "]}\"[{,"}, {"s": "\u00e9\ud83d\ude00"}])"},
      // Strings and nesting longer than the scan's 16-byte steps, with a
      // backslash at each place of a step.
      {R"([{"s": "0123456789abcdef]}[{0123456789\"abcdef\\"}, {"t": [[[{"u": "]]]]]]]]]]]]]]]]]]"}]]]}])"},
      {R"([{"a":"\\"},{"b":"x\\"},{"c":"xx\\"},{"d":"xxx\\"},{"e":"xxxx\\"},{"f":"xxxxx\""}])"},
      {R"([{"a":"xxxxxxxxxxxxxx\""},{"b":"xxxxxxxxxxxxxxx\""},{"c":"xxxxxxxxxxxxxxxx\""}, 1])"},
      {"[]"},
      {"[{}, {}]"},
      {R"([{"a": 1}, 2])"},
      {R"([{"a": 1}, {"a": "x\u0000"}])"},
      {"[{\"a\":\n  tru}]"},
      {"[{\"a\": 1},\n {\"b\": }]"},
      {"[" + deep + "]"},
      {"[{\"a\": " + deep.substr(1, deep.size() - 2) + "}]"},
      {"[{\"a\": 1}", false},
      {"[{\"a\": 1},]", false},
      {"[{\"a\": 1} {\"a\": 2}]", false},
      {"[{\"a\": 1}] x", false},
      {"[{\"a\": 1}, {\"b\": \"unterminated}]", false},
      {"\xC2\xA0[{\"a\": 1}]"},
      {"{\"a\": 1}\r\n\n  {\"b\": [1]}  \n"},
      {"{\"a\": 1}\n3\n"},
      {"{}\n\n{"},
      {"{\"a\": \"x\\u0000\"}\n{\"b\": 1}"},
      {"{\"a\": 1}\n" + deep},
      {" \n\t\n"},
      {"\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto want = whole_text_answer(c.text);
    const auto got = scanned_answer(c.text);
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? std::string("columns") : got.error().message) << " / "
        << (want ? std::string("columns") : want.error().message);
    if (want) {
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].name, (*want)[i].name);
        EXPECT_EQ((*got)[i].type_name, (*want)[i].type_name);
        EXPECT_EQ((*got)[i].nullable, (*want)[i].nullable);
      }
      continue;
    }
    EXPECT_EQ(got.error().code, want.error().code);
    if (c.same_words) {
      EXPECT_EQ(got.error().message, want.error().message);
    } else {
      EXPECT_TRUE(got.error().message.starts_with("Invalid JSON array: parse error at line "))
          << got.error().message;
    }
  }
}

// Inputs long enough to be read ahead and counted in parts on several
// threads answer what the whole text answers: a column's type and
// nullability decided by a value far in, a key only late records hold, and
// each fault (not an object, a syntax error, U+0000, too deep) named at its
// own place in the whole input, the first of two faults winning.
TEST(JsonRecordReader, LongInputsAnswerWhatTheWholeTextAnswers) {
  std::string deep;
  for (std::size_t i = 0; i < schema::kMaxJsonDepth; ++i) deep += '[';
  for (std::size_t i = 0; i < schema::kMaxJsonDepth; ++i) deep += ']';
  constexpr int kRecords = 6000;
  // The record at `i`, or `odd` in its place at `at`.
  const auto texts = [&](int at, const std::string& odd, int at2 = -1,
                         const std::string& odd2 = {}) {
    std::string array = "[\n";
    std::string lines;
    for (int i = 0; i < kRecords; ++i) {
      std::string r = "{\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i % 37) +
                      "\", \"when\": \"2024-02-0" + std::to_string(1 + i % 9) + "T10:00:00\"}";
      if (i == at) r = odd;
      if (i == at2) r = odd2;
      array += (i ? ",\n  " : "  ") + r;
      lines += r + "\n";
    }
    array += "\n]\n";
    return std::pair{array, lines};
  };
  const std::pair<int, std::string> cases[] = {
      {-1, ""},
      {4321, R"({"id": 2.5, "name": "x", "when": "2024-02-01T10:00:00"})"},
      {5990, R"({"id": 1, "name": 7, "when": null, "late": true})"},
      {3001, "17"},
      {3001, "[1, 2]"},
      {4000, R"({"id": 1, "name": tru})"},
      {4500, R"({"id": 1, "name": "a\u0000b"})"},
      {2500, R"({"id": )" + deep + "}"},
      // The first record, and the first of a later part of those parsed
      // together.
      {0, R"({"id": "a", "name": "x", "when": "2024-02-01T10:00:00"})"},
      {64, R"({"id": 1, "name": "x", "when": "2024-02-01T10:00:00", "id": 2})"},
      {128, "null"},
  };
  for (const auto& [at, odd] : cases) {
    for (const auto& text : {texts(at, odd).first, texts(at, odd).second}) {
      SCOPED_TRACE(std::to_string(at) + " " + odd.substr(0, 40) +
                   (text[0] == '[' ? " array" : " lines"));
      ASSERT_GT(text.size(), std::size_t{256} << 10);
      const auto want = whole_text_answer(text);
      const auto got = scanned_answer(text);
      ASSERT_EQ(got.has_value(), want.has_value())
          << (got ? std::string("columns") : got.error().message) << " / "
          << (want ? std::string("columns") : want.error().message);
      if (!want) {
        EXPECT_EQ(got.error().code, want.error().code);
        EXPECT_EQ(got.error().message, want.error().message);
        continue;
      }
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].name, (*want)[i].name);
        EXPECT_EQ((*got)[i].type_name, (*want)[i].type_name);
        EXPECT_EQ((*got)[i].nullable, (*want)[i].nullable);
      }
    }
  }
  // Two faults: the one nearer the start is the answer; a line that would
  // not read back as an element outweighs a record refused before it.
  const auto [array, lines] = texts(1200, "3", 5000, R"({"a": x})");
  const auto [nul_array, nul_lines] = texts(1200, "3", 5000, R"({"id": 1, "name": "a\u0000b"})");
  for (const auto& text : {array, lines, nul_array, nul_lines}) {
    const auto want = whole_text_answer(text);
    const auto got = scanned_answer(text);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.error().message);
  }
}

// Records that cross the reader's window, strings holding brackets, quotes,
// escapes and characters of several bytes: read from a file, and read
// again after a rewind, they are the records of the whole text.
TEST(JsonRecordReader, FileReadThroughWindowsAndAgain) {
  TempDir dir;
  std::vector<Json> records;
  for (int i = 0; i < 40000; ++i) {
    Json r = Json::object();
    r["id"] = i;
    r["text"] = std::string(static_cast<std::size_t>(i % 97), 'x') + "]}\",[{ \\ \u00e9\u4e2d";
    if (i % 5 == 0) r["nested"] = Json::parse(R"({"a": [1, {"b": "]"}]})");
    records.push_back(std::move(r));
  }
  std::string array_text = "[\n";
  std::string lines_text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    array_text += (i ? ",\n  " : "  ") + records[i].dump();
    lines_text += records[i].dump() + (i % 2 ? "\r\n" : "\n\n");
  }
  array_text += "\n]\n";
  ASSERT_GT(array_text.size(), 3 * JsonRecordReader::kChunk);
  for (const auto& [name, text, array] :
       {std::tuple{"a.json", array_text, true}, std::tuple{"a.jsonl", lines_text, false}}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    auto reader = JsonRecordReader::open(file, kElements);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->is_array(), array);
    for (int pass = 0; pass < 2; ++pass) {
      std::size_t n = 0;
      for (;;) {
        auto record = reader->next();
        ASSERT_TRUE(record) << record.error().message;
        if (!*record) break;
        ASSERT_LT(n, records.size());
        ASSERT_EQ(**record, records[n]) << n;
        ++n;
      }
      EXPECT_EQ(n, records.size());
      ASSERT_TRUE(reader->rewind());
    }
  }
}

// Bytes that are not UTF-8 anywhere make the file unreadable, whatever
// fault the records before them have.
TEST(JsonRecordReader, NotUtf8AnywhereIsUnreadable) {
  TempDir dir;
  const std::string tail(3 * JsonRecordReader::kChunk, ' ');
  const std::string texts[] = {
      "[{\"a\": 1}, x]" + tail + "\xFF",
      "{\"a\": 1}\nnot json\n" + tail + "\xC3",
      "[{\"a\": \"\xFF\"}]",
      "{\"a\": 1}\n" + tail + "\xE2\x82",
  };
  int k = 0;
  for (const auto& text : texts) {
    const fs::path file = dir.path() / ("f" + std::to_string(k++) + ".json");
    std::ofstream(file, std::ios::binary) << text;
    auto reader = JsonRecordReader::open(file, kElements);
    ASSERT_TRUE(reader);
    auto scan = scan_json_records(std::move(*reader));
    ASSERT_FALSE(scan) << k;
    // Named as text that is not UTF-8, not as a file that cannot be read.
    EXPECT_EQ(scan.error().code, ErrorCode::InvalidArgument) << scan.error().message;
    EXPECT_TRUE(scan.error().message.starts_with(
        "The file is not UTF-8 text: the first byte that is not valid UTF-8 is byte 0x"))
        << scan.error().message;
  }
}

}  // namespace

namespace {

// One line alone that holds a document rather than a record (every member
// an array or an object, as the one-object forms of a table are) gets the
// one-object answer, naming its keys; a record with a plain value, or more
// than one line, is JSON Lines and loads.
TEST(JsonRecordReader, OneLineDocumentIsOneObject) {
  const struct {
    std::string text;
    std::optional<std::string> refused;  // the start of the message
  } cases[] = {
      {R"({"columns":["a"],"index":[0],"data":[[1]]})"
       "\n",
       "The file is one JSON object, not an array of records or JSON Lines, and none of its keys "
       "holds an array of objects; its keys: 'columns', 'index', 'data'"},
      {R"({"a":{"0":1,"1":2}})",
       "The file is one JSON object, not an array of records or JSON Lines, and none of its keys "
       "holds an array of objects; its keys: 'a'"},
      {"\n"
       R"({"schema":{"fields":[{"name":"a"}]},"data":[{"a":1}]})"
       "\n\n",
       "The file is one JSON object, not an array of records or JSON Lines; keys holding arrays "
       "of objects: 'data', 'schema.fields'"},
      {R"({"a":1,"tags":[1]})", std::nullopt},
      {R"({"a":{"b":1}})"
       "\n"
       R"({"a":{"b":2}})",
       std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto scan = scan_json_records(JsonRecordReader::over_text(c.text, kElements));
    if (!c.refused) {
      ASSERT_TRUE(scan) << scan.error().message;
      continue;
    }
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().code, ErrorCode::SchemaMismatch);
    EXPECT_TRUE(scan.error().message.starts_with(*c.refused)) << scan.error().message;
  }
}

}  // namespace

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// A JSON object written over several lines is one object, whatever its
// strings hold: a long one of characters of two, three or four bytes (no
// ASCII byte in a whole window of the file) is read through as the ASCII
// one is, and the file answers what its text answers. Bytes that are not
// UTF-8 anywhere, even past the object's end, make it unreadable instead.
TEST(JsonRecordReader, ObjectOverSeveralLinesIsOneObjectWhateverItsStrings) {
  const std::size_t n = 3 * JsonRecordReader::kChunk;
  const std::string one_object =
      "The file is one JSON object, not an array of records or JSON Lines; keys holding arrays "
      "of objects: 'features'";
  const std::string not_utf8 =
      "The file is not UTF-8 text: the first byte that is not valid UTF-8 is byte 0x";
  const auto object = [](const std::string& title, const std::string& tail = {}) {
    return "{\n  \"title\": \"" + title + "\",\n  \"features\": [{\"id\": 1}]\n}\n" + tail;
  };
  const struct {
    std::string name, text, refused;
  } cases[] = {
      {"ASCII", object(std::string(n, 'x')), one_object},
      {"two bytes", object(repeated("\xC3\xA9", n)), one_object},
      {"three bytes", object(repeated("\xE4\xB8\xAD", n)), one_object},
      {"four bytes", object(repeated("\xF0\x9F\x98\x80", n)), one_object},
      {"mixed, cut anywhere", object(repeated("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", n)),
       one_object},
      {"not UTF-8 inside the string", object(repeated("\xC3\xA9", n) + "\xC3(" + "\xC3\xA9"),
       not_utf8},
      {"not UTF-8 after the object",
       object(std::string(n, 'x'), std::string(2 * JsonRecordReader::kChunk, ' ') + "\xFF"),
       not_utf8},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "object.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto reader = JsonRecordReader::open(file, kElements);
    ASSERT_TRUE(reader) << reader.error().message;
    auto scan = scan_json_records(std::move(*reader));
    ASSERT_FALSE(scan);
    EXPECT_TRUE(scan.error().message.starts_with(c.refused)) << scan.error().message;
    if (c.refused == one_object) {
      EXPECT_EQ(scan.error().code, ErrorCode::SchemaMismatch);
      const auto text = scanned_answer(c.text);
      ASSERT_FALSE(text);
      EXPECT_EQ(scan.error().message, text.error().message);
    } else {
      EXPECT_EQ(scan.error().code, ErrorCode::InvalidArgument);
    }
  }
}

// A file that turns from an array into JSON Lines (or back) between two
// passes over the same open file is refused, not read by the other rule.
TEST(JsonRecordReader, FileThatChangesItsFormBetweenPassesIsRefused) {
  TempDir dir;
  for (const auto& [before, after] :
       {std::pair{"[{\"a\": 1}]", "{\"a\": 1}\n"}, std::pair{"{\"a\": 1}\n", "[{\"a\": 1}]"}}) {
    SCOPED_TRACE(before);
    const fs::path file = dir.path() / "changes.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    auto reader = JsonRecordReader::open(file, kElements);
    ASSERT_TRUE(reader) << reader.error().message;
    auto record = reader->next();
    ASSERT_TRUE(record && *record);
    // Written in place: the reader's descriptor reads the new bytes.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << after;
    auto again = reader->rewind();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The file changed while it was being loaded");
  }
}

}  // namespace
