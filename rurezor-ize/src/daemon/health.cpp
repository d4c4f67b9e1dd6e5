/*
 * Runs both ends of the daemon's line-based health protocol on loopback TCP. On the serving side a
 * listener is bound first and then handed to the accept loop, which gives each connection its own
 * thread; that thread reads lines, turns each into a reply and acts on the shared state, where the
 * supervision loop can see stop requests, heartbeats and engine errors. On the asking side one
 * function does a whole exchange on a fresh connection, and the ping and the error report are
 * built on it.
 */
#include "daemon/health.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "daemon/peer_check.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::daemon {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = platform::log::get("orvandb_mcp::daemon::health");
  return log;
}

// One count for the whole process: connection threads change it through ConnectionSlot, and the
// accept loop reads it to turn away connections over the limit.
std::atomic<int> g_open_connections{0};

// Counts a served connection for the whole life of its thread.
struct ConnectionSlot {
  ConnectionSlot() { g_open_connections.fetch_add(1); }
  ~ConnectionSlot() { g_open_connections.fetch_sub(1); }
  // A copy would lower the count twice for one connection.
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

constexpr auto kConnectionReadTimeout = std::chrono::seconds(5);

// Reads command lines with our own buffer so that a line is capped before it
// is stored, and bytes after a line feed belong to the next command.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { Line, End, Fail };

  // Hands out buffered lines before it reads again, so two commands that arrive in one packet,
  // "PING\nSTATUS\n", come out as two calls without a second recv. The line keeps its line feed.
  Status next(std::string& line) {
    while (true) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return Status::Line;
      }
      // Reached only when the buffer holds no line feed, so an unfinished line is given up once it
      // passes the limit instead of growing further.
      if (pending_.size() > health::kMaxCommandLine) return Status::Fail;
      if (ended_) {
        // After the peer has closed, leftover bytes without a line feed still count as a last
        // command: "PING" followed by a close is answered, and the call after that gives End.
        if (pending_.empty()) return Status::End;
        line = std::move(pending_);
        pending_.clear();
        return Status::Line;
      }
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Fail;  // time-out or reset
      if (n == 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<HealthState> HealthState::make() {
  return std::make_shared<HealthState>();
}

void HealthState::report_orvand_error() noexcept {
  // Set before the listener runs, so whoever it wakes already finds the flag when calling
  // take_orvand_error.
  orvand_error_reported_.store(true);
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called outside it: mutex_ is not recursive, so a listener that
    // calls touch or set_report_listener would otherwise deadlock. A listener being replaced may
    // therefore still run once more from such a copy.
    listener = report_listener_;
  }
  if (listener) listener();
}

void HealthState::set_report_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  report_listener_ = std::move(listener);
}

void HealthState::touch() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  last_activity_ = now;
}

std::chrono::steady_clock::duration HealthState::idle_elapsed() const {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (now < last_activity_) return std::chrono::steady_clock::duration::zero();
  return now - last_activity_;
}

