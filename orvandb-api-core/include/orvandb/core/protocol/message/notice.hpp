#pragma once
// The fields of a NoticeResponse, as the backend message reader reads them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvandb::core {

struct Notice {
  std::string message;
  std::optional<std::string> severity;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::int32_t> position;
};

namespace notice {
/// Reads a NoticeResponse body; broken fields are skipped, never an error.
Notice parse_fields(std::span<const std::byte> body);
}  // namespace notice

}  // namespace orvandb::core
