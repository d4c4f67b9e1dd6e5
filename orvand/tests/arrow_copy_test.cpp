// Arrow IPC streams into and out of the engine: COPY … FROM STDIN WITH
// (FORMAT ARROWSTREAM) as a client drives it on the socket, its type and
// NOT NULL checks, failures that leave no rows, and COPY (…) TO … WITH
// (format => 'arrowstream') read back by the columnar layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "platform/arrow/stream_writer.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;
namespace pa = platform::arrow;

std::filesystem::path fixtures() {
  // A null pointer must not reach the path constructor, so an unset variable throws and fails the
  // test that asked for a fixture.
  const char* dir = std::getenv("ARROW_FIXTURES");
  if (dir == nullptr) throw std::runtime_error("ARROW_FIXTURES is not set");
  return dir;
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the stream's bytes as they are. Nothing is thrown for a file that cannot be
  // opened: the result is then empty.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests of the suite share one engine process and one temporary directory, while each test
// opens its own connection. Tables can outlive the test that made them, so every test creates its
// tables under names no other test uses.
class ArrowCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<OrvandProcess>();
    temp_.emplace("arrow-copy");
    dir_ = temp_->path();
  }
  static void TearDownTestSuite() {
    // The engine goes first, so that the object running it is gone before the directory its COPY
    // TO files were written into.
    engine_.reset();
    temp_.reset();
  }
  void SetUp() override {
    // A new connection for each test means that a transaction block or a copy left open by one
    // test cannot reach the next.
    c_ = std::make_unique<RawClient>(engine_->port());
    c_->startup({{"user", "u"}});  // text results, as psql gets them
  }

  std::vector<Message> run(const std::string& sql) {
    c_->query(sql);
    return c_->read_until_ready();
  }
  // The first cell of the first row of a text-format query.
  std::string scalar(const std::string& sql) {
    auto ms = run(sql);
    // The first row or error decides the result. run has already read up to ReadyForQuery, so
    // returning early leaves nothing unread on the connection.
    for (const auto& m : ms) {
      if (m.tag == 'D') return data_row_cells(m.body)[0].value_or("NULL");
      // An error becomes a string instead of a failed assertion, so a test can expect one, as the
      // block test does for its missing table fresh.
      if (m.tag == 'E')
        return "error " + error_field(m.body, 'C') + ": " + error_field(m.body, 'M');
    }
    return "no row";
  }
  // Each row becomes one line with its cells joined by '|' and nulls written as NULL. Other
  // messages are passed over, so a query that fails at once gives an empty list, which callers
  // notice by comparing sizes.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& m : run(sql)) {
      if (m.tag != 'D') continue;
      std::string line;
      for (const auto& cell : data_row_cells(m.body)) {
        if (!line.empty()) line += '|';
        line += cell.value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }
  // Sends a COPY FROM STDIN and then `stream` in CopyData messages of
  // `piece` bytes, then CopyDone; the replies up to ReadyForQuery.
  std::vector<Message> copy_in(const std::string& sql, const std::string& stream,
                               std::size_t piece = 1 << 20, bool done = true) {
    c_->query(sql);
    auto first = c_->read();
    EXPECT_TRUE(first.has_value());
    // Only after a CopyInResponse ('G') is the stream sent. With any other reply the remaining
    // messages are collected up to ReadyForQuery; when that first reply is itself 'Z' there is
    // nothing more to come, and reading on would wait for a message nobody sends.
    if (!first || first->tag != 'G') {
      std::vector<Message> out{*first};
      if (first->tag != 'Z') {
        auto rest = c_->read_until_ready();
        out.insert(out.end(), rest.begin(), rest.end());
      }
      return out;
    }
    std::string out;
    // The last piece may be shorter, as substr stops at the end: 7 bytes in pieces of 3 go out as
    // 3, 3 and 1. An empty stream makes no CopyData message at all, just the closing one.
    for (std::size_t at = 0; at < stream.size(); at += piece)
      out += frame('d', stream.substr(at, piece));
    // With done false the copy ends in CopyFail, whose text the server repeats in its error.
    out += done ? frame('c', "") : frame('f', cstr("client gave up"));
    c_->send_raw(out);
    auto ms = c_->read_until_ready();
    // The 'G' read earlier is put back in front, so that tags() shows the whole exchange, as in
    // "GCZ".
    ms.insert(ms.begin(), *first);
    return ms;
  }

  // These are empty until SetUpTestSuite fills them, so that no process is started during static
  // initialisation.
  inline static std::unique_ptr<OrvandProcess> engine_;
  inline static std::optional<test_support::TempDir> temp_;
  inline static std::filesystem::path dir_;
  std::unique_ptr<RawClient> c_;
};

