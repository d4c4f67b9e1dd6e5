// The sample read in pieces at once must answer as a reading from the start
// does, wherever the cuts fall: inside quoted line ends, between CR and LF,
// among blank lines, after a byte-order mark.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/csv_sample.hpp"
#include "schema/csv_pieces.hpp"
#include "schema/csv_reader.hpp"
#include "schema/inference.hpp"
#include "schema/widening.hpp"

namespace {

using namespace rurezor::schema;
using Records = std::vector<std::vector<std::string>>;

// Records after the header as a reading from the start meets them; none
// when it meets a record of another width (or no header).
std::optional<Records> from_start(std::string_view text, char delimiter) {
  Records out;
  CsvReader reader(text, delimiter);
  if (reader.next() != CsvReader::Step::Record) return std::nullopt;
  for (;;) {
    const auto step = reader.next();
    if (step == CsvReader::Step::End) return out;
    if (step == CsvReader::Step::Fault) return std::nullopt;
    out.emplace_back(reader.fields().begin(), reader.fields().end());
  }
}

std::optional<Records> in_pieces(std::string_view text, char delimiter, std::size_t pieces) {
  std::vector<Records> seen(pieces);
  const CsvPieceVisitor visitor{
      [&](std::size_t piece) { seen[piece].clear(); },
      [&](std::size_t piece, const std::vector<std::string_view>& fields) {
        seen[piece].emplace_back(fields.begin(), fields.end());
      }};
  if (!read_csv_pieces(text, delimiter, pieces, visitor)) return std::nullopt;
  Records out;
  for (auto& piece : seen)
    for (auto& r : piece) out.push_back(std::move(r));
  return out;
}

// A text of many short records whose quoted cells hold line ends (LF, CR LF,
// lone CR), doubled quotes and delimiters, with blank lines between some
// records, so that the cuts of any piece count fall into each of them.
std::string tricky_text(const std::string& line_end, bool blank_lines, char delimiter = ',') {
  std::string t = fmt::format("n{0}note{0}v{1}", delimiter, line_end);
  std::uint32_t seed = 7;
  const auto next = [&] {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) & 0x7FFF;
  };
  static const char* const kNotes[] = {"\"a\nb\"",    "\"x\r\ny,z\"", "plain", "\"say \"\"hi\"\"\"",
                                       "\"\n\n\n\"",  "\"r\rs\"",     "\"\"",  " NA ",
                                       "\"\n\"\"\n\""};
  for (int i = 0; i < 300; ++i) {
    t += std::to_string(next() % 2000 - 1000);
    t += delimiter;
    t += kNotes[next() % std::size(kNotes)];
    t += delimiter;
    t += (i % 37 == 0) ? "null " : std::to_string(next());
    t += line_end;
    if (blank_lines && i % 5 == 0) t += line_end + line_end;
  }
  return t;
}

std::vector<std::string> texts() {
  std::vector<std::string> out{
      tricky_text("\n", false),
      tricky_text("\r\n", true),
      tricky_text("\r", true),
      "\xEF\xBB\xBF" + tricky_text("\n", true),
      tricky_text("\n", false).substr(0, 4000),  // cut inside a record
      "a,b\n",
      "a,b",
      "a,b\n\n\n",
      "a,b\n1,2",
      "a,b\n\"\n\n\n\n\n\n\n\n\n\n\n\n\",2\n3,4\n",
      "\"a\nb\",c\r\n1,2\r\n3,4\r\n",
  };
  // The text ends inside an open quote.
  out.push_back(tricky_text("\n", false) + "5,\"open\n1,2\n3,4\n");
  return out;
}

TEST(ReadCsvPieces, MeetTheRecordsOfAReadingFromTheStart) {
  std::size_t faults = 0;
  for (const auto& text : texts()) {
    const auto expected = from_start(text, ',');
    faults += expected ? 0 : 1;
    for (std::size_t pieces : {1, 2, 3, 5, 8, 13, 31, 64})
      EXPECT_EQ(in_pieces(text, ',', pieces), expected)
          << pieces << " pieces of " << text.substr(0, 40);
  }
  EXPECT_EQ(faults, 2U);  // the cut record and the open quote
  const std::string tabs = tricky_text("\n", true, '\t');
  ASSERT_TRUE(from_start(tabs, '\t').has_value());
  for (std::size_t pieces : {2, 7, 29})
    EXPECT_EQ(in_pieces(tabs, '\t', pieces), from_start(tabs, '\t'));
}

TEST(ReadCsvPieces, ARecordOfAnotherWidthOrNoHeaderIsLeftToTheCaller) {
  std::string late = tricky_text("\n", false) + "1,2\n";
  std::string early = "n,note,v\n1,2\n" + tricky_text("\n", false).substr(9);
  for (std::size_t pieces : {1, 2, 6, 40}) {
    EXPECT_FALSE(in_pieces(late, ',', pieces).has_value()) << pieces;
    EXPECT_FALSE(in_pieces(early, ',', pieces).has_value()) << pieces;
    EXPECT_FALSE(in_pieces("", ',', pieces).has_value()) << pieces;
    EXPECT_FALSE(in_pieces("\n\n", ',', pieces).has_value()) << pieces;
  }
}

