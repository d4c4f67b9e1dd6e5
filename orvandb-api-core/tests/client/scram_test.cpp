// SCRAM-SHA-256 steps: message formats, parsing of the server's messages and
// the proof of both sides, checked against a server computed here.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "orvandb/core/client/scram.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core::scram {
namespace {

using protocol::frontend::as_bytes;

// The span borrows the string's bytes and leaves out a literal's closing NUL, so the argument must
// outlive every use of the result.
std::span<const std::uint8_t> u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Server messages in these tests are built from this value, so it may hold no comma, which would
// end the r= attribute early. The foreign-nonce case also needs its first character to differ from
// 'X'.
const std::string kNonce = "rOprNGfwEbeRWgbNEkqO%hvY";  // 24 characters

// The fixed nonce lets a test write the server's reply before the client has spoken. The state has
// seen no server-first message, so it holds no server key yet.
ScramState fresh(std::string_view password = "pencil") {
  return client_first_with_nonce(password, kNonce).state;
}

TEST(ScramClientFirst, FormatAndFreshNonces) {
  auto a = client_first("pw");
  auto b = client_first("pw");
  // 32 is the 8 characters of "n,,n=,r=" plus a 24-character nonce.
  EXPECT_EQ(a.message.size(), 32u);
  EXPECT_EQ(a.message.substr(0, 8), "n,,n=,r=");
  EXPECT_NE(a.message, b.message);
  // The bare message leaves out the three characters "n,,"; it is this shorter form that later
  // opens the auth message both sides sign.
  EXPECT_EQ(a.state.client_first_bare, a.message.substr(3));
}

TEST(ScramHi, ZeroIterationsActAsOneAndMatchPbkdf2) {
  std::string salt = "NaCl";
  Digest one = hi(u8("password"), u8(salt), 1);
  EXPECT_EQ(hi(u8("password"), u8(salt), 0), one);
  // The 32 bytes asked of OpenSSL are one SHA-256 block, so PBKDF2 yields a single block here and
  // can be compared with hi() directly. Counts 1 and 2 tell a loop that runs one round too many or
  // too few.
  for (std::uint32_t n : {1u, 2u, 4096u}) {
    Digest expected{};
    PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), static_cast<int>(n), EVP_sha256(), 32,
                      expected.data());
    EXPECT_EQ(hi(u8("password"), u8(salt), n), expected) << n;
  }
}

// One byte needs two characters, 12 bits, of which the last four must be zero. 'Q' is 16, binary
// 010000, so "QQ==" is 'A'; 'R' is 17, binary 010001, so "QR==" leaves a set bit over and is
// refused. "Q===" carries six bits, too few for a byte.
TEST(ScramBase64, CanonicalOnly) {
  EXPECT_EQ(base64_encode(u8("n,,")), "biws");
  EXPECT_EQ(base64_decode("QUJD"), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
  EXPECT_EQ(base64_decode("QQ=="), (std::vector<std::uint8_t>{'A'}));
  EXPECT_FALSE(base64_decode("QQ"));    // padding missing
  EXPECT_FALSE(base64_decode("QR=="));  // trailing bits set
  EXPECT_FALSE(base64_decode("Q==="));
  EXPECT_FALSE(base64_decode("QU!D"));
}

struct ServerFirstCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};

TEST(ScramServerFirst, ParsesAttributesInAnyOrder) {
  // The server's nonce must begin with the client's and may add to it, here "srv"; the equal-nonce
  // case shows that adding nothing is accepted too.
  const std::string r = "r=" + kNonce + "srv";
  // Each refused text has one defect, except the last, which lacks salt and count as well and so
  // shows that UTF-8 is checked first: 0xc3 opens a two-byte sequence that 0x28 cannot finish.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  const ServerFirstCase cases[] = {
      {"ordinary", r + ",s=QUJD,i=4096", nullptr},
      {"reordered with extension", "i=4096,s=QUJD,x=ext," + r, nullptr},
      {"plus sign", r + ",s=QUJD,i=+2", nullptr},
      {"equal nonce", "r=" + kNonce + ",s=QUJD,i=1", nullptr},
      {"empty count", r + ",s=QUJD,i=", "invalid iteration count in server-first message"},
      {"negative count", r + ",s=QUJD,i=-1", "invalid iteration count in server-first message"},
      {"count too big", r + ",s=QUJD,i=4294967296",
       "invalid iteration count in server-first message"},
      {"count with space", r + ",s=QUJD,i=1 ", "invalid iteration count in server-first message"},
      {"no nonce", "s=QUJD,i=1", "missing nonce in server-first message"},
      {"no salt", r + ",i=1", "missing salt in server-first message"},
      {"no count", r + ",s=QUJD", "missing iterations in server-first message"},
      {"foreign nonce", "r=X" + kNonce.substr(1) + "srv,s=QUJD,i=1",
       "server nonce doesn't match client nonce"},
      {"unpadded salt", r + ",s=QQ,i=1", "invalid base64 in salt"},
      {"not utf-8", std::string("r=\xc3\x28"), "invalid UTF-8 in server-first message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = handle_server_first(fresh(), as_bytes(c.text));
    if (c.error == nullptr) {
      ASSERT_TRUE(out) << out.error().message;
      // "biws" is the base64 of "n,,", the header that client-first sent, repeated here so that
      // the proof covers it.
      EXPECT_EQ(out->message.substr(0, 9), "c=biws,r=");
      auto proof = out->message.find(",p=");
      ASSERT_NE(proof, std::string::npos);
      // The proof is the last attribute, and 3 skips ",p=". Its 32 bytes make ten groups of three,
      // 40 characters, and two bytes over, padded to four more: 44.
      EXPECT_EQ(out->message.size() - proof - 3, 44u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, ClientErrorKind::Authentication);
      EXPECT_EQ(out.error().message, c.error);
    }
  }
}