namespace health {

std::expected<HealthListener, IoError> bind_health_listener(std::uint16_t port) {
  // Non-blocking, so that a connection which vanishes between poll and accept4 gives EAGAIN; a
  // blocking accept would hold the loop there and keep it from seeing the stop flag.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // Lets a restarted daemon rebind while old connections sit in TIME_WAIT;
  // a live listener on the port still makes the bind fail.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  socklen_t len = sizeof addr;
  // Asks for the port actually bound, since with port 0 the system picks it only during bind.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return HealthListener{std::move(fd), ntohs(addr.sin_port)};
}

void health_accept_loop(HealthListener listener, std::shared_ptr<HealthState> state,
                        std::shared_ptr<SharedDaemonInfo> info) {
  while (!state->is_stop_requested()) {
    // Waiting in poll rather than sleeping accepts at once and still looks at
    // the stop flag every 100 ms.
    pollfd p{listener.fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    int conn = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These mean only that there is no connection to take this time, so the loop goes straight
      // back to poll without logging.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      logger()->warn("health listener accept error error={:?}", std::string(std::strerror(errno)));
      // With an error such as running out of descriptors the connection stays queued and poll
      // returns at once, so without this pause the loop would spin and flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    UniqueFd owned(conn);
    if (g_open_connections.load() >= kMaxConnections) continue;  // closed by `owned`
    try {
      // The thread holds its own shared pointers because it is detached and may outlive this loop.
      // If the thread cannot be started, the socket is closed when the lambda is destroyed and the
      // loop carries on.
      std::thread([c = std::move(owned), state, info]() mutable {
        // Memory that runs out while one connection is answered closes that
        // connection, not the daemon.
        try {
          handle_health_connection(std::move(c), std::move(state), std::move(info));
        } catch (const std::bad_alloc&) {
        }
      }).detach();
    } catch (const std::exception& e) {
      logger()->warn("health connection thread failed error={:?}", std::string(e.what()));
    }
  }
  logger()->debug("health listener shut down");
}

// Commands must match exactly, case included, so "ping" gets the error reply. An unknown command
// does not end the connection.
std::string answer_command(std::string_view command, HealthState& state,
                           const SharedDaemonInfo& info) {
  if (command == kPing) return std::string("PONG rurezor-ize ") + kProgramVersion;
  if (command == kStatus) return info.get().serialize();
  if (command == kStop) {
    // Only sets the flag, so this thread can still send the reply; the accept loop notices it at
    // its next check.
    state.request_stop();
    return "STOPPING";
  }
  if (command == kHeartbeat) {
    state.touch();
    return "OK";
  }
  if (command == kReportOrvandError) {
    state.report_orvand_error();
    return "OK";
  }
  return "ERR unknown command";
}

void handle_health_connection(UniqueFd conn, std::shared_ptr<HealthState> state,
                              std::shared_ptr<SharedDaemonInfo> info) {
  ConnectionSlot slot;
  try {
    int flags = ::fcntl(conn.get(), F_GETFL);
    // The receive time-out set below has an effect only on a blocking socket; on a non-blocking
    // one recv would fail at once when no data is waiting.
    if (flags >= 0) ::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kConnectionReadTimeout).count();
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Comes before the first read, so no command of another user is ever carried out.
    if (!peer_is_same_user(conn.get())) return;
    LineReader reader(conn.get());
    std::string line;
    while (reader.next(line) == LineReader::Status::Line) {
      if (!platform::utf8::is_valid(line)) return;
      // Trimming drops the line feed that LineReader leaves on, without which "PING\n" would not
      // equal kPing.
      std::string reply = answer_command(platform::utf8::trim_white_space(line), *state, *info);
      reply.push_back('\n');
      if (!tcp::write_all(conn.get(), reply)) return;
    }
  } catch (const std::exception&) {
    // One connection's failure (out of memory) must not end the daemon.
  }
}

// Connecting and reading have separate limits, so an exchange can take about the sum of both. The
// listener's owner is checked before the command is sent, because another user's program may hold
// the port.
std::expected<std::string, IoError> send_health_command(std::uint16_t port,
                                                        std::string_view command,
                                                        tcp::Millis connect_timeout,
                                                        tcp::Millis read_timeout) {
  auto conn = tcp::connect_loopback(port, connect_timeout);
  if (!conn) return std::unexpected(conn.error());
  if (!server_is_same_user(conn->get())) {
    return std::unexpected(IoError{std::make_error_code(std::errc::permission_denied),
                                   "the health port's listener is another user's"});
  }
  std::string line(command);
  line.push_back('\n');
  if (auto w = tcp::write_all(conn->get(), line); !w) return std::unexpected(w.error());
  return tcp::read_line(conn->get(), read_timeout, kMaxReplyLine);
}

std::expected<std::string, IoError> send_health_command_default(std::uint16_t port,
                                                                std::string_view command) {
  return send_health_command(port, command, std::chrono::seconds(2), std::chrono::seconds(5));
}

std::optional<std::string> ping_daemon(std::uint16_t port, tcp::Millis connect_timeout,
                                       tcp::Millis read_timeout) {
  auto reply = send_health_command(port, kPing, connect_timeout, read_timeout);
  if (!reply) return std::nullopt;
  auto words = platform::utf8::split_white_space(*reply);
  // Another service may be listening on the port, so the first two words must both match before
  // the reply counts as a daemon's.
  if (words.size() < 2 || words[0] != "PONG" || words[1] != "rurezor-ize") return std::nullopt;
  // "PONG rurezor-ize 1.2.3" gives "1.2.3". The empty string still means a live daemon, so callers
  // must test the optional and not the text.
  return words.size() >= 3 ? std::string(words[2]) : std::string();
}

// The function is noexcept, so building strings and logging sit inside the try as well; an
// exception that got out would end the process.
void report_orvand_error_to_daemon() noexcept {
  try {
    auto port = discovery::daemon_port().base;
    auto reply = send_health_command(port, kReportOrvandError, std::chrono::milliseconds(200),
                                     std::chrono::milliseconds(200));
    if (reply) {
      logger()->debug("reported orvand error to daemon response={:?}",
                      std::string(platform::utf8::trim_white_space(*reply)));
    } else {
      logger()->debug("could not report orvand error to daemon (best-effort) error={:?}",
                      reply.error().display());
    }
  } catch (...) {
    // Best effort by contract: the caller is already on its error path.
  }
}

}  // namespace health
}  // namespace rurezor::daemon
