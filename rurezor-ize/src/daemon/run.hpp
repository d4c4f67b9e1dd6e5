#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "daemon/health.hpp"
#include "daemon/io_error.hpp"
#include "orvandb/process.hpp"

namespace rurezor::daemon {

/// Runs the shared daemon on the health port until it ends (STOP, ctrl-c, idle
/// time-out, too many engine restarts). A start-up failure comes back as the
/// text printed after "Error: "; so does the end forced by the restart limit,
/// because a daemon whose engine keeps failing has not ended in order.
std::expected<void, std::string> run_daemon(std::uint16_t port,
                                            std::optional<std::uint64_t> idle_timeout_secs);

namespace run {

/// Restart attempts allowed within one window; the next one ends the daemon.
inline constexpr std::size_t kRestartLimit = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};
/// How often the engine server is checked, and how often idleness is.
inline constexpr std::chrono::seconds kLivenessPeriod{5};
inline constexpr std::chrono::seconds kIdlePeriod{10};
/// The longest tick period the variables below may set.
inline constexpr std::chrono::milliseconds kLongestTick{std::chrono::hours(1)};

struct DaemonOptions {
  std::optional<std::uint64_t> idle_timeout_secs;  ///< none: stay resident
  std::uint16_t port = 0;
  std::chrono::milliseconds liveness_period = kLivenessPeriod;
  std::chrono::milliseconds idle_period = kIdlePeriod;
};

/// `--idle-timeout` when given, else `ORVANDB_DAEMON_IDLE_TIMEOUT` when it reads
/// as a number of seconds, else no time-out. The tick periods are 5 s and 10 s
/// unless `ORVANDB_DAEMON_LIVENESS_TICK_MS` / `ORVANDB_DAEMON_IDLE_TICK_MS` read
/// as a tick period (tests shorten them so as not to sit out real ticks).
DaemonOptions daemon_options(std::uint16_t port, std::optional<std::uint64_t> idle_timeout_secs);

/// ASCII digits after at most one "+", no blanks, within 64 bits; else nothing.
std::optional<std::uint64_t> parse_idle_timeout(std::string_view text);

/// A whole number of milliseconds (as `parse_idle_timeout` reads numbers) from
/// 1 to one hour; else nothing.
std::optional<std::chrono::milliseconds> parse_tick_period(std::string_view text);

/// The engine server's switches: two log files of at most 100M in the state
/// directory's "logs" folder (created on every call).
std::expected<orvandb::ServerParameters, IoError> daemon_engine_params();

/// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

/// The instants of the restart attempts that still count against the limit.
class RestartWindow {
 public:
  /// Forgets attempts 60 s old or older; when fewer than three remain, counts
  /// this attempt and answers true; otherwise answers false and changes nothing.
  bool admit(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::size_t size() const noexcept { return times_.size(); }

 private:
  std::vector<std::chrono::steady_clock::time_point> times_;
};

/// The daemon's engine bookkeeping: the running engine server (empty between
/// stopping one and starting the next, and after a failed restart) and the
/// recent restart attempts, behind one lock.
struct OrvanState {
  std::mutex mutex;
  std::optional<orvandb::OrvanProcess> process;
  RestartWindow restarts;
};

struct Restarted {
  std::string endpoint;
};
struct LimitExceeded {};
struct RestartFailed {
  std::string message;
};
using RestartOutcome = std::variant<Restarted, LimitExceeded, RestartFailed>;

/// One restart attempt with the engine lock held throughout: stops the old
/// engine server, starts a new one and publishes its endpoint.
RestartOutcome start_daemon_engine(OrvanState& orvan, SharedDaemonInfo& info);

enum class SupervisionEnd : std::uint8_t { Stop, Idle, RestartLimit, Signal };

/// SIGINT and SIGTERM (the console's ctrl-c, a service manager's stop),
/// caught from construction on: one that comes before supervision begins
/// waits for it, so a daemon that has announced itself always ends in order.
struct ShutdownSignals {
  ShutdownSignals();
  asio::io_context io;
  asio::signal_set set{io};
  /// Set when the signals cannot be caught; the daemon then ends as if one had come.
  std::error_code error;
};

/// Checks the engine every `liveness_period` and idleness every `idle_period`
/// (with a time-out) until STOP, idleness, the restart limit or one of
/// `signals` ends it.
SupervisionEnd supervise(ShutdownSignals& signals, const DaemonOptions& options,
                         HealthState& health, SharedDaemonInfo& info, OrvanState& orvan);

}  // namespace run
}  // namespace rurezor::daemon
