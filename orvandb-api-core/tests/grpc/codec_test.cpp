// The query service's messages: request encodings byte for byte, the
// decoding rules for responses and the exact texts of decoding failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "orvandb/core/grpc/codec.hpp"

namespace orvandb::core::grpc {
namespace {

// Checks the wire codec by comparing encoded messages with hex dumps and by decoding hand-written
// hex into messages. Expected bytes stay readable as spaced lowercase hex: `hex` renders what
// `encode` returns, and `decode_hex` turns text back into bytes and feeds them to `decode`.
// Success cases compare decoded fields or whole messages, while failure cases compare the complete
// error text. The later tests cover two byte-level helpers: the framing that lets a binary part be
// sent around data stored elsewhere, and the joining of pieces into one aligned buffer.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char of 0xff may be negative, and shifting it would index
  // outside kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Pairs up hex digits and skips every other character, so test data can be spaced by field.
// Uppercase letters count as other characters and vanish silently, and an odd last digit is
// dropped, so write bytes in lowercase and in full pairs.
std::string unhex(std::string_view text) {
  std::string out;
  // -1 means no high digit is waiting; otherwise this holds the first half of the byte being
  // built.
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

std::string text_hex(std::string_view s) {
  return hex(s);
}

// The temporary string from `unhex` dies at the end of the statement, but a decoded message may
// hold slices of its input. Copying into SharedBytes gives those slices storage that outlives the
// call.
template <class T>
Decoded<T> decode_hex(std::string_view h) {
  return decode<T>(SharedBytes::copy_of(unhex(h)));
}

// Each key byte is field number times 8 plus wire type: 0a is field 1 with a length, 10 is field 2
// as a varint. In the last case 12 0a opens field 2 with ten bytes, namely 0a 08 and the eight
// characters of the path; the empty second member of the database adds nothing.
TEST(GrpcCodec, RequestExamplesByteForByte) {
  QueryInfoParam info;
  info.query_id = "q1";
  info.streaming = true;
  EXPECT_EQ(hex(encode(info)), "0a 02 71 31 10 01");

  QueryResultParam result;
  result.query_id = "q1";
  result.output_format = static_cast<std::int32_t>(OutputFormat::ArrowIpc);
  // The selector is a choice of members, so a chosen chunk 0 must still be written, here as 18 00.
  // Leaving it out would look like no selection at all.
  result.selector = std::uint64_t{0};
  result.omit_schema = true;
  EXPECT_EQ(hex(encode(result)), "0a 02 71 31 10 05 18 00 20 01");

  QueryParam query;
  query.query = "SELECT 1";
  query.attached_databases.push_back({"/tmp/a.d", ""});
  query.output_format = 5;
  query.transfer_mode = static_cast<std::int32_t>(TransferMode::Adaptive);
  EXPECT_EQ(hex(encode(query)), "0a 08 " + text_hex("SELECT 1") + " 12 0a 0a 08 " +
                                    text_hex("/tmp/a.d") + " 18 05 28 03");
  // The size computed in advance must agree with the bytes written, nested message included.
  EXPECT_EQ(encoded_size(query), encode(query).size());
}

TEST(GrpcCodec, RequestEncodingRules) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  QueryParam bare;
  QueryParam negative;
  // A negative int32 is sign-extended to 64 bits before it is cut into 7-bit groups: nine ff bytes
  // and a final 01, after key 30 for field 6.
  negative.parameter_style = -1;
  QueryParam empty_member;
  // Presence, not content, decides here: 3a 00 is field 7 with length zero, and 50 00 is field 10
  // holding an explicit 0.
  empty_member.parameters = QueryResultPartBinary{};
  empty_member.row_limit = 0;
  QueryParam text_member;
  // Key 127 * 8 + 2 = 1018 does not fit in seven bits, so it becomes fa 07. With the length byte
  // and "ab" the part is five bytes long.
  text_member.parameters = QueryResultPartString{"ab"};
  QueryResultParam range;
  // All three numbers are zero, yet only field 2 is written (10 00), because it alone tracks
  // whether it was set.
  range.selector = ResultRange{0, 0, 0};
  QueryParam settings;
  settings.settings["k"] = "v";
  // An empty map value is left out like any default, which shortens this entry from six bytes to
  // three.
  settings.settings.emplace("e", "");
  const Case cases[] = {
      {"defaults and an empty query leave every field out", encode(bare), ""},
      {"a negative int32 takes ten bytes", encode(negative), "30 ff ff ff ff ff ff ff ff ff 01"},
      {"a set member with empty content and an explicit zero", encode(empty_member), "3a 00 50 00"},
      {"field 127 has a two-byte key", encode(text_member), "42 05 fa 07 02 61 62"},
      {"explicit presence inside the range", encode(range), "2a 02 10 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.what;
  // Map entries come in no particular order; each one stands alone.
  const std::string map = hex(encode(settings));
  EXPECT_TRUE(map == "22 06 0a 01 6b 12 01 76 22 03 0a 01 65" ||
              map == "22 03 0a 01 65 22 06 0a 01 6b 12 01 76")
      << map;
}

// The text holds a non-ASCII character, so this also shows that valid multi-byte UTF-8 passes the
// string check on the way back.
TEST(GrpcCodec, RequestsRoundTrip) {
  QueryParam query;
  query.query = "SELECT 'é'";
  query.attached_databases.push_back({"/a", "b"});
  query.settings["x"] = "y";
  query.transfer_mode = 2;
  query.result_range = ResultRange{1, 2, 3};
  auto back = decode<QueryParam>(SharedBytes::from_string(encode(query)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, query);
}

// Covers what a decoder must tolerate from a peer: unknown fields, a choice member sent twice, a
// message split over two occurrences, and repeated numbers in packed or single form.
TEST(GrpcCodec, ResponseDecodingRules) {
  // Unknown numbers 2, 3, 8 and 12 are skipped around a string part.
  auto skipped =
      decode_hex<ExecuteQueryResponse>("10 07 1a 01 00 40 01 2a 05 fa 07 02 61 62 60 05");
  ASSERT_TRUE(skipped) << skipped.error().text();
  ASSERT_TRUE(std::holds_alternative<QueryResultPartString>(skipped->result));
  EXPECT_EQ(std::get<QueryResultPartString>(skipped->result).data, "ab");

  // Bytes under field 1 instead of 127 leave `data` empty.
  auto misplaced = decode_hex<QueryResultPartBinary>("0a 02 01 02");
  ASSERT_TRUE(misplaced);
  EXPECT_TRUE(misplaced->data.empty());

  // Member 4 then member 5: only the string part remains.
  auto replaced = decode_hex<ExecuteQueryResponse>("22 03 fa 07 00 2a 04 fa 07 01 7a");
  // The first part, 22 03 fa 07 00, is well formed but empty. A later member of the same choice
  // replaces it rather than merging with it.
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(std::holds_alternative<QueryResultPartString>(replaced->result));
  EXPECT_EQ(std::get<QueryResultPartString>(replaced->result).data, "z");

  // Member 1 of QueryInfo twice merges; staleness packed 1, 2 then single 3.
  auto merged = decode_hex<QueryInfo>(
      "0a 09 0a 01 61 10 01 4a 02 01 02"  // id "a", status 1, packed [1, 2]
      " 0a 04 10 07 48 03");              // status 7, single 3
  ASSERT_TRUE(merged) << merged.error().text();
  // The second occurrence carries no id, so "a" survives, while its status 7 overwrites 1 and its
  // 3 is appended to the list. Replacing the whole member would have lost the id and the first two
  // reasons.
  const auto& status = std::get<QueryStatus>(merged->content);
  EXPECT_EQ(status.query_id, "a");
  EXPECT_EQ(status.completion_status, 7);
  EXPECT_EQ(status.staleness_reasons, (std::vector<std::int32_t>{1, 2, 3}));

  // Binary payloads are slices of the received buffer.
  const auto input = SharedBytes::copy_of(unhex("22 04 fa 07 01 aa"));
  auto part = decode<ExecuteQueryResponse>(input);
  ASSERT_TRUE(part);
  const auto& data = std::get<QueryResultPartBinary>(part->result).data;
  EXPECT_EQ(hex(data.view()), "aa");
  // Equal bytes alone would also pass with a copy; this check pins down that the payload was not
  // copied.
  EXPECT_TRUE(data.shares_storage_with(input));
}

// The path in each text runs from the innermost field outwards. Errors in a key itself carry no
// path at the top level, since no field is known yet.
TEST(GrpcCodec, DecodeFailureTexts) {
  struct Case {
    const char* what;
    const char* bytes;
    const char* text;
  };
  // Two length cases look alike but differ. In 22 05 fa 07 five bytes are promised and two exist,
  // so the buffer underflows. In 32 02 0a 03 0a 01 61 the inner three bytes do exist, but they
  // reach past the outer length of two. The oversized key is 1 shifted left by 35, or 34359738368.
  const Case cases[] = {
      {"bad UTF-8 deep in a status", "32 07 0a 05 0a 03 61 ff 62",
       "failed to decode Protobuf message: QueryStatus.query_id: QueryInfo.content: "
       "ExecuteQueryResponse.result: invalid string value: data is not UTF-8 encoded"},
      {"six levels down", "0a 0c 0a 0a 0a 08 12 06 22 04 08 01 10 ff",
       "failed to decode Protobuf message: NumericModifier.scale: SqlType.modifier: "
       "ColumnDescription.type: QueryResultSchema.columns: QueryResultHeader.header: "
       "ExecuteQueryResponse.result: invalid varint"},
      {"wrong wire type of a known field", "48 01 4a 00",
       "failed to decode Protobuf message: ExecuteQueryResponse.optional: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"length past the end", "22 05 fa 07",
       "failed to decode Protobuf message: ExecuteQueryResponse.result: buffer underflow"},
      {"inner field past the embedded length", "32 02 0a 03 0a 01 61",
       "failed to decode Protobuf message: ExecuteQueryResponse.result: delimited length "
       "exceeded"},
      {"field number 0", "00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 7", "0f", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"key above 32 bits", "80 80 80 80 80 01",
       "failed to decode Protobuf message: invalid key value: 34359738368"},
      {"end group without a start", "7c",
       "failed to decode Protobuf message: unexpected end group tag"},
      {"double cut short", "32 04 0a 02 29 00",
       "failed to decode Protobuf message: QueryStatus.progress: QueryInfo.content: "
       "ExecuteQueryResponse.result: buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex<ExecuteQueryResponse>(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

// Byte 5b is 11 * 8 + 3, a start-group key for a field the message does not know, so skipping it
// means descending. No group is closed, yet the limit must be reported before the end of the input
// is reached.
TEST(GrpcCodec, NestedGroupsStopAtTheRecursionLimit) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += static_cast<char>(0x5b);  // start group 11
  auto r = decode<ExecuteQueryResponse>(SharedBytes::from_string(deep));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to decode Protobuf message: recursion limit reached");
}

// Enumerations are kept as plain integers, so a value without a name decodes and keeps its number;
// only the name lookup comes back empty.
TEST(GrpcCodec, UnnamedEnumerationValuesSurvive) {
  auto r = decode_hex<QueryStatus>("10 07");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completion_status, 7);
  EXPECT_FALSE(completion_status_name(7));
}

TEST(GrpcCodec, ResponsesRoundTrip) {
  QueryStatus status;
  status.query_id = "id";
  status.completion_status = 2;
  status.chunk_count = 3;
  status.progress = 0.5;
  status.expiration_time = Timestamp{10, 20};
  status.execution_stats = QueryExecutionStatistics{1.5, 9};
  status.staleness_reasons = {-1, 4};
  ExecuteQueryResponse info;
  info.result = QueryInfo{status, true};
  QueryResultSchema schema;
  // The three columns use different modifier members. The int32 of 0 and the Empty must both come
  // back as the member that was set, not as an absent modifier.
  schema.columns.push_back({"n", SqlTypeMessage{1700, NumericModifier{38, 4}}});
  schema.columns.push_back({"t", SqlTypeMessage{25, Empty{}}});
  schema.columns.push_back({"v", SqlTypeMessage{1043, std::int32_t{0}}});
  ExecuteQueryResponse header;
  header.result = QueryResultHeader{schema};
  ExecuteQueryResponse ok;
  ok.result = QueryResultHeader{QueryCommandOk{std::uint64_t{0}}};
  for (const auto& m : {info, header, ok}) {
    auto back = decode<ExecuteQueryResponse>(SharedBytes::from_string(encode(m)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  GoogleRpcStatus rpc;
  rpc.code = 2;
  rpc.message = "m";
  // The detail's value is itself an encoded message but travels as opaque bytes, so the outer
  // round trip compares it without decoding it.
  rpc.details.push_back(
      {"type.googleapis.com/castavel.orvandb.grpc.v1.ErrorInfo",
       SharedBytes::from_string(encode(ErrorInfo{"p", "42P01", "", "", "s", ""}))});
  auto back = decode<GoogleRpcStatus>(SharedBytes::from_string(encode(rpc)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rpc);
}

// A part framed around bytes kept elsewhere is the message `encode` writes,
// and its bytes are found again from the message's first bytes, at every
// length where a varint grows (an empty part has no data field at all).
template <class T>
void check_part_framing() {
  // The data field costs two key bytes plus its length. For 124 bytes the part is 2 + 1 + 124 =
  // 127, still a one-byte outer length; 125 makes it 128 and needs two. Likewise 16379 gives 16383
  // and 16380 gives 16384. At 128, 16384 and 2097152 the inner length grows by a byte.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{124}, std::size_t{125},
                                 std::size_t{127}, std::size_t{128}, std::size_t{16379},
                                 std::size_t{16380}, std::size_t{16384}, std::size_t{2097152}}) {
    const std::string data(size, 'x');
    T message;
    message.result = QueryResultPartBinary{SharedBytes::copy_of(data)};
    const std::string whole = encode(message);
    const std::string prefix = binary_part_prefix<T>(size);
    EXPECT_EQ(prefix + data, whole) << size;
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(whole.data()),
                                           whole.size());
    // Only the head of the message is given, as a receiver would have it. The `min` is needed
    // because `first` must not ask for more than the span holds, and small messages are shorter
    // than 16 bytes.
    const auto at = binary_part_offset<T>(bytes.first(std::min<std::size_t>(16, bytes.size())));
    if (size == 0) {
      EXPECT_FALSE(at);
    } else {
      EXPECT_EQ(at, prefix.size()) << size;
      // Cut before the data begins: too short to tell.
      EXPECT_FALSE(binary_part_offset<T>(bytes.first(prefix.size() - 1))) << size;
    }
  }
}

TEST(GrpcCodec, ResultPartFraming) {
  check_part_framing<ExecuteQueryResponse>();
  check_part_framing<QueryResult>();
  // A message that begins with anything else has no part to place.
  ExecuteQueryResponse header;
  header.result = QueryResultHeader{};
  const std::string bytes = encode(header);
  EXPECT_FALSE(binary_part_offset<ExecuteQueryResponse>(
      std::as_bytes(std::span(bytes.data(), bytes.size()))));
  // Nor does a part under the other message's field number.
  ExecuteQueryResponse part;
  part.result = QueryResultPartBinary{SharedBytes::copy_of(std::string_view("abc"))};
  const std::string part_bytes = encode(part);
  EXPECT_FALSE(binary_part_offset<QueryResult>(
      std::as_bytes(std::span(part_bytes.data(), part_bytes.size()))));
}

TEST(GrpcCodec, JoinedBytesAreAlignedWhereAsked) {
  const std::string a = "0123456789";
  const std::string b = "abcdefghijklmnopqrstuvwxyz";
  const std::span<const std::byte> pieces[] = {
      std::as_bytes(std::span(a)), {}, std::as_bytes(std::span(b))};
  // The offsets cover every remainder modulo 8 and fall inside the first piece, on the seam at 10
  // and inside the last piece. The byte at `at` is the aligned one, not the start: for 3 the
  // buffer begins at an address that leaves 5.
  for (std::size_t at = 0; at < 20; ++at) {
    const SharedBytes joined = SharedBytes::join(pieces, at);
    EXPECT_EQ(joined.view(), a + b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(joined.data() + at) % 8, 0u) << at;
  }
  EXPECT_TRUE(SharedBytes::join({}, 3).empty());
}

}  // namespace
}  // namespace orvandb::core::grpc
