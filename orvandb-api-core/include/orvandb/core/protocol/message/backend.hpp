#pragma once
// Decoding of the messages the server sends. Framing is sans-I/O so the
// blocking and the asynchronous connections share it. Variable parts are views
// into the caller's receive buffer: they stay valid until the caller reuses
// those bytes (for a connection: until its next read).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core::protocol::backend {

using Bytes = std::span<const std::byte>;

/// Largest frame accepted from a server (tag excluded). Anything larger is
/// refused before a byte of it is buffered.
inline constexpr std::uint32_t kMaxFrameLength = 1u << 30;
/// Largest frame of a message that carries no rows, row shapes, copy data or
/// server texts (ReadyForQuery, CommandComplete, ParameterStatus …): a
/// larger announced length is a broken or hostile server, refused at once
/// rather than waited for.
inline constexpr std::uint32_t kMaxShortFrameLength = 30000;
inline constexpr std::size_t kHeaderSize = 5;

struct AuthenticationOk {};
struct AuthenticationCleartextPassword {};
struct AuthenticationMd5Password {
  std::array<std::byte, 4> salt{};
};
struct AuthenticationSasl {
  Bytes mechanisms;
};
struct AuthenticationSaslContinue {
  Bytes data;
};
struct AuthenticationSaslFinal {
  Bytes data;
};
struct BackendKeyData {
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
};
struct BindComplete {};
struct CloseComplete {};
struct CommandComplete {
  Bytes tag;
};
struct CopyData {
  Bytes data;
};
struct CopyDone {};
struct CopyInResponse {
  std::uint8_t format = 0;
  std::int16_t column_count = 0;
  Bytes column_formats;
};
struct CopyOutResponse {
  std::uint8_t format = 0;
  std::int16_t column_count = 0;
  Bytes column_formats;
};
struct DataRow {
  std::uint16_t column_count = 0;
  Bytes cells;
};
struct EmptyQueryResponse {};
struct ErrorResponse {
  Bytes fields;
};
struct NoData {};
struct NoticeResponse {
  Bytes fields;
};
struct NotificationResponse {
  std::int32_t process_id = 0;
  Bytes channel;
  Bytes payload;
};
struct ParameterDescription {
  std::int16_t count = 0;
  Bytes types;
};
struct ParameterStatus {
  Bytes name;
  Bytes value;
};
struct ParseComplete {};
struct PortalSuspended {};
struct ReadyForQuery {
  std::uint8_t status = 0;
};
struct RowDescription {
  std::int16_t field_count = 0;
  Bytes fields;
};

struct BackendMessage {
  using Value =
      std::variant<AuthenticationOk, AuthenticationCleartextPassword, AuthenticationMd5Password,
                   AuthenticationSasl, AuthenticationSaslContinue, AuthenticationSaslFinal,
                   BackendKeyData, BindComplete, CloseComplete, CommandComplete, CopyData, CopyDone,
                   CopyInResponse, CopyOutResponse, DataRow, EmptyQueryResponse, ErrorResponse,
                   NoData, NoticeResponse, NotificationResponse, ParameterDescription,
                   ParameterStatus, ParseComplete, PortalSuspended, ReadyForQuery, RowDescription>;
  Value value;

  /// Decodes one framed message; the body must be consumed exactly.
  static std::expected<BackendMessage, IoError> parse(std::uint8_t tag, Bytes body);

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
};

/// Size of the whole frame (tag + length + body) announced by the first five
/// buffered bytes; fails on a length below 4, above `kMaxFrameLength`, or
/// above `kMaxShortFrameLength` for a type whose body is always short.
std::expected<std::size_t, IoError> frame_size(Bytes header);

/// A message cursor.
class Cursor {
 public:
  explicit Cursor(Bytes body) noexcept : rest_(body) {}
  /// Exactly n bytes, else "failed to fill whole buffer".
  std::expected<Bytes, IoError> read_exact(std::size_t n);
  /// Up to the next zero byte (consumed), else "unexpected EOF".
  std::expected<Bytes, IoError> read_cstr();
  std::expected<std::int16_t, IoError> read_i16();
  std::expected<std::int32_t, IoError> read_i32();
  std::expected<std::uint8_t, IoError> read_u8();
  Bytes rest() noexcept { return std::exchange(rest_, Bytes{}); }
  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }
  [[nodiscard]] Bytes remaining() const noexcept { return rest_; }

 private:
  Bytes rest_;
};

struct FieldDescription {
  std::string name;
  std::uint32_t table_oid = 0;
  std::int16_t column_id = 0;
  std::uint32_t type_oid = 0;
  std::int16_t type_size = 0;
  std::int32_t type_modifier = -1;
  std::int16_t format = 0;
};

/// Reads the fields of a RowDescription one at a time.
class FieldDescriptionReader {
 public:
  explicit FieldDescriptionReader(const RowDescription& rd) noexcept
      : cursor_(rd.fields), remaining_(rd.field_count > 0 ? rd.field_count : 0) {}
  /// The next field, nothing when the count is exhausted, or an error.
  std::expected<std::optional<FieldDescription>, IoError> next();

 private:
  Cursor cursor_;
  int remaining_;
};

/// Affected rows of a simple query's messages: the last word of the first
/// CommandComplete tag that ends in a number, else 0.
std::uint64_t rows_affected(std::span<const BackendMessage> messages);

/// Mechanism names of an AuthenticationSASL body.
std::vector<std::string> parse_sasl_mechanisms(Bytes body);

/// Parses an unsigned 64-bit decimal (one optional "+", digits only, no overflow).
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

inline std::string_view as_text(Bytes b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace orvandb::core::protocol::backend

namespace orvandb::core {
/// A server error from the fields of an ErrorResponse: kind Server,
/// "{severity}: {message} ({code})"; detail and hint are not kept.
ClientError from_error_response(protocol::backend::Bytes fields);
}  // namespace orvandb::core
