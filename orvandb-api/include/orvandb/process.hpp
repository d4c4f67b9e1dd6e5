#pragma once
// The engine server as a child process: found, started with its switches,
// told where to call back, and stopped by closing that callback connection.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/error.hpp"

namespace orvandb {

/// What the engine listens on.
struct ListenMode {
  struct LibPq {};
  struct Grpc {
    std::uint16_t port = 0;
  };
  struct Both {
    std::uint16_t port = 0;
  };
  std::variant<LibPq, Grpc, Both> value = LibPq{};

  static ListenMode libpq() { return {LibPq{}}; }
  static ListenMode grpc(std::uint16_t port) { return {Grpc{port}}; }
  static ListenMode both(std::uint16_t port) { return {Both{port}}; }
  [[nodiscard]] bool serves_grpc() const noexcept { return !std::holds_alternative<LibPq>(value); }
  [[nodiscard]] std::optional<std::uint16_t> grpc_port() const noexcept;
};

/// What a caller asks of the engine. Each (name, value) pair becomes a switch
/// "--name-with-hyphens=value" (a bare "--name" for an empty value). The names
/// "no_default_parameters" (suppresses every default switch),
/// "listen_connection" and "callback_connection" are never passed on.
class ServerParameters {
 public:
  using Pair = std::pair<std::string, std::string>;

  /// Replaces the value of an existing pair in place, else appends.
  void set(std::string_view name, std::string_view value);
  /// Whether a pair has exactly this name (byte-equal).
  [[nodiscard]] bool contains(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<Pair>& pairs() const noexcept { return pairs_; }

  /// Absent: the PostgreSQL protocol only.
  std::optional<ListenMode> listen_mode;
  /// Absent or true: TCP; false: the local named-pipe transport.
  std::optional<bool> use_tcp;

 private:
  std::vector<Pair> pairs_;
};

/// Why an engine server did not start, for a caller that answers the two
/// cases differently (a missing engine is the user's to install; anything
/// else is a fault of the engine or the machine).
struct StartFailure {
  enum class Kind {
    /// No engine executable where it was looked for (the explicit path,
    /// `ORVAND_PATH`, a pinned release), or the one found was gone when it
    /// was to be run.
    ExecutableNotFound,
    /// It was there but could not be run, ended while starting, or did not
    /// call back properly in time.
    Other,
  };
  Kind kind = Kind::Other;
  Error error;
};

/// One running engine server. Exactly one owner; dropping it stops the engine:
/// the callback connection is closed, the engine gets 5 s to exit and is then
/// killed. The child is always reaped, also after a failed start.
class OrvanProcess {
 public:
  /// Finds the executable (unless given), starts it and waits up to 60 s for
  /// it to call back with its endpoint. Blocks the calling thread.
  [[nodiscard]] static Result<OrvanProcess> start(
      std::optional<std::filesystem::path> executable = std::nullopt,
      std::optional<ServerParameters> parameters = std::nullopt);
  /// `start`, with the kind of a failure beside its error.
  [[nodiscard]] static std::expected<OrvanProcess, StartFailure> start_classified(
      std::optional<std::filesystem::path> executable = std::nullopt,
      std::optional<ServerParameters> parameters = std::nullopt);

  OrvanProcess(OrvanProcess&& other) noexcept;
  OrvanProcess& operator=(OrvanProcess&& other) noexcept;
  OrvanProcess(const OrvanProcess&) = delete;
  OrvanProcess& operator=(const OrvanProcess&) = delete;
  ~OrvanProcess();

  /// Closes the callback connection, then waits for the engine: without a
  /// time-out as long as it runs, else up to `timeout` before killing it.
  /// A second call finds nothing to stop and succeeds.
  [[nodiscard]] Result<void> shutdown(std::optional<std::chrono::milliseconds> timeout);

  /// True once the child was taken by `shutdown`, has exited, or cannot be asked.
  [[nodiscard]] bool has_exited();

  /// The PostgreSQL-protocol endpoint text ("127.0.0.1:54321"), or Internal in
  /// gRPC-only mode.
  [[nodiscard]] Result<std::string> endpoint() const;
  [[nodiscard]] const std::optional<core::Endpoint>& connection_endpoint() const noexcept {
    return connection_endpoint_;
  }
  [[nodiscard]] const std::optional<std::string>& grpc_endpoint() const noexcept {
    return grpc_endpoint_;
  }
  [[nodiscard]] const std::filesystem::path& executable() const noexcept { return executable_; }
  [[nodiscard]] const std::optional<std::string>& pipe_name() const noexcept { return pipe_name_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& log_dir() const noexcept {
    return log_dir_;
  }
  [[nodiscard]] const ListenMode& listen_mode() const noexcept { return listen_mode_; }
  [[nodiscard]] bool use_tcp() const noexcept { return use_tcp_; }
  /// The child's process id while it runs or has not been reaped, else nothing.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept;

  /// Internal: built by `start`.
  struct Parts;
  explicit OrvanProcess(Parts parts);

 private:
  void release() noexcept;

  pid_t child_ = -1;  // -1: taken by shutdown, or reaped by has_exited
  bool child_reaped_ = false;
  std::optional<std::string> endpoint_;
  std::optional<core::Endpoint> connection_endpoint_;
  std::optional<std::string> grpc_endpoint_;
  std::filesystem::path executable_;
  int callback_connection_ = -1;
  std::optional<std::string> pipe_name_;
  std::optional<std::filesystem::path> log_dir_;
  ListenMode listen_mode_;
  bool use_tcp_ = true;
};

namespace process {

/// The endpoint text inside a descriptor the engine reported: the scheme
/// removed, a pipe descriptor turned into its pipe path. Internal unless the
/// candidate is non-empty and holds a ":".
[[nodiscard]] Result<std::string> parse_connection_descriptor(std::string_view descriptor);

/// The structured endpoint: the local pipe when a pipe name is given, else
/// "host:port" as TCP (any other shape gives localhost:7483).
[[nodiscard]] core::Endpoint endpoint_from_descriptor(const std::optional<std::string>& pipe_name,
                                                      std::string_view endpoint);

}  // namespace process

}  // namespace orvandb