// The order of the twenty columns matters beyond this table: the COPY TO test looks up i64 as
// field 4 and tstz as field 15, and finds its added dec column at 20.
const char* kTypesTable =
    "CREATE TABLE {}(b BOOLEAN, i8 SMALLINT, i16 SMALLINT, i32 INTEGER, i64 BIGINT, u8 VARCHAR, "
    "u16 INTEGER, "
    "u32 BIGINT, u64 BIGINT, f32 DOUBLE, f64 DOUBLE, s VARCHAR, bin BLOB, d32 DATE, ts TIMESTAMP, "
    "tstz "
    "TIMESTAMPTZ, t64 TIME, dict VARCHAR, lst VARCHAR, st VARCHAR)";

std::string types_table(const std::string& name) {
  std::string sql = kTypesTable;
  return sql.replace(sql.find("{}"), 2, name);
}

// Count, lowest and highest id of a table whose ids run from 0 without gaps: a total of 3 gives "3
// 0 2".
std::string fmt_rows(std::int64_t total) {
  return std::to_string(total) + " 0 " + std::to_string(total - 1);
}

std::string last_tag(const std::vector<Message>& ms) {
  // The search runs backwards because the outcome stands near the end, just before ReadyForQuery.
  // A command tag loses its closing zero byte, so "COPY 5\0" compares equal to "COPY 5"; an error
  // becomes "E", its SQLSTATE and its message.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->tag == 'C') return it->body.substr(0, it->body.size() - 1);
    if (it->tag == 'E') return "E " + error_field(it->body, 'C') + " " + error_field(it->body, 'M');
  }
  return "none";
}

TEST_F(ArrowCopy, EveryMappedTypeRoundTripsFromAnIndependentWriter) {
  run(types_table("every_type"));
  const std::string stream = read_file(fixtures() / "types.arrows");
  // The same stream goes in twice, first in pieces of up to a megabyte and then three bytes at a
  // time, so that message borders fall inside the stream's own headers and values. The DELETE
  // keeps the second pass from adding to the first, and the rows are compared after that second
  // pass.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    run("DELETE FROM every_type");
    auto ms = copy_in("COPY every_type FROM STDIN WITH (FORMAT ARROWSTREAM)", stream, piece);
    EXPECT_EQ(tags(ms), "GCZ");
    EXPECT_EQ(last_tag(ms), "COPY 5");
  }
  // Timestamps are given to the writer in milliseconds; binary shows as
  // PostgreSQL's hex text; lists and structs as their JSON text.
  const std::vector<std::string> expected = {
      "t|-128|-32768|-2147483648|-9007199254740991|0|0|0|0|1.5|1.5|a|\\x0102|1970-01-01|1970-01-01 "
      "00:00:00|1970-01-01 00:00:00+00|00:00:00|red|[1,2]|{\"x\":1,\"y\":\"p\"}",
      "f|0|0|0|0|1|1|1|1|-2.25|-2.25|h\xC3\xA9llo|\\x|2024-02-29|2023-11-14 22:13:20|2023-11-14 "
      "22:13:20+00|"
      "00:00:01|green|[]|{\"x\":2,\"y\":\"q\"}",
      "t|7|7|7|7|7|7|7|7|0|0||\\xff|1969-12-31|1969-12-31 23:59:59|1969-12-31 "
      "23:59:59+00|23:59:59.999999|red|[3]|"
      "{\"x\":4,\"y\":null}",
      "f|127|32767|2147483647|9223372036854775807|255|65535|4294967295|9007199254740993|3.75|1e+"
      "300|zz "
      "top|\\x000000|2000-01-01|1970-01-02 00:00:00|1970-01-02 "
      "00:00:00+00|00:00:00.000042|blue|[4,5,6]|"
      "{\"x\":5,\"y\":\"r\"}",
      "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
      "NULL|NULL",
  };
  // Over the five rows i32 is -2147483648, 0, 7, 2147483647 and NULL, so this order is fixed and
  // matches the list above. The u64 value 9007199254740993 is 2^53 + 1, which no double can hold,
  // so a detour through floating point would show here.
  auto got = rows("SELECT * FROM every_type ORDER BY i32 NULLS LAST, b");
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(ArrowCopy, ColumnListAndEmptyStream) {
  run("CREATE TABLE listed(id BIGINT, extra VARCHAR DEFAULT 'd', v DOUBLE, name VARCHAR)");
  const std::string stream = read_file(fixtures() / "rows.arrows");
  // The list leaves out extra, which then takes its default 'd' in all 1000 rows. count(name)
  // passes over nulls, so 857 names means that the other 143 rows carry a null.
  auto ms = copy_in("COPY listed (\"id\", v, name) FROM STDIN WITH (FORMAT ARROWSTREAM)", stream);
  EXPECT_EQ(last_tag(ms), "COPY 1000");
  EXPECT_EQ(scalar("SELECT count(*) FILTER (WHERE extra = 'd') || '/' || count(name) FROM listed"),
            "1000/857");
  EXPECT_EQ(scalar("SELECT sum(id) FROM listed"), "1498500");
  run("CREATE TABLE e(a BIGINT NOT NULL)");
  // A stream with a schema but no rows is a complete copy and reports "COPY 0", unlike the stream
  // of zero bytes further down, which is an error.
  auto empty = copy_in("COPY e FROM STDIN WITH (FORMAT ARROWSTREAM)",
                       read_file(fixtures() / "empty.arrows"));
  EXPECT_EQ(last_tag(empty), "COPY 0");
}

