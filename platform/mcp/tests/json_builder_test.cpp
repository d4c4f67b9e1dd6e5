#include <gtest/gtest.h>

#include <string>

#include "platform/mcp/json_builder.hpp"

namespace {

using platform::mcp::parse_ordered_or_discarded;
using Json = nlohmann::ordered_json;

// `"k{key}":{value},`
void append_member(std::string& out, int key, int value) {
  out += "\"k";
  out += std::to_string(key);
  out += "\":";
  out += std::to_string(value);
  out += ',';
}

// The documents the library's own builder makes, member order and the
// place and value of a repeated key included, below and above the size at
// which an object gets its index.
TEST(OrderedJsonBuilder, BuildsWhatTheLibraryBuilds) {
  std::string many = "{";
  for (int i = 0; i < 100; ++i) append_member(many, 99 - i, i);
  many += R"("k50":"again","k99":[1,{"b":2,"a":3,"b":4}]})";
  const char* const texts[] = {
      R"({"b":1,"a":2,"b":3})",
      R"([1,-2,3.5,18446744073709551615,"x",true,false,null,[],{}])",
      R"({"a":{"x":[{"y":{}}],"x":0},"z":[[[]]]})",
      "  \"text\" ",
      many.c_str(),
  };
  for (const char* text : texts) {
    const Json ours = parse_ordered_or_discarded(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(ours, theirs) << text;
    EXPECT_EQ(ours.dump(), theirs.dump()) << text;
  }
}

TEST(OrderedJsonBuilder, NotOneValueIsDiscarded) {
  for (const char* text : {"", "{", R"({"a":1} x)", "[1,]", R"({"a" 1})", "nul"})
    EXPECT_TRUE(parse_ordered_or_discarded(text).is_discarded()) << text;
}

// An object of 200,000 keys, each repeated once: read in one pass.
TEST(OrderedJsonBuilder, ManyKeysAndRepeats) {
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) append_member(text, i, i);
  for (int i = 0; i < kKeys; ++i) append_member(text, i, -i);
  text.back() = '}';
  const Json object = parse_ordered_or_discarded(text);
  ASSERT_TRUE(object.is_object());
  ASSERT_EQ(object.size(), static_cast<std::size_t>(kKeys));
  const auto& members = object.get_ref<const Json::object_t&>();
  EXPECT_EQ(members.front().first, "k0");
  EXPECT_EQ(members.back().first, "k199999");
  EXPECT_EQ(members.back().second, -(kKeys - 1));
}

}  // namespace
