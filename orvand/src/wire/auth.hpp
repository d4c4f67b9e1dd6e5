#pragma once
// Password checks for the start-up exchange. Trust is the normal mode; the
// password modes exist so that client code can be tested against them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvand::wire {

enum class AuthMethod : std::uint8_t { Trust, Password, Md5, ScramSha256 };

std::optional<AuthMethod> parse_auth_method(std::string_view text);

/// Cryptographically random bytes.
void random_bytes(unsigned char* out, std::size_t n);

/// Equality that takes the same time wherever the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

/// Whether `response` is "md5" + hex(md5(hex(md5(password + user)) + salt)).
bool md5_response_matches(std::string_view response, std::string_view password,
                          std::string_view user, const std::array<unsigned char, 4>& salt);

/// The server side of SCRAM-SHA-256 (without channel binding).
class ScramServer {
 public:
  explicit ScramServer(std::string password) : password_(std::move(password)) {}
  ~ScramServer();
  ScramServer(const ScramServer&) = delete;
  ScramServer& operator=(const ScramServer&) = delete;

  /// Takes the client-first message, returns the server-first message.
  std::expected<std::string, std::string> server_first(std::string_view client_first);
  /// Checks the client-final message's proof; returns the server-final
  /// message ("v=<signature>") when it holds.
  std::expected<std::string, std::string> server_final(std::string_view client_final);

 private:
  std::string password_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  std::array<unsigned char, 16> salt_{};
  static constexpr int kIterations = 4096;
};

}  // namespace orvand::wire
