/*
 * Starts an engine process, learns its endpoint and owns it until it has ended. start_process()
 * finds the executable, opens the callback listener, spawns the child, reads the descriptor it
 * sends back and hands everything to an OrvanProcess through Parts. The object then holds two
 * resources, the child's pid and the callback connection, with -1 meaning none. shutdown() closes
 * the connection first and then waits for the child, killing it when a grace period runs out; the
 * destructor and move assignment go through the same path.
 */
#include "orvandb/process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "callback_listener.hpp"
#include "child_process.hpp"
#include "command_line.hpp"
#include "errors.hpp"
#include "executable_lookup.hpp"
#include "log.hpp"
#include "process_start.hpp"

namespace orvandb {

namespace fs = std::filesystem;
using namespace process_detail;

// Carries the outcome of a start into the constructor. It has no destructor of its own, so the
// child and the descriptor in it are released only once an OrvanProcess has taken them over.
struct OrvanProcess::Parts {
  pid_t child = -1;
  std::optional<std::string> endpoint;
  std::optional<core::Endpoint> connection_endpoint;
  std::optional<std::string> grpc_endpoint;
  fs::path executable;
  int callback_connection = -1;
  std::optional<std::string> pipe_name;
  std::optional<fs::path> log_dir;
  ListenMode listen_mode;
  bool use_tcp = true;
};

std::optional<std::uint16_t> ListenMode::grpc_port() const noexcept {
  if (const auto* g = std::get_if<Grpc>(&value)) return g->port;
  if (const auto* b = std::get_if<Both>(&value)) return b->port;
  return std::nullopt;
}

void ServerParameters::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : pairs_) {
    // A repeated name gets the new value but keeps its old place, so set() adds no duplicates and
    // the order of the pairs is that of first use.
    if (n == name) {
      v = std::string(value);
      return;
    }
  }
  pairs_.emplace_back(std::string(name), std::string(value));
}

bool ServerParameters::contains(std::string_view name) const noexcept {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return true;
  }
  return false;
}

OrvanProcess::OrvanProcess(Parts parts)
    : child_(parts.child),
      endpoint_(std::move(parts.endpoint)),
      connection_endpoint_(std::move(parts.connection_endpoint)),
      grpc_endpoint_(std::move(parts.grpc_endpoint)),
      executable_(std::move(parts.executable)),
      callback_connection_(parts.callback_connection),
      pipe_name_(std::move(parts.pipe_name)),
      log_dir_(std::move(parts.log_dir)),
      listen_mode_(parts.listen_mode),
      use_tcp_(parts.use_tcp) {}

