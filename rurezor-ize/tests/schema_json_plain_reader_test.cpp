// The fast JSON reader against the library's: over tricky texts and random
// ones, the document `parse_json` gives must be the library reader's, to
// the value types, key order and bits of every double, and its faults the
// same texts.
#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/json_plain_reader.hpp"
#include "schema/json_text.hpp"

namespace {

using namespace rurezor::schema;

// Equal in every respect a reader of the document could see.
bool same(const Json& a, const Json& b) {
  // The library's own equality calls 1 held as an integer and 1 held as a double the same number,
  // so the stored types must match before the values are looked at.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both objects are walked in step, so a different member order counts as a difference. The
      // size test above keeps `j` from running past its end, since only `i` is checked.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    // Comparing bits tells -0.0 from 0.0, which `==` would call equal.
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary() &&
             a.get_binary().has_subtype() == b.get_binary().has_subtype() &&
             a.get_binary().subtype() == b.get_binary().subtype();
    default:
      return a == b;
  }
}

// `depth` counts nesting as already used before the text begins, so a higher value leaves less
// room. ReadsTheCommonRecords takes the first four sets by position: a new set that refuses nested
// records must come after them.
const JsonReadOptions kOptions[] = {
    {},
    {.refuse_nul = true, .depth = 1},
    {.keep_number_text = true},
    {.refuse_nul = true, .depth = 1, .keep_number_text = true},
    {.depth = 127},
};

// Whether `parse_json` answers `text` as the library's reader does, under
// every set of options.
void expect_as_library(const std::string& text) {
  for (const auto& options : kOptions) {
    const auto library = parse_json_with_library(text, options);
    const auto read = parse_json(text, options);
    // A failed ASSERT leaves only this helper. It keeps `*read` from being used when there is no
    // document, while the caller goes on with its next text.
    ASSERT_EQ(read.has_value(), library.has_value()) << text;
    if (library) {
      EXPECT_TRUE(same(*read, *library))
          << text << "\n  read    " << read->dump() << "\n  library " << library->dump();
    } else {
      EXPECT_EQ(read.error(), library.error()) << text;
    }
    // The fast reader never reads a text the library's refuses.
    if (!library) {
      // `read_plain_json` is asked directly, since the answer of `parse_json` does not tell which
      // reader produced it. The check runs one way: an empty result for a text the library accepts
      // is no failure here.
      EXPECT_FALSE(read_plain_json(text, options).has_value()) << text;
    }
  }
}

