// Plays arbitrary server bytes to a blocking connection over a socket pair
// and runs one of its exchanges on them: framing across reads, buffer growth,
// start-up, simple queries, COPY replies and bounded drains.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "orvandb/core/client/connection.hpp"
#include "orvandb/core/log.hpp"

namespace core = orvandb::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    core::core_logger()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t done = 1;
  while (done < size) {
    ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    core::WireConnection conn(core::StreamKind::Tcp, core::UniqueFd(fds[0]));
    switch (data[0] % 5) {
      case 0:
        for (int i = 0; i < 100000; ++i) {
          if (!conn.read_message()) break;
        }
        break;
      case 1:
        (void)conn.startup({{"user", "u"}}, std::string("pw"));
        break;
      case 2:
        (void)conn.simple_query("SELECT 1");
        break;
      case 3:
        (void)conn.copy_finish();
        break;
      case 4:
        (void)conn.drain_until_ready_bounded();
        break;
    }
  }
  ::close(fds[1]);
  return 0;
}