// The source is left with -1 for both the pid and the connection, so its release() returns at once
// and cannot stop the engine that moved here.
OrvanProcess::OrvanProcess(OrvanProcess&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      child_reaped_(std::exchange(other.child_reaped_, false)),
      endpoint_(std::move(other.endpoint_)),
      connection_endpoint_(std::move(other.connection_endpoint_)),
      grpc_endpoint_(std::move(other.grpc_endpoint_)),
      executable_(std::move(other.executable_)),
      callback_connection_(std::exchange(other.callback_connection_, -1)),
      pipe_name_(std::move(other.pipe_name_)),
      log_dir_(std::move(other.log_dir_)),
      listen_mode_(other.listen_mode_),
      use_tcp_(other.use_tcp_) {}

OrvanProcess& OrvanProcess::operator=(OrvanProcess&& other) noexcept {
  if (this != &other) {
    // The engine held so far is shut down before its fields are overwritten, which may block for
    // the grace period in release(). Without the self-check above, assigning an object to itself
    // would stop its own engine.
    release();
    child_ = std::exchange(other.child_, -1);
    child_reaped_ = std::exchange(other.child_reaped_, false);
    endpoint_ = std::move(other.endpoint_);
    connection_endpoint_ = std::move(other.connection_endpoint_);
    grpc_endpoint_ = std::move(other.grpc_endpoint_);
    executable_ = std::move(other.executable_);
    callback_connection_ = std::exchange(other.callback_connection_, -1);
    pipe_name_ = std::move(other.pipe_name_);
    log_dir_ = std::move(other.log_dir_);
    listen_mode_ = other.listen_mode_;
    use_tcp_ = other.use_tcp_;
  }
  return *this;
}

OrvanProcess::~OrvanProcess() {
  release();
}

// Runs from the destructor, so the result is dropped and the wait is bounded: an engine still
// running after 5 seconds is killed.
void OrvanProcess::release() noexcept {
  if (child_ < 0 && callback_connection_ < 0) return;
  (void)shutdown(std::chrono::seconds(5));
}

std::optional<pid_t> OrvanProcess::pid() const noexcept {
  // A reaped child keeps its number in child_, but that number is no longer reported because the
  // system may give it to another process.
  if (child_ < 0 || child_reaped_) return std::nullopt;
  return child_;
}

// No signal is sent at first: closing the callback connection is the only notice the engine gets
// before the wait. Without a timeout the wait lasts as long as the engine takes. Both members are
// emptied before use, so a second call finds nothing to do and succeeds.
Result<void> OrvanProcess::shutdown(std::optional<std::chrono::milliseconds> timeout) {
  library_log()->info("orvand-shutdown");
  if (callback_connection_ >= 0) {
    const int fd = std::exchange(callback_connection_, -1);
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  const pid_t pid = std::exchange(child_, -1);
  // A child that `has_exited` already reaped must not be signalled again: its
  // pid may belong to another process by now.
  if (pid < 0 || std::exchange(child_reaped_, false)) return {};
  if (!timeout) {
    if (auto r = reap(pid); !r) {
      return std::unexpected(errors::os_connection("Failed to wait for orvand", r.error()));
    }
    return {};
  }
  auto exited = reap_within(pid, *timeout);
  if (!exited) {
    // The child cannot be asked about; make sure it is gone and reaped.
    kill_and_reap(pid);
    return std::unexpected(errors::os_connection("Failed to wait for orvand", exited.error()));
  }
  if (*exited) return {};
  library_log()->warn("orvand-killed pid={} grace_ms={}", pid, timeout->count());
  (void)::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit; it collects the exit
  // status so that no zombie is left.
  if (auto r = reap(pid); !r) {
    return std::unexpected(errors::os_connection("Failed to wait for orvand", r.error()));
  }
  return {};
}

bool OrvanProcess::has_exited() {
  // An object that was moved from or already shut down has no child and counts as exited.
  if (child_ < 0 || child_reaped_) return true;
  auto exited = try_reap(child_);
  // When the child cannot be asked about, the answer is true, but child_reaped_ stays false
  // because nothing was collected here. shutdown() then still goes through its own wait.
  if (!exited) return true;
  if (*exited) child_reaped_ = true;
  return *exited;
}

Result<std::string> OrvanProcess::endpoint() const {
  if (!endpoint_) {
    return std::unexpected(Error::internal(
        "OrvanProcess does not have a libpq endpoint (gRPC-only mode). Use grpc_endpoint() "
        "instead or start with LibPq or Both listen mode."));
  }
  return *endpoint_;
}

Result<OrvanProcess> OrvanProcess::start(std::optional<fs::path> executable,
                                         std::optional<ServerParameters> parameters) {
  auto started = start_process(executable, parameters, StartLimits{});
  // The failure kind is dropped here; callers that need to tell a missing executable from other
  // failures use start_classified().
  if (!started) return std::unexpected(std::move(started).error().error);
  return std::move(*started);
}

std::expected<OrvanProcess, StartFailure> OrvanProcess::start_classified(
    std::optional<fs::path> executable, std::optional<ServerParameters> parameters) {
  return start_process(executable, parameters, StartLimits{});
}

namespace process {

Result<std::string> parse_connection_descriptor(std::string_view descriptor) {
  const auto strip = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (descriptor.starts_with(prefix)) return descriptor.substr(prefix.size());
    return std::nullopt;
  };
  if (auto rest = strip("qnl.domain://")) {
    const auto at = rest->find("/domain/");
    if (at == std::string_view::npos) return std::string(*rest);
    // The 8 is the length of "/domain/", so the second part starts right after the marker.
    return fmt::format("{}/domain/{}", rest->substr(0, at), rest->substr(at + 8));
  }
  if (auto rest = strip("qnl.pipe://")) {
    const auto at = rest->find("/pipe/");
    if (at == std::string_view::npos) return std::string(*rest);
    return fmt::format("\\\\{}\\pipe\\{}", rest->substr(0, at), rest->substr(at + 6));
  }
  std::string candidate(descriptor);
  for (std::string_view prefix : {"qnl.tcp://", "tcp.grpc://", "tcp.grpctls://", "tcp://"}) {
    if (auto rest = strip(prefix)) {
      candidate = std::string(*rest);
      break;
    }
  }
  if (candidate.empty() || candidate.find(':') == std::string::npos) {
    return std::unexpected(Error::internal(fmt::format(
        "Invalid connection descriptor format: '{}'. Expected '<scheme>://host:port' or "
        "'qnl.domain://<dir>/domain/<name>'",
        descriptor)));
  }
  return candidate;
}

core::Endpoint endpoint_from_descriptor(const std::optional<std::string>& pipe_name,
                                        std::string_view endpoint) {
  // With a pipe the name we chose ourselves is used, and the reported text is not consulted.
  if (pipe_name) return core::Endpoint::named_pipe(".", *pipe_name);
  const auto colon = endpoint.find(':');
  // Exactly one colon is accepted, since with more of them, as in a bare IPv6 address, host and
  // port cannot be split this way. "localhost:5000" gives host "localhost" and port 5000; anything
  // else ends at the logged fallback.
  if (colon != std::string_view::npos && endpoint.find(':', colon + 1) == std::string_view::npos) {
    if (auto port = core::endpoint::parse_port(endpoint.substr(colon + 1));
        port && endpoint.substr(colon + 1) != "auto") {
      return core::Endpoint::tcp(std::string(endpoint.substr(0, colon)), *port);
    }
  }
  library_log()->warn("orvand-endpoint-unrecognised endpoint={:?} fallback=\"localhost:7483\"",
                      std::string(endpoint));
  return core::Endpoint::tcp("localhost", 7483);
}

}  // namespace process

namespace process_detail {

namespace {

StartFailure failure(Error error, StartFailure::Kind kind = StartFailure::Kind::Other) {
  return StartFailure{kind, std::move(error)};
}

}  // namespace

std::expected<OrvanProcess, StartFailure> start_process(
    const std::optional<fs::path>& executable, const std::optional<ServerParameters>& parameters,
    const StartLimits& limits) {
  // Looked up before anything else is acquired, so a missing executable fails without a socket or
  // a child to clean up.
  auto exe = find_executable(executable);
  if (!exe)
    return std::unexpected(failure(std::move(exe).error(), StartFailure::Kind::ExecutableNotFound));
  library_log()->info("orvand-starting path={:?}", exe->string());

  // Must be listening before the spawn: its port goes on the command line, and a connection made
  // early simply waits in the queue until it is accepted.
  auto listener = open_callback_listener();
  if (!listener) return std::unexpected(failure(std::move(listener).error()));

  // One set of choices serves the command line, the endpoints and the log folder below, so they
  // describe the same engine.
  const LaunchChoices choices = choose(parameters, static_cast<long>(::getpid()));
  const auto cwd = current_directory();
  const auto argv = build_command_line(*exe, listener->port, parameters, choices, cwd);

  auto pid = spawn_detached_io(argv);
  if (!pid) {
    // Found a moment ago, but no longer there when it was to be run.
    const auto kind =
        pid.error() == ENOENT ? StartFailure::Kind::ExecutableNotFound : StartFailure::Kind::Other;
    return std::unexpected(
        failure(errors::os_connection(
                    fmt::format("Failed to start Orvan server at {}", exe->string()), pid.error()),
                kind));
  }
  // From here on every failure stops the child and reaps it: a child left
  // running would hold its ports, and one left unreaped stays a zombie.
  struct ChildGuard {
    // A positive pid means the guard is armed. It is set to -1 once the child has been reaped or
    // handed over, as killing it then would hit either a foreign process or a good engine.
    pid_t pid;
    ~ChildGuard() {
      if (pid > 0) {
        library_log()->warn("orvand-start-failed pid={}", pid);
        kill_and_reap(pid);
      }
    }
  } guard{*pid};

  // An engine that ends while it starts (a bad switch, a file it cannot
  // open) is seen at once; its exit is reaped here, so the guard has no
  // child left to stop.
  auto connection = accept_callback(*listener, limits.callback_timeout, [&guard] {
    auto exited = try_reap(guard.pid);
    // A failed query counts as still running, so in that case the wait goes on until the callback
    // time-out.
    if (!exited || !*exited) return false;
    guard.pid = -1;
    return true;
  });
  if (!connection) return std::unexpected(failure(std::move(connection).error()));
  auto descriptor = read_descriptor(*connection, limits.read_timeout);
  if (!descriptor) return std::unexpected(failure(std::move(descriptor).error()));
  auto parsed = process::parse_connection_descriptor(*descriptor);
  if (!parsed) return std::unexpected(failure(std::move(parsed).error()));
  library_log()->info("orvand-started endpoint={:?}", *parsed);

  OrvanProcess::Parts parts;
  parts.listen_mode = choices.listen_mode;
  // The libpq endpoints are filled only for modes that serve libpq; in gRPC-only mode they stay
  // empty, and endpoint() answers with an error.
  if (!choices.listen_mode.serves_grpc() ||
      std::holds_alternative<ListenMode::Both>(choices.listen_mode.value)) {
    parts.endpoint = *parsed;
    parts.connection_endpoint = process::endpoint_from_descriptor(choices.pipe_name, *parsed);
  }
  if (const auto* b = std::get_if<ListenMode::Both>(&choices.listen_mode.value)) {
    parts.grpc_endpoint = fmt::format("127.0.0.1:{}", b->port);
  } else if (const auto* g = std::get_if<ListenMode::Grpc>(&choices.listen_mode.value)) {
    // With a fixed port the address is known in advance. Port 0 let the engine's system pick one,
    // so the address has to come from the reported descriptor.
    parts.grpc_endpoint = g->port != 0 ? fmt::format("127.0.0.1:{}", g->port) : *parsed;
  }
  // Disarms the guard now that the start has succeeded; from here the child belongs to the object
  // being built.
  parts.child = std::exchange(guard.pid, -1);
  parts.executable = *exe;
  // The connection stays open for the engine's whole life, because closing it is how shutdown()
  // tells the engine to end.
  parts.callback_connection = connection->release();
  parts.pipe_name = choices.pipe_name;
  parts.log_dir = record_log_dir(parameters, choices, cwd);
  parts.use_tcp = !choices.pipe_name.has_value();
  return OrvanProcess{std::move(parts)};
}

}  // namespace process_detail

}  // namespace orvandb
