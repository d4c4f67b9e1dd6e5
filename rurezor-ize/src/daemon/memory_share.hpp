// How much memory an engine server this program starts may use. Without a
// limit the engine takes what a statement asks for: one statement over a
// small file can take the machine, and every session with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rurezor::daemon {

/// Half of the memory the process may have: the physical memory, or the
/// control group's limit when that is lower. Never below 256 MiB.
[[nodiscard]] std::uint64_t engine_memory_share(std::uint64_t physical_bytes,
                                                std::optional<std::uint64_t> cgroup_limit) noexcept;

/// A control group's memory limit file ("max", or a number of bytes, then a
/// line end); none when it sets no limit or cannot be read.
[[nodiscard]] std::optional<std::uint64_t> parse_cgroup_memory_limit(
    std::string_view text) noexcept;

/// The lowest memory limit of this process's own control group and of the
/// groups above it, as the system below `root` shows them ("/" for the live
/// one): `proc/self/cgroup` names the group, for the unified hierarchy
/// (`memory.max`) and for the v1 memory controller (`memory.limit_in_bytes`,
/// mounted as `memory` or under its joined controllers' name). None when no
/// group sets a limit.
[[nodiscard]] std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

/// The value of the engine's `--memory-limit` switch for `bytes`, in whole
/// MiB ("12288MiB").
[[nodiscard]] std::string memory_limit_text(std::uint64_t bytes);

/// `memory_limit_text(engine_memory_share(…))` for this machine and this
/// process's control group.
[[nodiscard]] std::string engine_memory_limit();

}  // namespace rurezor::daemon
