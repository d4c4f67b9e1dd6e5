/*
 * Confines file access to one table's directory. Opening fixes a canonical root, set_location()
 * stores the written prefix that resolve() swaps for that root, and resolve() yields the canonical
 * path that read() can then load. The location has to be set before any path that relies on the
 * swap is resolved; without it, a text with a foreign scheme is refused. Errors carry an SQLSTATE
 * code and a message.
 */
#include "iceberg/table_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <orvandb/core/protocol/codes.hpp>

namespace orvand::iceberg {

namespace {

namespace fs = std::filesystem;
namespace sqlstate = orvandb::core::protocol::sqlstate;

std::unexpected<sql::SqlError> refuse(std::string_view code, std::string text) {
  return std::unexpected(sql::SqlError{std::string(code), std::move(text)});
}

std::unexpected<sql::SqlError> missing(std::string_view path) {
  return refuse(sqlstate::kUndefinedFile,
                fmt::format("could not open file \"{}\": No such file or directory", path));
}

// "file:///a/b" and "file:/a/b" are the local path "/a/b"; other texts stay.
std::string_view without_file_scheme(std::string_view t) {
  if (t.starts_with("file://")) {
    const auto rest = t.substr(7);
    if (rest.starts_with('/')) return rest;
    return t;  // a host part: not a local path
  }
  if (t.starts_with("file:/")) return t.substr(5);
  return t;
}

bool has_scheme(std::string_view t) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : t.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
  return true;
}

bool inside(const std::string& path, const std::string& root) {
  // The character after the prefix must be a slash, so with root "/w/t" the path "/w/t2/x" is not
  // inside, and neither is the root itself.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

std::expected<TableFolder, sql::SqlError> TableFolder::open(std::string_view dir_text) {
  TableFolder f;
  f.given_ = std::string(dir_text);
  struct stat st {};
  if (::stat(f.given_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return missing(f.given_);
    return refuse(sqlstate::kIoError,
                  fmt::format("could not open file \"{}\": {}", f.given_, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return refuse(sqlstate::kInvalidParameterValue,
                  fmt::format("the Iceberg table path \"{}\" is not a directory", f.given_));
  std::error_code ec;
  // Links in the root are followed here because resolve() compares canonical paths with it; an
  // unresolved root would not be their prefix.
  const fs::path root = fs::canonical(f.given_, ec);
  if (ec) return missing(f.given_);
  f.root_ = root.string();
  while (f.root_.size() > 1 && f.root_.back() == '/') f.root_.pop_back();
  return f;
}

void TableFolder::set_location(std::string_view location) {
  location_ = std::string(without_file_scheme(location));
  while (!location_.empty() && location_.back() == '/') location_.pop_back();
}

std::expected<std::string, sql::SqlError> TableFolder::resolve(std::string_view text,
                                                               std::string_view named_in) const {
  auto outside = [&] {
    return refuse(sqlstate::kInsufficientPrivilege,
                  fmt::format("the Iceberg file \"{}\" named in \"{}\" lies outside the table "
                              "folder \"{}\"",
                              text, named_in, given_));
  };
  // System calls take C strings and would cut the path at a NUL, so such a text is refused before
  // it is used.
  if (text.empty() || text.find('\0') != std::string_view::npos) return outside();
  const std::string_view t = without_file_scheme(text);
  std::string candidate;
  if (!location_.empty() && t.starts_with(location_) &&
      (t.size() == location_.size() || t[location_.size()] == '/')) {
    // The remainder is empty or starts with a slash, so no separator is added. When it is empty
    // the candidate is the root, which inside() refuses.
    candidate = root_ + std::string(t.substr(location_.size()));
  } else if (t.starts_with('/')) {
    // An absolute path is taken as written and passes only if it turns out to lie under the root.
    candidate = std::string(t);
  } else if (has_scheme(t)) {
    return outside();  // another store, not under the written location
  } else {
    candidate = root_ + "/" + std::string(t);
  }
  std::error_code ec;
  // Links are followed first, so that one inside the folder cannot lead out.
  fs::path resolved = fs::weakly_canonical(fs::path(candidate), ec);
  // A missing last part is no error for weakly_canonical; a file that does not exist is reported
  // by the stat below.
  if (ec) return missing(candidate);
  const std::string path = resolved.string();
  // Decided on the resolved path, after ".." and links are gone, and before stat is asked about
  // it.
  if (!inside(path, root_)) return outside();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return missing(path);
  if (!S_ISREG(st.st_mode))
    return refuse(sqlstate::kInvalidParameterValue,
                  fmt::format("the Iceberg file \"{}\" is not a regular file", path));
  return path;
}

std::expected<std::string, sql::SqlError> TableFolder::read(const std::string& path,
                                                            std::size_t max_bytes) {
  // Non-blocking: a FIFO put in place of the file after the check cannot hang the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW makes the open fail when the last component is a link; a canonical path from
  // resolve() has none unless the file was replaced since.
  if (fd < 0) {
    if (errno == ENOENT) return missing(path);
    return refuse(sqlstate::kIoError,
                  fmt::format("could not open file \"{}\": {}", path, std::strerror(errno)));
  }
  // Closes the descriptor on every way out below, an exception from the string allocation
  // included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // now points elsewhere.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(sqlstate::kInvalidParameterValue,
                  fmt::format("the Iceberg file \"{}\" is not a regular file", path));
  // Checked before the buffer is allocated; a file of exactly max_bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return refuse(sqlstate::kProgramLimitExceeded,
                  fmt::format("the Iceberg file \"{}\" is too large ({} bytes; at most {})", path,
                              st.st_size, max_bytes));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so reading goes on from the last offset; a call
  // interrupted by a signal is repeated.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return refuse(sqlstate::kIoError,
                    fmt::format("could not read file \"{}\": {}", path, std::strerror(errno)));
    // The file became shorter after fstat. The resize below then drops the unfilled zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace orvand::iceberg
