/*
 * Runs the client side of SCRAM-SHA-256 without channel binding. client_first makes the nonce and
 * opening message, handle_server_first checks the server's challenge and answers it with a proof
 * of the password, and verify_server_final checks that the server knows the matching key. A
 * ScramState passes through the three in that order: each later step takes it by value, and the
 * second one fills in the server key and auth message that the third needs.
 */
#include "orvandb/core/client/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "orvandb/core/protocol/message/backend.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core::scram {

namespace {

ClientError auth_error(std::string message) {
  return ClientError::make(ClientErrorKind::Authentication, std::move(message));
}

std::span<const std::uint8_t> u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Zeroes a digest-sized intermediate key when it goes out of scope.
struct WipedDigest {
  Digest d{};
  ~WipedDigest() { OPENSSL_cleanse(d.data(), d.size()); }
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character, or -1 for others, which includes '=': padding has
// to be dealt with before the lookup.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the move assignment would release the old buffer with the secret still
    // in it.
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // Covers the whole capacity, not just the size, as bytes of earlier, longer contents may lie
  // past the end; it runs before clear, which does not erase the memory.
  if (bytes_.capacity() > 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left over: 0x4D gives 'T' and 'Q' from its 8 bits and four zero bits, then two
  // padding signs, "TQ==".
  if (data.size() - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: the length must be a multiple of four, padding may stand only in the last group,
// and empty text gives an empty result rather than a failure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = b64_value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2) {
      // The low four bits of the second character carry no data here and must be zero, so one byte
      // has one spelling: "TQ==" decodes to 0x4D, while "TR==" is refused because R is 17.
      if ((v[1] & 0x0f) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
    } else if (pad == 1) {
      if ((v[2] & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>(((v[1] & 0x0f) << 4) | (v[2] >> 2)));
    } else {
      out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>(((v[1] & 0x0f) << 4) | (v[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>(((v[2] & 0x03) << 6) | v[3]));
    }
  }
  return out;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       d.data(), &len);
  return d;
}

Digest hi(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
          std::uint32_t iterations) {
  std::vector<std::uint8_t> first(salt.begin(), salt.end());
  // SCRAM's Hi is PBKDF2 for a single output block: the salt is followed by the block number 1 as
  // four big-endian bytes.
  first.insert(first.end(), {0, 0, 0, 1});
  Digest u = hmac_sha256(password, first);
  Digest result = u;
  // Starts at 1 because u already holds the first round; with 4096 iterations the loop runs 4095
  // times.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    u = hmac_sha256(password, u);
    for (std::size_t k = 0; k < result.size(); ++k) result[k] ^= u[k];
  }
  OPENSSL_cleanse(u.data(), u.size());
  return result;
}

ClientFirst client_first_with_nonce(std::string_view password, std::string nonce) {
  ScramState state;
  state.password = SecretBytes(u8(password));
  state.client_first_bare = fmt::format("n=,r={}", nonce);
  state.client_nonce = std::move(nonce);
  std::string message = fmt::format("n,,{}", state.client_first_bare);
  return ClientFirst{std::move(state), std::move(message)};
}

ClientFirst client_first(std::string_view password) {
  // 18 bytes encode to exactly 24 base64 characters, so the nonce has no padding, and the alphabet
  // has no comma, which would split the message.
  std::array<std::uint8_t, 18> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return client_first_with_nonce(password, base64_encode(raw));
}

ClientResult<ClientFinal> handle_server_first(ScramState state, std::span<const std::byte> data) {
  if (!platform::utf8::is_valid(data)) {
    return std::unexpected(auth_error("invalid UTF-8 in server-first message"));
  }
  std::string_view text = protocol::backend::as_text(data);
  std::optional<std::string_view> nonce, salt_text;
  std::optional<std::uint32_t> iterations;
  std::size_t pos = 0;
  while (true) {
    auto comma = text.find(',', pos);
    // With no comma left, comma is npos and substr takes the rest of the text. Parts with other
    // prefixes are skipped, and a repeated attribute replaces the earlier one.
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    if (part.size() >= 2 && part.substr(0, 2) == "r=") {
      nonce = part.substr(2);
    } else if (part.size() >= 2 && part.substr(0, 2) == "s=") {
      salt_text = part.substr(2);
    } else if (part.size() >= 2 && part.substr(0, 2) == "i=") {
      auto n = protocol::backend::parse_u64(part.substr(2));
      if (!n || *n > UINT32_MAX) {
        return std::unexpected(auth_error("invalid iteration count in server-first message"));
      }
      iterations = static_cast<std::uint32_t>(*n);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (!nonce) return std::unexpected(auth_error("missing nonce in server-first message"));
  if (!salt_text) return std::unexpected(auth_error("missing salt in server-first message"));
  if (!iterations) return std::unexpected(auth_error("missing iterations in server-first message"));
  // The server's nonce has to begin with ours; a reply that belongs to some other exchange fails
  // here.
  if (nonce->substr(0, state.client_nonce.size()) != state.client_nonce) {
    return std::unexpected(auth_error("server nonce doesn't match client nonce"));
  }
  auto salt = base64_decode(*salt_text);
  if (!salt) return std::unexpected(auth_error("invalid base64 in salt"));

  WipedDigest salted, client_key, stored_key, client_signature, proof;
  salted.d = hi(state.password.view(), *salt, *iterations);
  client_key.d = hmac_sha256(salted.d, u8("Client Key"));
  Digest server_key = hmac_sha256(salted.d, u8("Server Key"));
  stored_key.d = sha256(client_key.d);

  // Repeats the header of the first message in base64, "biws", as SCRAM requires of the final
  // message.
  std::string channel_binding = base64_encode(u8("n,,"));
  std::string without_proof = fmt::format("c={},r={}", channel_binding, *nonce);
  // Must use the server's text exactly as received: both sides sign this string, and one changed
  // byte makes the signatures differ.
  std::string auth_message = fmt::format("{},{},{}", state.client_first_bare, text, without_proof);
  client_signature.d = hmac_sha256(stored_key.d, u8(auth_message));
  // The server can compute the same signature, undo the XOR to get the client key, and check its
  // hash against the stored key, so the password itself is not sent.
  for (std::size_t i = 0; i < proof.d.size(); ++i)
    proof.d[i] = client_key.d[i] ^ client_signature.d[i];
  std::string message = fmt::format("{},p={}", without_proof, base64_encode(proof.d));

  state.server_first = std::string(text);
  state.auth_message = std::move(auth_message);
  state.server_key = SecretBytes(server_key);
  OPENSSL_cleanse(server_key.data(), server_key.size());
  return ClientFinal{std::move(state), std::move(message)};
}

ClientResult<void> verify_server_final(ScramState state, std::span<const std::byte> data) {
  if (!platform::utf8::is_valid(data)) {
    return std::unexpected(auth_error("invalid UTF-8 in server-final message"));
  }
  std::string_view text = protocol::backend::as_text(data);
  if (text.size() < 2 || text.substr(0, 2) != "v=") {
    return std::unexpected(auth_error("invalid server-final message format"));
  }
  auto signature = base64_decode(text.substr(2));
  if (!signature) return std::unexpected(auth_error("invalid base64 in server signature"));
  // handle_server_first sets both this key and the auth message checked below; a state that
  // skipped it is refused.
  if (state.server_key.empty())
    return std::unexpected(auth_error("missing server key in auth state"));
  if (!state.auth_message) {
    return std::unexpected(auth_error("missing auth message in auth state"));
  }
  Digest expected = hmac_sha256(state.server_key.view(), u8(*state.auth_message));
  // Constant-time: the comparison must not tell a forging server how many
  // leading bytes it got right.
  bool ok = signature->size() == expected.size() &&
            CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) == 0;
  if (!ok) return std::unexpected(auth_error("server signature verification failed"));
  return {};
}

}  // namespace orvandb::core::scram