TEST_F(ArrowCopy, ExactTypeCheckAtTheSchema) {
  // The stream has the fields id, v and name with an int64 id. An INTEGER column refuses it on the
  // type alone, whatever the values are, and the table stays empty.
  run("CREATE TABLE narrow(id INTEGER, v DOUBLE, name VARCHAR)");
  const std::string stream = read_file(fixtures() / "rows.arrows");
  auto ms = copy_in("COPY narrow FROM STDIN WITH (FORMAT ARROWSTREAM)", stream);
  EXPECT_EQ(last_tag(ms),
            "E 42804 column \"id\" is of type integer but Arrow field \"id\" is int64");
  run("CREATE TABLE two(id BIGINT, v DOUBLE)");
  auto count = copy_in("COPY two FROM STDIN WITH (FORMAT ARROWSTREAM)", stream);
  EXPECT_EQ(last_tag(count),
            "E 42804 COPY to \"two\" has 2 columns but the Arrow stream has 3 fields");
  EXPECT_EQ(scalar("SELECT count(*) FROM narrow"), "0");
}

TEST_F(ArrowCopy, NullIntoNotNullLeavesNoRows) {
  // The name column of this fixture holds nulls among its 1000 rows, so one NOT NULL column is
  // enough to refuse the copy, and the rows with a name must not stay behind either.
  run("CREATE TABLE strict(id BIGINT, v DOUBLE, name VARCHAR NOT NULL)");
  auto ms = copy_in("COPY strict FROM STDIN WITH (FORMAT ARROWSTREAM)",
                    read_file(fixtures() / "rows.arrows"));
  EXPECT_EQ(
      last_tag(ms),
      "E 23502 null value in column \"name\" of relation \"strict\" violates not-null constraint");
  EXPECT_EQ(scalar("SELECT count(*) FROM strict"), "0");
}

TEST_F(ArrowCopy, CopyFailAndBadStreamsLeaveNoRowsAndTheSessionWorks) {
  run("CREATE TABLE victim(id BIGINT, v DOUBLE, name VARCHAR)");
  const std::string stream = read_file(fixtures() / "rows.arrows");
  auto failed =
      copy_in("COPY victim FROM STDIN WITH (FORMAT ARROWSTREAM)", stream, 1 << 20, /*done=*/false);
  EXPECT_EQ(last_tag(failed), "E 57014 COPY from stdin failed: client gave up");
  // The expected state stands apart from the bytes because only the SQLSTATE is compared, not the
  // wording of the message.
  struct Bad {
    const char* name;
    std::string bytes;
    const char* state;
  };
  // "no schema" is just the end-of-stream mark, a continuation word and a zero length; its size is
  // given as 8 because the literal contains zero bytes. "empty" sends CopyDone with no data before
  // it.
  const std::vector<Bad> cases = {
      {"truncated", stream.substr(0, stream.size() / 2), "22P04"},
      {"garbage", std::string(64, '\x17'), "22P04"},
      {"no schema", std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8), "22P04"},
      {"empty", "", "22P04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = copy_in("COPY victim FROM STDIN WITH (FORMAT ARROWSTREAM)", c.bytes);
    // Seven characters are "E ", followed by the five of the SQLSTATE.
    EXPECT_EQ(last_tag(ms).substr(0, 7), std::string("E ") + c.state);
    EXPECT_EQ(ms.back().tag, 'Z');
  }
  // An error mid-stream answers at once; what the client still sends is dropped.
  std::string corrupt = stream;
  // One flipped bit in the middle and 64 overwritten bytes from offset 300 damage the stream while
  // its start, with the first bytes of the schema message, stays intact.
  corrupt[corrupt.size() / 2] ^= 0x40;
  corrupt.replace(300, 64, std::string(64, '\x7F'));
  c_->query("COPY victim FROM STDIN WITH (FORMAT ARROWSTREAM)");
  ASSERT_EQ(c_->read()->tag, 'G');
  c_->send_raw(frame('d', corrupt));
  // No CopyDone has been sent yet, so getting an answer here shows that the error does not wait
  // for the end of the copy. The 'G' was read separately and is missing from the tags.
  auto ms = c_->read_until_ready();
  EXPECT_EQ(tags(ms), "EZ");
  // These messages reach a session that has left copy mode. Had they drawn a reply of their own,
  // scalar would meet an error in place of the count.
  c_->send_raw(frame('d', corrupt) + frame('c', ""));
  EXPECT_EQ(scalar("SELECT count(*) FROM victim"), "0");
  // A query sent right behind the bad stream, without CopyDone, is the
  // next statement the session runs, after the copy's error.
  c_->query("COPY victim FROM STDIN WITH (FORMAT ARROWSTREAM)");
  ASSERT_EQ(c_->read()->tag, 'G');
  c_->send_raw(frame('d', corrupt) + frame('Q', cstr("SELECT 42")));
  // The first read stops at the ReadyForQuery of the failed copy, and the second takes the whole
  // answer to SELECT 42: row description, row, command tag and ready.
  EXPECT_EQ(tags(c_->read_until_ready()), "EZ");
  auto next = c_->read_until_ready();
  EXPECT_EQ(tags(next), "TDCZ");
  EXPECT_EQ(scalar("SELECT count(*) FROM victim"), "0");
}

