// The start-up exchange fed message by message, including servers that skip
// or fake steps.

#include <gtest/gtest.h>

#include "orvandb/core/client/startup.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core {
namespace {

using protocol::backend::BackendMessage;
using test::Body;
using test::Bytes;

// `sent` holds what the exchange wrote in answer to this one message; each feed starts with an
// empty buffer.
struct Fed {
  ClientResult<StartupExchange::Step> step;
  Bytes sent;
};

// Each message's bytes must outlive its decoded view; keep them here.
class Driver {
 public:
  Driver(StartupParams params, std::optional<std::string> password)
      : exchange_(std::move(params), std::move(password)) {}
  Fed feed(char tag, Bytes body) {
    // The body is stored before it is parsed, so the view points into the stored copy and not into
    // the parameter, which dies when feed returns.
    bodies_.push_back(std::move(body));
    auto m = BackendMessage::parse(static_cast<std::uint8_t>(tag), bodies_.back());
    // Bodies given to feed must parse. A fatal ASSERT cannot be used in a function that returns a
    // value, and the message is read on the next lines.
    EXPECT_TRUE(m);
    Bytes out;
    auto step = exchange_.on_message(*m, out);
    return Fed{std::move(step), std::move(out)};
  }
  StartupExchange& exchange() { return exchange_; }

 private:
  StartupExchange exchange_;
  std::vector<Bytes> bodies_;
};

// False stands both for a failed step and for a step of another kind, so tests that care which one
// they got look at `step` themselves. The result is tested before it is dereferenced.
bool is_continue(const Fed& f) {
  return f.step && std::holds_alternative<StartupExchange::Continue>(*f.step);
}

// An 'R' message with code 0 accepts the login without asking for a password, which is why none is
// needed here.
TEST(StartupExchange, TrustLoginRecordsKeyAndParameters) {
  Driver d({{"user", "u"}}, std::nullopt);
  EXPECT_TRUE(is_continue(d.feed('R', Body{}.i32(0).bytes)));
  EXPECT_TRUE(is_continue(d.feed('K', Body{}.i32(77).i32(-5).bytes)));
  EXPECT_TRUE(is_continue(d.feed('S', Body{}.cstr("TimeZone").cstr("UTC").bytes)));
  // A parameter reported twice keeps its last value, so "CET" replaces "UTC".
  EXPECT_TRUE(is_continue(d.feed('S', Body{}.cstr("TimeZone").cstr("CET").bytes)));
  // The bytes 0xc3 0x28 are not valid UTF-8. Such a parameter is left out and the login goes on,
  // so the map below holds one entry.
  EXPECT_TRUE(is_continue(d.feed('S', Body{}.cstr("bad").u8(0xc3).u8(0x28).u8(0).bytes)));
  auto last = d.feed('Z', Body{}.u8('I').bytes);
  ASSERT_TRUE(last.step);
  EXPECT_TRUE(std::holds_alternative<StartupExchange::Ready>(*last.step));
  EXPECT_EQ(d.exchange().backend_key().process_id, 77);
  EXPECT_EQ(d.exchange().backend_key().secret_key, -5);
  auto params = d.exchange().take_server_params();
  EXPECT_EQ(params.size(), 1u);
  EXPECT_EQ(params["TimeZone"], "CET");
}

TEST(StartupExchange, NoticeBeforeReadyIsAProtocolError) {
  Driver d({}, std::nullopt);
  auto f = d.feed('N', Body{}.u8('M').cstr("hi").u8(0).bytes);
  ASSERT_FALSE(f.step);
  EXPECT_EQ(f.step.error().kind, ClientErrorKind::Protocol);
  EXPECT_EQ(f.step.error().message, "unexpected message during startup");
}

TEST(StartupExchange, PasswordRequestsWithoutPassword) {
  struct Case {
    Bytes body;
    const char* message;
  };
  // Codes 3, 5 and 10 ask for a cleartext, an MD5 and a SASL answer. The MD5 request carries a
  // four-byte salt, written here as i32(1), and the SASL list ends with an empty name. The last
  // offer holds an unsupported mechanism as well, yet the missing password is what gets reported,
  // so that check comes first.
  const Case cases[] = {
      {Body{}.i32(3).bytes, "server requested cleartext password but none provided"},
      {Body{}.i32(5).i32(1).bytes, "server requested MD5 password but none provided"},
      {Body{}.i32(10).cstr("SCRAM-SHA-256-PLUS").u8(0).bytes,
       "server requested SASL authentication but no password provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Driver d({}, std::nullopt);
    auto f = d.feed('R', c.body);
    ASSERT_FALSE(f.step);
    EXPECT_EQ(f.step.error().kind, ClientErrorKind::Authentication);
    EXPECT_EQ(f.step.error().message, c.message);
  }
}

TEST(StartupExchange, ChannelBindingOnlyOfferIsRefused) {
  Driver d({}, std::string("pw"));
  // This is the same offer as in the test without a password; with one given, the exchange gets as
  // far as comparing mechanisms.
  auto f = d.feed('R', Body{}.i32(10).cstr("SCRAM-SHA-256-PLUS").u8(0).bytes);
  ASSERT_FALSE(f.step);
  EXPECT_EQ(f.step.error().message,
            "server offered unsupported SASL mechanisms: [\"SCRAM-SHA-256-PLUS\"]");
}

TEST(StartupExchange, CleartextAndMd5Answers) {
  Driver clear({{"user", "u"}}, std::string("secret"));
  auto f = clear.feed('R', Body{}.i32(3).bytes);
  ASSERT_TRUE(is_continue(f));
  // The length 0x0b is 11: four bytes for itself, six for "secret" and one for the NUL. The tag is
  // not counted, so 12 bytes are sent.
  EXPECT_EQ(test::as_string(f.sent), std::string("p\0\0\0\x0bsecret\0", 12));

  // Without a "user" parameter the MD5 answer uses the empty user name.
  Driver md5({{"database", "d"}}, std::string("secret"));
  auto g = md5.feed('R', Body{}.i32(5).u8(1).u8(2).u8(3).u8(4).bytes);
  ASSERT_TRUE(is_continue(g));
  std::array<std::byte, 4> salt = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  std::string expected = auth::md5_password("", "secret", salt);
  // The offset 5 skips the tag and the length, and 35 stops before the closing NUL: "md5" plus 32
  // hex digits.
  EXPECT_EQ(test::as_string(std::span(g.sent).subspan(5, 35)), expected);
  EXPECT_EQ(expected.size(), 35u);
  EXPECT_EQ(expected.substr(0, 3), "md5");
}

TEST(StartupExchange, Md5AnswerOfKnownInput) {
  // "md5" + md5(hex(md5("secret" + "u")) + "abcd"), computed independently.
  std::array<std::byte, 4> salt = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}, std::byte{'d'}};
  EXPECT_EQ(auth::md5_password("u", "secret", salt), "mdc2a2b27123d99cd5dace420deb1f3dab8");
}

