/*
 * Runs the callback steps in order (parse, connect, send) and stops at the first that fails,
 * passing its error text up. The connected socket is returned instead of closed, because its
 * closing later tells the engine to stop.
 */
#include "main/handshake.hpp"

#include <chrono>

#include "process/callback.hpp"
#include "process/log.hpp"

namespace orvand::run {

std::expected<wire::UniqueFd, std::string> handshake(const std::optional<std::string>& callback,
                                                     const std::string& descriptor) {
  if (!callback) {
    process::log_warn("no-callback", {{"descriptor", descriptor}});
    // With nothing to watch, only a signal or an engine failure ends the wait in `main`.
    return wire::UniqueFd();
  }
  auto address = process::parse_callback_address(*callback);
  if (!address) return std::unexpected(address.error());
  auto fd = process::connect_callback(*address, std::chrono::seconds(10));
  if (!fd) return std::unexpected(fd.error());
  if (auto sent = process::send_descriptor(fd->get(), descriptor); !sent)
    return std::unexpected(sent.error());
  process::log_info("handshake", {{"descriptor", descriptor}});
  return std::move(*fd);
}

}  // namespace orvand::run
