/*
 * Holds the direct row writer to the text that the slower JSON tree produces, byte for byte.
 * Hand-built wire rows go through both roads, and the texts and the compact sizes are compared.
 * Further tests split the rows into chunks for the worker threads and compare with a single
 * writer, then run queries on a real engine and compare with its JSON rows. Expected texts are not
 * spelled out: the tree is the reference, so a change in its output changes what these tests
 * demand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answers/escaped_row_workers.hpp"
#include "answers/escaped_rows.hpp"
#include "answers/json_rows.hpp"
#include "engine_test_support.hpp"
#include "platform/mcp/json_rpc.hpp"

namespace {

using namespace rurezor::engine;
using orvandb::core::types::SqlType;
using rurezor::engine::testing::EngineSuite;
using Kind = SqlType::Kind;
using platform::mcp::dump_compact;
using platform::mcp::dump_pretty;

// A DataRow body: per field a big-endian length (-1 = NULL) and its bytes.
class RowBytes {
 public:
  // The length goes out highest byte first: a payload of 258 bytes starts with 0, 0, 1, 2. The
  // methods return the row itself so that fields can be chained.
  RowBytes& field(std::vector<unsigned char> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) bytes_.push_back(static_cast<std::byte>((n >> shift) & 0xFF));
    for (auto b : payload) bytes_.push_back(static_cast<std::byte>(b));
    ++fields_;
    return *this;
  }
  RowBytes& text(std::string_view s) { return field({s.begin(), s.end()}); }
  RowBytes& null() {
    // Four FF bytes are -1 as a signed 32-bit length, which marks NULL and has no payload after
    // it. It still counts as a field.
    for (int i = 0; i < 4; ++i) bytes_.push_back(std::byte{0xFF});
    ++fields_;
    return *this;
  }
  // Adds bytes without counting a field, which lets a test build a row whose contents and field
  // count disagree.
  RowBytes& raw(std::vector<unsigned char> b) {
    for (auto x : b) bytes_.push_back(static_cast<std::byte>(x));
    return *this;
  }
  std::span<const std::byte> span() const { return bytes_; }
  std::uint16_t fields() const { return fields_; }

 private:
  std::vector<std::byte> bytes_;
  std::uint16_t fields_ = 0;
};

template <class T>
std::vector<unsigned char> le(T v) {
  // Copies the value in the machine's own byte order, which gives the little-endian payload on a
  // little-endian host.
  std::vector<unsigned char> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The answer text as the JSON tree road writes it: row objects, the
// pretty-printed {"result": [...]} and that text as a JSON string.
std::string tree_text(const std::vector<RowColumn>& columns, const std::vector<RowBytes>& rows,
                      std::size_t& compact_size) {
  RowObjectBuilder builder(columns);
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(builder.build(row.span(), row.fields()));
  // The size is that of the array alone, without the "result" wrapper or indentation, and is taken
  // before the array is moved away.
  compact_size = dump_compact(array).size();
  Json top = Json::object();
  top["result"] = std::move(array);
  // Dumping twice is intended: the pretty text becomes a JSON string, so its line feeds turn into
  // \n and its quotes into \".
  return dump_compact(Json(dump_pretty(top)));
}

std::string written_text(const std::vector<RowColumn>& columns, const std::vector<RowBytes>& rows,
                         std::size_t& compact_size) {
  EscapedRowWriter writer(columns);
  EscapedRowsCount count;
  // The writer produces only the rows, so the frame around them is spelled here in its already
  // escaped form, with the outer quotes of the JSON string.
  std::string out = "\"{\\n  \\\"result\\\": [";
  for (const auto& row : rows) writer.append(row.span(), row.fields(), out, count);
  // An empty array is printed as [] on one line, so the closing bracket gets a line of its own
  // only after at least one row.
  out += count.written > 0 ? "\\n  ]" : "]";
  out += "\\n}\"";
  compact_size = count.compact_size;
  EXPECT_EQ(count.written, rows.size());
  return out;
}

// Equal texts, or where they part (a whole answer would drown the report).
void expect_same_text(const std::string& written, const std::string& tree) {
  if (written == tree) return;
  std::size_t at = 0;
  while (at < written.size() && at < tree.size() && written[at] == tree[at]) ++at;
  // The report shows 80 bytes starting 40 before the difference: a mismatch at byte 100 prints
  // from byte 60, one at byte 25 from the start.
  const std::size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << "texts part at byte " << at << "\n written: " << written.substr(from, 80)
                << "\n    tree: " << tree.substr(from, 80);
}

void expect_same_as_tree(const std::vector<RowColumn>& columns, const std::vector<RowBytes>& rows) {
  std::size_t tree_size = 0, written_size = 0;
  const std::string tree = tree_text(columns, rows, tree_size);
  expect_same_text(written_text(columns, rows, written_size), tree);
  EXPECT_EQ(written_size, tree_size);
}

std::vector<unsigned char> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(EscapedRowWriter, EveryValueKindAsTheTreeWritesIt) {
  struct Case {
    const char* name;
    SqlType type;
    std::vector<unsigned char> payload;
  };
  // Besides ordinary values, the list holds payloads that a type cannot take as they are: 8 bytes
  // for a 4-byte integer, 4 for an 8-byte numeric, broken UTF-8, NaN and infinity. The writer has
  // to treat each of them just as the tree does.
  const Case cases[] = {
      {"bool t", SqlType(Kind::Bool), {'t'}},
      {"bool f", SqlType(Kind::Bool), {0}},
      {"bool other byte", SqlType(Kind::Bool), {'x'}},
      {"bigint", SqlType(Kind::BigInt), le<std::int64_t>(INT64_MIN)},
      {"integer", SqlType(Kind::Int), le<std::int32_t>(-7)},
      {"integer wrong width", SqlType(Kind::Int), le<std::int64_t>(5)},
      {"smallint", SqlType(Kind::SmallInt), le<std::int16_t>(-2)},
      {"real", SqlType(Kind::Real), le<float>(0.1f)},
      {"double whole", SqlType(Kind::Double), le<double>(100.0)},
      {"double large", SqlType(Kind::Double), le<double>(1e20)},
      {"double huge", SqlType(Kind::Double), le<double>(1.7976931348623157e308)},
      {"double small", SqlType(Kind::Double), le<double>(1e-7)},
      {"double subnormal", SqlType(Kind::Double), le<double>(5e-324)},
      {"double negative zero", SqlType(Kind::Double), le<double>(-0.0)},
      {"double nan", SqlType(Kind::Double), le<double>(std::nan(""))},
      {"double infinity", SqlType(Kind::Double), le<double>(-HUGE_VAL)},
      {"numeric", SqlType::numeric_unchecked(10, 2), le<std::int64_t>(-1250)},
      {"numeric whole", SqlType::numeric_unchecked(10, 0), le<std::int64_t>(42)},
      {"numeric wrong width", SqlType::numeric_unchecked(10, 0), le<std::int32_t>(42)},
      {"date", SqlType(Kind::Date), le<std::uint32_t>(2451545 + 8825)},
      {"date early", SqlType(Kind::Date), le<std::uint32_t>(1721426)},
      {"date out of range", SqlType(Kind::Date), le<std::uint32_t>(10)},
      {"timestamp", SqlType(Kind::Timestamp), le<std::int64_t>(211813488000000000LL + 123)},
      {"timestamp extreme", SqlType(Kind::Timestamp), le<std::int64_t>(INT64_MAX)},
      {"timestamptz", SqlType(Kind::TimestampTz), le<std::int64_t>(211813488000000000LL)},
      {"text plain", SqlType(Kind::Text), bytes_of("plain words")},
      {"text escapes", SqlType(Kind::Text), bytes_of("q\"b\\s/n\nr\rt\tb\bf\f\x01\x1f\x7f")},
      {"text unicode", SqlType(Kind::Text), bytes_of("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"text empty", SqlType(Kind::Text), {}},
      {"text invalid utf-8", SqlType(Kind::Text), {0xC3, 0x28}},
      {"json text", SqlType(Kind::Json), bytes_of("{\"a\": [1, \"\\u0000\"]}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value and NULL swap places between the two rows, so each value is written both as the
    // first and as the last member of an object.
    std::vector<RowBytes> rows(2);
    rows[0].field(c.payload).null();
    rows[1].null().field(c.payload);
    expect_same_as_tree({{"v", 0, c.type}, {"w", 1, c.type}}, rows);
  }
}

TEST(EscapedRowWriter, ShapesOfColumnListsAndRows) {
  const SqlType big(Kind::BigInt), text(Kind::Text);
  struct Case {
    const char* name;
    std::vector<RowColumn> columns;
    std::vector<RowBytes> rows;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", {{"a", 0, big}}, {}});
  // The objects are empty here, yet there are still two of them to write and count.
  cases.push_back({"no columns", {}, std::vector<RowBytes>(2)});
  {
    std::vector<RowBytes> rows(1);
    rows[0].field(le<std::int64_t>(1)).field(le<std::int64_t>(2)).field(le<std::int64_t>(3));
    // An object has one member per name, so the writer must settle the repeated "a" as the tree
    // does, both in its place and in its value. The next case adds a different type for the second
    // "a", so the value has to be read with the type of the column it comes from.
    cases.push_back({"duplicate name", {{"a", 0, big}, {"b", 1, big}, {"a", 2, big}}, rows});
  }
  {
    std::vector<RowBytes> rows(1);
    rows[0].text("x").field(le<std::int64_t>(2));
    cases.push_back({"duplicate name of another type", {{"a", 0, text}, {"a", 1, big}}, rows});
  }
  {
    std::vector<RowBytes> rows(2);
    // The length promises 9 bytes but only one follows, and raw leaves the field count at 1. The
    // other row has a single NULL for three columns. Neither may lead to a read past the row's
    // bytes.
    rows[0].field(le<std::int64_t>(9)).raw({0, 0, 0, 9, 'x'});  // runs past the row
    rows[1].null();
    cases.push_back(
        {"truncated and short rows", {{"a", 0, big}, {"b", 1, text}, {"c", 2, text}}, rows});
  }
  {
    std::vector<RowBytes> rows(1);
    rows[0].field(le<std::int64_t>(1)).text("second");
    // Columns are written in list order but read by position: "s" takes the second field and "n"
    // the first. Position 7 lies beyond the two fields of the row.
    cases.push_back(
        {"positions out of order", {{"s", 1, text}, {"n", 0, big}, {"m", 7, big}}, rows});
  }
  {
    std::vector<RowBytes> rows(1);
    rows[0].field(le<std::int64_t>(1)).field(le<std::int64_t>(2)).field(le<std::int64_t>(3));
    // Column names need the same care as values: quotes, a line feed, a backslash, a control
    // character and a byte that is not valid UTF-8.
    cases.push_back({"keys that need escaping",
                     {{"a \"quoted\"\n\\key", 0, big}, {"\x01", 1, big}, {"bad \xff key", 2, big}},
                     rows});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_tree(c.columns, c.rows);
  }
}

TEST(EscapedRowWriter, RandomTextsAsTheTreeWritesThem) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937 random(25);
  // Multi-byte characters are kept whole, so any mixture is valid UTF-8. The piece made of a
  // backslash and "u" looks like an escape but is plain text whose backslash must itself be
  // escaped.
  const std::string pieces[] = {
      "a", "\"", "\\", "\n",  "\x02",      "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "/", " ",  "\t", "\\u", "0123456789"};
  std::vector<RowBytes> rows(200);
  for (auto& row : rows) {
    for (int column = 0; column < 3; ++column) {
      std::string s;
      // From 0 to 39 pieces, so empty texts can occur as well.
      const auto length = random() % 40;
      for (std::size_t i = 0; i < length; ++i) s += pieces[random() % std::size(pieces)];
      row.text(s);
    }
  }
  const SqlType text(Kind::Text);
  expect_same_as_tree({{"x", 0, text}, {"y", 1, text}, {"z", 2, text}}, rows);
}

// Numerics of every scale up to past what doubles hold exactly, with
// unscaled values around the largest integer a double holds exactly and of
// both widths: the number the tree writes, or the text.
TEST(EscapedRowWriter, NumericsAsTheTreeWritesThem) {
  std::mt19937_64 random(7);
  for (int scale = 0; scale <= 30; ++scale) {
    std::vector<RowBytes> rows;
    for (int i = 0; i < 300; ++i) {
      std::int64_t v = static_cast<std::int64_t>(random());
      // The shifts spread the sizes: by 40 leaves small numbers, by 10 leaves numbers up to about
      // 2^53, and the remaining third keeps all 64 bits.
      if (i % 3 == 0) v >>= 40;
      if (i % 3 == 1) v >>= 10;
      // These picks override the shifts so that the edges are sure to appear at every scale: i = 0
      // gives 2^53 and i = 50 gives 2^53 - 1.
      if (i % 50 == 0) v = (std::int64_t{1} << 53) + (i % 100 == 0 ? 0 : -1);
      if (i % 50 == 1) v = -(std::int64_t{1} << 53) + 1;
      if (i % 50 == 2) v = 0;
      auto& row = rows.emplace_back();
      row.field(le<std::int64_t>(v));
      // The same value in 16 bytes, high half its sign.
      std::vector<unsigned char> wide = le<std::int64_t>(v);
      // Sign extension: a negative value is continued with FF bytes and others with zeros, so both
      // widths hold the same number.
      const auto high = le<std::int64_t>(v < 0 ? -1 : 0);
      wide.insert(wide.end(), high.begin(), high.end());
      row.field(wide);
    }
    SCOPED_TRACE(scale);
    const SqlType type = SqlType::numeric_unchecked(38, scale);
    expect_same_as_tree({{"n", 0, type}, {"w", 1, type}}, rows);
  }
}

// Doubles as the tree spells them: every decimal of up to two places around
// where the layouts change (whole numbers, below one, the largest before the
// exponent form) and past the short forms, then doubles of every exponent.
TEST(EscapedRowWriter, DoublesAsTheTreeWritesThem) {
  std::vector<double> values;
  for (double scale : {1.0, 10.0, 100.0}) {
    // Dividing the whole range by 100 gives every hundredth from -300.00 to 300.00; dividing by 10
    // gives every tenth from -3000 to 3000.
    for (std::int64_t m = -30000; m <= 30000; ++m) values.push_back(static_cast<double>(m) / scale);
  }
  for (double base : {1e13, 1e15, 0x1p50 / 100, 0x1p50, 0x1p53}) {
    for (int i = -300; i <= 300; ++i) {
      values.push_back(base + i);
      values.push_back((base + i) / 100);
      // nextafter takes the closest double below base / 100, so these values sit just beside a
      // short decimal and must not be rounded to it.
      values.push_back(std::nextafter(base / 100, 0.0) + i * 0.01);
    }
  }
  for (double v :
       {0.01, 0.009999999999999998, 0.1 + 0.2, 1e-5, 5e-324, -0.0, 1.7976931348623157e308,
        999999999999999.9, 999999999999999.0, 123456789012345.67}) {
    values.push_back(v);
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 60000; ++i) {
    const auto bits = random();
    double v = 0;
    // Random bits read as a double reach exponents that random decimals would miss. NaN and
    // infinity are dropped here; the test of value kinds covers them.
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Decimals of a few more places, as measurements come.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 2000000) - 1000000) /
                     std::pow(10.0, static_cast<double>(random() % 6)));
  }
  constexpr std::size_t kColumns = 50;
  std::vector<RowColumn> columns;
  for (std::size_t c = 0; c < kColumns; ++c) {
    std::string name = "d";
    name += std::to_string(c);
    columns.push_back({name, c, SqlType(Kind::Double)});
  }
  std::vector<RowBytes> rows;
  for (std::size_t i = 0; i < values.size(); i += kColumns) {
    auto& row = rows.emplace_back();
    for (std::size_t c = 0; c < kColumns; ++c) {
      // The last row is filled up with 0.5 when the values run out, so every row has all fifty
      // fields.
      row.field(le<double>(i + c < values.size() ? values[i + c] : 0.5));
    }
  }
  expect_same_as_tree(columns, rows);
}

// Rows past the size written at once: a long text with every byte that
// needs escaping, cut into pieces, and the members around it.
TEST(EscapedRowWriter, LongTextsAsTheTreeWritesThem) {
  std::string long_text;
  // Three rounds add 2 + 5 + 5 = 12 bytes, and 40000 rounds give 159998 bytes. Quotes,
  // backslashes, control characters and two-byte characters keep recurring, so cuts at different
  // places come close to all of them.
  for (int i = 0; i < 40000; ++i) long_text += i % 3 == 0 ? "\x01\"" : "ab\\\xc3\xa9";
  std::vector<RowBytes> rows(3);
  rows[0].field(le<std::int64_t>(1)).text(long_text).field(le<double>(2.5));
  rows[1].field(le<std::int64_t>(2)).null().field(le<double>(-0.25));
  // 9999 bytes are 833 full cycles of 12 and 3 more, so the cut falls after an "a" and does not
  // split a two-byte character.
  rows[2].field(le<std::int64_t>(3)).text(long_text.substr(0, 9999)).null();
  expect_same_as_tree({{"id", 0, SqlType(Kind::BigInt)},
                       {"t", 1, SqlType(Kind::Text)},
                       {"d", 2, SqlType(Kind::Double)}},
                      rows);
}

// Rows [from, to) as a chunk of the wire client, in one batch's storage.
orvandb::Chunk chunk_of(const std::vector<RowBytes>& rows, std::size_t from, std::size_t to) {
  auto storage = std::make_shared<orvandb::core::RowBatch::Storage>();
  for (std::size_t i = from; i < to; ++i) {
    const auto cells = rows[i].span();
    // The offset is the size of the byte store before this row's bytes are appended, so the entry
    // has to be pushed before the insert.
    storage->rows.push_back({storage->bytes.size(), cells.size(), rows[i].fields()});
    storage->bytes.insert(storage->bytes.end(), cells.begin(), cells.end());
  }
  orvandb::Chunk chunk;
  // The rows share one storage and differ only in their index, which counts from 0 within the
  // chunk and not from the position in the source rows.
  for (std::size_t k = 0; k < to - from; ++k)
    chunk.emplace_back(orvandb::Row::Binary{storage, k}, nullptr);
  return chunk;
}

// However the chunks come (at once, with pauses that let every worker fall
// idle and need waking again, a first chunk small enough for the reading
// thread, sizes at random), the text is the one a single writer makes, and
// every run ends.
TEST(EscapedRowWorkers, TheSameTextHoweverTheChunksArrive) {
  const std::vector<RowColumn> columns = {{"id", 0, SqlType(Kind::BigInt)},
                                          {"t", 1, SqlType(Kind::Text)},
                                          {"d", 2, SqlType(Kind::Double)}};
  std::vector<RowBytes> rows(3000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string text = i % 5 == 0 ? "say \"hi\"\n" : "row";
    text += std::to_string(i);
    rows[i]
        .field(le<std::int64_t>(static_cast<std::int64_t>(i)))
        .text(text)
        .field(le<double>(i / 8.0));
  }
  std::string expected;
  EscapedRowsCount expected_count;
  {
    // The reference is one writer that takes all rows in order. It adds no outer brackets, so its
    // text can be compared directly with the joined pieces.
    EscapedRowWriter writer(columns);
    for (const auto& row : rows) writer.append(row.span(), row.fields(), expected, expected_count);
  }
  struct Pattern {
    const char* name;
    std::size_t first;  // rows of the first chunk
    std::size_t size;   // rows of the others; 0: at random up to 600
    int pause_every;    // chunks between pauses; 0: none
  };
  const Pattern patterns[] = {{"at once", 256, 256, 0},
                              {"pauses", 256, 256, 3},
                              {"small first chunk", 100, 256, 2},
                              {"random sizes", 0, 0, 1}};
  std::mt19937 random(5);
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    // Thread timing differs from run to run, so each pattern is repeated to give different
    // interleavings a chance.
    for (int run = 0; run < 20; ++run) {
      std::vector<std::string> out;
      EscapedRowsCount count;
      {
        // The pieces and the count are declared outside this block because the workers fill them
        // by reference and must not outlive them.
        EscapedRowWorkers workers(EscapedRowWriter(columns), out, count);
        std::size_t at = 0;
        for (int chunk = 0; at < rows.size(); ++chunk) {
          // The first chunk takes its own size if one is given, later ones the fixed size, and the
          // random pattern 1 to 600 rows. With a first chunk of 100 and then 256 each, eleven more
          // chunks reach 2916, and the next is cut to the remaining 84.
          std::size_t n = chunk == 0 && pattern.first > 0 ? pattern.first
                          : pattern.size > 0              ? pattern.size
                                                          : 1 + random() % 600;
          n = std::min(n, rows.size() - at);
          workers.add(chunk_of(rows, at, at + n), n);
          at += n;
          // Chunk 0 counts as a multiple, so a pattern with pauses rests right after its first
          // chunk; with a step of 3 the next pauses follow chunks 3 and 6.
          if (pattern.pause_every > 0 && chunk % pattern.pause_every == 0) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(pattern.size > 0 ? 300 : random() % 500));
          }
        }
        // The results are read only after finish and after the workers have gone out of scope.
        workers.finish();
      }
      ASSERT_EQ(joined_pieces(out), expected) << "run " << run;
      EXPECT_EQ(count.written, expected_count.written);
      EXPECT_EQ(count.compact_size, expected_count.compact_size);
    }
  }
}

class EscapedRowsAgainstEngine : public EngineSuite {};

// Results large enough to be written on several threads, cut at a chunk's
// end and inside one, and small ones written on the reading thread: the
// text is the tree's whatever the split.
TEST_F(EscapedRowsAgainstEngine, KeepsTheFirstRowsAndCountsTheRest) {
  // Each column has a different type, so one query sends integers, decimals, text, flags, dates
  // and timestamps through the writer together.
  const auto wide = [](std::size_t n) {
    return "SELECT i, i * 1.5 AS amount, 'name_' || CAST(i AS VARCHAR) AS name, i % 2 = 0 AS flag, "
           "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER) AS day, "
           "TIMESTAMP '2024-02-29 13:05:00' + i * INTERVAL 1 SECOND AS ts FROM range(" +
           std::to_string(n) + ") t(i)";
  };
  // A name twice (its first place, the later value) and NULLs on some rows.
  const auto twice = [](std::size_t n) {
    return "SELECT i AS a, CASE WHEN i % 3 = 0 THEN NULL ELSE 'x\"' || CAST(i AS VARCHAR) END AS "
           "b, "
           "i * 2 AS a FROM range(" +
           std::to_string(n) + ") t(i)";
  };
  struct Case {
    std::string sql;
    std::size_t rows;
    std::size_t keep;
  };
  // The pairs of row count and limit cover a limit below, equal to and above the number of rows.
  // In {wide(10'001), 10'001, 10'000} a single row is counted but not written; with a limit of 1
  // nearly all of them are.
  const Case cases[] = {
      {wide(5000), 5000, 3000},       {wide(20'000), 20'000, 10'000},
      {wide(10'001), 10'001, 10'000}, {wide(2047), 2047, 5000},
      {wide(2048), 2048, 2048},       {wide(9999), 9999, 9999},
      {wide(255), 255, 255},          {wide(257), 257, 300},
      {wide(20'000), 20'000, 1},      {twice(12'345), 12'345, 12'000},
      {twice(3), 3, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 20) + " rows " + std::to_string(c.rows) + " keep " +
                 std::to_string(c.keep));
    std::vector<std::string> pieces;
    auto count = engine().query_rows_escaped(c.sql, c.keep, pieces);
    ASSERT_TRUE(count) << count.error().display();
    // total_rows covers the whole result while written stops at the limit: 2047 rows with a limit
    // of 5000 give 2047 for both, and 20000 rows with a limit of 1 give 20000 and 1.
    const std::size_t kept = std::min(c.rows, c.keep);
    EXPECT_EQ(count->total_rows, c.rows);
    EXPECT_EQ(count->written, kept);

    // The reference reads just the rows that should have been kept, by putting the same number in
    // a LIMIT.
    auto rows = engine().query_json(c.sql + " LIMIT " + std::to_string(kept));
    ASSERT_TRUE(rows) << rows.error().display();
    Json array = Json::array();
    for (auto& row : *rows) array.push_back(std::move(row));
    EXPECT_EQ(count->compact_size, dump_compact(array).size());
    Json top = Json::object();
    top["result"] = std::move(array);
    // Every case keeps at least one row, so the closing bracket can be written on its own line
    // without a test for an empty array.
    expect_same_text("\"{\\n  \\\"result\\\": [" + joined_pieces(pieces) + "\\n  ]\\n}\"",
                     dump_compact(Json(dump_pretty(top))));
  }

  std::vector<std::string> failed_out;
  // A query that the engine rejects must come back as an error and not as an empty result.
  EXPECT_FALSE(engine().query_rows_escaped("SELECT * FROM no_such_table_here", 10, failed_out));
}

}  // namespace
