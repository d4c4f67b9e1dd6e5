/*
 * Expands a path pattern by splitting it at slashes and walking the file system one part at a
 * time, carrying the path built so far and the index of the next part. Matches from every branch
 * gather in one vector, which is sorted and stripped of duplicates at the end. Folders that cannot
 * be opened add nothing and raise no error.
 */
#include "shim/file_glob.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

namespace orvand::shim {
namespace {

// Bounds the recursion; pattern parts and folders entered under `**` both count towards it.
constexpr int kMaxDepth = 64;

// Follows links, so a link to a folder counts as a folder here, unlike in is_real_dir.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that is not a link: `**` does not go through links, so a link
// to a folder above cannot make it walk for ever.
bool is_real_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// An empty base adds no prefix, so a relative pattern yields relative paths; a base of "/" gains
// no second slash.
std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  return base.back() == '/' ? base + name : base + "/" + name;
}

// The files under `base` at any depth.
void all_files(const std::string& base, int depth, std::vector<std::string>& out) {
  // The limits are tested on entry only, so the loop below can still carry the list past
  // kMaxFiles.
  if (depth > kMaxDepth || out.size() > kMaxFiles) return;
  for (const auto& n : entries(base)) {
    const std::string p = join(base, n);
    // A link to a folder fails both tests, so it is neither entered nor listed.
    if (is_real_dir(p)) {
      all_files(p, depth + 1, out);
    } else if (!is_dir(p)) {
      out.push_back(p);
    }
  }
}

// Matches as the engine's glob does: `*`, `?` and `[…]` within one part
// (dot files included), `**` for any number of folders; files only.
void expand(const std::string& base, const std::vector<std::string>& segs, std::size_t i, int depth,
            std::vector<std::string>& out) {
  if (depth > kMaxDepth || out.size() > kMaxFiles) return;
  if (i == segs.size()) {
    struct stat st {};
    // Literal parts were joined without a look at the disk, so this is where a missing path drops
    // out.
    if (::stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(base);
    return;
  }
  const std::string& seg = segs[i];
  if (seg == "**") {
    if (i + 1 == segs.size()) {
      all_files(base, depth, out);
      return;
    }
    expand(base, segs, i + 1, depth + 1, out);
    for (const auto& n : entries(base)) {
      const std::string p = join(base, n);
      if (is_real_dir(p)) expand(p, segs, i, depth + 1, out);
    }
    return;
  }
  if (!is_glob(seg)) {
    expand(join(base, seg), segs, i + 1, depth + 1, out);
    return;
  }
  for (const auto& n : entries(base)) {
    // Without FNM_PERIOD, `*` also matches names that start with a dot.
    if (::fnmatch(seg.c_str(), n.c_str(), 0) == 0)
      expand(join(base, n), segs, i + 1, depth + 1, out);
  }
}

}  // namespace

std::vector<std::string> glob_files(const std::string& pattern) {
  std::vector<std::string> segs;
  std::string base;
  std::size_t at = 0;
  if (pattern.starts_with('/')) {
    base = "/";
    at = 1;
  }
  while (at <= pattern.size()) {
    const auto slash = pattern.find('/', at);
    const std::string seg =
        pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Empty parts are dropped, so /a//b/ gives the base "/" and the parts a and b.
    if (!seg.empty()) segs.push_back(seg);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::vector<std::string> out;
  expand(base, segs, 0, 0, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvand::shim
