#include "daemon/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/health.hpp"
#include "daemon/tcp.hpp"
#include "platform/process_ids.hpp"
#include "platform/text/port.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::daemon {
namespace {

using nlohmann::ordered_json;

ordered_json to_json_value(const DaemonInfo& info) {
  ordered_json j = ordered_json::object();
  j["pid"] = info.pid;
  j["orvand_endpoint"] = info.orvand_endpoint;
  j["health_port"] = info.health_port;
  j["started_at"] = info.started_at;
  j["version"] = info.version;
  return j;
}

// Reads the record while parsing, because a DOM would silently keep only one
// of two equal keys, and a repeated key must make the record unreadable.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum Field { kPid, kEndpoint, kPort, kStarted, kVersion, kOther };

  bool null() override { return scalar_wrong_type(); }
  bool boolean(bool) override { return scalar_wrong_type(); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return scalar_wrong_type();
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    if (field_ == kPid) {
      if (v > 0xFFFFFFFFull) return false;
      info_.pid = static_cast<std::uint32_t>(v);
      return true;
    }
    if (field_ == kPort) {
      if (v > 0xFFFFull) return false;
      info_.health_port = static_cast<std::uint16_t>(v);
      return true;
    }
    return field_ == kOther;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar_wrong_type(); }
  bool string(string_t& v) override {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    switch (field_) {
      case kEndpoint:
        info_.orvand_endpoint = std::move(v);
        return true;
      case kStarted:
        info_.started_at = std::move(v);
        return true;
      case kVersion:
        info_.version = std::move(v);
        return true;
      case kOther:
        return true;
      default:
        return false;
    }
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    static constexpr std::string_view kNames[] = {"pid", "orvand_endpoint", "health_port",
                                                  "started_at", "version"};
    field_ = kOther;
    for (int i = 0; i < 5; ++i) {
      if (k == kNames[i]) field_ = static_cast<Field>(i);
    }
    if (field_ != kOther) {
      if (seen_[field_]) return false;
      seen_[field_] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  [[nodiscard]] std::optional<DaemonInfo> result() const {
    for (bool s : seen_) {
      if (!s) return std::nullopt;
    }
    return info_;
  }

 private:
  bool scalar_wrong_type() {
    if (depth_ == 0) return false;
    return depth_ > 1 || field_ == kOther;
  }
  bool open() {
    // A nested value belongs to the field whose key preceded it.
    if (depth_ == 1 && field_ != kOther) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field field_ = kOther;
  bool seen_[5] = {false, false, false, false, false};
  DaemonInfo info_;
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::expected<void, IoError> write_file_private(const std::filesystem::path& path,
                                                std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

constexpr auto kProbeTimeout = tcp::Millis(300);
// How often a record whose daemon process lives is asked before it counts
// as not answering now, and the pause after each try (growing).
constexpr int kBusyPings = 3;
constexpr auto kBusyPause = std::chrono::milliseconds(150);

}  // namespace

std::string DaemonInfo::serialize() const {
  return to_json_value(*this).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string DaemonInfo::to_pretty() const {
  return to_json_value(*this).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<DaemonInfo> DaemonInfo::parse(std::string_view text) {
  // Only blanks may surround the object; a byte-order mark is not one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RecordReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.result();
}

namespace discovery {

std::expected<std::filesystem::path, IoError> state_dir() {
  if (auto dir = env("ORVANDB_STATE_DIR")) return std::filesystem::path(*dir);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".orvandb";
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile) / ".orvandb";
  return std::unexpected(IoError::not_found("cannot determine home directory"));
}

namespace {

// A folder of this user's alone, not reached through a link: what is made
// in it (the discovery record, the logs) can be neither read nor replaced by
// anyone else, as a secure shell refuses its own folders otherwise.
std::expected<void, IoError> check_own_folder(const std::filesystem::path& dir,
                                              std::string_view what) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(
        IoError::from_errno(errno, std::string(what) + " \"" + dir.string() + "\""));
  const auto refused = [&](const std::string& why) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::permission_denied),
                fmt::format("refusing the {} \"{}\": {}", what, dir.string(), why)});
  };
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused("it is not a folder");
  if (st.st_uid != ::geteuid())
    return refused(fmt::format("it belongs to another user (uid {})", st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused(fmt::format("other users can write to it (mode {:04o})", st.st_mode & 07777));
  return {};
}

}  // namespace

// Creates every missing component; the last one (the state directory itself)
// owner-only, because the discovery file tells who can reach the shared engine.
// A folder that was there already is used only when it is this user's own.
std::expected<void, IoError> create_state_dir(const std::filesystem::path& given) {
  // "a/state/" names the same folder as "a/state".
  auto dir = given.has_filename() ? given : given.parent_path();
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return check_own_folder(dir, "state folder");
}

std::expected<void, IoError> check_state_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto own = check_own_folder(dir, "state folder"); !own) return own;
  const auto logs = dir / "logs";
  if (::lstat(logs.c_str(), &st) != 0 && errno == ENOENT) return {};
  return check_own_folder(logs, "logs folder");
}

std::expected<std::filesystem::path, IoError> create_logs_dir(const std::filesystem::path& state) {
  if (auto made = create_state_dir(state); !made) return std::unexpected(made.error());
  auto logs = state / "logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_errno(errno, "logs folder \"" + logs.string() + "\""));
  if (auto own = check_own_folder(logs, "logs folder"); !own) return std::unexpected(own.error());
  return logs;
}