// Code 11 continues a SASL exchange and code 12 ends it. Neither may come before code 10 has
// started one, even when a password is at hand.
TEST(StartupExchange, SaslStepsNeedTheirState) {
  Driver early({}, std::string("pw"));
  auto f = early.feed('R', Body{}.i32(11).raw("r=x,s=QUJD,i=1").bytes);
  ASSERT_FALSE(f.step);
  EXPECT_EQ(f.step.error().message, "received SASL continue without initial state");
  Driver final_first({}, std::string("pw"));
  auto g = final_first.feed('R', Body{}.i32(12).raw("v=QUJD").bytes);
  ASSERT_FALSE(g.step);
  EXPECT_EQ(g.step.error().message, "received SASL final without state");
}

TEST(StartupExchange, OkAfterSaslWithoutServerProofIsRefused) {
  // A server that starts SCRAM, takes the proof and then just says "OK"
  // never showed it knows the password.
  Driver d({}, std::string("pw"));
  auto offer = d.feed('R', Body{}.i32(10).cstr("SCRAM-SHA-256").u8(0).bytes);
  ASSERT_TRUE(is_continue(offer));
  std::string first(test::as_string(offer.sent));
  // The client draws this nonce at random, so the script has to read it from the client's own
  // message; a server nonce that did not start with it would be refused before the step under
  // test.
  std::string nonce = first.substr(first.find("r=") + 2, 24);
  auto cont = d.feed('R', Body{}.i32(11).raw("r=" + nonce + "xyz,s=QUJD,i=1").bytes);
  ASSERT_TRUE(is_continue(cont));
  // The proof has been sent but no code 12 message with the server's signature has come, so code 0
  // is an authentication failure here, unlike in the trust login.
  auto ok = d.feed('R', Body{}.i32(0).bytes);
  ASSERT_FALSE(ok.step);
  EXPECT_EQ(ok.step.error().kind, ClientErrorKind::Authentication);

  // The same holds for a server that leaves out the OK too and goes from the SASL offer straight
  // to ReadyForQuery.
  Driver skip({}, std::string("pw"));
  ASSERT_TRUE(is_continue(skip.feed('R', Body{}.i32(10).cstr("SCRAM-SHA-256").u8(0).bytes)));
  auto ready = skip.feed('Z', Body{}.u8('I').bytes);
  EXPECT_FALSE(ready.step);
}

TEST(StartupExchange, ErrorResponseAsksForADrain) {
  Driver d({}, std::string("pw"));
  auto f = d.feed('E', Body{}
                           .u8('S')
                           .cstr("FATAL")
                           .u8('C')
                           .cstr("28P01")
                           .u8('M')
                           .cstr("password authentication failed for user \"u\"")
                           .u8(0)
                           .bytes);
  // A server error is a successful step that carries the error, unlike a protocol failure, where
  // `step` itself is false. This lets the caller tell an error it must read on after from one that
  // ends the exchange.
  ASSERT_TRUE(f.step);
  auto* err = std::get_if<StartupExchange::ServerError>(&*f.step);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error.kind, ClientErrorKind::Server);
  // The text is put together from three fields as severity, message and code in brackets.
  EXPECT_EQ(err->error.message, "FATAL: password authentication failed for user \"u\" (28P01)");
}

}  // namespace
}  // namespace orvandb::core
