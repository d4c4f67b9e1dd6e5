/*
 * Checks a client's password in the md5 and SCRAM-SHA-256 forms, with OpenSSL doing the hashing.
 * The md5 check is a single stateless call over the response, the password, the user and a salt.
 * SCRAM takes two steps on one ScramServer: server_first parses the client's opening message and
 * keeps its bare part, the joined nonce, the salt and its own reply, and server_final rebuilds the
 * signed text from exactly those strings. The second step therefore works only after the first has
 * succeeded on the same object.
 */
#include "wire/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <vector>

namespace orvand::wire {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The digest comes back as lower-case hex text, and md5_response_matches hashes that text again,
// so a change of letter case would change the outer hash.
std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return hex(digest, len);
}

std::string b64(const unsigned char* p, std::size_t n) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, which the
  // resize drops: 16 bytes give 24 characters in a buffer of 25.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::vector<unsigned char>> unb64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(s.size() / 4 * 3 + 1);
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. A 32-byte
  // proof is 44 characters ending in one '=': 33 bytes decoded, less 1, leaves 32.
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

using Digest = std::array<unsigned char, 32>;

Digest hmac(const unsigned char* key, std::size_t key_len, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

Digest sha256(const unsigned char* p, std::size_t n) {
  Digest out{};
  SHA256(p, n, out.data());
  return out;
}

// The value of attribute `name` ("r", "s", ...) in a comma list.
std::optional<std::string_view> attribute(std::string_view msg, char name) {
  std::size_t pos = 0;
  while (pos <= msg.size()) {
    std::size_t end = msg.find(',', pos);
    std::string_view part =
        msg.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Only the first two characters are matched, so a value may itself contain '=', as padded
    // base64 does. The first match wins, and the result is a view into msg, which must outlive it.
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return part.substr(2);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AuthMethod> parse_auth_method(std::string_view text) {
  if (text == "trust") return AuthMethod::Trust;
  if (text == "password") return AuthMethod::Password;
  if (text == "md5") return AuthMethod::Md5;
  if (text == "scram-sha-256") return AuthMethod::ScramSha256;
  return std::nullopt;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool md5_response_matches(std::string_view response, std::string_view password,
                          std::string_view user, const std::array<unsigned char, 4>& salt) {
  std::string inner = md5_hex(std::string(password) + std::string(user));
  std::string outer_input = inner;
  // The salt goes in as four raw bytes with an explicit length, since a zero byte among them would
  // end a C string early.
  outer_input.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string expected = "md5" + md5_hex(outer_input);
  bool ok = constant_time_equal(response, expected);
  // The inner hash is enough to answer any salt without the password, so it is wiped like one.
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer_input.data(), outer_input.size());
  return ok;
}

ScramServer::~ScramServer() {
  OPENSSL_cleanse(password_.data(), password_.size());
}

std::expected<std::string, std::string> ScramServer::server_first(std::string_view client_first) {
  // gs2 header: "n,," (or "y,,": the client could bind but thinks we cannot).
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first[1] != ',') {
    return std::unexpected("malformed SCRAM message: channel binding is not supported");
  }
  // The header ends at the second comma, and the rest is the bare message: "n,,n=u,r=abc" leaves
  // "n=u,r=abc".
  std::size_t second = client_first.find(',', 2);
  if (second == std::string_view::npos) return std::unexpected("malformed SCRAM message");
  client_first_bare_ = std::string(client_first.substr(second + 1));
  // This is a view into client_first_bare_, so that member must stay unchanged until nonce_ is
  // built.
  auto nonce = attribute(client_first_bare_, 'r');
  if (!nonce || nonce->empty()) return std::unexpected("malformed SCRAM message: no nonce");
  for (char c : *nonce)
    if (c < 0x21 || c > 0x7E || c == ',')
      return std::unexpected("malformed SCRAM message: bad nonce");
  unsigned char server_nonce[18];
  random_bytes(server_nonce, sizeof server_nonce);
  random_bytes(salt_.data(), salt_.size());
  nonce_ = std::string(*nonce) + b64(server_nonce, sizeof server_nonce);
  // Kept because server_final signs these exact bytes. A non-empty value also marks the first step
  // as done.
  server_first_ =
      "r=" + nonce_ + ",s=" + b64(salt_.data(), salt_.size()) + ",i=" + std::to_string(kIterations);
  return server_first_;
}

std::expected<std::string, std::string> ScramServer::server_final(std::string_view client_final) {
  if (server_first_.empty()) return std::unexpected("SCRAM exchange out of order");
  // The proof is the last attribute, and the text before it is what both sides sign, so it must be
  // cut off unaltered.
  std::size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos)
    return std::unexpected("malformed SCRAM message: no proof");
  std::string_view without_proof = client_final.substr(0, proof_at);
  auto binding = attribute(without_proof, 'c');
  auto nonce = attribute(without_proof, 'r');
  if (!binding || (*binding != "biws" && *binding != "eSws")) {
    return std::unexpected("malformed SCRAM message: unexpected channel binding");
  }
  // The client must return the joined nonce, its own part followed by the server's, which ties
  // this message to this exchange.
  if (!nonce || !constant_time_equal(*nonce, nonce_))
    return std::unexpected("malformed SCRAM message: nonce mismatch");
  auto proof = unb64(client_final.substr(proof_at + 3));
  if (!proof || proof->size() != 32) return std::unexpected("malformed SCRAM message: bad proof");

  Digest salted{};
  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt_.data(),
                    static_cast<int>(salt_.size()), kIterations, EVP_sha256(),
                    static_cast<int>(salted.size()), salted.data());
  Digest client_key = hmac(salted.data(), salted.size(), "Client Key");
  Digest stored_key = sha256(client_key.data(), client_key.size());
  Digest server_key = hmac(salted.data(), salted.size(), "Server Key");
  std::string auth_message =
      client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  // The client sends its key XORed with this signature. XORing again recovers the key, and its
  // SHA-256 must equal stored_key.
  Digest client_signature = hmac(stored_key.data(), stored_key.size(), auth_message);
  Digest recovered{};
  for (std::size_t i = 0; i < recovered.size(); ++i)
    recovered[i] = (*proof)[i] ^ client_signature[i];
  Digest recovered_stored = sha256(recovered.data(), recovered.size());
  bool ok = CRYPTO_memcmp(recovered_stored.data(), stored_key.data(), stored_key.size()) == 0;
  // Sent back on success, this shows the client that the server knows the password too.
  Digest server_signature = hmac(server_key.data(), server_key.size(), auth_message);
  // The wiping comes before the test of ok, so that both the failing and the successful return
  // leave these keys cleared.
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  OPENSSL_cleanse(recovered.data(), recovered.size());
  if (!ok) return std::unexpected("password authentication failed");
  return "v=" + b64(server_signature.data(), server_signature.size());
}

}  // namespace orvand::wire
