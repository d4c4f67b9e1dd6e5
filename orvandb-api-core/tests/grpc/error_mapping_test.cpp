// Failed gRPC calls as client errors: ErrorInfo details first, then tags in
// the status message, then the status code alone.

#include <gtest/gtest.h>

#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/grpc/error_mapping.hpp"

namespace orvandb::core::grpc {
namespace {

// Feeds hand-built call statuses to `error::from_status` and checks the message, SQLSTATE, detail,
// hint and kind that result. The helpers build the binary details: `any_entry` wraps one payload
// under a type URL, and `details` takes a whole list. The tables show three sources in order of
// precedence: a decodable ErrorInfo entry wins, otherwise tags in the message are read, otherwise
// the text is kept as it is. The source also decides the kind: with ErrorInfo or plain text it
// follows the status code, with tags it follows the SQLSTATE.
std::string any_entry(std::string type_url, std::string value) {
  GoogleRpcStatus status;
  status.code = 2;
  status.message = "dropped";
  status.details.push_back({std::move(type_url), SharedBytes::from_string(std::move(value))});
  return encode(status);
}

constexpr const char* kInfoUrl = "type.googleapis.com/castavel.orvandb.grpc.v1.ErrorInfo";

// Leaves the outer code and message at their defaults, so only the entries and their order can
// influence the result.
std::string details(std::vector<AnyMessage> entries) {
  GoogleRpcStatus status;
  status.details = std::move(entries);
  return encode(status);
}

// The text contains a detail tag on purpose. That tag alone does not switch on tag parsing, so the
// message stays whole and the optional fields stay unset.
TEST(GrpcErrorMapping, PlainStatusByCode) {
  const std::pair<int, ClientErrorKind> cases[] = {
      {0, ClientErrorKind::Internal},       {1, ClientErrorKind::Cancelled},
      {2, ClientErrorKind::Server},         {3, ClientErrorKind::Server},
      {4, ClientErrorKind::Timeout},        {5, ClientErrorKind::Server},
      {7, ClientErrorKind::Authentication}, {12, ClientErrorKind::FeatureNotSupported},
      {13, ClientErrorKind::Server},        {14, ClientErrorKind::Connection},
      {15, ClientErrorKind::Server},        {16, ClientErrorKind::Authentication},
  };
  for (auto [code, kind] : cases) {
    auto e = error::from_status({code, "plain <detail>d</detail>", ""});
    EXPECT_EQ(e.kind, kind) << code;
    EXPECT_EQ(e.message, "plain <detail>d</detail>");
    EXPECT_FALSE(e.sqlstate || e.detail || e.hint);
  }
}

// ErrorInfo lists its hint before its detail, while the table's columns put detail before hint;
// keep both orders in mind when adding a case. The message is the primary text, followed by a
// colon and the detail if there is one, so an empty primary with detail "x" yields ": x".
TEST(GrpcErrorMapping, ErrorInfoDetails) {
  struct Case {
    const char* what;
    int code;
    std::string details;
    const char* message;
    // Empty strings in an ErrorInfo come out as unset here, not as empty values.
    std::optional<std::string> sqlstate, detail, hint;
    ClientErrorKind kind;
  };
  const std::string full =
      encode(ErrorInfo{"relation \"t\" does not exist", "42P01", "h", "d", "system", "src"});
  // Announces a five-byte string in field 1 but supplies one byte, so decoding this entry fails
  // and the next entry gets its turn.
  const std::string corrupt = "\x0a\x05\x61";
  const Case cases[] = {
      {"all fields", 2, any_entry(kInfoUrl, full), "relation \"t\" does not exist: d", "42P01", "d",
       "h", ClientErrorKind::Server},
      {"any prefix of the type name", 14, any_entry("x/castavel.orvandb.grpc.v1.ErrorInfo", full),
       "relation \"t\" does not exist: d", "42P01", "d", "h", ClientErrorKind::Connection},
      {"empty value", 5, any_entry(kInfoUrl, ""), "", std::nullopt, std::nullopt, std::nullopt,
       ClientErrorKind::Server},
      {"only the code decides the kind", 2,
       any_entry(kInfoUrl, encode(ErrorInfo{"c", "57014", "", "", "", ""})), "c", "57014",
       std::nullopt, std::nullopt, ClientErrorKind::Server},
      {"empty primary with a detail", 2,
       any_entry(kInfoUrl, encode(ErrorInfo{"", "", "", "x", "", ""})), ": x", std::nullopt, "x",
       std::nullopt, ClientErrorKind::Server},
      {"system detail never shows", 2,
       any_entry(kInfoUrl, encode(ErrorInfo{"", "", "", "", "secret", ""})), "", std::nullopt,
       std::nullopt, std::nullopt, ClientErrorKind::Server},
      {"a corrupt first entry is passed over", 2,
       details(
           {{kInfoUrl, SharedBytes::from_string(corrupt)},
            {kInfoUrl, SharedBytes::from_string(encode(ErrorInfo{"second", "", "", "", "", ""}))}}),
       "second", std::nullopt, std::nullopt, std::nullopt, ClientErrorKind::Server},
  };
  for (const auto& c : cases) {
    // The tagged message is a trap: if the details were passed over by mistake, "ignored" would
    // turn up as the message. Even an entry with an empty value counts as found and yields an
    // empty message.
    auto e = error::from_status({c.code, "<primary>ignored</primary>", c.details});
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.sqlstate, c.sqlstate) << c.what;
    EXPECT_EQ(e.detail, c.detail) << c.what;
    EXPECT_EQ(e.hint, c.hint) << c.what;
    EXPECT_EQ(e.kind, c.kind) << c.what;
  }
}

// Once tags are read, the status code no longer counts: code 0 with 57014 is a cancel, and code 14
// without an SQLSTATE is a plain server error. The message is the primary text joined with the
// detail, or the detail alone, or failing both the raw text with its tags.
TEST(GrpcErrorMapping, TagsInTheMessage) {
  struct Case {
    const char* what;
    int code;
    const char* message;
    std::string details;
    const char* expected;
    // Unlike in an ErrorInfo, an empty sqlstate tag gives a set but empty value; only a missing or
    // unclosed tag leaves it unset.
    std::optional<std::string> sqlstate, detail, hint;
    ClientErrorKind kind;
  };
  // Class 28 matches on its first two characters, so a bare "28" is enough, whereas a cancel needs
  // the complete 57014 and "5701" remains a server error.
  const Case cases[] = {
      {"all four", 2,
       "<sqlstate>42P01</sqlstate><primary>p</primary><detail>d</detail><hint>h</hint>", "", "p: d",
       "42P01", "d", "h", ClientErrorKind::Server},
      {"undecodable details fall through", 14, "<sqlstate>08006</sqlstate><primary>p</primary>",
       "\xff\xff", "p", "08006", std::nullopt, std::nullopt, ClientErrorKind::Connection},
      {"other type URLs fall through", 0, "<sqlstate>57014</sqlstate>",
       any_entry("type.googleapis.com/other.Info", "x"), "<sqlstate>57014</sqlstate>", "57014",
       std::nullopt, std::nullopt, ClientErrorKind::Cancelled},
      {"unclosed primary", 14, "<primary>p", "", "<primary>p", std::nullopt, std::nullopt,
       std::nullopt, ClientErrorKind::Server},
      {"detail alone", 2, "<primary>x<detail>d</detail>", "", "d", std::nullopt, "d", std::nullopt,
       ClientErrorKind::Server},
      {"empty sqlstate", 2, "<sqlstate></sqlstate>", "", "<sqlstate></sqlstate>", "", std::nullopt,
       std::nullopt, ClientErrorKind::Server},
      {"class 28", 2, "<sqlstate>28</sqlstate>", "", "<sqlstate>28</sqlstate>", "28", std::nullopt,
       std::nullopt, ClientErrorKind::Authentication},
      {"57 is not a cancel", 2, "<sqlstate>5701</sqlstate>", "", "<sqlstate>5701</sqlstate>",
       "5701", std::nullopt, std::nullopt, ClientErrorKind::Server},
      {"0A000", 2, "<sqlstate>0A000</sqlstate>", "", "<sqlstate>0A000</sqlstate>", "0A000",
       std::nullopt, std::nullopt, ClientErrorKind::FeatureNotSupported},
      {"first occurrences", 2, "<primary>p</primary><detail>a</detail><detail>b</detail>", "",
       "p: a", std::nullopt, "a", std::nullopt, ClientErrorKind::Server},
  };
  for (const auto& c : cases) {
    auto e = error::from_status({c.code, c.message, c.details});
    EXPECT_EQ(e.message, c.expected) << c.what;
    EXPECT_EQ(e.sqlstate, c.sqlstate) << c.what;
    EXPECT_EQ(e.detail, c.detail) << c.what;
    EXPECT_EQ(e.hint, c.hint) << c.what;
    EXPECT_EQ(e.kind, c.kind) << c.what;
  }
}

TEST(GrpcErrorMapping, ExtractTag) {
  EXPECT_EQ(error::extract_tag("a<x>1</x><x>2</x>", "x"), "1");
  // The closing tag is searched for after the opening one, so a pair in the wrong order finds
  // nothing.
  EXPECT_EQ(error::extract_tag("</x><x>", "x"), std::nullopt);
  // Inner markup is returned verbatim, since only the named tag is looked for.
  EXPECT_EQ(error::extract_tag("<x><y></y></x>", "x"), "<y></y>");
  EXPECT_EQ(service_not_ready("r").message, "Service was not ready: r");
  EXPECT_EQ(service_not_ready("r").code, 2);
}

}  // namespace
}  // namespace orvandb::core::grpc
