#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/discovery.hpp"
#include "daemon/io_error.hpp"

namespace rurezor::daemon::spawn {

inline constexpr auto kReplaceStopConnect = std::chrono::seconds(2);
inline constexpr auto kReplaceStopRead = std::chrono::seconds(5);
inline constexpr auto kGonePing = std::chrono::milliseconds(200);
inline constexpr auto kPollPeriod = std::chrono::milliseconds(100);
inline constexpr auto kReplaceWait = std::chrono::seconds(10);
inline constexpr auto kReadyWait = std::chrono::seconds(10);

/// What the routine needs of its surroundings: the program that a spawned
/// daemon runs (this process's own executable unless set), the version this
/// client compares with a running daemon's, and how long it waits for an old
/// daemon to stop and for a new one to publish itself.
struct ClientSide {
  std::optional<std::filesystem::path> executable;
  std::string client_version = kProgramVersion;
  std::chrono::seconds replace_wait = kReplaceWait;
  std::chrono::seconds ready_wait = kReadyWait;
};

/// A daemon process started by `spawn_daemon`; not a child of this process.
struct SpawnedDaemon {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

/// The shared daemon to use: the one the discovery file names, else one the
/// scan of `count` ports from `preferred_port` finds, else a new one spawned on
/// the first free port (an older daemon is replaced, a newer or equal one kept).
std::expected<DaemonInfo, IoError> ensure_daemon(std::uint16_t preferred_port, std::uint16_t count,
                                                 const ClientSide& client = {});

/// The live daemon `daemon`, or its replacement when this client is newer.
std::expected<DaemonInfo, IoError> adopt_daemon(const DaemonInfo& daemon,
                                                const ClientSide& client = {});

/// Starts "<executable> daemon --port <port>" detached: its own session, its
/// standard streams on /dev/null, no other descriptor of this process, default
/// signal handling; it is never waited for.
std::expected<SpawnedDaemon, IoError> spawn_daemon(std::uint16_t port,
                                                   const ClientSide& client = {});

/// The first live daemon the discovery file names, polled every 100 ms for up
/// to `limit`. With `spawned`, a spawned daemon that has already ended while
/// nothing listens on its port ends the wait early: nobody is coming.
std::expected<DaemonInfo, IoError> wait_daemon_ready(
    std::optional<SpawnedDaemon> spawned = std::nullopt, std::chrono::seconds limit = kReadyWait);

/// True only when both texts read as semantic versions and the client's ranks
/// strictly above the daemon's.
bool client_is_newer(std::string_view client_version, std::string_view daemon_version);

}  // namespace rurezor::daemon::spawn
