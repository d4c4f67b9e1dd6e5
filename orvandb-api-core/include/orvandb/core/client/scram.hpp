#pragma once
// The client side of SASL SCRAM-SHA-256 without channel binding. The user
// name inside the SCRAM messages stays empty: the server knows the user from
// the start-up message.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core::scram {

using Digest = std::array<std::uint8_t, 32>;

/// Bytes that are overwritten with zeros before their storage is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }
  void wipe() noexcept;
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return bytes_; }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct ScramState {
  SecretBytes password;
  std::string client_nonce;
  std::string client_first_bare;
  std::optional<std::string> server_first;
  std::optional<std::string> auth_message;
  SecretBytes server_key;  // empty until the server-first step
};

struct ClientFirst {
  ScramState state;
  std::string message;
};

struct ClientFinal {
  ScramState state;
  std::string message;
};

/// A fresh state and the client-first message "n,,n=,r=<24-character nonce>".
ClientFirst client_first(std::string_view password);
/// The same with a given nonce (deterministic tests).
ClientFirst client_first_with_nonce(std::string_view password, std::string nonce);
/// Checks the server-first message and computes the client-final message.
ClientResult<ClientFinal> handle_server_first(ScramState state, std::span<const std::byte> data);
/// Checks the server's signature in constant time.
ClientResult<void> verify_server_final(ScramState state, std::span<const std::byte> data);

/// PBKDF2-HMAC-SHA-256, one block; a count of 0 acts as 1.
Digest hi(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
          std::uint32_t iterations);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Digest sha256(std::span<const std::uint8_t> data);

/// Standard base64 with padding; decoding requires canonical padding and zero
/// trailing bits.
std::string base64_encode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvandb::core::scram
