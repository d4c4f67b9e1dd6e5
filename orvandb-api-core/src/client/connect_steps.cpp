/*
 * Holds the steps around a connect that log, turn failures into errors and name the endpoint. The
 * two failure helpers log a warning and return the matching Connection error, so a caller only has
 * to pass it on. A pipe path becomes an Endpoint here, and EndpointCanceller later uses such an
 * endpoint with the backend key to send a cancel request.
 */
#include "connect_steps.hpp"

#include <vector>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/client/client.hpp"

namespace orvandb::core::detail {

void log_tcp_connect(const Config& config) {
  log().info("connection-parameters host={:?} port={} user={:?} database={:?}", config.host,
             config.port, config.user.value_or("(default)"), config.database.value_or("(none)"));
}

void log_pipe_connect(std::string_view pipe_path, const Config& config) {
  log().info("connection-parameters-named-pipe pipe_path={:?} user={:?} database={:?}", pipe_path,
             config.user.value_or("(default)"), config.database.value_or("(none)"));
}

void log_established(StreamKind kind, const BackendKey& key) {
  if (kind == StreamKind::Tcp) {
    log().debug("connection-established process_id={}", key.process_id);
  } else {
    log().debug("connection-established-named-pipe process_id={}", key.process_id);
  }
}

ClientError tcp_connect_failed(std::string_view addr, std::string_view why) {
  log().warn("connection-failed addr={:?} error={:?}", addr, why);
  return ClientError::make(ClientErrorKind::Connection,
                           fmt::format("failed to connect to {}: {}", addr, why));
}

ClientError pipe_connect_failed(std::string_view pipe_path, std::string_view why) {
  log().warn("connection-failed pipe_path={:?} error={:?}", pipe_path, why);
  return ClientError::make(ClientErrorKind::Connection,
                           fmt::format("failed to connect to named pipe {}: {}", pipe_path, why));
}

// Returns nothing, so a caller cannot learn that the request failed; the log line is the only
// trace of it.
void EndpointCanceller::cancel() const {
  auto ok = send_cancel_request(endpoint_, key_);
  if (!ok) {
    log().warn("cancel request failed (best-effort, swallowed) error={:?} process_id={}",
               ok.error().display(), key_.process_id);
  }
}

// Tries the descriptor parser first: `\\.\pipe\orvan` loses its leading pair of backslashes,
// becomes `./pipe/orvan`, and parses as host `.` and name `orvan`.
Endpoint endpoint_from_pipe_path(std::string_view path) {
  std::string_view rest = path;
  while (rest.substr(0, 2) == "\\\\") rest.remove_prefix(2);
  std::string slashed(rest);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (auto parsed = Endpoint::parse("qnl.pipe://" + slashed); parsed && parsed->as_pipe()) {
    return *parsed;
  }
  // Reached when the path has no usable `/pipe/` part. The split runs on the text before slashes
  // were swapped, so only backslashes separate parts.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto sep = rest.find('\\', pos);
    parts.push_back(rest.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  // `\\srv\other\x` splits into three parts and gives host `srv` and name `x`. With fewer parts
  // the whole path becomes the name on the local host, so `orvan` gives `.` and `orvan`.
  if (parts.size() >= 3) return Endpoint::named_pipe(std::string(parts[0]), std::string(parts[2]));
  return Endpoint::named_pipe(".", std::string(path));
}

}  // namespace orvandb::core::detail
