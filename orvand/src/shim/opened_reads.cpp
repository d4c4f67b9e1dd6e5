#include "shim/opened_reads.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/core/protocol/codes.hpp"
#include "shim/file_glob.hpp"
#include "shim/file_reach.hpp"
#include "shim/namespace/registry.hpp"
#include "sql/edits.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using Unreachable = std::vector<Registry::UnreachableFile>;
using Opened = std::variant<platform::UniqueFd, engine::Refuse, engine::Failed>;

// A real folder of this user's that no other user can write: a name made
// in it cannot be made or replaced by anyone else.
bool private_folder(const char* dir) {
  struct stat st {};
  return dir != nullptr && *dir == '/' && ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the names handed to the engine: the process's own (0700),
// removed when the process ends. It is made inside a folder only this user
// can write: the user's runtime folder or a private temporary folder when
// either is one, else a private folder made for it in the temporary folder.
struct Farm {
  std::string dir;
  std::string root;  // made for the farm, removed with it
  std::atomic<std::uint64_t> seq{0};
  Farm() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
    std::string parent;
    if (private_folder(runtime)) {
      parent = runtime;
    } else if (private_folder(tmp)) {
      parent = tmp;
    } else {
      std::string made = std::string(tmp) + "/orvand-" + std::to_string(::geteuid()) + "-XXXXXX";
      if (::mkdtemp(made.data()) == nullptr) return;
      root = parent = made;
    }
    std::string t = parent + "/orvand-reads-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) dir = t;
  }
  ~Farm() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;
  std::string next() { return dir + "/" + std::to_string(seq.fetch_add(1) + 1) + "_"; }
};

Farm* farm() {
  static Farm f;
  return f.dir.empty() ? nullptr : &f;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// `s` when it may end a name in the farm, else "".
std::string safe_suffix(std::string_view s) {
  if (s.size() > 40 || !std::all_of(s.begin(), s.end(), name_char)) return {};
  return std::string(s);
}

// The extension of a file name ("x.csv.gz" → ".csv.gz").
std::string extension(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.find('.', 1);
  return dot == std::string_view::npos ? std::string() : safe_suffix(base.substr(dot));
}

// The literal end of a pattern's last part, after its last wildcard.
std::string literal_tail(std::string_view pattern) {
  const auto slash = pattern.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::size_t from = 0;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '*' || seg[i] == '?') {
      from = i + 1;
    } else if (seg[i] == '[') {
      std::size_t close = i + 1;
      if (close < seg.size() && (seg[close] == '!' || seg[close] == '^')) ++close;
      if (close < seg.size() && seg[close] == ']') ++close;
      close = seg.find(']', close);
      if (close == std::string_view::npos) return {};
      from = close + 1;
      i = close;
    }
  }
  return safe_suffix(seg.substr(from));
}

engine::Refuse not_regular(std::string_view path) {
  return refuse(
      sqlstate::kInsufficientPrivilege,
      "permission denied for file \"" + std::string(path) + "\": it is not a regular file");
}

// Opens `p` for reading without passing through the links of /proc/<pid>/fd
// (or /proc/<pid>/cwd, root, exe): wherever a link chain leads there, it
// fails with ELOOP. Where the kernel has no openat2, a plain open.
int open_reading(const std::string& p) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFlags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(p.c_str(), kFlags);
}

