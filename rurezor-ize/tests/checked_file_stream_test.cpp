// GCC 12 warns falsely of overlapping copies in inlined string
// concatenations at -O3 (a known fault of its -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "ingest/checked_file_stream.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace rurezor::ingest;
namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

constexpr std::size_t kChunk = CheckedFileStream::kChunk;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("rz-file-stream") {}
};

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// What a stream gave, a piece at a time; each piece is checked to hold
// whole characters as it is taken.
struct Given {
  std::string text;
  std::size_t pieces = 0;
};

Given read_through(CheckedFileStream& stream, const auto& between_pieces) {
  Given given;
  while (stream.sgetc() != CheckedFileStream::traits_type::eof()) {
    const std::string_view piece = stream.piece();
    EXPECT_TRUE(utf8::is_valid(piece)) << "piece " << given.pieces;
    std::string taken(piece.size(), '\0');
    EXPECT_EQ(stream.sgetn(taken.data(), static_cast<std::streamsize>(taken.size())),
              static_cast<std::streamsize>(taken.size()));
    given.text += taken;
    EXPECT_EQ(stream.taken(), given.text.size());
    between_pieces(++given.pieces);
  }
  return given;
}

Given read_through(CheckedFileStream& stream) {
  return read_through(stream, [](std::size_t) {});
}

// Every byte of a UTF-8 file reaches the parser, in pieces of whole
// characters, whatever characters meet the window's edges: one of two,
// three or four bytes cut by a piece's end, pieces with no ASCII byte at
// all, a file of nothing.
TEST(CheckedFileStream, GivesEveryByteInWholeCharacters) {
  const struct {
    std::string name, text;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"ASCII over several pieces", std::string(3 * kChunk + 7, 'x')},
      {"two bytes cut by the first piece", std::string(kChunk - 1, 'x') + "\xC3\xA9" + "y"},
      {"three bytes cut by the first piece", std::string(kChunk - 2, 'x') + "\xE4\xB8\xAD" + "y"},
      {"four bytes cut by the first piece",
       std::string(kChunk - 3, 'x') + "\xF0\x9F\x98\x80" + "y"},
      {"a character ends the first piece", std::string(kChunk - 2, 'x') + "\xC3\xA9"},
      {"no ASCII byte at all", repeated("\xC3\xA9", 3 * kChunk)},
      {"mixed widths, no ASCII byte",
       repeated("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 3 * kChunk + 5)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("f.json", c.text);
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    CheckedFileStream stream(*window);
    const Given given = read_through(stream);
    EXPECT_FALSE(stream.fault()) << stream.fault()->text;
    EXPECT_TRUE(given.text == c.text) << given.text.size() << " of " << c.text.size();
    EXPECT_EQ(stream.sgetc(), CheckedFileStream::traits_type::eof());
  }
}

// Bytes that are not UTF-8 end the stream with the fault kept, and nothing
// from the piece that holds them reaches the parser: where a piece's end
// cuts them, at the file's end, after a long run without ASCII.
TEST(CheckedFileStream, EndsAtTextThatIsNotUtf8) {
  const struct {
    std::string name, text;
    std::size_t bad;  // the offset of the first byte that is not UTF-8
  } cases[] = {
      {"a lead byte without its continuation across the first piece",
       std::string(kChunk - 1, 'x') + "\xC3(" + "y", kChunk - 1},
      {"a continuation byte alone at the next piece's start",
       std::string(kChunk, 'x') + "\x80" + "y", kChunk},
      {"five continuation bytes across the first piece",
       std::string(kChunk - 2, 'x') + "\xC3\xA9\x80\x80\x80" + "y", kChunk},
      {"a character cut by the file's end", std::string(10, 'x') + "\xE2\x82", 10},
      {"after a long run without ASCII", repeated("\xC3\xA9", 2 * kChunk) + "\xFF", 2 * kChunk},
      {"the first byte", "\xFF{}", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("f.json", c.text);
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    CheckedFileStream stream(*window);
    const Given given = read_through(stream);
    ASSERT_TRUE(stream.fault());
    EXPECT_EQ(stream.fault()->kind, ReadFaultKind::NotUtf8) << stream.fault()->text;
    EXPECT_LE(given.text.size(), c.bad);
    EXPECT_TRUE(c.text.starts_with(given.text));
    EXPECT_EQ(stream.sgetc(), CheckedFileStream::traits_type::eof());
  }
}

// A parser that stops early learns from `drain` whether the rest of the
// file reads; a file that changes while it is read is read as the open
// file now is: cut short, the stream ends where the file now ends; grown,
// the stream goes on to the new end; either way what it gives is checked.
TEST(CheckedFileStream, DrainsAndFollowsTheOpenFile) {
  TempDir dir;
  {
    const fs::path file = dir.write("late.json", "{}" + std::string(3 * kChunk, ' ') + "\xFF");
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    CheckedFileStream stream(*window);
    ASSERT_EQ(stream.sgetc(), '{');
    EXPECT_FALSE(stream.fault());
    stream.drain();
    ASSERT_TRUE(stream.fault());
    EXPECT_EQ(stream.fault()->kind, ReadFaultKind::NotUtf8);
  }
  const std::string text = std::string(4 * kChunk, 'x');
  {
    const fs::path file = dir.write("shrinks.json", text);
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    CheckedFileStream stream(*window);
    const Given given = read_through(stream, [&](std::size_t pieces) {
      if (pieces == 1) fs::resize_file(file, 2 * kChunk);
    });
    EXPECT_FALSE(stream.fault());
    EXPECT_EQ(given.text, text.substr(0, 2 * kChunk));
  }
  {
    const fs::path file = dir.write("grows.json", text);
    auto window = TextFileWindow::open(file);
    ASSERT_TRUE(window);
    CheckedFileStream stream(*window);
    const Given given = read_through(stream, [&](std::size_t pieces) {
      if (pieces == 1) std::ofstream(file, std::ios::binary | std::ios::app) << "\xC3\xA9\xFF";
    });
    ASSERT_TRUE(stream.fault());
    EXPECT_EQ(stream.fault()->kind, ReadFaultKind::NotUtf8);
    EXPECT_TRUE(given.text.size() <= text.size() + 2 &&
                (text + "\xC3\xA9").starts_with(given.text));
  }
}

}  // namespace
