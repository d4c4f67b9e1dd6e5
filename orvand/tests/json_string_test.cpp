#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "process/json_string.hpp"

namespace orvand::process {
namespace {

// Every text must come out as the JSON library's own dump writes it: the log
// has lines written both ways.
TEST(JsonString, SameBytesAsTheLibrary) {
  const std::string texts[] = {
      "",
      "SELECT ? FROM t",
      "quote \" and backslash \\ and slash /",
      "controls \b\f\n\r\t \x01\x1f\x7f",
      std::string("nul \0 inside", 12),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "invalid \xff\xfe and cut \xe2\x82",
      "lone continuation \x80 end",
  };
  for (const auto& t : texts) {
    std::string out = "prefix:";
    append_json_string(out, t);
    EXPECT_EQ(out, "prefix:" + nlohmann::ordered_json(t).dump(
                                   -1, ' ', false, nlohmann::json::error_handler_t::replace))
        << t;
  }
}

}  // namespace
}  // namespace orvand::process
