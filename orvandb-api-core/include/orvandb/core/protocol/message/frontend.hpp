#pragma once
// Encoders of the messages the client sends. Each appends one complete message
// to a connection's write buffer; none can fail. Fields longer than 2^31-1
// bytes and counts above 65,535 are outside what callers may pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvandb/core/protocol/startup_params.hpp"

namespace orvandb::core::protocol::frontend {

using Buffer = std::vector<std::byte>;
using Bytes = std::span<const std::byte>;

void startup_message(const StartupParams& params, Buffer& buf);
void password_message(std::string_view password, Buffer& buf);
void sasl_initial_response(std::string_view mechanism, Bytes data, Buffer& buf);
void sasl_response(Bytes data, Buffer& buf);
void query(std::string_view sql, Buffer& buf);
void parse(std::string_view statement, std::string_view sql, std::span<const std::uint32_t> types,
           Buffer& buf);
void bind(std::string_view portal, std::string_view statement,
          std::span<const std::int16_t> param_formats, std::span<const std::optional<Bytes>> values,
          std::span<const std::int16_t> result_formats, Buffer& buf);
void describe(char kind, std::string_view name, Buffer& buf);
void execute(std::string_view portal, std::int32_t max_rows, Buffer& buf);
void sync(Buffer& buf);
void close(char kind, std::string_view name, Buffer& buf);
void copy_done(Buffer& buf);
void copy_fail(std::string_view message, Buffer& buf);

/// The 5-byte header of a CopyData message carrying `payload_size` bytes;
/// nothing when the size cannot be framed (payload + 4 above u32::MAX).
std::optional<std::array<std::byte, 5>> copy_data_header(std::uint64_t payload_size);
/// The 16 bytes of a CancelRequest.
std::array<std::byte, 16> cancel_request(std::int32_t process_id, std::int32_t secret_key);

inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace orvandb::core::protocol::frontend
