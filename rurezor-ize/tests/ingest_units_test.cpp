/*
 * Checks the steps that text input takes on its way into a table: choosing a format, reading a
 * head or a moving window, turning JSON Lines into an array, walking a path into a JSON document,
 * and naming tables in SQL. Readers report a ReadFault with a kind, a text and a detail, and
 * cannot_read_file turns that into the error code and message a user sees. Many messages are
 * compared word for word, so a change of wording has to be made here as well. Tests that need
 * files write them into a folder of their own, so they do not depend on each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/json_loader.hpp"
#include "ingest/json_path.hpp"
#include "ingest/merge.hpp"
#include "ingest/request.hpp"
#include "schema/json_text.hpp"
#include "server/tools/ingest_support.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace rurezor::ingest;
using rurezor::errors::ErrorCode;
namespace fs = std::filesystem;

// A folder of the test's own, removed at the end.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("rz-ingest") {}
};

// The file opened as the loaders open it, then its inference head.
std::expected<std::string, ReadFault> head_of(const fs::path& path, std::size_t limit) {
  auto file = OpenedFile::open(path, path.native());
  // A failed open is passed on as the same type as a failed read, so callers look at the fault and
  // need not know which step refused.
  if (!file) return std::unexpected(std::move(file).error());
  return read_file_head(*file, limit);
}

// By the last extension, else by the first non-blank byte of the open file.
FileFormat format_of(const fs::path& path) {
  // A decisive extension settles the format without opening the file, so its contents are not
  // looked at.
  if (auto by_name = format_by_extension(path)) return *by_name;
  auto file = OpenedFile::open(path, path.native());
  // A file that cannot be opened is taken for CSV; no error comes from here.
  return file ? sniff_file_format(*file) : FileFormat::Csv;
}

TEST(DetectFileFormat, ExtensionThenSniff) {
  TempDir dir;
  struct Case {
    std::string name, bytes;
    FileFormat format;
  };
  // Letter case in an extension does not matter, and .csv is not decisive: f.csv holding an array
  // is JSON. The name ".json" has no extension for std::filesystem, so its content "a" makes it
  // CSV. The bytes of a byte order mark are skipped in either order shown, along with spaces, tabs
  // and line ends, but a form feed is not, which leaves "\f[" as CSV.
  const Case cases[] = {
      {"a.PARQUET", "x", FileFormat::Parquet},
      {"a.pq", "", FileFormat::Parquet},
      {"b.Feather", "", FileFormat::ArrowIpc},
      {"b.ipc", "", FileFormat::ArrowIpc},
      {"c.NDJSON", "a,b", FileFormat::Json},
      {"d.json", "a,b\n", FileFormat::Json},
      {"e.pq.csv", "a\n", FileFormat::Csv},
      {"f.csv", " \n[1]", FileFormat::Json},
      {".json", "a", FileFormat::Csv},
      {"g.", "{}", FileFormat::Json},
      {"h.txt", "\xEF\xBB\xBF\n\n[", FileFormat::Json},
      {"i.txt", "\xBB\xEF\t{", FileFormat::Json},
      {"j.txt", "\f[", FileFormat::Csv},
      {"k.txt", "", FileFormat::Csv},
      {"l.txt", " \r\n", FileFormat::Csv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_of(dir.write(c.name, c.bytes)), c.format);
  }
  // Neither a missing file nor a directory can be sniffed, and both end in the CSV fallback.
  EXPECT_EQ(format_of(dir.path() / "missing.txt"), FileFormat::Csv);
  EXPECT_EQ(format_of(dir.path()), FileFormat::Csv);
  // A FIFO would block an open for reading: the open never waits on it.
  const auto fifo = dir.path() / "pipe.txt";
  // Asserted because a missing pipe would also come out as CSV, and the next check would then pass
  // without testing a pipe.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(format_of(fifo), FileFormat::Csv);
}

// A file within the limit is returned whole, and an invalid byte in it is a fault. A larger one is
// a sample: it ends after the last line feed within the limit or, without one, after the last
// whole character.
TEST(ReadFileHead, SmallWholeLargeCut) {
  TempDir dir;
  EXPECT_EQ(*head_of(dir.write("a", "x\ny\n"), 64), "x\ny\n");
  auto bad_small = head_of(dir.write("b", "x\n\xFF\n"), 64);
  ASSERT_FALSE(bad_small);
  EXPECT_EQ(bad_small.error().kind, ReadFaultKind::NotUtf8);
  EXPECT_EQ(bad_small.error().text,
            "stream did not contain valid UTF-8: byte 0xFF at line 2, byte offset 2");
  EXPECT_EQ(bad_small.error().detail, "byte 0xFF at line 2, byte offset 2");
  // The file has 8 bytes and the limit is 7, so "ab\ncd\ne" is read and then cut back to its last
  // line feed, leaving 6 bytes.
  EXPECT_EQ(*head_of(dir.write("c", "ab\ncd\nef"), 7), "ab\ncd\n");
  EXPECT_EQ(*head_of(dir.write("d", "abcdefgh"), 4), "abcd");
  // The limit splits "é": without a line feed the sample ends before it.
  EXPECT_EQ(*head_of(dir.write("e", "abc\xC3\xA9zz"), 4), "abc");
  // One invalid byte early cuts back to the lines before it.
  EXPECT_EQ(*head_of(dir.write("f", "l1\nl2\n\xFFl3\nl4\nl5\n"), 12), "l1\nl2\n");
  // A directory is an Io fault, unlike the pipe and the device below, which are NotRegular.
  EXPECT_EQ(head_of(dir.path(), 64).error().kind, ReadFaultKind::Io);
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = head_of(fifo, 64);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind, ReadFaultKind::NotRegular);
  EXPECT_EQ(piped.error().text, "not a regular file");
  auto text = read_text_file(fifo);
  ASSERT_FALSE(text);
  // The device never reaches an end, so it has to be refused by its type; reading it whole would
  // not finish.
  auto device = read_text_file("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, ReadFaultKind::NotRegular);
  EXPECT_EQ(device.error().text, "not a regular file");
}

TEST(ReadFileHead, ALargeHeadReadInPiecesIsTheFilesOwnBytes) {
  // Large enough to be read by several threads at once; every line differs,
  // so a piece read at a wrong place or left out would show.
  TempDir dir;
  std::string text;
  // The loop stops at the first size of 21 MiB or more, and a line is 10 bytes, so it overshoots
  // by at most 9; the spare 16 bytes save a reallocation.
  text.reserve((std::size_t{21} << 20) + 16);
  for (int i = 0; text.size() < (std::size_t{21} << 20); ++i)
    fmt::format_to(std::back_inserter(text), "{:09}\n", i);
  const auto path = dir.write("big.csv", text);
  // A limit equal to the size still counts as the whole file, and a limit past the end adds
  // nothing.
  EXPECT_EQ(*head_of(path, text.size()), text);
  EXPECT_EQ(*head_of(path, text.size() + 100), text);
  // 17 MiB and 5 bytes is 17825797, which lies 7 bytes into a 10-byte line, so the head must end
  // at 17825790.
  const std::size_t limit = (std::size_t{17} << 20) + 5;
  const auto cut = head_of(path, limit);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, text.substr(0, text.rfind('\n', limit - 1) + 1));
  // The descriptor's offset is left after the bytes read.
  auto file = OpenedFile::open(path, path.native());
  ASSERT_TRUE(file);
  ASSERT_TRUE(read_file_head(*file, limit));
  // The offset stands at the limit, 17825797, and not at the shorter length that was returned
  // after cutting back to a line end.
  EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), static_cast<off_t>(limit));
}

TEST(CompressedFiles, KnownByTheirFirstBytesOnEveryReader) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::optional<std::string_view> name;
  };
  // The s suffix keeps embedded NUL bytes, at which a plain C string would end. The xz literal is
  // split because the digit 7 would otherwise be read as part of the hex escape. A few leading
  // letters are not enough: "BZh9 is a header" and "PK,name" are ordinary text, and so is a lone
  // first byte of the gzip mark.
  const Case cases[] = {
      {"\x1F\x8B\x08\x00rest"s, "gzip"},
      {"\x28\xB5\x2F\xFDrest"s, "zstd"},
      {"BZh91AY&SYrest"s, "bzip2"},
      {"BZh9\x17\x72\x45\x38\x50\x90"s, "bzip2"},
      {"\xFD"
       "7zXZ\x00rest"s,
       "xz"},
      {"PK\x03\x04rest"s, "zip"},
      {"PK\x05\x06"s, "zip"},
      {"id,name\n1,a\n"s, std::nullopt},
      {"BZh9 is a header\n"s, std::nullopt},
      {"PK,name\n"s, std::nullopt},
      {"\x1F"s, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(compression_of(c.head), c.name);
    // The tail of 0xFF bytes makes each file invalid UTF-8 and longer than both limits used below.
    // The whole read must therefore fail in each case, and a compressed file has to be named as
    // compressed rather than as bad text.
    const auto file = dir.write("f", c.head + std::string(8000, '\xFF'));
    auto head = head_of(file, 64);
    auto whole = read_text_file(file);
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    auto filled = window->fill(4096);
    ASSERT_FALSE(whole);
    // For plain text only the whole read is judged, since a head may be cut back to the lines
    // before the first bad byte.
    if (!c.name) {
      // Text that is not UTF-8 is named as such, not as a file that cannot be read.
      EXPECT_EQ(cannot_read_file(whole.error()).code, ErrorCode::InvalidArgument);
      continue;
    }
    ASSERT_FALSE(head);
    ASSERT_FALSE(filled);
    // The three readers have to agree, so that the message does not depend on which one met the
    // file first.
    for (const auto& fault : {head.error(), whole.error(), filled.error()}) {
      const auto error = cannot_read_file(fault);
      EXPECT_EQ(error.code, ErrorCode::InvalidArgument);
      EXPECT_EQ(error.message, fmt::format("The file is {}-compressed; CSV and JSON files are read "
                                           "as uncompressed text",
                                           *c.name));
      // The variant that takes a path keeps the error code but opens its message with the quoted
      // path.
      const auto named = cannot_read_named_file("/d/x", fault);
      EXPECT_EQ(named.code, ErrorCode::InvalidArgument);
      EXPECT_TRUE(named.message.starts_with("'/d/x' is ")) << named.message;
    }
  }
}

// Io and NotRegular put "Cannot read file: " before the text, and Private passes its text on
// unchanged. Compressed and NotUtf8 build their message from the detail instead, so a fault of
// those kinds needs its detail filled in.
TEST(ReadFaults, TheAnswerFollowsTheKindNotTheWords) {
  struct Case {
    ReadFault fault;
    ErrorCode code;
    std::string message;
  };
  // Texts that spell another kind's words are answered by their own kind.
  const Case cases[] = {
      {{ReadFaultKind::Io, "compressed with gzip", {}},
       ErrorCode::FileNotFound,
       "Cannot read file: compressed with gzip"},
      {{ReadFaultKind::NotRegular, "stream did not contain valid UTF-8", {}},
       ErrorCode::FileNotFound,
       "Cannot read file: stream did not contain valid UTF-8"},
      {{ReadFaultKind::Private,
        "permission denied for file \"/s/x\": it is not a regular file",
        {}},
       ErrorCode::PermissionDenied,
       "permission denied for file \"/s/x\": it is not a regular file"},
      {{ReadFaultKind::Compressed, "compressed with zstd", "zstd"},
       ErrorCode::InvalidArgument,
       "The file is zstd-compressed; CSV and JSON files are read as uncompressed text"},
      {{ReadFaultKind::NotUtf8,
        "stream did not contain valid UTF-8: byte 0xFF at line 1, "
        "byte offset 0",
        "byte 0xFF at line 1, byte offset 0"},
       ErrorCode::InvalidArgument,
       "The file is not UTF-8 text: the first byte that is not valid UTF-8 is byte 0xFF at line 1, "
       "byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.text);
    const auto error = cannot_read_file(c.fault);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(TextFileWindow, WindowsKeepWhatIsNotConsumed) {
  TempDir dir;
  // The literal is split before "f" because f is a hex digit and would be taken into the escape.
  // The file has 9 bytes.
  auto w = TextFileWindow::open(dir.write("a",
                                          "ab\ncd\n\xC3\xA9"
                                          "f"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->fill(4));
  EXPECT_EQ(w->text(), "ab\nc");
  EXPECT_FALSE(w->at_end());
  // Consuming "ab\n" leaves "c" in the window. The next fill(4) adds four bytes to it, giving
  // five: the argument is how much to read, not the size to reach.
  ASSERT_TRUE(w->consume(3));
  ASSERT_TRUE(w->fill(4));
  EXPECT_EQ(w->text(), "cd\n\xC3\xA9");
  ASSERT_TRUE(w->fill(100));
  EXPECT_TRUE(w->at_end());
  EXPECT_EQ(w->text(),
            "cd\n\xC3\xA9"
            "f");
  // The bytes consumed are checked: a cut inside "é" is refused.
  EXPECT_EQ(w->consume(4).error().text,
            "stream did not contain valid UTF-8: byte 0xC3 at line 3, byte offset 6");

  // Draining checks the rest through windows of one byte, a character split
  // across them included; an invalid byte anywhere is the error.
  auto good =
      TextFileWindow::open(dir.write("b", std::string(50, 'x') + "\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // The two characters at the end take 3 and 4 bytes, so windows of one byte split them at each
  // possible place.
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->drain(1));
  EXPECT_EQ(good->text(), "");
  auto bad = TextFileWindow::open(dir.write("c", std::string(50, 'x') + "\xE2\x82"));
  ASSERT_TRUE(bad);
  // The file ends after two bytes of a three-byte character, which is known to be broken only at
  // the end; the fault names its first byte, at offset 50.
  EXPECT_EQ(bad->drain(1).error().text,
            "stream did not contain valid UTF-8: byte 0xE2 at line 1, byte offset 50");
  EXPECT_EQ(TextFileWindow::open("/dev/zero").error().kind, ReadFaultKind::NotRegular);
}

TEST(QualifiedTableName, Quoting) {
  LoadRequest r;
  // The quote in the name is doubled and its capitals are kept. Setting a database adds it and the
  // schema "public" in front, each part quoted on its own.
  r.table = "Sa\"les";
  EXPECT_EQ(qualified_table_name(r), "\"Sa\"\"les\"");
  r.database = "my db";
  EXPECT_EQ(qualified_table_name(r), "\"my db\".\"public\".\"Sa\"\"les\"");
}

TEST(JsonlToJsonArray, LinesAndFaults) {
  // Text that already starts with an array is returned as it came, leading blanks included.
  EXPECT_EQ(*jsonl_to_json_array("  \n[1, 2]"), "  \n[1, 2]");
  // Lines, by contrast, are parsed and written out again, so 1.50 becomes 1.5 and spaces, CRLF
  // ends and blank lines disappear.
  EXPECT_EQ(*jsonl_to_json_array("{\"a\":1.50}\r\n\n  {\"b\":[1]}  \n"),
            R"([{"a":1.5},{"b":[1]}])");
  // A record may be any JSON value, not only an object.
  EXPECT_EQ(*jsonl_to_json_array("3\n\"x\""), R"([3,"x"])");
  struct Case {
    std::string text;
    std::string prefix;
    ErrorCode code;
  };
  const Case cases[] = {
      // One object over several lines is no JSON Lines: where its records are is named.
      {"{\"a\":\n1}",
       "The file is one JSON object, not an array of records or JSON Lines, and none of its "
       "keys holds an array of objects",
       ErrorCode::SchemaMismatch},
      {"{\"n\": 2,\n \"rows\": [{\"a\": 1}],\n \"meta\": {\"items\": [{\"b\": 2}], \"tags\": [1]}}",
       "The file is one JSON object, not an array of records or JSON Lines; keys holding arrays "
       "of objects: 'rows', 'meta.items'",
       ErrorCode::SchemaMismatch},
      {"{\"a\": 1}\n{\"b\":\n2}", "Invalid JSON on line 2: ", ErrorCode::SchemaMismatch},
      {"{}\n\n{", "Invalid JSON on line 3: ", ErrorCode::SchemaMismatch},
      {"{} {}", "Invalid JSON on line 1: ", ErrorCode::SchemaMismatch},
      {"\xEF\xBB\xBF{}", "Invalid JSON on line 1: ", ErrorCode::SchemaMismatch},
      {" \n\t\n", "JSON/JSONL file contained no records", ErrorCode::EmptyData},
      {"", "JSON/JSONL file contained no records", ErrorCode::EmptyData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = jsonl_to_json_array(c.text);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, as what follows an "Invalid JSON" prefix is the
    // parser's own wording.
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
}

// Records read a line at a time are judged as the text of their array would
// be: the same fault, or none, as parsing that text with NULs refused.
TEST(JsonlRecords, JudgedAsTheirArrayTextWouldBe) {
  // A line nested exactly kMaxJsonDepth levels. As an element of the records' array it lies one
  // level deeper, so a record that is accepted alone can be too deep in the array text.
  std::string deep_line;
  for (std::size_t i = 0; i < rurezor::schema::kMaxJsonDepth; ++i) deep_line += '[';
  for (std::size_t i = 0; i < rurezor::schema::kMaxJsonDepth; ++i) deep_line += ']';
  // The NULs are JSON escapes in keys and in values, so they appear only once the text is decoded.
  // Dropping one bracket pair from the deep line leaves room for the enclosing array, and the NUL
  // in the record after it is then what counts. The last text has no NUL and little depth.
  const std::string texts[] = {
      "{\"a\": \"x\\u0000y\"}\n{\"b\": 1}",
      "{\"k\\u0000\": 1}",
      "{\"a\": [1, {\"b\": \"\\u0000\"}]}\n{\"c\\u0000\": 2}",
      "{\"a\": 1}\n" + deep_line,
      "{}\n" + deep_line.substr(1, deep_line.size() - 2) + "\n{\"a\": \"\\u0000\"}",
      "{\"a\": 1}\n{\"b\": [2, 3]}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto records = rurezor::ingest::jsonl_records(text);
    ASSERT_TRUE(records) << records.error().message;
    auto array_text = jsonl_to_json_array(text);
    ASSERT_TRUE(array_text);
    // Parsing the array text gives the reference answer; fault_when_read_back must reach the same
    // verdict from the records alone, without writing that text.
    auto reparsed = rurezor::schema::parse_json(*array_text, {.refuse_nul = true});
    auto fault = rurezor::schema::fault_when_read_back(*records, {.refuse_nul = true});
    ASSERT_EQ(fault.has_value(), !reparsed.has_value()) << (fault ? fault->text : "");
    if (fault) {
      // The whole fault is compared, so it is not enough for both to fail.
      EXPECT_EQ(*fault, reparsed.error());
    }
  }
}

TEST(JsonExtractPath, WalksAndTexts) {
  const std::string doc =
      R"({"data": [{"a": 1}], "content": [{"text": "[{\"x\": 2}]"}], "0": 5, "s": "\"[1]\"",)"
      R"( "n": null, "w": "plain", "": {"e": true}})";
  struct Good {
    std::string path, value;
  };
  // A string that holds JSON is parsed on the way and at the end, so content.0.text gives an
  // array, while "plain" stays a string. This happens once only: "s" holds a quoted string whose
  // content is [1], and the result is that string, not an array. An index may have a plus sign or
  // leading zeros, and the empty segment in ".e" matches the empty key.
  const Good good[] = {
      {"data", R"([{"a":1}])"},
      {"content.0.text", R"([{"x":2}])"},
      {"content.+0.text", R"([{"x":2}])"},
      {"content.00.text", R"([{"x":2}])"},
      {"w", R"("plain")"},
      {"n", "null"},
      {"data.0.a", "1"},
      {".e", "true"},
      {"s", R"("[1]")"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.path);
    auto r = json_extract_path(doc, g.path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, g.value);
  }
  struct Bad {
    std::string path, message;
  };
  // A segment of digits always asks for an array: "0" fails on the outer object although a key "0"
  // exists. "-1" is no index and is looked up as a key, so on an array it reports that an object
  // was expected. The trailing dot in "data." adds an empty segment, which is a key too.
  const Bad bad[] = {
      {"0", "json_extract_path '0': at segment '0' (after ''): expected array, found object"},
      {"data.-1",
       "json_extract_path 'data.-1': at segment '-1' (after 'data'): expected object, found array"},
      {"data.1",
       "json_extract_path 'data.1': at segment '1' (after 'data'): array index 1 out of bounds "
       "(length 1)"},
      {"missing",
       "json_extract_path 'missing': at segment 'missing' (after ''): key not found in object"},
      {"w.x",
       "json_extract_path 'w.x': at segment 'x' (after 'w'): value is a string but not valid JSON"},
      {"s.0", "json_extract_path 's.0': at segment '0' (after 's'): expected array, found string"},
      {"data.",
       "json_extract_path 'data.': at segment '' (after 'data'): expected object, found array"},
      {"n.x", "json_extract_path 'n.x': at segment 'x' (after 'n'): expected object, found null"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    auto r = json_extract_path(doc, b.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SchemaMismatch);
    EXPECT_EQ(r.error().message, b.message);
  }
  // An empty path is one empty segment, not a request for the whole document.
  auto empty = json_extract_path("[1]", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "json_extract_path '': at segment '' (after ''): expected object, found array");
  // The document is parsed before the path is walked, so this message names no path or segment.
  auto invalid = json_extract_path("a,b\n1,2", "x");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("json_extract_path: file is not valid JSON: "));
}

TEST(Merge, TempNameAndTypeEquality) {
  // Spaces and hyphens become underscores, and the three numbers follow in the order they are
  // passed.
  EXPECT_EQ(merge_temp_table_name("Sales Data-2024", 42, 1700000000123456789ULL, 0),
            "__orvandb_merge_Sales_Data_2024_42_1700000000123456789_0");
  // A character of two bytes becomes one underscore, not two.
  EXPECT_EQ(merge_temp_table_name("Ventes_\xC3\xA9t\xC3\xA9", 1, 0, 3),
            "__orvandb_merge_Ventes__t__1_0_3");
  // A long table name is cut so that the whole stays within 63 bytes.
  EXPECT_EQ(merge_temp_table_name("extract_timing_failures", 123456, 1700000000123456789ULL, 7),
            "__orvandb_merge_extract_timing_fai_123456_1700000000123456789_7");
  // The fixed prefix takes 16 bytes and "_1_2_3" takes 6, which leaves 41 of the 63 for the table
  // name. The name is what gets cut; the numbers that tell two temporary tables apart stay whole.
  EXPECT_EQ(merge_temp_table_name(std::string(63, 'x'), 1, 2, 3).size(), 63U);
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Synonyms are equal whatever their letter case. For NUMERIC the precision and scale count but
  // the space after the comma does not, while the length in VARCHAR(20) is ignored against TEXT.
  const Case cases[] = {
      {"INT8", "BIGINT", true},
      {"FLOAT8", "DOUBLE PRECISION", true},
      {"varchar", "TEXT", true},
      {"BIGINT", "INT", false},
      {"TEXT", "DATE", false},
      {"NUMERIC(18,2)", "NUMERIC(38,0)", false},
      {"NUMERIC(38, 0)", "NUMERIC(38,0)", true},
      {"VARCHAR(20)", "TEXT", true},
      {"bpchar", "INT", true},
      {"INTERVAL", "INTERVAL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(sql_types_equal(c.a, c.b), c.equal);
  }
}

TEST(RewriteTableReferences, TokensOnly) {
  using rurezor::server::tools::rewrite_table_references;
  struct Case {
    std::string sql, table, rewritten;
  };
  // A name before a dot is the table and is replaced, as in data.x; after a dot it is a column and
  // stays, as in d.data. Strings, dollar quotes and comments are left alone, and block comments
  // nest, so the one shown ends at its second closing mark. Letter case must match: Sales is not
  // sales. A quoted name with a dot in it is one token, and an empty table name changes nothing.
  const Case cases[] = {
      {"SELECT * FROM data", "data", R"(SELECT * FROM "_t_1")"},
      {"SELECT metadata, 'data' FROM data -- data", "data",
       R"(SELECT metadata, 'data' FROM "_t_1" -- data)"},
      {R"(SELECT d.data FROM "data" d)", "data", R"(SELECT d.data FROM "_t_1" d)"},
      {"SELECT data.x FROM data", "data", R"(SELECT "_t_1".x FROM "_t_1")"},
      {"SELECT * FROM Sales", "sales", "SELECT * FROM Sales"},
      {R"(SELECT * FROM "sales.2024")", "sales.2024", R"(SELECT * FROM "_t_1")"},
      {"SELECT $$data$$, E'data', /* data /* data */ */ 1 FROM data", "data",
       R"(SELECT $$data$$, E'data', /* data /* data */ */ 1 FROM "_t_1")"},
      {"SELECT 1", "", "SELECT 1"},
      {"SELECT 'it''s data' FROM data", "data", R"(SELECT 'it''s data' FROM "_t_1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The new name is passed bare, and the rewriting puts the quotes around it.
    EXPECT_EQ(rewrite_table_references(c.sql, c.table, "_t_1"), c.rewritten);
  }
}

}  // namespace