TEST_F(ArrowCopy, UnknownTargetsAndFormats) {
  const std::string stream = read_file(fixtures() / "rows.arrows");
  // copy_in returns the replies whether the refusal comes in place of the CopyInResponse or after
  // it, so these checks do not depend on which of the two happens.
  EXPECT_EQ(last_tag(copy_in("COPY nowhere FROM STDIN WITH (FORMAT ARROWSTREAM)", stream)),
            "E 42P01 relation \"nowhere\" does not exist");
  run("CREATE TABLE known(id BIGINT)");
  EXPECT_EQ(last_tag(copy_in("COPY known (idx) FROM STDIN WITH (FORMAT ARROWSTREAM)", stream)),
            "E 42703 column \"idx\" of relation \"known\" does not exist");
  EXPECT_EQ(last_tag(copy_in("COPY known FROM STDIN WITH (FORMAT BINARY)", stream)),
            "E 42601 COPY format \"binary\" not recognized");
}

TEST_F(ArrowCopy, InsideABlockRowsFollowTheBlock) {
  run("CREATE TABLE blocky(id BIGINT, v DOUBLE, name VARCHAR)");
  const std::string stream = read_file(fixtures() / "rows.arrows");
  // The first block shows that rows of a successful copy disappear with a ROLLBACK.
  run("BEGIN");
  EXPECT_EQ(last_tag(copy_in("COPY blocky FROM STDIN WITH (FORMAT ARROWSTREAM)", stream)),
            "COPY 1000");
  run("ROLLBACK");
  EXPECT_EQ(scalar("SELECT count(*) FROM blocky"), "0");
  run("BEGIN");
  // The table is made and filled within the block, so what happens to it at the end shows the fate
  // of everything the block did.
  run("CREATE TABLE fresh(id BIGINT, v DOUBLE, name VARCHAR)");
  EXPECT_EQ(last_tag(copy_in("COPY fresh FROM STDIN WITH (FORMAT ARROWSTREAM)", stream)),
            "COPY 1000");
  // The last argument makes copy_in end with CopyFail, which puts the block into its failed state
  // after one copy has succeeded.
  EXPECT_EQ(
      last_tag(copy_in("COPY blocky FROM STDIN WITH (FORMAT ARROWSTREAM)", stream, 1 << 20, false))
          .substr(0, 7),
      "E 57014");
  // In a failed block even SELECT 1 is refused with 25P02, and the error is the first message of
  // the reply.
  auto after = run("SELECT 1");
  EXPECT_EQ(error_field(after[0].body, 'C'), "25P02");
  // COMMIT of a failed block rolls it back, so fresh is gone along with its 1000 rows.
  run("COMMIT");
  EXPECT_EQ(scalar("SELECT count(*) FROM fresh"), "error 42P01: relation \"fresh\" does not exist")
      << "a failed block commits nothing";
}

