#pragma once
// Where and as whom a wire connection logs in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvandb/core/protocol/startup_params.hpp"

namespace orvandb::core {

struct Config {
  std::string host = "localhost";
  std::uint16_t port = 7483;
  std::optional<std::string> user;
  /// Used only to answer the server's authentication request; never sent as a
  /// start-up parameter and never logged.
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> application_name;
  /// Extra start-up parameters, in order. The default asks the engine for its
  /// own binary result format for the whole connection; clear it to talk to a
  /// server that does not know that option.
  StartupParams options = default_options();
  /// Refuse a local server (a Unix socket or a loopback port) that does not
  /// run as this process's user: checked once connected, before the first
  /// byte is sent, so another local user listening first learns nothing.
  bool own_user_server = false;

  static StartupParams default_options();

  /// host[:port][/database][?key=value&...]; fails only with "invalid port number".
  static std::expected<Config, std::string> parse(std::string_view text);

  /// ("user", …), ("database", …), ("application_name", …) when set, then every
  /// pair of `options`.
  [[nodiscard]] StartupParams startup_params() const;
};

}  // namespace orvandb::core