// Among the ill-formed UTF-8 strings, \xC0\xAF and \xE0\x80\xAF are overlong forms of '/',
// \xED\xA0\x80 encodes a surrogate, \xF4\x90\x80\x80 lies just past U+10FFFF, and \xC3 or \xE4\xB8
// stop before their sequence is complete.
TEST(PlainJsonReader, TrickyTextsReadAsTheLibraryReadsThem) {
  // Integers sit on both sides of the 64-bit edges: 18446744073709551615 is the largest unsigned
  // value, and one more no longer fits. 1.50 stands at the top, in arrays and in nested objects
  // because a double cannot hold its last zero, which matters under `keep_number_text`. The arrays
  // 127, 128 and 129 deep approach the nesting limit one level at a time.
  const std::vector<std::string> texts = {
      R"({"id":1,"name":"a","ok":true,"x":null,"d":1.5})",
      R"({"s":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"u":"\u00e9\u4e2d\uD83D\uDE00"})",
      R"({"u":"\uD83D"})",
      R"({"u":"\uDE00"})",
      R"({"u":"\uD83Dx"})",
      R"({"u":"\uD83D\u0041"})",
      R"({"u":"\u0000"})",
      R"({"u\u0000":1})",
      R"({"u":"\u00G0"})",
      R"({"u":"\x"})",
      "{\"raw\":\"a\x01b\"}",
      std::string("{\"nul\":\"a\0b\"}", 12),
      "{\"e\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F\"}",
      "{\"bad\":\"\xC0\xAF\"}",
      "{\"bad\":\"\xE0\x80\xAF\"}",
      "{\"bad\":\"\xED\xA0\x80\"}",
      "{\"bad\":\"\xF4\x90\x80\x80\"}",
      "{\"bad\":\"\xF5\x80\x80\x80\"}",
      "{\"bad\":\"\xC3\"}",
      "{\"bad\":\"\xE4\xB8\"}",
      "{\"bad\":\"\x80\"}",
      "\xEF\xBB\xBF{\"a\":1}",
      R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808})",
      R"({"neg":-9223372036854775809,"max":9223372036854775807,"over":9223372036854775808})",
      R"({"a":1.50,"b":1e3,"c":1E3,"d":-0,"e":-0.0,"f":0.1,"g":1.0,"h":2.5e-3,"i":1e+2})",
      R"({"a":123456789012345678901234567890,"b":0.30000000000000004,"c":5e-324,"d":1e-400})",
      R"({"a":1e400})",
      R"({"a":-1e400})",
      R"([1.50,[1.50],{"x":1.50}])",
      R"({"n":{"m":1.50,"k":[1e3]}})",
      "1.50",
      "-0",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":0x10})",
      R"({"a":NaN})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a":1,"a":2})",
      R"({"a":{"x":1},"b":2,"a":[3]})",
      R"({"z":1,"y":2,"x":3,"y":4})",
      R"({})",
      R"([])",
      R"({"o":{},"a":[],"n":null,"nn":[null,{}]})",
      R"(  { "a" : 1 , "b" : [ 1 , 2 ] }  )",
      "\t{\"a\":1}\r\n",
      "{\"a\":\xC2\xA0"
      "1}",
      "\xC2\xA0{\"a\":1}",
      "{\"a\":1}\xE3\x80\x80",
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"({"a":1)",
      R"({"a":"open)",
      R"("just a string")",
      R"(true)",
      R"(null)",
      "",
      "   ",
      R"({"a":'x'})",
      "{\"deep\":" + std::string(40, '[') + std::string(40, ']') + "}",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      std::string(20, '[') + "1.50" + std::string(20, ']'),
  };
  for (const auto& text : texts) expect_as_library(text);

  // A wide object, and one whose keys repeat past the members this reader
  // gathers.
  std::string wide = "{";
  // Keys run from k0 to k149 and then from k0 to k49 again, so `k0` comes first with 0 and later
  // with 150. The last comma is then overwritten by the closing brace.
  for (int i = 0; i < 200; ++i)
    wide += "\"k" + std::to_string(i % 150) + "\":" + std::to_string(i) + ",";
  wide.back() = '}';
  expect_as_library(wide);
}

// Agreement with the library does not show which reader did the work, so here `read_plain_json`
// itself must give a document.
TEST(PlainJsonReader, ReadsTheCommonRecords) {
  // The shapes loads meet most stay on the fast road.
  const std::vector<std::string> texts = {
      R"({"id":1,"carrier":"AA","dep":"2024-02-01T10:20:00","delay":-12.5,"cancelled":false,"x":null})",
      R"({"name":"Zoë","tags":["a","b"],"nested":{"k":[1,2,{"m":null}]},"n":-3})",
      R"({"big":123456789012345678901234567890,"precise":1.50})",
  };
  // (All options but the one that leaves no room for nesting.)
  for (const auto& text : texts)
    for (const auto& options : std::span(kOptions).first(4))
      EXPECT_TRUE(read_plain_json(text, options).has_value()) << text;
}

// Random documents of the pieces above, some of them broken by a byte
// changed, dropped or added.
class RandomText {
 public:
  // A fixed seed makes a build draw the same texts on every run, so a failure can be repeated.
  explicit RandomText(std::uint32_t seed) : rng_(seed) {}