TEST_F(ArrowCopy, UnsignedOverflowIsAConversionError) {
  run("CREATE TABLE big(v BIGINT)");
  auto schema = std::make_shared<pa::Schema>();
  pa::Field f;
  f.name = "v";
  // An unsigned 64-bit field is accepted by a BIGINT column, so the schema passes and the failure
  // comes from the value: UINT64_MAX is 2^64 - 1, while BIGINT ends at 2^63 - 1.
  f.type = pa::DataType::integer(64, false);
  schema->fields.push_back(f);
  pa::RecordBatch batch;
  batch.schema = schema;
  batch.length = 1;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = 1;
  const std::uint64_t v = UINT64_MAX;
  // The first buffer is the validity bitmap; left empty, with no nulls counted, it means that
  // every value is present. The second holds the values.
  a->buffers = {pa::Buffer{}, pa::Buffer::copy_of(std::as_bytes(std::span(&v, 1)))};
  batch.columns.push_back(a);
  auto bytes = pa::encode_stream(schema, std::span(&batch, 1));
  ASSERT_TRUE(bytes);
  std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto ms = copy_in("COPY big FROM STDIN WITH (FORMAT ARROWSTREAM)", s);
  EXPECT_EQ(last_tag(ms).substr(0, 8), "E 22003 ") << last_tag(ms);
  EXPECT_EQ(scalar("SELECT count(*) FROM big"), "0");
}

// A stream of (id BIGINT, v DOUBLE, name VARCHAR, u UINT64, even BOOLEAN)
// rows whose ids count up from 0, in batches of the given sizes; `bad_u`
// puts UINT64_MAX in u of the last row, `null_name` a NULL name there,
// `repeat_id` the first id again; `gaps` makes the name of every id ending
// in 3 NULL.
struct Rows {
  std::vector<std::int64_t> batches;
  // The cases below fill these flags by position, as in Rows{batches, true, false, false}, so a
  // new one belongs at the end.
  bool bad_u = false;
  bool null_name = false;
  bool repeat_id = false;
  bool gaps = false;
};

