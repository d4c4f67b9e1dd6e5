/*
 * Reaches back to the program that started the engine: an address text becomes a host and port,
 * those become a connected TCP socket, and the descriptor is written to it as one length-prefixed
 * message. The functions share no state, and the caller carries each result to the next. Failures
 * come back as text ready for the log.
 */
#include "process/callback.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/text/port.hpp"

namespace orvand::process {

std::expected<HostPort, std::string> parse_callback_address(std::string_view text) {
  for (std::string_view scheme : {std::string_view("qnl.tcp://"), std::string_view("tcp://")}) {
    if (text.substr(0, scheme.size()) == scheme) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  // The last colon splits host from port, since an IPv6 host holds colons itself: "[::1]:5000"
  // gives "[::1]" and "5000". A colon in first place means an empty host and is refused.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("callback address \"" + std::string(text) + "\" is not host:port");
  }
  HostPort hp;
  hp.host = std::string(text.substr(0, colon));
  // `getaddrinfo` wants an IPv6 address without its brackets.
  if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  // Port 0 is a request for a free port when listening, never somewhere to connect to.
  const auto port = platform::parse_port_number(text.substr(colon + 1));
  if (!port || *port == 0) {
    return std::unexpected("callback address \"" + std::string(text) + "\" has no valid port");
  }
  hp.port = *port;
  return hp;
}

std::expected<wire::UniqueFd, std::string> connect_callback(const HostPort& address,
                                                            std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // Pinned to IPv4, so "localhost" can't resolve to ::1 first. The error text below still shows
  // the host as given.
  std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
  std::string last_error;
  while (true) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(address.port);
    // Resolved again in each round, so a name lookup that fails at first is retried like a refused
    // connection.
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        wire::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.get() < 0) continue;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
          ::freeaddrinfo(res);
          // Sends small writes at once instead of holding them back to be merged. The result is
          // ignored because the connection works without it.
          int one = 1;
          ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          return fd;
        }
        last_error = std::strerror(errno);
      }
      ::freeaddrinfo(res);
    } else {
      last_error = ::gai_strerror(rc);
    }
    // Checked after a round, so even a zero deadline gets one attempt. A round already under way
    // isn't cut short.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected("could not connect to the callback address " + address.host + ":" +
                         std::to_string(address.port) + ": " + last_error);
}

std::expected<void, std::string> send_descriptor(int fd, std::string_view descriptor) {
  // The length travels in a single byte, so 255 is the most it can express.
  if (descriptor.empty() || descriptor.size() > 255) {
    return std::unexpected("endpoint descriptor must be 1 to 255 bytes");
  }
  std::string out;
  out.push_back(static_cast<char>(descriptor.size()));
  out.append(descriptor);
  std::size_t sent = 0;
  while (sent < out.size()) {
    // `send` may take only part of the data, hence the loop over the rest. `MSG_NOSIGNAL` turns a
    // closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(std::string("could not write the endpoint descriptor: ") +
                             std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orvand::process
