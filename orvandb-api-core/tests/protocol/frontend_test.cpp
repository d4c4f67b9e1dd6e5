// The bytes the client sends, against the layouts of the protocol.

#include <gtest/gtest.h>

#include "orvandb/core/protocol/message/frontend.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core::protocol::frontend {
namespace {

using test::Bytes;

// Takes plain integers so that expected bytes can mix character literals with numbers; each value
// is cut to one byte.
Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// The buffer is emptied between messages so that each comparison sees one message alone. Each
// length leaves out the tag byte.
TEST(FrontendMessages, FixedLayouts) {
  Buffer b;
  sync(b);
  EXPECT_EQ(b, hex({'S', 0, 0, 0, 4}));
  b.clear();
  copy_done(b);
  EXPECT_EQ(b, hex({'c', 0, 0, 0, 4}));
  b.clear();
  // An empty query still sends its NUL, so the length is 4 + 1 = 5.
  query("", b);
  EXPECT_EQ(b, hex({'Q', 0, 0, 0, 5, 0}));
  b.clear();
  const std::int16_t formats[] = {2};
  // Length 14 is 4 for itself, 1 + 1 for the empty names, 2 + 2 for the zero counts, 2 for the
  // result format count and 2 for the code.
  bind("", "", {}, {}, formats, b);
  EXPECT_EQ(b, hex({'B', 0, 0, 0, 0x0e, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}));
  b.clear();
  describe('P', "", b);
  EXPECT_EQ(b, hex({'D', 0, 0, 0, 6, 'P', 0}));
  b.clear();
  // The four bytes after the empty portal name are the row limit, where 0 means no limit.
  execute("", 0, b);
  EXPECT_EQ(b, hex({'E', 0, 0, 0, 9, 0, 0, 0, 0, 0}));
  b.clear();
  close('S', "s1", b);
  EXPECT_EQ(b, hex({'C', 0, 0, 0, 8, 'S', 's', '1', 0}));
}

TEST(FrontendMessages, BindWritesNullAsMinusOneAndCountsValues) {
  Buffer b;
  const std::int16_t param_formats[] = {1};
  Bytes value = hex({7, 8});
  const std::optional<Bytes> _unused;
  (void)_unused;
  const std::optional<std::span<const std::byte>> values[] = {std::nullopt,
                                                              std::span<const std::byte>(value)};
  // A null still counts as one of the two values, but is only the length -1 with no data behind
  // it. The fixed 12 bytes are the length, two name terminators and three counts.
  bind("p", "s", param_formats, values, {}, b);
  // 12 fixed + 1 + 1 names + 2 per format code + (4) + (4 + 2)
  Bytes expected = hex({'B', 0,    0,    0,    26,   'p', 0, 's', 0, 0, 1, 0, 1, 0,
                        2,   0xff, 0xff, 0xff, 0xff, 0,   0, 0,   2, 7, 8, 0, 0});
  EXPECT_EQ(b, expected);
}

TEST(FrontendMessages, StartupLengthCountsEverything) {
  Buffer b;
  startup_message({{"user", "bob"}}, b);
  // There is no tag byte here, so the length equals the buffer size: length, version, "user" with
  // NUL, "bob", its NUL and the closing NUL make 18.
  std::size_t total = 4 + 4 + 5 + 3 + 1 + 1;
  ASSERT_EQ(b.size(), total);
  EXPECT_EQ(std::to_integer<std::size_t>(b[3]), total);
  // Protocol version 3.0, with the major number in the upper 16 bits.
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), hex({0, 3, 0, 0}));
  EXPECT_EQ(b.back(), std::byte{0});
}

TEST(FrontendMessages, SaslAndPasswordLengths) {
  Buffer b;
  sasl_initial_response("SCRAM-SHA-256", as_bytes("n,,n=,r=abc"), b);
  // The 9 are the length field, the NUL after the mechanism and the four-byte length of the
  // response.
  EXPECT_EQ(std::to_integer<int>(b[4]), 13 + 11 + 9);
  // The explicit 14 keeps the NUL in the expected string, which a plain literal would drop.
  EXPECT_EQ(test::as_string(std::span(b).subspan(5, 14)), std::string("SCRAM-SHA-256\0", 14));
  EXPECT_EQ(Bytes(b.begin() + 19, b.begin() + 23), hex({0, 0, 0, 11}));
  b.clear();
  sasl_response(as_bytes("c=biws"), b);
  EXPECT_EQ(b.size(), 1 + 4 + 6u);
  // A follow-up response has neither an inner length nor a NUL: 4 + 6 = 10.
  EXPECT_EQ(std::to_integer<int>(b[4]), 10);
  b.clear();
  password_message("pw", b);
  EXPECT_EQ(b, hex({'p', 0, 0, 0, 7, 'p', 'w', 0}));
  b.clear();
  copy_fail("no", b);
  EXPECT_EQ(b, hex({'f', 0, 0, 0, 7, 'n', 'o', 0}));
}

TEST(FrontendMessages, CancelRequestAndCopyDataHeader) {
  auto cancel = cancel_request(0x01020304, -1);
  // Also untagged. After the length 16 comes the cancel code, 1234 and 5678 as two 16-bit halves,
  // then the process id and the key.
  EXPECT_EQ(Bytes(cancel.begin(), cancel.end()),
            hex({0, 0, 0, 16, 0x04, 0xd2, 0x16, 0x2e, 1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff}));
  auto header = copy_data_header(10);
  ASSERT_TRUE(header);
  EXPECT_EQ(Bytes(header->begin(), header->end()), hex({'d', 0, 0, 0, 14}));
  // Adding the 4 length bytes gives 4294967295, the largest 32-bit value; one more byte of data no
  // longer fits.
  EXPECT_TRUE(copy_data_header(4'294'967'291ull));
  EXPECT_FALSE(copy_data_header(4'294'967'292ull));
}

}  // namespace
}  // namespace orvandb::core::protocol::frontend