std::string numbered_stream(const Rows& shape) {
  auto schema = std::make_shared<pa::Schema>();
  pa::Field id, v, name, u;
  id.name = "id";
  id.type = pa::DataType::integer(64, true);
  v.name = "v";
  v.type = pa::DataType::floating(pa::FloatPrecision::Double);
  name.name = "name";
  name.type = pa::DataType::of(pa::TypeId::Utf8);
  u.name = "u";
  u.type = pa::DataType::integer(64, false);
  pa::Field even;
  even.name = "even";
  even.type = pa::DataType::of(pa::TypeId::Boolean);
  schema->fields = {id, v, name, u, even};
  auto buffer = [](const auto& values) {
    return pa::Buffer::copy_of(std::as_bytes(std::span(values.data(), values.size())));
  };
  // The total is needed before any row is built, because the faults belong in the last row of the
  // whole stream, not of each batch: with batches of 2 and 3 that is the row where next is 4.
  std::int64_t total = 0;
  for (auto n : shape.batches) total += n;
  std::vector<pa::RecordBatch> batches;
  std::int64_t next = 0;
  for (const std::int64_t n : shape.batches) {
    std::vector<std::int64_t> ids;
    std::vector<double> vs;
    std::vector<std::uint64_t> us;
    std::vector<std::int32_t> offsets{0};
    // Bitmaps take one byte for every eight rows, rounded up, so 3 rows need 1 byte and 7000 need
    // 875. Validity starts with all bits set and is cleared for nulls; evens starts at zero and is
    // set for even ids.
    std::vector<std::uint8_t> valid((static_cast<std::size_t>(n) + 7) / 8, 0xFF);
    std::vector<std::uint8_t> evens((static_cast<std::size_t>(n) + 7) / 8, 0);
    std::int64_t nulls = 0;
    std::string text;
    // i counts within the batch and places the bits, while next runs on across batches and gives
    // the values. After a batch of one row, the next batch starts with i = 0 and next = 1.
    for (std::int64_t i = 0; i < n; ++i, ++next) {
      const bool last = next == total - 1;
      // Bits fill each byte from the lowest up: row 10 of a batch is bit 2 of byte 1.
      if (next % 2 == 0)
        evens[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
      // A repeated id is 0, the id of the very first row, so the clash is between the two ends of
      // the stream.
      ids.push_back(last && shape.repeat_id ? 0 : next);
      // Halves are exact in a double, which lets the tests compare v with id * 0.5 for equality.
      vs.push_back(static_cast<double>(next) * 0.5);
      us.push_back(last && shape.bad_u ? UINT64_MAX : static_cast<std::uint64_t>(next) * 3);
      if ((last && shape.null_name) || (shape.gaps && next % 10 == 3)) {
        valid[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
        ++nulls;
      } else {
        text += "row-" + std::to_string(next);
      }
      // An offset is added for nulls too, giving n + 1 in all. With row 3 null, the batch that
      // starts at row 0 has 0, 5, 10, 15, 15, 20: the null has no text and repeats the offset
      // before it. Text and offsets start afresh with each batch.
      offsets.push_back(static_cast<std::int32_t>(text.size()));
    }
    pa::RecordBatch b;
    b.schema = schema;
    b.length = n;
    auto column = [&](pa::Buffer values) {
      auto a = std::make_shared<pa::ArrayData>();
      a->length = n;
      a->buffers = {pa::Buffer{}, std::move(values)};
      return a;
    };
    // The order must follow the fields of the schema. The third place is held open for name, which
    // needs three buffers where the helper builds two, and is filled below.
    b.columns = {column(buffer(ids)), column(buffer(vs)), nullptr, column(buffer(us)),
                 column(buffer(evens))};
    auto names = std::make_shared<pa::ArrayData>();
    names->length = n;
    names->null_count = nulls;
    // The bitmap is supplied just when the batch has nulls, in step with null_count.
    names->buffers = {nulls > 0 ? buffer(valid) : pa::Buffer{}, buffer(offsets),
                      pa::Buffer::copy_of(std::as_bytes(std::span(text.data(), text.size())))};
    b.columns[2] = names;
    batches.push_back(std::move(b));
  }
  auto bytes = pa::encode_stream(schema, batches);
  // This throws because gtest's ASSERT macros cannot be used in a function that returns a value.
  if (!bytes) throw std::runtime_error("encode: " + bytes.error().message);
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

TEST_F(ArrowCopy, ManyBatchesKeepTheirRowsInStreamOrder) {
  // Small batches, one far bigger than a row group and odd sizes between,
  // sent in CopyData messages that cut through the messages of the stream.
  Rows shape;
  // Together 482932 rows. The copy below cuts the stream every 65521 bytes, which does not line up
  // with these batches.
  shape.batches = {1, 7000, 2048, 300'000, 3, 50'000, 122'881, 999};
  // For a NULL name the comparison with 'row-' || id is itself NULL, which WHERE does not count as
  // true, so the separate IS NULL term is what tests the rows whose id ends in 3.
  shape.gaps = true;
  std::int64_t total = 0;
  for (auto n : shape.batches) total += n;
  const std::string stream = numbered_stream(shape);
  run("CREATE TABLE ordered(id BIGINT, v DOUBLE, name VARCHAR, u BIGINT, even BOOLEAN)");
  EXPECT_EQ(last_tag(copy_in("COPY ordered FROM STDIN WITH (FORMAT ARROWSTREAM)", stream, 65'521)),
            "COPY " + std::to_string(total));
  // rowid is the place of a row in the table: the stream's order.
  EXPECT_EQ(scalar("SELECT count(*) FROM ordered WHERE id <> rowid OR v <> id * 0.5 OR "
                   "u <> id * 3 OR even <> (id % 2 = 0) OR (name IS NULL) <> (id % 10 = 3) OR "
                   "name <> 'row-' || id"),
            "0");
  // The query above would also give 0 on an empty table; this one pins the rows down as "482932 0
  // 482931".
  EXPECT_EQ(scalar("SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM ordered"),
            fmt_rows(total));
  // A second copy appends after the first.
  EXPECT_EQ(last_tag(copy_in("COPY ordered FROM STDIN WITH (FORMAT ARROWSTREAM)", stream)),
            "COPY " + std::to_string(total));
  // The second copy starts at rowid 482932, where id is 0 again, so taking the total away from
  // rowid must give back the id.
  EXPECT_EQ(scalar("SELECT count(*) FROM ordered WHERE rowid >= " + std::to_string(total) +
                   " AND id <> rowid - " + std::to_string(total)),
            "0");
}

TEST_F(ArrowCopy, AFailureInALateBatchLeavesNoRows) {
  run("CREATE TABLE late(id BIGINT PRIMARY KEY, v DOUBLE, name VARCHAR NOT NULL, u BIGINT, "
      "even BOOLEAN)");
  // The faulty row is the last of 450005, in the batch of five, so the failure comes after three
  // large batches that were in order.
  const std::vector<std::int64_t> batches = {100'000, 150'000, 200'000, 5};
  struct Case {
    const char* name;
    Rows shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsigned overflow", Rows{batches, true, false, false},
       "E 22003 bigint out of range in column \"u\""},
      {"null into not null", Rows{batches, false, true, false},
       "E 23502 null value in column \"name\" of relation \"late\" violates not-null "
       "constraint"},
      {"duplicate key", Rows{batches, false, false, true}, "E 23505 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = copy_in("COPY late FROM STDIN WITH (FORMAT ARROWSTREAM)", numbered_stream(c.shape));
    // Only as much of the reply as the case spells out is compared; the duplicate key gives the
    // SQLSTATE and leaves the message open.
    EXPECT_EQ(last_tag(ms).substr(0, c.error.size()), c.error) << last_tag(ms);
    EXPECT_EQ(ms.back().tag, 'Z');
    // The cases share one table with a primary key, so rows left by one would also disturb the
    // cases after it and the full copy at the end.
    EXPECT_EQ(scalar("SELECT count(*) FROM late"), "0");
  }
  // The table takes the same rows whole afterwards, in a block as well.
  run("BEGIN");
  EXPECT_EQ(last_tag(copy_in("COPY late FROM STDIN WITH (FORMAT ARROWSTREAM)",
                             numbered_stream(Rows{batches}))),
            "COPY 450005");
  run("COMMIT");
  // Ids equal rowids from 0 up, even after three failed copies into the same table.
  EXPECT_EQ(scalar("SELECT count(*) FROM late WHERE id = rowid"), "450005");
  run("CREATE VIEW seen AS SELECT 1 AS one");
  // The one view expected is the one just created. As the engine is shared, a view left behind by
  // another test would change this count.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_catalog.pg_class WHERE relkind = 'v'"), "1")
      << "the copy leaves nothing of its own in the catalog";
}

// Two rows of `width` int64 columns c0, c1, …: row r of column i holds
// i * 10 + r, except a null in the second row of each column in `nulls`.
std::string wide_stream(std::size_t width, const std::vector<std::size_t>& nulls) {
  auto schema = std::make_shared<pa::Schema>();
  for (std::size_t i = 0; i < width; ++i) {
    pa::Field f;
    f.name = 'c';
    f.name += std::to_string(i);
    f.type = pa::DataType::integer(64, true);
    schema->fields.push_back(f);
  }
  pa::RecordBatch b;
  b.schema = schema;
  b.length = 2;
  for (std::size_t i = 0; i < width; ++i) {
    const std::vector<std::int64_t> values{static_cast<std::int64_t>(i) * 10,
                                           static_cast<std::int64_t>(i) * 10 + 1};
    auto a = std::make_shared<pa::ArrayData>();
    a->length = 2;
    // Only membership in nulls counts, not its order.
    const bool null = std::find(nulls.begin(), nulls.end(), i) != nulls.end();
    // Bit 0 set and bit 1 clear: the first row is present and the second is null. The buffer of
    // values still carries a number in the null's place, such as 71 for column 7.
    const std::vector<std::uint8_t> valid{0x01};
    a->null_count = null ? 1 : 0;
    a->buffers = {null ? pa::Buffer::copy_of(std::as_bytes(std::span(valid))) : pa::Buffer{},
                  pa::Buffer::copy_of(std::as_bytes(std::span(values)))};
    b.columns.push_back(std::move(a));
  }
  auto bytes = pa::encode_stream(schema, std::vector<pa::RecordBatch>{b});
  if (!bytes) throw std::runtime_error("encode: " + bytes.error().message);
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

TEST_F(ArrowCopy, WideTablesKeepTheirNotNullChecks) {
  // Wider than the scan serves: the rows go through the appender, and the
  // NOT NULL flags are read only once a batch carries a null. Columns below
  // 1500 are NOT NULL.
  constexpr std::size_t kWidth = 3000;
  std::string ddl = "CREATE TABLE wide(";
  for (std::size_t i = 0; i < kWidth; ++i) {
    if (i > 0) ddl += ", ";
    ddl += 'c';
    ddl += std::to_string(i);
    // The last NOT NULL column is c1499, and c1500 to c2999 accept nulls.
    ddl += i < 1500 ? " BIGINT NOT NULL" : " BIGINT";
  }
  run(ddl + ")");
  struct Case {
    const char* name;
    std::vector<std::size_t> nulls;
    std::string tag;
  };
  // In the last case 2000 is nullable while 1499 and 7 are not. The error must name c7, the lower
  // of the two, although it is listed last.
  const std::vector<Case> cases = {
      {"no null", {}, "COPY 2"},
      {"null in a nullable column", {2999}, "COPY 2"},
      {"nulls in two NOT NULL columns",
       {2000, 1499, 7},
       "E 23502 null value in column \"c7\" of relation \"wide\" violates not-null constraint"},
  };
  std::size_t rows_in = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms =
        copy_in("COPY wide FROM STDIN WITH (FORMAT ARROWSTREAM)", wide_stream(kWidth, c.nulls));
    EXPECT_EQ(last_tag(ms), c.tag);
    // Successful copies add up, so the count is 2, then 4, and it must still be 4 after the
    // refused one.
    if (c.tag == "COPY 2") rows_in += 2;
    EXPECT_EQ(scalar("SELECT count(*) FROM wide"), std::to_string(rows_in));
  }
  // Two copies went in. c0 gives twice 0 + 1, and c1499 twice 14990 + 14991, which is 59962. c2999
  // was null in one row of the second copy, leaving three values, the highest being 29991.
  EXPECT_EQ(scalar("SELECT sum(c0) || ' ' || sum(c1499) || ' ' || count(c2999) || ' ' || "
                   "max(c2999) FROM wide"),
            "2 59962 3 29991");
}

TEST_F(ArrowCopy, CopyToArrowStreamReadsBackAndLoadsAgain) {
  run(types_table("source_types"));
  copy_in("COPY source_types FROM STDIN WITH (FORMAT ARROWSTREAM)",
          read_file(fixtures() / "types.arrows"));
  const auto out = dir_ / "out.arrows";
  // The added decimal makes 21 fields and brings in a type that types.arrows does not load into
  // the table.
  auto ms =
      run("COPY (SELECT *, 12.345::DECIMAL(12,3) AS dec FROM source_types ORDER BY i32) TO '" +
          out.string() + "' WITH (format => 'arrowstream')");
  ASSERT_EQ(last_tag(ms), "COPY 5");
  auto mapped = pa::map_file(out.string());
  ASSERT_TRUE(mapped);
  auto reader = pa::IpcStreamReader::open(*mapped);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto& fields = reader->schema()->fields;
  ASSERT_EQ(fields.size(), 21u);
  EXPECT_EQ(pa::field_type_display(fields[4]), "int64");
  EXPECT_EQ(pa::field_type_display(fields[15]), "timestamp[us, tz=UTC]");
  EXPECT_EQ(pa::field_type_display(fields[20]), "decimal128(12, 3)");
  std::int64_t n = 0;
  // Two different tests on each step: a false b is a read error, while a b holding nothing is the
  // regular end of the stream.
  while (true) {
    auto b = reader->next();
    ASSERT_TRUE(b) << b.error().message;
    if (!*b) break;
    n += (*b)->length;
  }
  EXPECT_EQ(n, 5);
  const std::string bytes = read_file(out);
  // The file must close with the end-of-stream mark, a continuation word and a zero length. The
  // explicit 8 keeps the zero bytes in the string.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
  // The written stream loads into a table of the same types.
  run("CREATE TABLE again AS SELECT *, 12.345::DECIMAL(12,3) AS dec FROM source_types LIMIT 0");
  // again was created with LIMIT 0, so it has the types of the query and no rows, and the five
  // rows come from the file.
  EXPECT_EQ(last_tag(copy_in("COPY again FROM STDIN WITH (FORMAT ARROWSTREAM)", bytes)), "COPY 5");
  // EXCEPT treats nulls as equal, so the row made of nulls finds its match as well. Any value
  // changed on the way out or back would leave a row here.
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT * FROM again EXCEPT SELECT *, "
                   "12.345::DECIMAL(12,3) FROM source_types)"),
            "0");
  EXPECT_EQ(last_tag(run("COPY (SELECT 1) TO '" + (dir_ / "x.arrows").string() +
                         "' WITH (format => 'arrowstream', codec => 'zstd')")),
            "E 42601 option \"codec\" not recognized for format \"arrowstream\"");
}

TEST_F(ArrowCopy, ParquetFootersWrittenByTheEngine) {
  const auto path = dir_ / "t.parquet";
  auto ms =
      run("COPY (SELECT 1::BIGINT AS id, 'x' AS s, 1.5::DOUBLE AS d, 2.5::REAL AS r, DATE "
          "'2024-01-01' AS dt, "
          "TIMESTAMP '2024-01-01 00:00:00' AS ts, TIMESTAMPTZ '2024-01-01 00:00:00+00' AS tz, "
          "12.34::DECIMAL(10,2) AS dec, 7::UTINYINT AS u8, 7::SMALLINT AS i16, true AS b, "
          "'\\x01'::BLOB AS bin, [1, 2] AS lst, {'a': 1} AS st) TO '" +
          path.string() + "' (FORMAT parquet)");
  ASSERT_EQ(last_tag(ms), "COPY 1");
  auto footer = pa::read_parquet_footer_file(path.string());
  ASSERT_TRUE(footer) << footer.error().message;
  EXPECT_EQ(footer->num_rows, 1);
  std::vector<std::string> got;
  // Joining name and type lets one comparison cover names, types and their order. For lst and st
  // just the outer kind is shown, so their inner types are not compared.
  for (const auto& f : footer->arrow_schema.fields)
    got.push_back(f.name + ":" + pa::type_display(f.type));
  const std::vector<std::string> expected = {"id:int64",
                                             "s:utf8",
                                             "d:float64",
                                             "r:float32",
                                             "dt:date32",
                                             "ts:timestamp[us]",
                                             "tz:timestamp[us, tz=UTC]",
                                             "dec:decimal128(10, 2)",
                                             "u8:uint8",
                                             "i16:int16",
                                             "b:bool",
                                             "bin:binary",
                                             "lst:list",
                                             "st:struct"};
  EXPECT_EQ(got, expected);
}

}  // namespace