std::string widened_types(std::string_view text, std::size_t pieces) {
  auto columns = infer_csv_schema(text);
  if (!columns) return "infer: " + columns.error().message;
  if (auto r = widen_numeric_columns(text, *columns, ',', pieces); !r)
    return "widen: " + r.error().message;
  std::string out;
  for (const auto& c : *columns) out += c.type_name + ";";
  return out;
}

TEST(WidenNumericColumnsInPieces, AnswersAsOneReadingDoes) {
  // Types change after the inference's 1,000 records, at every place a cut
  // may fall; quoted line ends stand between.
  std::string body;
  for (int i = 0; i < 1500; ++i)
    body += std::to_string(i) + ",\"q\n" + std::to_string(i) + "\",7\n";
  const std::string head = "a,b,c\n";
  const std::vector<std::string> cases{
      head + body,
      head + body + "3000000000,x,7\n",
      head + body + "1.5,x,7\n",
      head + body + "99999999999999999999,x,7\n",
      head + body + "-99999999999999999999999999999999999999999,x,7\n",
      head + body + "word,x,7\n",
      head + body + " NA ,x,\n",
      head + body + "1,2\n",  // a fault's text names its record and line
      head + body.substr(0, body.size() / 2) + "4000000000,x,7\n" + body.substr(body.size() / 2),
  };
  for (const auto& text : cases) {
    const std::string expected = widened_types(text, 1);
    for (std::size_t pieces : {2, 3, 8, 17, 50})
      EXPECT_EQ(widened_types(text, pieces), expected) << pieces << " pieces";
  }
}

TEST(CsvNullTextsInPieces, TheSameTextsInTheSameOrder) {
  // More padded spellings than are kept, spread over the text, some in a
  // record after a quoted line end; the first ones met are kept.
  std::string text = "a,b\n";
  for (int i = 0; i < 400; ++i) {
    const std::string pad(static_cast<std::size_t>(1 + i % 70), ' ');
    text += fmt::format("{},{}{}{}\n", i % 3 == 0 ? std::string("\"x\ny\"") : std::to_string(i),
                        pad, i % 2 ? "NA" : "null", i % 4 ? "" : " ");
  }
  const std::vector<std::string> cases{text, text + "1,2,3\n", "\xEF\xBB\xBF" + text,
                                       "a,b\n NA ,\"\n null\"\n"};
  for (const auto& t : cases) {
    const auto expected = rurezor::ingest::csv_null_texts(t, ',', 1);
    for (std::size_t pieces : {2, 5, 16, 60})
      EXPECT_EQ(rurezor::ingest::csv_null_texts(t, ',', pieces), expected) << pieces << " pieces";
  }
  EXPECT_EQ(rurezor::ingest::csv_null_texts(text, ',', 1).size(),
            21 + rurezor::ingest::kMaxPaddedNullTexts);
}

// The columns and null texts a load takes from one reading of its sample.
std::string sample_answer(std::string_view text, std::size_t pieces) {
  rurezor::ingest::LoadRequest request;
  request.table = "t";
  auto sample = rurezor::ingest::read_csv_sample(text, request, ',', pieces);
  if (!sample) return "error: " + sample.error().message;
  std::string out;
  for (const auto& c : sample->columns) out += c.name + " " + c.type_name + ";";
  for (const auto& t : sample->null_texts) out += "[" + t + "]";
  return out;
}

TEST(ReadCsvSample, OneReadingAnswersAsTheTwoDid) {
  std::string body;
  for (int i = 0; i < 1500; ++i)
    body += fmt::format("{},\"q\n{}\",{}\n", i, i, i % 9 == 0 ? "  NA" : "7");
  const std::string head = "a,b,c\n";
  const std::vector<std::string> cases{
      head + body,
      head + body + "3000000000,x,7\n",
      head + body + "1.5, null,7\n",
      head + body + "1,2\n",  // a fault in a text with integer columns
      // a fault past the inference's records where no column is an integer
      "a,b\n" +
          [] {
            std::string rows;
            for (int i = 0; i < 1500; ++i) rows += " NA ,\"y\n\"\n";
            return rows;
          }() +
          "1,2,3\n x\n",
      "\xEF\xBB\xBF" + head + body,
      tricky_text("\r\n", true),
  };
  for (const auto& text : cases) {
    // As the widening and the null texts answered when each read the text.
    std::string expected;
    if (auto columns = infer_csv_schema(text); !columns) {
      expected = "error: " + columns.error().message;
    } else if (auto widened = widen_numeric_columns(text, *columns, ',', 1); !widened) {
      expected = "error: " + widened.error().message;
    } else {
      for (const auto& c : *columns) expected += c.name + " " + c.type_name + ";";
      for (const auto& t : rurezor::ingest::csv_null_texts(text, ',', 1)) expected += "[" + t + "]";
    }
    EXPECT_EQ(sample_answer(text, 1), expected);
    for (std::size_t pieces : {2, 5, 16, 50})
      EXPECT_EQ(sample_answer(text, pieces), expected) << pieces << " pieces";
  }
  EXPECT_NE(sample_answer(cases[3], 1).find("error: CSV parse error"), std::string::npos);
}

}  // namespace
