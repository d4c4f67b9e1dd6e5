/*
 * Chooses names for chart files and puts finished images on disk. A default name lies in one
 * folder under the temporary directory, and the writer recognises such a path by its shape, checks
 * that folder strictly and refuses to replace a file there. Other paths get their parent
 * directories created as needed. In both cases the bytes go to a staged file first, which is
 * closed, has its destination judged and is then moved into place, in that order.
 */
#include "chart/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "paths/paths.hpp"
#include "paths/staged_output.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;
namespace fs = std::filesystem;

// Keeps names apart within one process when two calls read the same clock value.
std::atomic<std::uint64_t> g_counter{0};

// Worked out anew on each call; a default path is recognised later only if the temporary directory
// is still the same.
fs::path chart_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "orvandb-charts";
}

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The shared folder: made 0700 when missing; an existing one must be a real
// directory of ours that nobody else can write to.
std::expected<void, std::string> ensure_chart_folder(const fs::path& dir) {
  // An existing entry is not yet an error; the checks below decide whether it is usable. They use
  // lstat so that a symbolic link is seen as itself and not as its target.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("not a directory (or a symbolic link)");
  if (st.st_uid != ::geteuid()) return std::unexpected("owned by another user");
  // An own folder with wider rights is tightened, not refused: mode 0755 leaves 0055 after the
  // mask and is set to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(os_text(errno));
  return {};
}

// A write may take only part of the buffer, so the loop goes on from `done`, and an interrupted
// call is repeated. An empty span succeeds without a write.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

fs::path default_chart_path(ChartFormat format) {
  const std::uint64_t n = g_counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a huge wrapped number.
  const auto nanos = since.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return chart_folder() /
         fmt::format("chart-{}-{}-{}.{}", nanos, ::getpid(), n, format_text(format));
}

// Looks only at the folder and the "chart-" prefix, so a caller's own path of that shape is
// treated as a default name too.
bool is_default_chart_path(std::string_view path) {
  const fs::path p(path);
  return p.parent_path() == chart_folder() && p.filename().string().starts_with("chart-");
}

Result<std::uint64_t> write_chart_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                       bool overwrite, std::vector<fs::path> open_databases) {
  if (paths::has_parent_component(path))
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("Chart output path '{}' may not contain '..' components", path)));
  const fs::path p{std::string(path)};
  std::error_code ec;
  // An early answer before any work is done. It does not settle the matter, since a file may
  // appear later; that case comes back as EEXIST from the final move and gets the same error code.
  if (!overwrite && fs::exists(p, ec))
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format("Refusing to overwrite existing chart: {} (pass overwrite=true to replace it)",
                    path)));
  const bool shared = is_default_chart_path(path);
  const fs::path parent = p.parent_path();
  if (shared) {
    if (auto made = ensure_chart_folder(parent); !made)
      return std::unexpected(McpError::make(
          ErrorCode::InternalError,
          fmt::format("Failed to create parent directory for chart '{}': {}", path, made.error())));
  } else if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(McpError::make(
          ErrorCode::InternalError,
          fmt::format("Failed to create parent directory for chart '{}': {}", path, ec.message())));
  }
  // The image is written under a new name in a private folder beside the
  // destination and renamed into place once complete: a failed write leaves
  // the old file as it was, and a link at the path is replaced, never
  // followed.
  auto staged = paths::StagedOutput::beside(p, "chart output", std::move(open_databases));
  if (!staged) return std::unexpected(std::move(staged).error());
  const int fd =
      ::open(staged->entry().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Failed to write chart to '{}': {}", path, os_text(errno))));
  auto written = write_all(fd, bytes);
  // The descriptor is closed even after a failed write. A close error counts as a failure too,
  // because some file systems report a delayed write error only there.
  const int closed = ::close(fd);
  if (!written || closed != 0)
    return std::unexpected(McpError::make(ErrorCode::InternalError,
                                          fmt::format("Failed to write chart to '{}': {}", path,
                                                      written ? os_text(errno) : written.error())));
  // Comes after the data is complete and before the move, so a refused destination is left
  // untouched.
  if (auto judged = staged->judge_destination(); !judged)
    return std::unexpected(std::move(judged).error());
  // A default name is new: it never replaces anything.
  if (auto placed = staged->move_into_place(overwrite && !shared); !placed)
    return std::unexpected(McpError::make(
        placed.error() == EEXIST ? ErrorCode::PermissionDenied : ErrorCode::InternalError,
        fmt::format("Failed to write chart to '{}': {}", path, os_text(placed.error()))));
  return static_cast<std::uint64_t>(bytes.size());
}

}  // namespace rurezor::chart
