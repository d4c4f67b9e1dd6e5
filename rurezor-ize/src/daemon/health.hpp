#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/discovery.hpp"
#include "daemon/io_error.hpp"
#include "daemon/tcp.hpp"
#include "daemon/unique_fd.hpp"

namespace rurezor::daemon {

/// What the health threads share with the daemon's supervision loop.
class HealthState {
 public:
  /// Last activity = now, both flags clear.
  static std::shared_ptr<HealthState> make();

  /// Records a session's "HEARTBEAT".
  void touch();
  /// Time since the last heartbeat (or since creation); never negative.
  [[nodiscard]] std::chrono::steady_clock::duration idle_elapsed() const;
  [[nodiscard]] bool is_stop_requested() const noexcept { return stop_requested_.load(); }
  void request_stop() noexcept { stop_requested_.store(true); }
  /// Sets the engine-error flag and tells the listener, if one is set.
  void report_orvand_error() noexcept;
  /// Called (on a health thread) after every report: the supervision loop
  /// looks at its engine at once rather than at its next tick. An empty
  /// function removes the listener.
  void set_report_listener(std::function<void()> listener);
  /// Reads and clears the engine-error flag in one step, so a report that
  /// arrives meanwhile is never lost.
  bool take_orvand_error() noexcept { return orvand_error_reported_.exchange(false); }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> orvand_error_reported_{false};
  std::function<void()> report_listener_;  // guarded by mutex_
};

/// The daemon's published record behind its lock: "STATUS" copies it, an
/// engine restart replaces it, so a reply is always one whole record.
class SharedDaemonInfo {
 public:
  explicit SharedDaemonInfo(DaemonInfo info) : info_(std::move(info)) {}
  [[nodiscard]] DaemonInfo get() const {
    std::lock_guard lock(mutex_);
    return info_;
  }
  void set(DaemonInfo info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
  }

 private:
  mutable std::mutex mutex_;
  DaemonInfo info_;
};

namespace health {

inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kStatus = "STATUS";
inline constexpr std::string_view kStop = "STOP";
inline constexpr std::string_view kHeartbeat = "HEARTBEAT";
inline constexpr std::string_view kReportOrvandError = "REPORT_ORVAND_ERROR";

/// Command lines longer than this end the connection: a peer cannot make a
/// health thread buffer without bound.
inline constexpr std::size_t kMaxCommandLine = 4096;
/// Reply lines longer than this fail the exchange.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;
/// Connections served at once; further ones are closed at once.
inline constexpr int kMaxConnections = 64;

/// The listening socket of the health port (non-blocking, close-on-exec).
struct HealthListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

/// Binds 127.0.0.1:port (0: the system chooses); answers the listener with the
/// port actually bound, or the OS error (address in use included).
std::expected<HealthListener, IoError> bind_health_listener(std::uint16_t port);

/// The accept thread's body: one detached thread per connection; returns,
/// closing the listener, within about 100 ms of `request_stop`.
void health_accept_loop(HealthListener listener, std::shared_ptr<HealthState> state,
                        std::shared_ptr<SharedDaemonInfo> info);

/// One connection's body: answers each command line in turn until the peer
/// closes, stays silent for 5 s, sends ill-formed UTF-8 or an over-long line.
/// A peer of another user is closed on unanswered.
void handle_health_connection(UniqueFd conn, std::shared_ptr<HealthState> state,
                              std::shared_ptr<SharedDaemonInfo> info);

/// The reply line (without its line feed) to one trimmed command.
std::string answer_command(std::string_view command, HealthState& state,
                           const SharedDaemonInfo& info);

/// Sends one command line to 127.0.0.1:port and answers the reply line as it
/// came (line feed included; empty when the server closed without a reply).
std::expected<std::string, IoError> send_health_command(std::uint16_t port,
                                                        std::string_view command,
                                                        tcp::Millis connect_timeout,
                                                        tcp::Millis read_timeout);

/// The same with 2 s to connect and 5 s to read.
std::expected<std::string, IoError> send_health_command_default(std::uint16_t port,
                                                                std::string_view command);

/// The version a live daemon reports ("" when its PONG carries none), or
/// nothing for any failure or a reply that is not our PONG.
std::optional<std::string> ping_daemon(std::uint16_t port, tcp::Millis connect_timeout,
                                       tcp::Millis read_timeout);

/// Tells the daemon on the base port that its engine failed; best effort,
/// logged at debug level, at most about 400 ms.
void report_orvand_error_to_daemon() noexcept;

}  // namespace health
}  // namespace rurezor::daemon
