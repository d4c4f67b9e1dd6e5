#pragma once
// The engine's command line: "run", the callback and listen descriptors, the
// default switches and the caller's switches, in that order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvandb/process.hpp"

namespace orvandb::process_detail {

struct LaunchChoices {
  bool defaults_on = true;
  ListenMode listen_mode;
  /// Present when the named-pipe transport was chosen: "orvan-<pid>".
  std::optional<std::string> pipe_name;
};

[[nodiscard]] LaunchChoices choose(const std::optional<ServerParameters>& parameters, long own_pid);

/// The whole argument vector, the executable first.
[[nodiscard]] std::vector<std::string> build_command_line(
    const std::filesystem::path& executable, std::uint16_t callback_port,
    const std::optional<ServerParameters>& parameters, const LaunchChoices& choices,
    const std::optional<std::filesystem::path>& cwd);

/// The log directory the engine was given: the caller's "log_dir", else the
/// working directory when the defaults are on.
[[nodiscard]] std::optional<std::filesystem::path> record_log_dir(
    const std::optional<ServerParameters>& parameters, const LaunchChoices& choices,
    const std::optional<std::filesystem::path>& cwd);

}  // namespace orvandb::process_detail
