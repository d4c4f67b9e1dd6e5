#pragma once
// Decoding of the messages that clients send. No engine, no sockets: it
// works on one framed body at a time so that it can be fuzzed on its own.
// Decoded texts and byte strings are views into the body, which the caller
// keeps alive while it uses them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvand::wire {

/// Largest body of any message but CopyData, and of the first packet.
inline constexpr std::uint64_t kMaxMessageBody = 1ULL << 30;
inline constexpr std::uint32_t kMaxStartupPacket = 10000;
/// Largest body of the messages that carry only names and counts.
inline constexpr std::uint64_t kMaxSmallMessageBody = 10000;

/// The longest body a message of this type can have after start-up, known
/// from its header alone, so that a length no such message can have is
/// refused before any of its body is read; nullopt for a type that is never
/// accepted. CopyData is not bounded here (it is streamed).
std::optional<std::uint64_t> max_body_length(char tag);

/// A failure to read a client's message: the connection ends with a FATAL
/// error of this SQLSTATE and text.
struct WireError {
  std::string sqlstate;
  std::string message;
  /// False when the message was framed correctly and only its content is
  /// refused (a NUL byte inside a text): an ErrorResponse answers it and the
  /// connection goes on.
  bool fatal = true;
};

struct SslRequest {};
struct GssEncRequest {};
struct CancelRequest {
  std::int32_t process_id = 0;
  std::int32_t secret = 0;
};
struct StartupMessage {
  std::vector<std::pair<std::string, std::string>> parameters;
};
using FirstPacket = std::variant<SslRequest, GssEncRequest, CancelRequest, StartupMessage>;

/// `packet` is the first packet without its 4-byte length.
std::expected<FirstPacket, WireError> decode_first_packet(std::string_view packet);

struct Query {
  std::string_view sql;
};
struct Parse {
  std::string_view statement;
  std::string_view sql;
  std::vector<std::uint32_t> parameter_types;
};
struct Bind {
  std::string_view portal;
  std::string_view statement;
  std::vector<std::int16_t> parameter_formats;
  std::vector<std::optional<std::string_view>> parameters;
  std::vector<std::int16_t> result_formats;
};
struct Describe {
  char kind = 'S';
  std::string_view name;
};
struct Execute {
  std::string_view portal;
  std::int32_t max_rows = 0;
};
struct Sync {};
struct Flush {};
struct Close {
  char kind = 'S';
  std::string_view name;
};
struct Terminate {};
struct CopyData {
  std::string_view data;
};
struct CopyDone {};
struct CopyFail {
  std::string_view message;
};
/// PasswordMessage, SASLInitialResponse and SASLResponse share the tag; the
/// authentication exchange decodes the body by the step it is in.
struct PasswordData {
  std::string_view body;
};

using FrontendMessage = std::variant<Query, Parse, Bind, Describe, Execute, Sync, Flush, Close,
                                     Terminate, CopyData, CopyDone, CopyFail, PasswordData>;

/// Decodes one message after start-up. Unknown tags, bodies that are too
/// short, too long or malformed fail with 08P01.
std::expected<FrontendMessage, WireError> decode_frontend(char tag, std::string_view body);

struct SaslInitialResponse {
  std::string_view mechanism;
  std::string_view data;
};
std::expected<SaslInitialResponse, WireError> decode_sasl_initial(std::string_view body);
/// The text of a PasswordMessage (NUL-terminated).
std::expected<std::string_view, WireError> decode_password(std::string_view body);

}  // namespace orvand::wire