// What a server computes from the password, to check the client's proof and
// sign the exchange.
struct ScramServer {
  // This stays the first member because the tests write ScramServer{"pencil"}, which sets the
  // password and leaves salt and iterations at their defaults.
  std::string password;
  std::string salt = "salt-bytes";
  std::uint32_t iterations = 16;

  std::string server_first(const std::string& client_nonce) const {
    return "r=" + client_nonce + "SERVERNONCE,s=" + base64_encode(u8(salt)) +
           ",i=" + std::to_string(iterations);
  }
  // The proof is the client key XORed with a signature the server can compute. XORing again gives
  // the client key back, and its hash must equal the stored key, so the check never needs the
  // client key beforehand.
  bool proof_ok(const std::string& auth_message, const std::string& proof_b64) const {
    Digest salted = hi(u8(password), u8(salt), iterations);
    Digest stored = sha256(hmac_sha256(salted, u8("Client Key")));
    Digest signature = hmac_sha256(stored, u8(auth_message));
    auto proof = base64_decode(proof_b64);
    // The loop below reads 32 bytes, so a proof of another length has to be turned away first.
    if (!proof || proof->size() != 32) return false;
    Digest client_key{};
    for (std::size_t i = 0; i < 32; ++i) client_key[i] = (*proof)[i] ^ signature[i];
    return sha256(client_key) == stored;
  }
  std::string server_final(const std::string& auth_message) const {
    Digest salted = hi(u8(password), u8(salt), iterations);
    return "v=" +
           base64_encode(hmac_sha256(hmac_sha256(salted, u8("Server Key")), u8(auth_message)));
  }
};

TEST(ScramExchange, ProofAndSignatureAgreeWithTheServer) {
  ScramServer server{"pencil"};
  auto first = client_first_with_nonce("pencil", kNonce);
  std::string sf = server.server_first(kNonce);
  auto final_step = handle_server_first(std::move(first.state), as_bytes(sf));
  ASSERT_TRUE(final_step);
  std::string without_proof = final_step->message.substr(0, final_step->message.find(",p="));
  // The three parts are joined by commas exactly as they travelled, the last without its proof;
  // one changed byte would alter both signatures.
  std::string auth_message = "n=,r=" + kNonce + "," + sf + "," + without_proof;
  EXPECT_EQ(final_step->state.auth_message, auth_message);
  EXPECT_TRUE(server.proof_ok(auth_message,
                              final_step->message.substr(final_step->message.find(",p=") + 3)));

  std::string good = server.server_final(auth_message);
  // The impostor has the same salt and iterations, so its message is well formed and differs from
  // the good one in the signature alone.
  ScramServer impostor{"not-the-password"};
  std::string forged = impostor.server_final(auth_message);

  // Verification takes the state over, so each check needs a new one. The fixed nonce makes every
  // rebuilt state equal, and the signature in `good` fits them all.
  auto again = [&] {
    return std::move(
        handle_server_first(client_first_with_nonce("pencil", kNonce).state, as_bytes(sf))->state);
  };
  EXPECT_TRUE(verify_server_final(again(), as_bytes(good)));
  auto refused = verify_server_final(again(), as_bytes(forged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "server signature verification failed");
  EXPECT_EQ(verify_server_final(again(), as_bytes("e=invalid-proof")).error().message,
            "invalid server-final message format");
  // Everything after "v=" is decoded as base64, so an added attribute spoils the signature instead
  // of being skipped.
  EXPECT_EQ(verify_server_final(again(), as_bytes(good + ",x=1")).error().message,
            "invalid base64 in server signature");
  // "QUJD" decodes cleanly to three bytes, so this gets past the base64 check and fails in the
  // comparison.
  EXPECT_EQ(verify_server_final(again(), as_bytes("v=QUJD")).error().message,
            "server signature verification failed");
  EXPECT_EQ(verify_server_final(fresh(), as_bytes(good)).error().message,
            "missing server key in auth state");
}

}  // namespace
}  // namespace orvandb::core::scram
