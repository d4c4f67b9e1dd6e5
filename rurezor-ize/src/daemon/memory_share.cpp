/*
 * Works out the engine's memory limit text from physical memory and the lowest control group
 * limit: half of the smaller, raised to a floor, in whole MiB. The group limits come from the
 * paths in proc/self/cgroup, each walked from the mount down to the process's own group. A source
 * that cannot be read counts as no limit, and an unknown physical size travels as 0, so the chain
 * yields a value instead of an error.
 */
#include "daemon/memory_share.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace rurezor::daemon {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kFloor = 256 * kMiB;

std::optional<std::string> small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read() set its fail state, which is expected here;
  // gcount() tells how much arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::uint64_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot tell; the 0 returned then means "unknown" to
  // engine_memory_share.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void take_lower(std::optional<std::uint64_t>& held, std::optional<std::uint64_t> seen) {
  if (seen && (!held || *seen < *held)) held = seen;
}

// The groups a control group path names, from `group` (relative, "/" first
// or not) up to the hierarchy's root under `mount`: the limit of each one
// binds the process.
void take_lowest_along(std::optional<std::uint64_t>& lowest, const std::filesystem::path& mount,
                       std::string_view group, const char* file) {
  std::filesystem::path at = mount;
  // The mount comes first, then one directory deeper per name: "/a/b" gives mount, mount/a and
  // mount/a/b.
  std::vector<std::filesystem::path> path{at};
  std::string_view rest = group;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // A group's name never climbs out of its hierarchy.
    if (part.empty() || part == "." || part == "..") continue;
    at /= std::string(part);
    path.push_back(at);
  }
  for (const auto& g : path)
    if (auto text = small_file(g / file)) take_lower(lowest, parse_cgroup_memory_limit(*text));
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root) {
  const std::filesystem::path mounts = root / "sys" / "fs" / "cgroup";
  std::optional<std::uint64_t> lowest;
  const auto self = small_file(root / "proc" / "self" / "cgroup");
  if (!self) return lowest;
  std::istringstream lines(*self);
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; the path may itself hold ':'.
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    // The unified hierarchy's line has id 0 and an empty controller list, as in "0::/a/b".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take_lowest_along(lowest, mounts, group, "memory.max");
      continue;
    }
    // v1: the memory controller's hierarchy, alone or mounted with others.
    std::string_view list = controllers;
    bool memory = false;
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (list.substr(0, comma) == "memory") memory = true;
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (!memory) continue;
    take_lowest_along(lowest, mounts / "memory", group, "memory.limit_in_bytes");
    // For "cpu,memory" the joined directory is tried too; a directory that does not exist leaves
    // the lowest limit as it was.
    if (controllers != "memory")
      take_lowest_along(lowest, mounts / std::string(controllers), group, "memory.limit_in_bytes");
  }
  return lowest;
}

std::uint64_t engine_memory_share(std::uint64_t physical_bytes,
                                  std::optional<std::uint64_t> cgroup_limit) noexcept {
  std::uint64_t available = physical_bytes;
  // With an unknown physical size (0) and a limit of 1 GiB the share is 512 MiB; with neither
  // known it is the floor.
  if (cgroup_limit && *cgroup_limit > 0 && (available == 0 || *cgroup_limit < available))
    available = *cgroup_limit;
  return std::max(available / 2, kFloor);
}

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "max", trailing characters and a value beyond 64 bits all end
  // as no limit.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  // The v1 controller writes a number near 2^63 for "no limit".
  if (value >= (1ull << 62)) return std::nullopt;
  return value;
}

std::string memory_limit_text(std::uint64_t bytes) {
  // The division rounds down, so anything below 1 MiB is raised to 1 rather than written as
  // "0MiB".
  return std::to_string(std::max<std::uint64_t>(bytes / kMiB, 1)) + "MiB";
}

std::string engine_memory_limit() {
  return memory_limit_text(engine_memory_share(physical_memory(), cgroup_memory_limit("/")));
}

}  // namespace rurezor::daemon
