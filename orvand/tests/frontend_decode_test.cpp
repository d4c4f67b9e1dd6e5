// The message decoder on its own: Parse bodies as drivers send them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/frontend.hpp"

namespace {

// Builds Parse bodies byte by byte and checks what decode_frontend makes of them. A body is the
// statement name and the SQL, each ended by a NUL, then a two-byte count and four bytes for each
// type, high byte first; the tag goes to the decoder separately. Accepted bodies must give back
// the same name, text and types.
std::string parse_body(const std::string& sql, const std::vector<std::uint32_t>& oids) {
  std::string body("s1");
  body.push_back('\0');
  body += sql;
  body.push_back('\0');
  body.push_back(static_cast<char>(oids.size() >> 8));
  body.push_back(static_cast<char>(oids.size()));
  for (std::uint32_t oid : oids) {
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(oid >> shift));
  }
  return body;
}

struct ParseCase {
  const char* what;
  // A std::string with an explicit length keeps a NUL in the text: 8 bytes, the NUL and "--" make
  // 11.
  std::string sql;
  std::vector<std::uint32_t> oids;
  bool refused;
};

TEST(FrontendDecode, ParseBodiesDecodeForwardsAndOnlyANulInTheTextIsRefused) {
  const std::vector<ParseCase> cases = {
      {"no parameter types", "SELECT 1", {}, false},
      {"one type left open", "SELECT $1", {0}, false},
      {"two types left open", "SELECT $1, $2", {0, 0}, false},
      {"a declared type", "SELECT $1", {23}, false},
      {"a type with a zero byte at its end", "SELECT $1", {0x00010000}, false},
      {"a NUL inside the text", std::string("SELECT 1\0--", 11), {}, true},
  };
  for (const auto& c : cases) {
    const std::string body = parse_body(c.sql, c.oids);
    auto m = orvand::wire::decode_frontend('P', body);
    if (c.refused) {
      ASSERT_FALSE(m.has_value()) << c.what;
      EXPECT_EQ(m.error().sqlstate, "22021") << c.what;
      EXPECT_FALSE(m.error().fatal) << c.what;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.what << ": " << m.error().message;
    const auto& p = std::get<orvand::wire::Parse>(*m);
    EXPECT_EQ(p.statement, "s1") << c.what;
    EXPECT_EQ(p.sql, c.sql) << c.what;
    EXPECT_EQ(p.parameter_types, c.oids) << c.what;
  }
}

TEST(FrontendDecode, AParseBodyWithBytesAfterItsTypesIsMalformed) {
  std::string body = parse_body("SELECT $1", {0});
  body.push_back('x');
  auto m = orvand::wire::decode_frontend('P', body);
  // The count of 1 covers four type bytes, so the 'x' belongs to no field.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().sqlstate, "08P01");
}

}  // namespace
