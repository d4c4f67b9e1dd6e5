#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::mcp {

/// JSON whose objects keep their members in insertion order: every answer of
/// the server is written in the order in which it was built.
using Json = nlohmann::ordered_json;

namespace error_code {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
}  // namespace error_code

/// The JSON-RPC error object: only for protocol-level refusals; failures of a
/// server's own work travel inside results.
struct ErrorObject {
  std::int32_t code = error_code::kInternalError;
  std::string message;
  std::optional<Json> data;

  static ErrorObject parse_error();
  static ErrorObject invalid_request(std::string message);
  /// The message is the method name as the client sent it.
  static ErrorObject method_not_found(std::string method);
  static ErrorObject invalid_params(std::string message, std::optional<Json> data = std::nullopt);
  static ErrorObject internal_error(std::string message);
};

/// {"code", "message"[, "data"]}: "data" is left out when absent.
Json to_json(const ErrorObject& error);

/// Compact JSON text that never throws: text that is not valid UTF-8 is
/// written with replacement characters rather than failing the whole line.
std::string dump_compact(const Json& value);
/// Pretty JSON with two spaces per level, with the same replacement rule.
std::string dump_pretty(const Json& value);

}  // namespace platform::mcp
