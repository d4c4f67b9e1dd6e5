#include "shim/file_reach.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/core/protocol/codes.hpp"
#include "shim/table_functions.hpp"
#include "sql/names.hpp"
#include "sql/token.hpp"

namespace orvand::shim {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;
using Unreachable = std::vector<Registry::UnreachableFile>;

bool is_file_reader(std::string_view lower) {
  return judged_table_function(lower) == TableFunctionKind::ReadsFiles;
}

// Absolute, with the directory's links resolved (the file may be missing).
std::string resolved_path(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return p;
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  if (::realpath(abs.parent_path().c_str(), buf) != nullptr)
    return (std::filesystem::path(buf) / abs.filename()).string();
  return abs.lexically_normal().string();
}

// Whether the file at `p` (links followed, hard links included) is one of
// `files`.
bool reaches_file(const std::string& p, const Unreachable& files) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    for (const auto& f : files)
      if (f.exists && f.dev == st.st_dev && f.ino == st.st_ino) return true;
    return false;
  }
  // A WAL that is not there yet may appear before the read.
  const std::string canonical = resolved_path(p);
  for (const auto& f : files)
    if (f.path == canonical) return true;
  return false;
}

bool has_glob(std::string_view p) {
  return p.find_first_of("*?[{") != std::string_view::npos;
}

// Whether the glob `pattern` matches one of `files`: its expansion (links
// followed), and, for recursive patterns, the pattern itself over the files'
// canonical paths with `*` crossing directories.
bool glob_reaches_one(const std::string& pattern, const Unreachable& files) {
  glob_t g{};
  bool hit = false;
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &g) == 0) {
    for (std::size_t k = 0; k < g.gl_pathc && !hit; ++k) hit = reaches_file(g.gl_pathv[k], files);
  }
  ::globfree(&g);
  if (hit) return true;
  std::string abs = pattern;
  if (!abs.starts_with('/')) {
    std::error_code ec;
    abs = (std::filesystem::current_path(ec) / pattern).string();
  }
  // The fixed directory before the first wildcard, with its links resolved.
  const auto wild = abs.find_first_of("*?[{");
  const auto slash = abs.rfind('/', wild);
  if (slash != std::string::npos && slash > 0) {
    char buf[PATH_MAX];
    if (::realpath(abs.substr(0, slash).c_str(), buf) != nullptr) abs = buf + abs.substr(slash);
  }
  for (const auto& f : files)
    if (::fnmatch(abs.c_str(), f.path.c_str(), 0) == 0) return true;
  return false;
}

// `**` also stands for no directory at all.
bool glob_reaches(const std::string& pattern, const Unreachable& files) {
  if (glob_reaches_one(pattern, files)) return true;
  std::string flat = pattern;
  for (auto at = flat.find("**/"); at != std::string::npos; at = flat.find("**/", at))
    flat.erase(at, 3);
  return flat != pattern && glob_reaches_one(flat, files);
}

// Whether the first argument of the call opened at `open` is a literal path
// or a list of them: a computed path cannot be judged before it is read.
bool literal_first_argument(const std::vector<sql::Token>& t, std::size_t open, std::size_t close) {
  int brackets = 0;
  std::size_t k = open + 1;
  for (; k < close; ++k) {
    const auto& tok = t[k];
    if (tok.is_punct('[')) {
      ++brackets;
    } else if (tok.is_punct(']')) {
      --brackets;
    } else if (tok.is_punct(',')) {
      if (brackets == 0) break;
    } else if (tok.kind != TokenKind::String) {
      return false;
    }
  }
  return k > open + 1;
}

}  // namespace

std::string engine_local_path(std::string_view value) {
  std::string p(value);
  if (sql::istarts_with(p, "file://")) p.erase(0, 7);
  if (p == "~" || p.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) p = std::string(home) + p.substr(1);
  }
  return p;
}

engine::Refuse private_file_refusal(std::string_view path) {
  return refuse(sqlstate::kInsufficientPrivilege,
                "permission denied for file \"" + std::string(path) +
                    "\": it belongs to the primary database of another session");
}

std::optional<engine::Refuse> refuse_private_file_reads(const SessionNamespace& ns,
                                                        const Statement& st) {
  const auto& t = st.tokens;
  std::vector<std::size_t> paths;  // String tokens that may name a file
  const bool copy = !st.keywords.empty() && st.keywords[0] == "COPY";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].is_name() && i + 1 < t.size() && t[i + 1].is_punct('(')) {
      const std::string lower = sql::ascii_lower(t[i].value);
      if (!is_file_reader(lower)) continue;
      const std::size_t close = sql::matching_paren(t, i + 1);
      if (!literal_first_argument(t, i + 1, close)) {
        return refuse(sqlstate::kInsufficientPrivilege,
                      "function " + lower + "() takes its file path as a string literal");
      }
      for (std::size_t k = i + 2; k < close; ++k)
        if (t[k].kind == TokenKind::String) paths.push_back(k);
      continue;
    }
    // FROM '<path>' (also COPY … FROM), JOIN '<path>', FROM lists, and the
    // file COPY … TO would overwrite.
    if (t[i].kind == TokenKind::String && i > 0 &&
        (t[i - 1].is_keyword("FROM") || t[i - 1].is_keyword("JOIN") || t[i - 1].is_punct(',') ||
         (copy && t[i - 1].is_keyword("TO"))))
      paths.push_back(i);
  }
  if (paths.empty()) return std::nullopt;
  const Unreachable files = ns.registry().unreachable_files(ns);
  if (files.empty()) return std::nullopt;
  for (std::size_t k : paths) {
    const std::string& value = t[k].value;
    if (value.empty()) continue;
    const std::string p = engine_local_path(value);
    if (reaches_file(p, files) || (has_glob(p) && glob_reaches(p, files)))
      return private_file_refusal(value);
  }
  return std::nullopt;
}

}  // namespace orvand::shim
