/*
 * Finds the engine executable by trying its sources in a fixed order: the explicit path, then the
 * environment value, then a walk up from the working directory. The first source that is given
 * decides, and a bad value there is an error instead of a reason to try the next. Candidates from
 * the walk must also pass an ownership and permission check, since nobody named them.
 * locate_executable() takes the environment as arguments, and find_executable() supplies the real
 * one.
 */
#include "executable_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::process_detail {

namespace fs = std::filesystem;

namespace {

// The executable keeps its Windows name where one is installed that way; the
// native name is tried after it.
constexpr const char* kWindowsName = "orvand.exe";
constexpr const char* kNativeName = "orvand";

// stat() follows symbolic links, so a dangling link counts as missing, and so does a path that
// cannot be reached for lack of rights.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool path_is_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A candidate found by walking up from the working directory may sit in a
// folder other users can write to (a shared temporary folder, say). Only a
// file that neither it nor its two enclosing folders let someone else replace
// is started: owned by us or root, not writable by group or others.
std::optional<std::string> untrusted_reason(const fs::path& candidate) {
  const uid_t me = ::geteuid();
  // For /work/.orvand/current/orvand these are the file itself, /work/.orvand/current and
  // /work/.orvand. The folders matter because whoever can write to a folder can swap the file in
  // it.
  const fs::path checks[] = {candidate, candidate.parent_path(),
                             candidate.parent_path().parent_path()};
  for (const auto& p : checks) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fmt::format("cannot inspect {}", p.string());
    if (st.st_uid != me && st.st_uid != 0) {
      return fmt::format("{} is owned by another user", p.string());
    }
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fmt::format("{} is writable by other users", p.string());
    }
  }
  return std::nullopt;
}

std::optional<fs::path> search_ancestors(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    for (const char* name : {kWindowsName, kNativeName}) {
      const fs::path candidate = dir / ".orvand" / "current" / name;
      if (!path_exists(candidate)) continue;
      if (auto reason = untrusted_reason(candidate)) {
        library_log()->warn("orvand-candidate-refused path={:?} reason={:?}", candidate.string(),
                            *reason);
        // A refused candidate does not end the search: the other name is tried next, then the
        // parent folders.
        continue;
      }
      return candidate;
    }
    // The root folder is its own parent, so without this test the loop would never end there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<fs::path> current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

Result<fs::path> locate_executable(const std::optional<fs::path>& explicit_path,
                                   const std::optional<std::string>& orvand_path,
                                   const std::optional<fs::path>& cwd) {
  fs::path chosen;
  if (explicit_path) {
    chosen = *explicit_path;
  } else if (orvand_path && platform::utf8::is_valid(*orvand_path)) {
    const fs::path value{*orvand_path};
    if (path_is_directory(value)) {
      if (path_exists(value / kWindowsName)) {
        chosen = value / kWindowsName;
      } else if (path_exists(value / kNativeName)) {
        chosen = value / kNativeName;
      } else {
        return std::unexpected(
            Error::config(fmt::format("ORVAND_PATH set to '{}' but {} not found in that directory",
                                      *orvand_path, kNativeName)));
      }
    } else if (path_exists(value)) {
      chosen = value;
    } else if (path_exists(fs::path(*orvand_path + ".exe"))) {
      chosen = fs::path(*orvand_path + ".exe");
    } else {
      return std::unexpected(Error::config(
          fmt::format("ORVAND_PATH set to '{}' but orvand executable not found (checked: {})",
                      *orvand_path, *orvand_path)));
    }
  } else {
    std::optional<fs::path> found;
    if (cwd) found = search_ancestors(*cwd);
    if (!found) {
      return std::unexpected(Error::config(
          "ORVAND_PATH is not set. Point it at a orvand executable or the folder that holds it, "
          "or install a pinned engine release at .orvand/current/orvand in the working directory "
          "or one of its parents (scripts/build builds the engine as build/orvand/orvand)."));
    }
    chosen = *found;
  }
  // This matters mostly for the explicit path, which has not been looked at until now; the other
  // branches chose a path that existed a moment ago.
  if (!path_exists(chosen)) {
    return std::unexpected(
        Error::config(fmt::format("Orvan executable not found at: {}", chosen.string())));
  }
  return chosen;
}

Result<fs::path> find_executable(const std::optional<fs::path>& explicit_path) {
  std::optional<std::string> value;
  // Copied at once, because the buffer getenv() returns may change with a later change to the
  // environment.
  if (const char* raw = std::getenv(kOrvandPathVariable)) value = std::string(raw);
  return locate_executable(explicit_path, value, current_directory());
}

}  // namespace orvandb::process_detail
