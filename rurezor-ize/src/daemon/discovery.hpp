#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/io_error.hpp"
#include "version.hpp"

namespace rurezor::daemon {

/// The program version that daemons publish and sessions compare.
inline constexpr const char* kProgramVersion = kVersion;

/// Where a shared daemon can be reached. Member order is the order of both JSON forms.
struct DaemonInfo {
  std::uint32_t pid = 0;
  std::string orvand_endpoint;
  std::uint16_t health_port = 0;
  std::string started_at;  ///< RFC 3339; opaque to readers
  std::string version;

  /// Compact JSON on one line (the "STATUS" reply).
  [[nodiscard]] std::string serialize() const;
  /// Pretty JSON as stored in "daemon.json": two-space indent, no final line feed.
  [[nodiscard]] std::string to_pretty() const;
  /// Reads either form strictly: one object, each of the five keys exactly once
  /// with the right type and range, other keys skipped, nothing after the object.
  static std::optional<DaemonInfo> parse(std::string_view text);

  bool operator==(const DaemonInfo&) const = default;
};

namespace discovery {

inline constexpr std::uint16_t kDefaultBasePort = 7485;
inline constexpr std::uint16_t kDefaultScanCount = 16;

/// `ORVANDB_STATE_DIR` as is, else `$HOME/.orvandb`, else `$USERPROFILE/.orvandb`.
std::expected<std::filesystem::path, IoError> state_dir();

/// Creates the state directory (owner-only) and its missing parents; an
/// existing directory is left as it is, and used only when it is this user's
/// own: a link, another user's folder or one others can write is refused
/// (permission denied, the text naming the cause).
std::expected<void, IoError> create_state_dir(const std::filesystem::path& dir);

/// Refuses the state directory as `create_state_dir` does, and its "logs"
/// folder as `create_logs_dir` does, when they are there; missing ones pass
/// (the daemon makes them).
std::expected<void, IoError> check_state_dir(const std::filesystem::path& dir);

/// The state directory's "logs" folder, made owner-only when missing (the
/// state directory too, by `create_state_dir`); either is refused as
/// `create_state_dir` refuses.
std::expected<std::filesystem::path, IoError> create_logs_dir(const std::filesystem::path& state);

/// The state directory's "daemon.json".
std::expected<std::filesystem::path, IoError> discovery_file_path();

/// Writes the record through "daemon.json.tmp" and a rename, so readers see the
/// old file, the new file or none, never a part. Creates the state directory
/// (owner-only) when missing; the file is readable by its owner only.
std::expected<void, IoError> write_discovery_file(const DaemonInfo& info);

/// Deletes "daemon.json"; every failure is ignored.
void remove_discovery_file() noexcept;
/// Deletes "daemon.json" only while it still names `owner` (its pid and
/// health port): a daemon that ends must not delete the file of a newer one.
void remove_discovery_file_of(const DaemonInfo& owner) noexcept;

/// The record of "daemon.json" when its daemon answers PING (300 ms / 300 ms);
/// a daemon whose process lives is asked three times (a busy one may have
/// every health connection taken) and its record stays whatever it answers.
/// A record whose daemon process is gone is deleted. Unreadable files stay.
std::optional<DaemonInfo> read_live_daemon();

struct PortRange {
  std::uint16_t base;
  std::uint16_t count;
};

/// The base port and scan width from `ORVANDB_DAEMON_PORT`: a valid port pins
/// the scan to that port; absent or invalid scans 16 from 7485.
PortRange daemon_port();

/// True for a non-empty run of ASCII digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

struct Found {
  DaemonInfo info;
};
struct FreePort {
  std::uint16_t port;
};
struct NoFreePort {};
using ScanOutcome = std::variant<Found, FreePort, NoFreePort>;

/// Probes base, base+1, … (count ports, never past 65535): the first live
/// daemon wins even after a free port; else the first port nothing listens on.
ScanOutcome scan_daemon_ports(std::uint16_t base, std::uint16_t count);

/// The discovery file's live daemon, else one found by the scan.
std::optional<DaemonInfo> find_daemon();

}  // namespace discovery
}  // namespace rurezor::daemon
