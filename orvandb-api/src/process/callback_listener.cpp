/*
 * Gives a freshly started engine a loopback port to call back on and reads the endpoint it reports
 * there. open_callback_listener() picks the port, accept_callback() waits for a connection whose
 * owner passes the check, and read_descriptor() takes the length-prefixed text from it. The
 * listener is polled in non-blocking mode so that the wait can watch the clock and the child,
 * while the accepted connection is read in blocking mode under a receive time-out.
 */
#include "callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "errors.hpp"
#include "log.hpp"
#include "platform/peer_owner.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::process_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the flags first and changes only O_NONBLOCK, so other status flags on the descriptor
// survive.
bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. For
// SO_RCVTIMEO a zero value means no limit at all, which read_descriptor() uses to lift the
// time-out again.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

enum class PeerOwner { Us, Other, Unknown };

// Anyone on this machine can connect to a loopback port, and whatever connects
// first tells us where our connections go. The kernel's socket table shows the
// owner of the connecting socket; only a process of our own user may answer.
PeerOwner peer_owner(const sockaddr_in& peer, const sockaddr_in& local) {
  // Without a readable table the owner cannot be told, which is kept apart from a table that is
  // readable but lists no such connection; that second case counts as Other.
  if (!std::ifstream("/proc/net/tcp")) return PeerOwner::Unknown;
  const auto socket = platform::tcp_socket_between(peer, local);
  if (!socket) return PeerOwner::Other;
  // The match is on the effective user id alone, so even a root process is refused when we do not
  // run as root ourselves.
  return socket->uid == ::geteuid() ? PeerOwner::Us : PeerOwner::Other;
}

// Decides whether a connection is kept. A failed address query counts as a refusal, and an owner
// that cannot be determined is let through with a warning, so that systems without the socket
// table can still start an engine.
bool accept_from_us(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  // From the accepted side, the peer address is the connecting socket and the local address is our
  // end; the table lookup needs the pair in that order.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return false;
  }
  switch (peer_owner(peer, local)) {
    case PeerOwner::Us:
      return true;
    case PeerOwner::Unknown:
      library_log()->warn("orvand-callback-owner-unknown port={}", ntohs(peer.sin_port));
      return true;
    case PeerOwner::Other:
      break;
  }
  library_log()->warn("orvand-callback-refused port={}", ntohs(peer.sin_port));
  return false;
}

// Reads exactly `n` bytes; errno on failure, ECONNRESET for an early end.
std::expected<void, int> read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // recv() may return fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::unexpected(ECONNRESET);
    } else if (errno != EINTR) {
      // On a blocking socket EAGAIN means that SO_RCVTIMEO ran out, so it is reported as
      // ETIMEDOUT. EINTR is not an error and just repeats the read.
      return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
  }
  return {};
}

}  // namespace

Result<CallbackListener> open_callback_listener() {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid())
    return std::unexpected(errors::os_connection("Failed to create callback listener", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. The number is known only after bind(), which is why
  // getsockname() reads it back below.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected(errors::os_connection("Failed to create callback listener", errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(errors::os_connection("Failed to get callback port", errno));
  }
  if (!set_nonblocking(fd.get(), false)) {
    return std::unexpected(
        errors::os_connection("Failed to set callback listener to blocking", errno));
  }
  return CallbackListener{std::move(fd), ntohs(addr.sin_port)};
}

Result<UniqueFd> accept_callback(const CallbackListener& listener,
                                 std::chrono::milliseconds timeout,
                                 const std::function<bool()>& child_gone) {
  (void)set_nonblocking(listener.socket.get(), true);
  const auto start = Clock::now();
  while (true) {
    const auto elapsed = Clock::now() - start;
    // Checked at the top of each round, so interrupted calls and refused peers, which jump back
    // here, cannot stretch the wait past the time-out.
    if (elapsed > timeout) {
      return std::unexpected(Error::internal(
          "Timeout waiting for Orvan to connect to callback listener. Orvan may have failed to "
          "start - check orvand logs for details."));
    }
    UniqueFd conn{::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.valid()) {
      if (accept_from_us(conn.get())) return conn;
      // A refused peer does not end the wait; the engine may still be next in the queue.
      continue;
    }
    // ECONNABORTED concerns one peer that gave up before it was accepted, not the listener, so the
    // wait goes on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(errors::os_connection("Failed to accept callback connection", errno));
    }
    // Asked only when nothing is waiting to be accepted: an engine that
    // connected and then ended still has its connection read.
    if (child_gone && child_gone()) {
      return std::unexpected(Error::internal(
          "Orvan exited before it connected to the callback listener. Orvan failed to start - "
          "check orvand logs for details."));
    }
    // Wake as soon as the engine connects, but look at the clock at least
    // every 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed);
    // The cast to milliseconds rounds down, so 1 is added to avoid a zero wait that would spin
    // near the end. With 200 ms left the poll lasts at most 50 ms, with 12 ms left at most 13.
    pollfd p{listener.socket.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 50)));
  }
}

Result<std::string> read_descriptor(const UniqueFd& connection,
                                    std::chrono::milliseconds read_timeout) {
  const int fd = connection.get();
  // The receive time-out only works on a blocking socket. On a non-blocking one the first recv()
  // without data would fail at once and be reported as a time-out.
  if (!set_nonblocking(fd, false)) {
    return std::unexpected(
        errors::os_connection("Failed to set callback stream to blocking", errno));
  }
  set_receive_timeout(fd, read_timeout);
  // One unsigned byte holds the length, so a descriptor has at most 255 bytes and the buffer below
  // is bounded by that.
  unsigned char length = 0;
  if (auto r = read_exact(fd, reinterpret_cast<char*>(&length), 1); !r) {
    return std::unexpected(
        errors::os_connection("Failed to read endpoint length from Orvan", r.error()));
  }
  if (length == 0) return std::unexpected(Error::internal("Orvan sent empty endpoint descriptor"));
  std::string bytes(length, '\0');
  if (auto r = read_exact(fd, bytes.data(), bytes.size()); !r) {
    return std::unexpected(
        errors::os_connection("Failed to read endpoint descriptor from Orvan", r.error()));
  }
  if (auto bad = platform::utf8::find_invalid(bytes)) {
    const std::string what =
        bad->length == 0 ? fmt::format("incomplete utf-8 byte sequence from index {}", bad->index)
                         : fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                       bad->length, bad->index);
    return std::unexpected(
        Error::internal(fmt::format("Invalid UTF-8 in endpoint descriptor: {}", what)));
  }
  // The connection outlives this call, so the limit meant for the descriptor is taken off again.
  set_receive_timeout(fd, std::chrono::milliseconds(0));
  return std::string(platform::utf8::trim_white_space(bytes));
}

}  // namespace orvandb::process_detail