  // Builds a whole JSON text, then draws one of four outcomes: change a byte, drop one, add one
  // or, on 3, leave the text alone. A changed byte may still leave valid JSON.
  std::string document() {
    std::string s;
    value(s, 0);
    const int mutate = pick(4);
    if (mutate == 0 && !s.empty()) {
      s[pick(static_cast<int>(s.size()))] = piece(kBytes);
    } else if (mutate == 1 && !s.empty()) {
      s.erase(static_cast<std::size_t>(pick(static_cast<int>(s.size()))), 1);
    } else if (mutate == 2) {
      s.insert(static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1)), 1, piece(kBytes));
    }
    return s;
  }

 private:
  static constexpr std::string_view kBytes = "{}[]\",:\\ \t\n0-.eE+u\x80\xC3\xA9\xFF\x01x";

  // Gives 0 to n-1. `n` must be positive, because zero would divide by zero; this is why
  // `document` tests for an empty text first.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  char piece(std::string_view from) {
    return from[static_cast<std::size_t>(pick(static_cast<int>(from.size())))];
  }

  // Joins 0 to 3 parts, so empty strings and empty keys occur. Escapes are added whole, so only
  // the later mutation can break a string.
  void string(std::string& s) {
    static const std::vector<std::string> parts = {"a",
                                                   "key",
                                                   "\\\"",
                                                   "\\\\",
                                                   "\\n",
                                                   "\\u00e9",
                                                   "\\uD83D\\uDE00",
                                                   "\\u0000",
                                                   "\xC3\xA9",
                                                   "\xE4\xB8\xAD",
                                                   "\xF0\x9F\x98\x80",
                                                   " ",
                                                   "/",
                                                   "\\/",
                                                   "id"};
    s += '"';
    const int n = pick(4);
    for (int i = 0; i < n; ++i)
      s += parts[static_cast<std::size_t>(pick(static_cast<int>(parts.size())))];
    s += '"';
  }

  void value(std::string& s, int depth) {
    static const std::vector<std::string> scalars = {"0",
                                                     "-0",
                                                     "1",
                                                     "-1",
                                                     "1.50",
                                                     "1e3",
                                                     "2.5E-3",
                                                     "0.1",
                                                     "1.0",
                                                     "18446744073709551615",
                                                     "18446744073709551616",
                                                     "-9223372036854775809",
                                                     "123456789012345678901234567890",
                                                     "1e400",
                                                     "5e-324",
                                                     "true",
                                                     "false",
                                                     "null"};
    // Arrays and objects can start at depths 0 to 5. From 6 on only scalars and strings are drawn,
    // which ends the recursion after at most six nested levels.
    const int kind = depth > 5 ? pick(2) : pick(4);
    if (kind == 0) {
      s += scalars[static_cast<std::size_t>(pick(static_cast<int>(scalars.size())))];
    } else if (kind == 1) {
      string(s);
    } else if (kind == 2) {
      s += '[';
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        if (pick(4) == 0) s += ' ';
        value(s, depth + 1);
      }
      s += ']';
    } else {
      s += '{';
      const int n = pick(6);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        // About one key in three comes from just k0 to k3, so an object of up to five members
        // often repeats a key, and both readers must treat the repeat alike.
        if (pick(3) == 0) {
          s += "\"k" + std::to_string(pick(4)) + "\"";
        } else {
          string(s);
        }
        s += pick(4) == 0 ? " : " : ":";
        value(s, depth + 1);
      }
      s += '}';
    }
  }

  std::mt19937 rng_;
};

TEST(PlainJsonReader, RandomTextsReadAsTheLibraryReadsThem) {
  // 20000 documents under five option sets give 100000 comparisons. Even an unbroken document can
  // hold 1e400, which is beyond the range of a double.
  RandomText random(20261218);
  for (int i = 0; i < 20000; ++i) expect_as_library(random.document());
}

}  // namespace
