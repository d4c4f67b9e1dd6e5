/*
 * Turns a connection string into a Config, and a Config into the parameter list for startup. parse
 * reads the address, then the database, then the key=value pairs. Keys it does not know collect in
 * options, which startup_params appends after the named settings.
 */
#include "orvandb/core/client/config.hpp"

#include <charconv>

#include "orvandb/core/protocol/codes.hpp"
#include "platform/text/port.hpp"

namespace orvandb::core {

StartupParams Config::default_options() {
  return {{std::string(protocol::kResultFormatOption),
           std::string(protocol::kResultFormatOrvanBinary)}};
}

// Reads host[:port][/database][?key=value&...]. For instance, db1:6000/sales?user=app&mode=x gives
// host db1, port 6000, database sales, user app and the option mode=x. The question mark is looked
// for after the slash. Parts left out keep the defaults of Config, apart from the host, which is
// set even when empty.
std::expected<Config, std::string> Config::parse(std::string_view text) {
  Config config;
  std::string_view address = text;
  std::string_view rest;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    rest = text.substr(slash + 1);
  }
  if (auto colon = address.rfind(':'); colon == std::string_view::npos) {
    config.host = std::string(address);
  } else {
    config.host = std::string(address.substr(0, colon));
    auto port = platform::parse_port_number(address.substr(colon + 1));
    if (!port) return std::unexpected(std::string("invalid port number"));
    config.port = *port;
  }
  std::string_view database = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    database = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  if (!database.empty()) config.database = std::string(database);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Splits at the first equals sign, so k=a=b gives the value a=b. A repeated named key keeps
    // its last value, while a repeated option is added again.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(piece.substr(0, eq));
    std::string value(piece.substr(eq + 1));
    if (key == "user") {
      config.user = std::move(value);
    } else if (key == "password") {
      config.password = std::move(value);
    } else if (key == "application_name") {
      config.application_name = std::move(value);
    } else {
      config.options.emplace_back(std::move(key), std::move(value));
    }
  }
  return config;
}

// Unset fields are left out. The password is not in the list, as Client::start passes it to
// startup separately.
StartupParams Config::startup_params() const {
  StartupParams params;
  if (user) params.emplace_back("user", *user);
  if (database) params.emplace_back("database", *database);
  if (application_name) params.emplace_back("application_name", *application_name);
  for (const auto& pair : options) params.push_back(pair);
  return params;
}

}  // namespace orvandb::core