std::expected<std::filesystem::path, IoError> discovery_file_path() {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "daemon.json";
}

std::expected<void, IoError> write_discovery_file(const DaemonInfo& info) {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_state_dir(*dir); !made) return made;
  auto tmp = *dir / "daemon.json.tmp";
  auto final_path = *dir / "daemon.json";
  if (auto written = write_file_private(tmp, info.to_pretty()); !written) return written;
  std::error_code ignored;
  std::filesystem::remove(final_path, ignored);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

void remove_discovery_file() noexcept {
  try {
    auto path = discovery_file_path();
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  } catch (...) {
    // Best effort by contract: the next reader treats a stale file as no daemon.
  }
}

void remove_discovery_file_of(const DaemonInfo& owner) noexcept {
  try {
    auto path = discovery_file_path();
    if (!path) return;
    auto text = read_text_file(*path);
    if (!text) return;
    auto info = DaemonInfo::parse(*text);
    // A newer daemon's file (or one that cannot be read as a record) stays.
    if (!info || info->pid != owner.pid || info->health_port != owner.health_port) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  } catch (...) {
    // Best effort, as for the unconditional removal.
  }
}

namespace {

// An id no process can have (0 names a process group) counts as gone.
bool daemon_process_gone(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
  return platform::process_is_gone(static_cast<pid_t>(pid));
}

}  // namespace

std::optional<DaemonInfo> read_live_daemon() {
  auto path = discovery_file_path();
  if (!path) return std::nullopt;
  // Another user's folder tells nothing about this user's daemon.
  if (!check_state_dir(path->parent_path())) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text || !platform::utf8::is_valid(*text)) return std::nullopt;
  auto info = DaemonInfo::parse(*text);
  if (!info) return std::nullopt;
  // A daemon whose process lives may only be busy (every health connection
  // taken): it is asked again, and its record stays whatever it answers.
  for (int attempt = 0;; ++attempt) {
    if (health::ping_daemon(info->health_port, kProbeTimeout, kProbeTimeout)) return info;
    if (daemon_process_gone(info->pid)) break;
    if (attempt + 1 >= kBusyPings) return std::nullopt;
    std::this_thread::sleep_for(kBusyPause * (attempt + 1));
  }
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  return platform::parse_port_number(text);
}

PortRange daemon_port() {
  if (auto v = env("ORVANDB_DAEMON_PORT")) {
    if (auto port = parse_port_text(*v)) return {*port, 1};
  }
  return {kDefaultBasePort, kDefaultScanCount};
}

ScanOutcome scan_daemon_ports(std::uint16_t base, std::uint16_t count) {
  std::optional<std::uint16_t> first_free;
  for (std::uint32_t offset = 0; offset < count; ++offset) {
    std::uint32_t p = base + offset;
    if (p > 65535) break;
    auto port = static_cast<std::uint16_t>(p);
    if (health::ping_daemon(port, kProbeTimeout, kProbeTimeout)) {
      auto reply = health::send_health_command(port, "STATUS", kProbeTimeout, kProbeTimeout);
      if (reply) {
        if (auto info = DaemonInfo::parse(platform::utf8::trim_white_space(*reply))) {
          return Found{std::move(*info)};
        }
      }
      continue;
    }
    auto conn = tcp::connect_loopback(port, kProbeTimeout);
    if (conn) continue;  // something else listens there
    if (!first_free) first_free = port;
  }
  if (first_free) return FreePort{*first_free};
  return NoFreePort{};
}

std::optional<DaemonInfo> find_daemon() {
  if (auto live = read_live_daemon()) return live;
  auto range = daemon_port();
  auto outcome = scan_daemon_ports(range.base, range.count);
  if (auto* found = std::get_if<Found>(&outcome)) return std::move(found->info);
  return std::nullopt;
}

}  // namespace discovery
}  // namespace rurezor::daemon
