#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rurezor::errors {

/// The class of a failure reported to the assistant. The order is fixed: every
/// table keyed by the code follows it.
enum class ErrorCode : std::uint8_t {
  OrvandNotFound,
  FileNotFound,
  UnsupportedFormat,
  SchemaMismatch,
  SqlError,
  TableNotFound,
  EmptyData,
  DiskFull,
  PermissionDenied,
  ReadOnlyViolation,
  ConnectionLost,
  InvalidArgument,
  ResourceBusy,
  InternalError,
};

inline constexpr std::size_t kErrorCodeCount = 14;

/// The code as written in JSON ("ORVAND_NOT_FOUND" …).
std::string_view json_name(ErrorCode code) noexcept;

/// The code as written in log lines and text ("OrvandNotFound" …).
std::string_view display_name(ErrorCode code) noexcept;

/// The remedy suggested when a site knows none better; none for EmptyData and InternalError.
std::optional<std::string> default_suggestion(ErrorCode code);

/// JSON form: a string holding the JSON name. Found by ADL for ordered_json and json.
void to_json(nlohmann::ordered_json& j, ErrorCode code);
void to_json(nlohmann::json& j, ErrorCode code);

}  // namespace rurezor::errors
