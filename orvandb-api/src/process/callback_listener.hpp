#pragma once
// The loopback listener the engine calls back on, and the one message it sends
// there: a length byte and that many bytes of endpoint descriptor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "orvandb/error.hpp"
#include "unique_fd.hpp"

namespace orvandb::process_detail {

struct CallbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

/// Binds 127.0.0.1:0 and listens.
[[nodiscard]] Result<CallbackListener> open_callback_listener();

/// Waits up to `timeout` for a connection from a process of this user.
/// `child_gone`, when given, is asked at every look at the clock: once it
/// answers true (the engine being started has exited), the wait ends at once
/// with an error, rather than when the time-out runs out.
[[nodiscard]] Result<UniqueFd> accept_callback(const CallbackListener& listener,
                                               std::chrono::milliseconds timeout,
                                               const std::function<bool()>& child_gone = {});

/// Reads the length byte and the descriptor (each read limited by
/// `read_timeout`), checks the UTF-8 and trims white space.
[[nodiscard]] Result<std::string> read_descriptor(const UniqueFd& connection,
                                                  std::chrono::milliseconds read_timeout);

}  // namespace orvandb::process_detail
