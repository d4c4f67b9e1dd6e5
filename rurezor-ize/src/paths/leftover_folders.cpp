/*
 * Finds and removes folders that ended processes left in a directory. Staged outputs and session
 * folders carry their owner's process id in their names and go once that process is gone. Engine
 * read folders carry none, so they are judged by age against the start times of the engines still
 * running. Each scan first gathers names and removes them after the directory is closed, and only
 * real folders of the current user qualify. The two sweep functions run this and log what was
 * removed.
 */
#include "paths/leftover_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/process_ids.hpp"

namespace rurezor::paths {
namespace {

using platform::process_id_of;
using platform::process_is_gone;

namespace fs = std::filesystem;

// Empty text fails, so a name with a number missing is refused. The cast matters because the
// <cctype> functions are undefined for negative `char` values.
bool all_of(std::string_view text, int (*is)(int)) {
  if (text.empty()) return false;
  for (char c : text)
    if (is(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// The entry's status when it is a folder of this user's (never a link).
std::optional<struct stat> own_folder(int dir, const char* name) {
  struct stat st {};
  // An entry that cannot be examined counts as not ours and is left alone.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return st;
}

// Removes `parent/name` with all it holds; links inside are removed, never
// followed.
bool remove_folder(const fs::path& parent, const std::string& name) {
  // With an error code a failure comes back as false instead of an exception. Part of the folder
  // may be gone by then; a folder that no longer exists counts as removed.
  std::error_code ec;
  fs::remove_all(parent / name, ec);
  return !ec;
}

// Seconds since the epoch at which the system started, from /proc/stat.
std::optional<long long> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Only the first word of each line is compared; the rest is skipped so that the next read
    // starts at a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// The start times (seconds since the epoch, rounded down) of every running
// engine process of this user; none when the process table cannot be read.
std::optional<std::vector<long long>> engine_start_times() {
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Start times in /proc are clock ticks since boot, so neither value can be done without.
  if (!boot || ticks <= 0) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<long long> starts;
  while (const dirent* e = ::readdir(proc)) {
    if (!process_id_of(e->d_name)) continue;
    struct stat st {};
    // A process may end at any point of this scan; the failed lookup or read then just skips it.
    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != ::geteuid()) continue;
    std::ifstream comm(fmt::format("/proc/{}/comm", e->d_name));
    std::string command;
    if (!std::getline(comm, command) || command != "orvand") continue;
    std::ifstream stat_file(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // After the command in parentheses: field 3 onwards; the start is field 22.
    const auto close = line.rfind(')');
    // The last parenthesis is searched for because a command name may itself hold spaces and
    // parentheses, which would shift fields counted from the line's start.
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    long long started = -1;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) started = std::strtoll(field.c_str(), nullptr, 10);
    // Still -1 when the line had fewer than 22 fields.
    if (started < 0) continue;
    // With boot at 1000, 250 ticks and 100 ticks a second, the start is 1000 + 2 = 1002.
    starts.push_back(*boot + started / ticks);
  }
  ::closedir(proc);
  // An empty list is not the same as none: it says that no engine runs, which lets the caller
  // remove every engine read folder of this user.
  return starts;
}

// `owner_of` maps an entry name to a process id, or to nothing for names of another form, which
// are never touched.
template <class Owner>
std::vector<std::string> remove_named(const fs::path& dir, Owner owner_of) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  // Gathered first, since removing entries while `readdir` walks the directory leaves open what it
  // returns next.
  std::vector<std::string> ended;
  while (const dirent* e = ::readdir(d)) {
    const auto owner = owner_of(std::string_view(e->d_name));
    if (!owner || !process_is_gone(*owner) || !own_folder(::dirfd(d), e->d_name)) continue;
    ended.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (auto& name : ended)
    if (remove_folder(dir, name)) removed.push_back(std::move(name));
  return removed;
}

}  // namespace

// Reads the id from a dot, a name, a dot, then id, count and 16 hex digits joined by dashes, then
// ".partial". For ".out.csv.4242-3-0123456789abcdef.partial" the last dot before the suffix starts
// the unique part, and the result comes from "4242".
std::optional<pid_t> staged_output_owner(std::string_view name) {
  constexpr std::string_view kEnd = ".partial";
  if (!name.starts_with('.') || !name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  const auto dot = name.rfind('.');
  // Position 0 means that nothing stands between the leading dot and the unique part; no dot at
  // all is left of the bare name ".partial".
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  std::string_view unique = name.substr(dot + 1);
  const auto first = unique.find('-');
  const auto last = unique.rfind('-');
  // Equal positions mean a single dash, too few for three parts. With more than two, the middle
  // part holds a dash and fails the digit test.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const auto count = unique.substr(first + 1, last - first - 1);
  const auto random = unique.substr(last + 1);
  if (!all_of(count, ::isdigit) || random.size() != 16 || !all_of(random, ::isxdigit))
    return std::nullopt;
  return process_id_of(unique.substr(0, first));
}

// After the prefix, "4242", "4242-7" and "4242-log-7" all yield process 4242. A trailing dash with
// no number is refused.
std::optional<pid_t> session_folder_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "rurezor-ize-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto dash = name.find('-');
  if (dash != std::string_view::npos) {
    std::string_view rest = name.substr(dash + 1);
    if (rest.starts_with("log-")) rest.remove_prefix(4);
    if (!all_of(rest, ::isdigit)) return std::nullopt;
  }
  return process_id_of(name.substr(0, dash));
}

bool is_engine_reads_folder(std::string_view name) {
  constexpr std::string_view kPrefix = "orvand-reads-";
  return name.starts_with(kPrefix) && name.size() == kPrefix.size() + 6 &&
         all_of(name.substr(kPrefix.size()), ::isalnum);
}

std::vector<std::string> remove_ended_staged_outputs(const fs::path& dir) {
  return remove_named(dir, staged_output_owner);
}

std::vector<std::string> remove_ended_session_folders(const fs::path& temp) {
  return remove_ended_session_folders(temp, engine_start_times());
}

// Session folders are removed whatever `starts` holds. Without start times no engine read folder
// is touched, as none can be shown to be abandoned.
std::vector<std::string> remove_ended_session_folders(
    const fs::path& temp, const std::optional<std::vector<long long>>& starts) {
  auto removed = remove_named(temp, session_folder_owner);
  DIR* d = ::opendir(temp.c_str());
  if (d == nullptr) return removed;
  std::vector<std::string> ended;
  while (const dirent* e = starts ? ::readdir(d) : nullptr) {
    if (!is_engine_reads_folder(e->d_name)) continue;
    const auto st = own_folder(::dirfd(d), e->d_name);
    if (!st) continue;
    // A second of margin: start times are known to the second only.
    const long long changed = st->st_ctim.tv_sec;
    bool older_than_every_engine = true;
    // A folder changed after any running engine started may be that engine's, so it must be older
    // than all of them. Changed at 100, it goes if the earliest start is 102 (101 < 102) but stays
    // if it is 101.
    for (long long start : *starts) older_than_every_engine &= changed + 1 < start;
    if (older_than_every_engine) ended.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (auto& name : ended)
    if (remove_folder(temp, name)) removed.push_back(std::move(name));
  return removed;
}

namespace {

void log_removed(const fs::path& dir, const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  platform::log::get("orvandb_mcp")
      ->info("removed folders left by ended sessions and engines dir={:?} folders=[{}]",
             dir.string(), fmt::join(removed, ", "));
}

}  // namespace

void sweep_ended_session_folders() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // The lookup fails, for one, when the environment names something that is not a directory.
  if (ec) temp = "/tmp";
  log_removed(temp, remove_ended_session_folders(temp));
}

void sweep_ended_staged_outputs(const fs::path& dir) {
  log_removed(dir, remove_ended_staged_outputs(dir));
}

}  // namespace rurezor::paths
