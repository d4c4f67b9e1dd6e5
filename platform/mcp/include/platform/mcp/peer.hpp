#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mcp/json_rpc.hpp"

namespace platform::mcp {

/// Where a connection's outgoing lines go. Implementations serialise writers.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  /// Writes one message followed by a line feed; the error text when the line
  /// could not be written (the client went away, the output is closed).
  virtual std::expected<void, std::string> write_line(std::string_view line) = 0;
};

/// A cloneable handle of one connected client, through which the server sends
/// notifications at any later time, also after the request that gave it ended.
class Peer {
 public:
  Peer() = default;
  explicit Peer(std::shared_ptr<LineWriter> writer);

  /// Sends the notification `method` with optional params. Fails with a text
  /// when the connection is gone or the handle is empty.
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view method,
                                                        std::optional<Json> params = {}) const;

  /// Registers the client's initialize parameters. The first registration of a
  /// connection is kept; a later one is dropped with a warning. True when kept.
  bool set_peer_info(Json info) const;

  /// True for a handle that belongs to a connection.
  [[nodiscard]] bool attached() const noexcept { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::mcp