// Opens `p` and judges the descriptor. A missing file is an invalid
// descriptor.
Opened open_judged(const std::string& p, std::string_view shown, const Unreachable& files) {
  platform::UniqueFd fd(open_reading(p));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return platform::UniqueFd();
    // A link that leads through /proc/<pid>/fd names a descriptor of this
    // process, whatever file it holds for whichever session.
    if (errno == ELOOP) return not_regular(shown);
    const int e = errno;
    return refuse(e == EACCES ? sqlstate::kInsufficientPrivilege : sqlstate::kIoError,
                  "Cannot open file \"" + std::string(shown) + "\": " + std::strerror(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return not_regular(shown);
  for (const auto& f : files)
    if (f.exists && f.dev == st.st_dev && f.ino == st.st_ino) return private_file_refusal(shown);
  struct statfs fs {};
  if (!S_ISREG(st.st_mode) || ::fstatfs(fd.get(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC ||
      fs.f_type == SYSFS_MAGIC)
    return not_regular(shown);
  return fd;
}

// Where the engine finds an opened file: a link in the farm to its
// descriptor, named with the file's extension (the engine picks formats and
// compression by it). Never the descriptor's own name: a statement planned
// again after its files were closed would read whatever file took the
// number since, where a removed link reads as missing.
std::optional<std::string> engine_name(OpenedReads& reads, int fd, const std::string& ext,
                                       Farm* f) {
  if (f == nullptr) return std::nullopt;
  const std::string target = "/proc/self/fd/" + std::to_string(fd);
  const std::string link = f->next() + ext;
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::nullopt;
  reads.links.push_back(link);
  return link;
}

// The folder `p` is in, its links resolved ("" when it cannot be).
std::string real_folder(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return {};
  char buf[PATH_MAX];
  if (::realpath(abs.parent_path().c_str(), buf) == nullptr) return {};
  return buf;
}

bool under(const std::string& dir, const std::string& root) {
  return !root.empty() && (dir == root || (dir.starts_with(root) && dir[root.size()] == '/'));
}

// The process's own folders: /proc and /sys (whose links lead to every
// descriptor the engine holds, for any session) and the farm (the names
// made for other statements, other sessions' among them).
bool engine_folder(const std::string& p, const Farm* f) {
  const std::string dir = real_folder(p);
  return under(dir, "/proc") || under(dir, "/sys") || (f != nullptr && under(dir, f->dir));
}

}  // namespace

OpenedReads::~OpenedReads() {
  for (const auto& l : links) ::unlink(l.c_str());
  for (const auto& d : dirs) ::rmdir(d.c_str());
}

std::string OpenedReads::user_paths(std::string text) const {
  for (const auto& n : names) {
    std::size_t at = 0;
    while ((at = text.find(n.engine, at)) != std::string::npos) {
      const std::size_t end = at + n.engine.size();
      // /proc/self/fd/1 is not the start of /proc/self/fd/12.
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        at = end;
        continue;
      }
      text.replace(at, n.engine.size(), n.user);
      at += n.user.size();
    }
  }
  return text;
}

std::variant<std::string, engine::Refuse, engine::Failed> open_for_engine(
    OpenedReads& reads, const std::string& value,
    const std::vector<Registry::UnreachableFile>& files) {
  Farm* f = farm();
  if (f == nullptr) return refuse(sqlstate::kIoError, "could not open files for the statement");
  const std::string p = engine_local_path(value);
  if (!is_glob(p)) {
    if (engine_folder(p, f)) return not_regular(value);
    Opened o = open_judged(p, value, files);
    if (auto* r = std::get_if<engine::Refuse>(&o)) return std::move(*r);
    if (auto* e = std::get_if<engine::Failed>(&o)) return std::move(*e);
    auto& fd = std::get<platform::UniqueFd>(o);
    std::string name;
    if (fd.valid()) {
      auto made = engine_name(reads, fd.get(), extension(p), f);
      if (!made) return refuse(sqlstate::kIoError, "could not open files for the statement");
      name = std::move(*made);
      reads.fds.push_back(std::move(fd));
    } else {
      name = f->next() + "missing" + extension(p);  // never made: reads as missing
    }
    reads.names.push_back({name, value});
    return name;
  }
  const std::vector<std::string> matches = glob_files(p);
  if (matches.size() + reads.fds.size() > kMaxFiles) {
    return refuse(sqlstate::kProgramLimitExceeded,
                  "a statement can read at most " + std::to_string(kMaxFiles) + " files");
  }
  const std::string tail = literal_tail(p);
  const std::string dir = f->next() + "g";
  if (::mkdir(dir.c_str(), 0700) != 0)
    return refuse(sqlstate::kIoError, "could not open files for the statement");
  reads.dirs.push_back(dir);
  for (const auto& m : matches) {
    if (engine_folder(m, f)) return not_regular(m);
    Opened o = open_judged(m, m, files);
    if (auto* r = std::get_if<engine::Refuse>(&o)) return std::move(*r);
    if (auto* e = std::get_if<engine::Failed>(&o)) return std::move(*e);
    auto& fd = std::get<platform::UniqueFd>(o);
    if (!fd.valid()) continue;  // gone since it was listed
    char index[16];
    std::snprintf(index, sizeof index, "%06zu", reads.links.size());
    const std::string target = "/proc/self/fd/" + std::to_string(fd.get());
    const std::string link = dir + "/" + index + tail;
    if (::symlink(target.c_str(), link.c_str()) != 0)
      return refuse(sqlstate::kIoError, "could not open files for the statement");
    reads.links.push_back(link);
    reads.names.push_back({link, m});
    reads.fds.push_back(std::move(fd));
  }
  std::string pattern = dir + "/*" + tail;
  reads.names.push_back({pattern, value});
  return pattern;
}

namespace {

using OpenFailure = std::variant<engine::Refuse, engine::Failed>;

// A refusal or failure of opening, as open_file_reads answers it.
std::variant<std::monostate, OpenedStatement, engine::Refuse, engine::Failed> as_open_failure(
    OpenFailure out) {
  if (auto* r = std::get_if<engine::Refuse>(&out)) return std::move(*r);
  return std::move(std::get<engine::Failed>(out));
}

}  // namespace

std::variant<std::monostate, OpenedStatement, engine::Refuse, engine::Failed> open_file_reads(
    SessionNamespace& ns, const Statement& st) {
  std::vector<NamedCall> calls;
  std::vector<NamedFile> named;
  std::vector<std::size_t> sites = read_sites(st, calls, nullptr, &named);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  // A file-like name stands for a file only where there is one (else it
  // names a table, or nothing).
  std::erase_if(named, [](const NamedFile& f) {
    const std::string p = engine_local_path(f.path);
    struct stat st {};
    return is_glob(p) ? glob_files(p).empty() : ::stat(p.c_str(), &st) != 0;
  });
  if (sites.empty() && named.empty()) return std::monostate{};
  const Unreachable files = ns.registry().unreachable_files(ns);
  auto reads = std::make_shared<OpenedReads>();
  struct Replaced {
    std::size_t first, last;  // tokens
    std::string name;         // the engine's
  };
  std::vector<Replaced> replaced;
  // The names of the files each replaced token stands for, [from, to) in
  // reads->names.
  std::vector<std::pair<std::size_t, std::size_t>> files_of;
  const auto open_one = [&](std::size_t first, std::size_t last,
                            const std::string& value) -> std::optional<OpenFailure> {
    const std::size_t first_name = reads->names.size();
    auto name = open_for_engine(*reads, value, files);
    if (auto* r = std::get_if<engine::Refuse>(&name)) return std::move(*r);
    if (auto* e = std::get_if<engine::Failed>(&name)) return std::move(*e);
    // A glob's own name comes last, after those of its matches.
    const std::size_t last_name = reads->names.size() - (is_glob(engine_local_path(value)) ? 1 : 0);
    files_of.emplace_back(first_name, last_name);
    replaced.push_back({first, last, std::move(std::get<std::string>(name))});
    return std::nullopt;
  };
  for (std::size_t k : sites) {
    const std::string& value = st.tokens[k].value;
    if (value.empty()) continue;
    if (auto failed = open_one(k, k, value)) return as_open_failure(std::move(*failed));
  }
  for (const auto& f : named)
    if (auto failed = open_one(f.first, f.last, f.path)) return as_open_failure(std::move(*failed));
  if (replaced.empty()) return std::monostate{};
  // The replaced tokens are disjoint, and the insertions fall between
  // tokens outside them: no edit overlaps another.
  sql::Edits edits;
  for (const auto& r : replaced)
    edits.replace(st.tokens[r.first].begin, st.tokens[r.last].end, sql::quote_literal(r.name));
  for (const auto& call : calls) {
    std::string cases;
    for (std::size_t r = 0; r < replaced.size(); ++r) {
      if (replaced[r].first <= call.name || replaced[r].first >= call.close) continue;
      for (std::size_t n = files_of[r].first; n < files_of[r].second; ++n)
        cases += " WHEN " + sql::quote_literal(reads->names[n].engine) + " THEN " +
                 sql::quote_literal(reads->names[n].user);
    }
    if (cases.empty()) continue;
    const std::size_t at = st.tokens[call.name].begin;
    const std::size_t end = st.tokens[call.close].end;
    const std::string column = sql::quote_identifier(call.column);
    edits.replace(at, at,
                  "(SELECT * REPLACE (CASE " + column + cases + " ELSE " + column + " END AS " +
                      column + ") FROM ");
    edits.replace(end, end, ")");
  }
  std::string text = edits.apply(st.text);
  // The longest names first: none is then cut short by another.
  std::sort(reads->names.begin(), reads->names.end(),
            [](const auto& a, const auto& b) { return a.engine.size() > b.engine.size(); });
  ns.remember_reads(reads);
  return OpenedStatement{std::move(text), std::move(reads)};
}

void SessionNamespace::remember_reads(const std::shared_ptr<const OpenedReads>& reads) {
  std::erase_if(reads_, [](const auto& w) { return w.expired(); });
  reads_.push_back(reads);
}

std::string SessionNamespace::user_paths(std::string text) const {
  for (const auto& w : reads_)
    if (auto r = w.lock()) text = r->user_paths(std::move(text));
  return text;
}

}  // namespace orvand::shim
