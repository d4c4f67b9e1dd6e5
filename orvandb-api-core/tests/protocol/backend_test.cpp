// Decoding server messages from bytes: exact lengths, unknown tags, the
// readers of error and notice fields, command tags and SASL offers.

#include <gtest/gtest.h>

#include "orvandb/core/protocol/message/backend.hpp"
#include "orvandb/core/protocol/message/command_tag.hpp"
#include "orvandb/core/protocol/message/notice.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core::protocol::backend {
namespace {

using test::Body;
using test::Bytes;

// Wraps the tag cast so a case can name its message by letter. The body is what follows the tag
// and the length field, so no test here has to build a whole frame. A DataRow keeps pointing into
// these bytes, so a caller that looks at its cells must keep the body alive.
std::expected<BackendMessage, IoError> parse(char tag, const Bytes& body) {
  return BackendMessage::parse(static_cast<std::uint8_t>(tag), body);
}

// The length field is big-endian and counts its own four bytes but not the tag, so an accepted
// frame takes length + 1 bytes.
TEST(FrameSize, RefusesShortAndOversizedLengths) {
  Bytes three = {std::byte{'1'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{3}};
  // A length of 3 cannot even cover the field itself, which makes 4 the smallest valid value.
  EXPECT_EQ(frame_size(three).error().text, "invalid message length: parsing u32");
  Bytes four = {std::byte{'1'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{4}};
  // Length 4 means an empty body: 4 plus the tag byte gives 5.
  EXPECT_EQ(frame_size(four), 5u);
  Bytes huge = {std::byte{'D'}, std::byte{0x7f}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  ASSERT_FALSE(frame_size(huge));
  EXPECT_NE(frame_size(huge).error().text.find("exceeds the limit"), std::string::npos);
  // These bytes are -16 when read as signed and 4294967280 as unsigned. Either reading must be
  // refused, so the case checks the failure and not its text.
  Bytes negative = {std::byte{'D'}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                    std::byte{0xf0}};
  EXPECT_FALSE(frame_size(negative));
  // 0x40000000 is exactly 1 << 30, so the upper limit itself is still accepted.
  Bytes at_cap = {std::byte{'D'}, std::byte{0x40}, std::byte{0}, std::byte{0}, std::byte{0}};
  EXPECT_EQ(frame_size(at_cap), (std::size_t{1} << 30) + 1);
}

// Only the five header bytes are passed, so a refusal here comes before any body would have to be
// buffered.
TEST(FrameSize, ShortMessagesAnnouncingLongBodiesAreRefusedAtOnce) {
  auto header = [](char tag, std::uint32_t length) {
    return Bytes{std::byte(tag), std::byte(length >> 24), std::byte((length >> 16) & 0xff),
                 std::byte((length >> 8) & 0xff), std::byte(length & 0xff)};
  };
  struct Case {
    char tag;
    std::uint32_t length;
    bool accepted;
  };
  // The limit depends on the tag. Row data and copy data may reach 1 << 30, while tags such as
  // 'Z', 'C' and '1' stop at the short limit, which has to lie below 30001. The last entry shows
  // that an unknown tag gets the short limit too.
  const Case kCases[] = {
      {'Z', 5, true},         {'Z', 1u << 30, false}, {'C', kMaxShortFrameLength, true},
      {'C', 30001, false},    {'S', 1u << 20, false}, {'R', 1u << 20, false},
      {'K', 1u << 20, false}, {'1', 30001, false},    {'D', 1u << 30, true},
      {'T', 1u << 20, true},  {'d', 1u << 30, true},  {'E', 1u << 20, true},
      {'N', 1u << 20, true},  {'A', 1u << 20, true},  {'t', 1u << 20, true},
      {'G', 1u << 20, true},  {'H', 1u << 20, true},  {'W', 1u << 20, true},
      {'\x01', 30001, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.tag << " " << c.length);
    auto size = frame_size(header(c.tag, c.length));
    EXPECT_EQ(size.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*size, std::size_t{c.length} + 1);
    } else {
      EXPECT_NE(size.error().text.find("exceeds the limit"), std::string::npos);
    }
  }
}

// One body that must be refused, with the exact error text expected; `name` labels the case in the
// failure output.
struct BadBody {
  const char* name;
  char tag;
  Bytes body;
  const char* error;
};

TEST(ParseBackendMessage, RefusesMalformedBodies) {
  // The bodies fail in three ways: too few bytes for a fixed part, a string with no NUL, or bytes
  // left over after a complete message. The last matters because a parser that ignored the surplus
  // would hide a framing mistake. Tag 'X' is reported by its number, 88.
  const BadBody cases[] = {
      {"ready without status", 'Z', {}, "failed to fill whole buffer"},
      {"ready with two bytes", 'Z', Body{}.u8('I').u8('I').bytes,
       "invalid message length: expected buffer to be empty"},
      {"bind complete with a byte", '2', Body{}.u8(0).bytes,
       "invalid message length: expected buffer to be empty"},
      {"unknown tag", 'X', {}, "unknown message tag `88`"},
      {"unknown auth code", 'R', Body{}.i32(7).bytes, "unknown authentication tag `7`"},
      {"negative auth code", 'R', Body{}.i32(-1).bytes, "unknown authentication tag `-1`"},
      {"md5 salt short", 'R', Body{}.i32(5).u8(1).u8(2).bytes, "failed to fill whole buffer"},
      {"command tag without NUL", 'C', Body{}.raw("SELECT 1").bytes, "unexpected EOF"},
      {"key data short", 'K', Body{}.i32(1).bytes, "failed to fill whole buffer"},
      {"parameter status trailing", 'S', Body{}.cstr("a").cstr("b").u8(1).bytes,
       "invalid message length: expected buffer to be empty"},
      {"notification without payload", 'A', Body{}.i32(1).cstr("ch").bytes, "unexpected EOF"},
      {"data row without count", 'D', Body{}.u8(0).bytes, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse(c.tag, c.body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
    // A malformed message has to surface as an I/O error of the client, not as an error sent by
    // the server.
    EXPECT_EQ(ClientError::from_io(m.error()).kind, ClientErrorKind::Io);
  }
}

TEST(ParseBackendMessage, KeepsVariablePartsAsViews) {
  // Two cells: a NULL, written as length -1 with no data, and the one-byte value "x". The body is
  // 2 + 4 + 4 + 1 = 11 bytes, of which 9 belong to the cells.
  Bytes body = Body{}.i16(2).i32(-1).i32(1).raw("x").bytes;
  auto m = parse('D', body);
  ASSERT_TRUE(m);
  const auto* row = m->get_if<DataRow>();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->column_count, 2);
  // Equal addresses prove that the cells were not copied; they start right after the two-byte
  // column count.
  EXPECT_EQ(row->cells.data(), body.data() + 2);
  EXPECT_EQ(row->cells.size(), body.size() - 2);

  auto md5 = parse('R', Body{}.i32(5).u8(1).u8(2).u8(3).u8(4).bytes);
  ASSERT_TRUE(md5 && md5->is<AuthenticationMd5Password>());
  EXPECT_EQ(md5->get_if<AuthenticationMd5Password>()->salt[3], std::byte{4});
  EXPECT_TRUE(parse('1', {}) && parse('1', {})->is<ParseComplete>());
}

TEST(FieldDescriptions, ReadsFieldsAndRefusesTruncation) {
  // Announces two fields. The first is complete, with 18 fixed bytes after its name; the second
  // stops after the name "n".
  Bytes body = Body{}.i16(2).cstr("id").i32(0).i16(0).i32(20).i16(8).i32(-1).i16(2).cstr("n").bytes;
  auto m = parse('T', body);
  // Parsing succeeds in spite of the cut field, because the fields are checked only when the
  // reader reaches them.
  ASSERT_TRUE(m);
  FieldDescriptionReader reader(*m->get_if<RowDescription>());
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "id");
  EXPECT_EQ((*first)->type_oid, 20u);
  EXPECT_EQ((*first)->type_modifier, -1);
  EXPECT_EQ((*first)->format, 2);
  auto second = reader.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "unexpected EOF in field description");

  // Offset 2, length 2 covers just "id" and leaves out its NUL, so the failure falls in the name
  // and not in the fixed part.
  RowDescription no_nul{1, std::span<const std::byte>(body).subspan(2, 2)};
  FieldDescriptionReader r2(no_nul);
  EXPECT_EQ(r2.next().error().text, "unexpected EOF in field name");
  RowDescription none{0, {}};
  FieldDescriptionReader r3(none);
  // The end of the fields is a success holding an empty optional, which keeps it distinct from an
  // error.
  auto end = r3.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// 'S' carries the localized severity and 'V' the untranslated one. The later field overwrites the
// earlier, so the message text starts with WARNING. Detail and hint are present in the input yet
// stay unset in the result.
TEST(ErrorResponseFields, LaterSeverityWinsAndDetailIsNotKept) {
  Bytes body = Body{}
                   .u8('S')
                   .cstr("WARNUNG")
                   .u8('V')
                   .cstr("WARNING")
                   .u8('C')
                   .cstr("42P01")
                   .u8('M')
                   .cstr("relation \"t\" does not exist")
                   .u8('D')
                   .cstr("some detail")
                   .u8('H')
                   .cstr("some hint")
                   .u8(0)
                   .bytes;
  ClientError e = from_error_response(body);
  EXPECT_EQ(e.kind, ClientErrorKind::Server);
  EXPECT_EQ(e.message, "WARNING: relation \"t\" does not exist (42P01)");
  EXPECT_EQ(e.sqlstate, std::optional<std::string>("42P01"));
  EXPECT_FALSE(e.detail);
  EXPECT_FALSE(e.hint);

  // Absent fields get defaults: ERROR for the severity and 00000 for the code.
  ClientError only_message = from_error_response(Body{}.u8('M').cstr("boom").u8(0).bytes);
  EXPECT_EQ(only_message.message, "ERROR: boom (00000)");
  EXPECT_EQ(only_message.sqlstate_code(), std::optional<std::string>("00000"));

  // A value without its terminator is skipped; the walk resumes after its type byte.
  ClientError broken = from_error_response(Body{}.u8('M').raw("cut").bytes);
  // After 'M' is passed over, none of the bytes of "cut" starts a terminated value either, so
  // every field keeps its default.
  EXPECT_EQ(broken.message, "ERROR: unknown error (00000)");
}

// Unlike the error reader above, the notice reader keeps the first severity it meets, here the
// localized one.
TEST(NoticeFields, FirstSeverityStaysAndPositionParses) {
  Notice n = notice::parse_fields(
      Body{}.u8('S').cstr("WARNUNG").u8('V').cstr("WARNING").u8('P').cstr("12").u8(0).bytes);
  EXPECT_EQ(n.severity, std::optional<std::string>("WARNUNG"));
  EXPECT_EQ(n.position, std::optional<std::int32_t>(12));
  EXPECT_EQ(n.message, "");
  // A position that is no number stays empty and does not stop the walk, so the message after it
  // is still read.
  Notice bad = notice::parse_fields(Body{}.u8('P').cstr("abc").u8('M').cstr("m").u8(0).bytes);
  EXPECT_FALSE(bad.position);
  EXPECT_EQ(bad.message, "m");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The invalid text leaves the
  // message empty instead of failing the notice.
  Notice invalid = notice::parse_fields(Body{}.u8('M').u8(0xc3).u8(0x28).u8(0).u8(0).bytes);
  EXPECT_EQ(invalid.message, "");
}

// The two functions differ on purpose: the row count depends on the command word, the last number
// only on the final word. "FETCH 7" therefore has a last number but no row count, and "INSERT 0"
// lacks the third word that would hold its count.
TEST(CommandTag, CountsByKindAndByLastWord) {
  struct Case {
    const char* tag;
    std::optional<std::uint64_t> row_count;
    std::optional<std::uint64_t> last_number;
  };
  // Repeated and outer spaces are ignored. The longest number is 2^64, one more than a 64-bit
  // unsigned integer holds, and gives no value rather than a wrapped one.
  const Case cases[] = {
      {"INSERT 0 5", 5, 5},
      {"INSERT 0", std::nullopt, 0},
      {"SELECT 3", 3, 3},
      {"COPY 10", 10, 10},
      {"UPDATE 2", 2, 2},
      {"DELETE 0", 0, 0},
      {"MERGE 4", 4, 4},
      {"FETCH 7", std::nullopt, 7},
      {"CREATE TABLE", std::nullopt, std::nullopt},
      {"SELECT x", std::nullopt, std::nullopt},
      {"  SELECT   9  ", 9, 9},
      {"", std::nullopt, std::nullopt},
      {"SELECT 18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(tag_row_count(c.tag), c.row_count);
    EXPECT_EQ(tag_last_number(c.tag), c.last_number);
  }
}

TEST(RowsAffected, TakesTheFirstTagEndingInANumber) {
  struct Case {
    const char* tag;
    std::uint64_t rows;
  };
  // A leading plus is accepted, so "+7" counts as 7, while "-1" is not a count and leaves the
  // result at 0.
  const Case cases[] = {{"INSERT 0 5", 5}, {"SELECT 3", 3},  {"CREATE TABLE", 0},
                        {"COPY 100", 100}, {"UPDATE +7", 7}, {"DELETE -1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Bytes body = Body{}.cstr(c.tag).bytes;
    std::vector<BackendMessage> messages = {*parse('C', body)};
    EXPECT_EQ(rows_affected(messages), c.rows);
  }
  Bytes a = Body{}.cstr("CREATE TABLE").bytes;
  Bytes b = Body{}.cstr("INSERT 0 2").bytes;
  // The first tag has no number and is passed over; the second gives 2, its last word, and not the
  // 0 before it.
  std::vector<BackendMessage> both = {*parse('C', a), *parse('C', b)};
  EXPECT_EQ(rows_affected(both), 2u);
}

// An empty name, a lone NUL, ends the list. An unterminated name such as "X" is dropped, while the
// names before it are kept in the order offered.
TEST(SaslMechanisms, StopsAtTheEndMarkerOrAnUnterminatedName) {
  EXPECT_EQ(parse_sasl_mechanisms(Body{}.cstr("SCRAM-SHA-256").u8(0).bytes),
            (std::vector<std::string>{"SCRAM-SHA-256"}));
  EXPECT_EQ(
      parse_sasl_mechanisms(Body{}.cstr("SCRAM-SHA-256-PLUS").cstr("SCRAM-SHA-256").raw("X").bytes),
      (std::vector<std::string>{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
  EXPECT_TRUE(parse_sasl_mechanisms({}).empty());
}

}  // namespace
}  // namespace orvandb::core::protocol::backend
