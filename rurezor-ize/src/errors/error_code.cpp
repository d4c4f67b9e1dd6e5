/*
 * Keeps the names and the default remedy of every error code in one table, indexed by the code's
 * numeric value. Both name lookups, the default suggestion and the JSON conversions go through the
 * same row lookup, so a code's texts are changed in one place.
 */
#include "errors/error_code.hpp"

#include <array>

namespace rurezor::errors {
namespace {

// The texts are string literals, so the views handed out from a row stay valid for the whole run.
struct CodeInfo {
  std::string_view json;
  std::string_view camel;
  const char* suggestion;  // nullptr: no default suggestion
};

// Row n belongs to the enumerator of value n, so a new code needs its row at the same position and
// a higher kErrorCodeCount. A row left out still compiles: the array's last entry would then be
// empty.
constexpr std::array<CodeInfo, kErrorCodeCount> kCodes{{
    {"ORVAND_NOT_FOUND", "OrvandNotFound",
     "Set ORVAND_PATH environment variable or ensure orvand is on PATH"},
    {"FILE_NOT_FOUND", "FileNotFound", "Verify the file path exists and is accessible"},
    {"UNSUPPORTED_FORMAT", "UnsupportedFormat",
     "Specify format explicitly: json, csv, parquet, or arrow_ipc"},
    {"SCHEMA_MISMATCH", "SchemaMismatch", "Retry with an explicit schema override"},
    {"SQL_ERROR", "SqlError",
     "Check SQL syntax. Orvan uses the Vindmere SQL dialect (PostgreSQL-compatible)."},
    {"TABLE_NOT_FOUND", "TableNotFound", "Use the describe tool to list available tables"},
    {"EMPTY_DATA", "EmptyData", nullptr},
    {"DISK_FULL", "DiskFull", "Check disk space. Use the status tool to see workspace size."},
    {"PERMISSION_DENIED", "PermissionDenied",
     "Check file permissions on the source or target path"},
    {"READ_ONLY_VIOLATION", "ReadOnlyViolation",
     "Server is in read-only mode. Use query_data or query_file for one-shot analysis, or restart "
     "without --read-only."},
    {"CONNECTION_LOST", "ConnectionLost",
     "The orvand connection was lost or fell out of wire-protocol sync. Retry the request "
     "\xE2\x80\x94 the server will tear down the engine and reconnect automatically."},
    {"INVALID_ARGUMENT", "InvalidArgument",
     "Check the tool argument shape and allowed values. The message identifies the offending "
     "field."},
    {"RESOURCE_BUSY", "ResourceBusy",
     "The .orvan file is held by another process. Close the other MCP server (or orvand "
     "instance) that owns it, or copy the file first and attach the copy."},
    {"INTERNAL_ERROR", "InternalError", nullptr},
}};

// A value outside the enum gets the last row instead of reading past the array: code 200 is
// answered as INTERNAL_ERROR. This relies on InternalError staying last.
const CodeInfo& info(ErrorCode code) noexcept {
  auto i = static_cast<std::size_t>(code);
  return kCodes[i < kCodes.size() ? i : kCodes.size() - 1];
}

}  // namespace

std::string_view json_name(ErrorCode code) noexcept {
  return info(code).json;
}

std::string_view display_name(ErrorCode code) noexcept {
  return info(code).camel;
}

std::optional<std::string> default_suggestion(ErrorCode code) {
  // The null test must come first, because building a std::string from a null pointer is
  // undefined.
  const char* s = info(code).suggestion;
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

void to_json(nlohmann::ordered_json& j, ErrorCode code) {
  j = std::string(json_name(code));
}

void to_json(nlohmann::json& j, ErrorCode code) {
  j = std::string(json_name(code));
}

}  // namespace rurezor::errors
