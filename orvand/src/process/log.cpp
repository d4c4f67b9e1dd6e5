/*
 * Writes the engine's log through one process-wide `Log`, a JSON object per line. `write` and
 * `write_plain` drop a line below the level, build the rest with `line_start` outside the lock,
 * and pass it to `append_locked_line`, which holds the mutex while it rotates, writes and counts
 * bytes. `open` has to run first: until then there is no file and lines are dropped. A failed open
 * or rotation leaves the same state, so logging stops without an error to the caller.
 */
#include "process/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "process/json_string.hpp"

namespace orvand::process {

Log& Log::instance() {
  static Log log;
  return log;
}

LogLevel Log::level_from_config(std::string_view config) {
  // Third comma-separated field.
  std::size_t a = config.find(',');
  std::size_t b = a == std::string_view::npos ? a : config.find(',', a + 1);
  if (b == std::string_view::npos) return LogLevel::Info;
  std::size_t c = config.find(',', b + 1);
  // In "file,json,all,orvand,0" the commas a, b and c are at 4, 9 and 13, so the field is the
  // three characters from 10. The words match in lower case only; others give Info.
  std::string_view lvl =
      config.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  if (lvl == "all" || lvl == "debug" || lvl == "trace") return LogLevel::Debug;
  if (lvl == "warn" || lvl == "warning") return LogLevel::Warn;
  if (lvl == "error" || lvl == "fatal") return LogLevel::Error;
  return LogLevel::Info;
}

namespace {

// The log holds statement texts and paths: it is for its owner only. An
// existing log keeps its content but not wider rights; a link in its place
// is not followed.
int open_private(const std::filesystem::path& path, int mode_flag) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode_flag, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks look at the opened descriptor, not the path, so they hold for the very file that is
  // written. The 0600 given to open counts only for a new file; an existing one with group or
  // other rights is narrowed here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Folders the log creates are 0700; folders that exist are left as they are
// (the log may live in the user's working folder).
void create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return;
  // Parents come first, since mkdir makes one level only. The root is its own parent and ends the
  // recursion. A failed mkdir shows up later, when the file in that folder cannot be opened.
  create_private_directories(dir.parent_path() == dir ? std::filesystem::path()
                                                      : dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

void Log::open(const std::filesystem::path& dir, std::uint64_t size_limit, unsigned max_count,
               LogLevel level) {
  Log& l = instance();
  std::lock_guard lock(l.mutex_);
  l.dir_ = dir;
  // Zero stands for a default in both settings: 100 MiB, and one file with no rotated copies.
  l.limit_ = size_limit == 0 ? 100ULL * 1024 * 1024 : size_limit;
  l.max_count_ = max_count == 0 ? 1 : max_count;
  l.level_ = level;
  l.pid_ = static_cast<long>(::getpid());
  std::error_code ec;
  create_private_directories(dir);
  auto path = dir / "orvand.log";
  int fd = open_private(path, O_APPEND);
  if (fd < 0) return;
  l.file_ = ::fdopen(fd, "a");
  // Once fdopen succeeds the stream owns the descriptor; only on failure is it closed here.
  if (!l.file_) {
    ::close(fd);
    return;
  }
  // Content from earlier runs counts towards the limit.
  l.size_ = std::filesystem::file_size(path, ec);
  if (ec) l.size_ = 0;
}

bool Log::enabled(LogLevel level) {
  Log& l = instance();
  return l.file_ != nullptr && level >= l.level_;
}

// The caller holds `mutex_` and `file_` is open. If the new file cannot be opened, `file_` stays
// null.
void Log::rotate_locked() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  // orvand.log → orvand.1.log → ... ; the file beyond max_count - 1 goes.
  if (max_count_ <= 1) {
    std::filesystem::remove(dir_ / "orvand.log", ec);
  } else {
    std::filesystem::remove(dir_ / fmt::format("orvand.{}.log", max_count_ - 1), ec);
    // Oldest first, so no rename lands on a file still to be moved. With `max_count_` 3,
    // orvand.2.log is removed, 1 becomes 2, then orvand.log becomes 1. A gap in the chain only
    // sets `ec`.
    for (unsigned i = max_count_ - 1; i > 1; --i) {
      std::filesystem::rename(dir_ / fmt::format("orvand.{}.log", i - 1),
                              dir_ / fmt::format("orvand.{}.log", i), ec);
    }
    std::filesystem::rename(dir_ / "orvand.log", dir_ / "orvand.1.log", ec);
  }
  int fd = open_private(dir_ / "orvand.log", O_TRUNC);
  if (fd < 0) return;
  file_ = ::fdopen(fd, "a");
  if (!file_) ::close(fd);
  size_ = 0;
}

namespace {

bool reserved_key(std::string_view k) {
  return k == "ts" || k == "level" || k == "event" || k == "pid";
}

}  // namespace

// Returns an object still open: the caller adds fields, each with a leading comma, and the closing
// brace. Time is UTC; 1500000 microseconds give second 1 and fraction .500000. `kNames` is indexed
// by the level, so its order must follow the enum.
std::string Log::line_start(LogLevel level, std::string_view event) const {
  static constexpr const char* kNames[] = {"debug", "info", "warn", "error"};
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string text = fmt::format(
      "{{\"ts\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\",\"level\":\"{}\",\"event\":",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000,
      kNames[static_cast<int>(level)]);
  append_json_string(text, event);
  fmt::format_to(std::back_inserter(text), ",\"pid\":{}", pid_);
  return text;
}

void Log::append_locked_line(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // An empty file takes a line longer than the limit whole, since rotating would not help. With a
  // limit of 100, 90 bytes and a line of 20 rotate first.
  if (size_ + text.size() > limit_ && size_ > 0) {
    rotate_locked();
    if (!file_) return;
  }
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  size_ += text.size();
}

void Log::write(LogLevel level, std::string_view event, nlohmann::ordered_json fields) {
  Log& l = instance();
  if (!enabled(level)) return;
  // The line is written field by field rather than built as one object and
  // dumped, so the fixed fields stay first.
  std::string text = l.line_start(level, event);
  if (fields.is_object()) {
    for (auto& [k, v] : fields.items()) {
      // `line_start` has written these keys; a second one would repeat a key in the object.
      if (reserved_key(k)) continue;
      text.push_back(',');
      append_json_string(text, k);
      text.push_back(':');
      // Without the replace handler the dump throws on bytes that are not UTF-8.
      text += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  text += "}\n";
  l.append_locked_line(text);
}

void Log::write_plain(LogLevel level, std::string_view event,
                      std::initializer_list<LogField> fields) {
  Log& l = instance();
  if (!enabled(level)) return;
  std::string text = l.line_start(level, event);
  for (const LogField& f : fields) {
    if (reserved_key(f.key)) continue;
    text.push_back(',');
    append_json_string(text, f.key);
    text.push_back(':');
    if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
      fmt::format_to(std::back_inserter(text), "{}", *n);
    } else {
      append_json_string(text, std::get<std::string_view>(f.value));
    }
  }
  text += "}\n";
  l.append_locked_line(text);
}

void Log::flush() {
  Log& l = instance();
  std::lock_guard lock(l.mutex_);
  if (l.file_) std::fflush(l.file_);
}

}  // namespace orvand::process
