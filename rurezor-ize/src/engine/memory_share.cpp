/*
 * Derives the engine's memory limit text from the machine's physical memory and the control group
 * limits. The smaller known figure is halved, raised to a floor of 256 MiB and written in whole
 * MiB. An unknown figure travels as 0 for physical memory and as nullopt for a limit, and neither
 * lowers the result. With 8 GiB of memory and a 2 GiB group limit the text is "1024MiB".
 */
#include "engine/memory_share.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rurezor::engine {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kFloor = 256 * kMiB;

std::optional<std::string> small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads at most 4096 bytes, then shrinks the text to what arrived; longer content is cut.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::uint64_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which would become a huge value once cast to unsigned.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void take_lower(std::optional<std::uint64_t>& held, std::optional<std::uint64_t> seen) {
  if (seen && (!held || *seen < *held)) held = seen;
}

// The lowest limit of this process's control group and the groups above it
// (cgroup v2), else the v1 memory controller's.
std::optional<std::uint64_t> cgroup_memory_limit() {
  const std::filesystem::path root = "/sys/fs/cgroup";
  std::optional<std::uint64_t> lowest;
  if (auto self = small_file("/proc/self/cgroup")) {
    std::istringstream lines(*self);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("0::/")) continue;
      // Dropping all four characters of "0::/" keeps the rest relative; joining an absolute path
      // would replace root. "0::/a/b" becomes /sys/fs/cgroup/a/b.
      std::filesystem::path group = root / line.substr(4);
      for (;;) {
        if (auto text = small_file(group / "memory.max"))
          take_lower(lowest, parse_cgroup_memory_limit(*text));
        if (group == root || !group.has_parent_path()) break;
        const auto parent = group.parent_path();
        // Ends the climb before it leaves root.
        if (parent.string().size() < root.string().size()) break;
        group = parent;
      }
    }
  }
  // Read even when a v2 limit was found; the lower one counts.
  if (auto text = small_file(root / "memory" / "memory.limit_in_bytes"))
    take_lower(lowest, parse_cgroup_memory_limit(*text));
  return lowest;
}

}  // namespace

std::uint64_t engine_memory_share(std::uint64_t physical_bytes,
                                  std::optional<std::uint64_t> cgroup_limit) noexcept {
  std::uint64_t available = physical_bytes;
  // With physical memory unknown (0), the group limit is taken whatever its size.
  if (cgroup_limit && *cgroup_limit > 0 && (available == 0 || *cgroup_limit < available))
    available = *cgroup_limit;
  return std::max(available / 2, kFloor);
}

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so the "max" of an unlimited v2 group gives no limit.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  // The v1 controller writes a number near 2^63 for "no limit".
  if (value >= (1ull << 62)) return std::nullopt;
  return value;
}

std::string memory_limit_text(std::uint64_t bytes) {
  return std::to_string(std::max<std::uint64_t>(bytes / kMiB, 1)) + "MiB";
}

std::string engine_memory_limit() {
  return memory_limit_text(engine_memory_share(physical_memory(), cgroup_memory_limit()));
}

}  // namespace rurezor::engine
