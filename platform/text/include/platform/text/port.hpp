#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

/// A TCP port number written as ASCII digits after at most one "+", no
/// blanks, 0 to 65535; else nothing.
[[nodiscard]] constexpr std::optional<std::uint16_t> parse_port_number(
    std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace platform
