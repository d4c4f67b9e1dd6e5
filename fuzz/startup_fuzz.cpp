// The engine server's start-up path over a real loopback connection: the
// peer-owner check on the accepted socket, then the first packets read as
// a session reads them (SSL and GSS requests answered, at most three
// packets, a deadline). No input may crash, hang past the deadline or take
// memory beyond the bytes it sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/peer_owner.hpp"
#include "wire/startup_reader.hpp"

namespace {

int listener() {
  static int fd = [] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0)
      std::abort();
    return l;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener(), reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int accepted = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) std::abort();
  // Our own connection: the check must let it through.
  if (!platform::peer_is_same_user(accepted)) std::abort();

  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);

  std::atomic<bool> stop{false};
  orvand::wire::SocketStream io(orvand::wire::UniqueFd(accepted), &stop);
  io.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto first = orvand::wire::read_first_packet(io);
    if (!first) {
      // Data that did not all arrive ends the stream, never the deadline.
      if (first.error().io == orvand::wire::IoStatus::TimedOut) std::abort();
      break;
    }
    if (std::holds_alternative<orvand::wire::SslRequest>(*first) ||
        std::holds_alternative<orvand::wire::GssEncRequest>(*first)) {
      const char no = 'N';
      (void)io.write_all(&no, 1);
      continue;
    }
    break;
  }
  linger l{1, 0};  // no TIME_WAIT rows piling up in the kernel's table
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(client);
  return 0;
}
