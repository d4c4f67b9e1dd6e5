#pragma once
// Process ids read back from the names of what a process left behind (its
// folders, its staging tables), and whether that process is still there.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform {

/// The process id a run of decimal digits names; none for any other text, 0
/// or an id out of range (0 and negative ids name process groups).
[[nodiscard]] inline std::optional<pid_t> process_id_of(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // 0 and negative ids name process groups for kill(2), never one process.
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(value);
}

/// True when no process of this id exists any more (`kill(pid, 0)` answers
/// ESRCH). A process of another user exists; so does this one.
[[nodiscard]] inline bool process_is_gone(pid_t pid) noexcept {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace platform
