/*
 * Carries out two daemon commands, stop and status, and returns a process exit status for each.
 * Both can rely on discovery to find the live daemon; stop then sends a command to its health
 * port, while status only prints the discovered record. Results go to stdout, failures to stderr.
 */
#include "daemon/stop_status.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "daemon/discovery.hpp"
#include "daemon/health.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::daemon {
namespace {

constexpr const char* kNoDaemon = "No daemon is currently running.\n";

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int daemon_stop(std::optional<std::uint16_t> port) {
  if (!port) {
    auto found = discovery::find_daemon();
    if (!found) {
      write_to(stderr, kNoDaemon);
      return 1;
    }
    // From here `port` holds a value on either path, so the dereferences below are valid.
    port = found->health_port;
  }
  auto reply = health::send_health_command_default(*port, health::kStop);
  if (!reply) {
    write_to(stderr, fmt::format("No daemon running on port {} (or cannot connect): {}\n", *port,
                                 reply.error().display()));
    return 1;
  }
  // The format string supplies the line feed, so white space around the reply is dropped first.
  write_to(stdout, fmt::format("Daemon responded: {}\n", platform::utf8::trim_white_space(*reply)));
  return 0;
}

int daemon_status() {
  auto found = discovery::find_daemon();
  if (!found) {
    write_to(stderr, kNoDaemon);
    return 1;
  }
  write_to(stdout, fmt::format("Daemon is running:\n"
                               "  PID:            {}\n"
                               "  Orvand endpoint: {}\n"
                               "  Health port:    {}\n"
                               "  Started:        {}\n"
                               "  Version:        {}\n",
                               found->pid, found->orvand_endpoint, found->health_port,
                               found->started_at, found->version));
  return 0;
}

}  // namespace rurezor::daemon
