/*
 * Turns a configured client and an SQL text into a running query. start builds the request from
 * the configuration, creates a QueryExecutor over the shared service and runs its execute;
 * start_query hands that executor back, while execute_query moves it into a result stream.
 * channel_target stands apart: it reduces an endpoint URL to the host:port string that connecting
 * needs.
 */
#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/grpc/client.hpp"

namespace orvandb::core::grpc {

using detail::log;

std::optional<std::string> channel_target(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, scheme_end)) {
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Checks the whole URL, including the path that is dropped later. The unsigned type makes bytes
  // from 0x80 up compare as large numbers and not as negative ones.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket, and the brackets stay part of the host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // The scheme's port also serves a URL that ends in a bare colon, since its port text is empty.
  unsigned long number = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps the number from wrapping: it can't pass 65535 * 10 + 9
      // before being refused.
      if (number > 65535) return std::nullopt;
    }
  }
  return fmt::format("{}:{}", host, number);
}

Metadata GrpcClient::request_headers() const {
  Metadata headers;
  for (const auto& [k, v] : config_.headers) headers.emplace_back(k, v);
  if (config_.database) headers.emplace_back("x-orvan-database", *config_.database);
  return headers;
}

std::vector<AttachedDatabase> GrpcClient::attached_databases() const {
  if (!config_.database) {
    log().debug("No database configured on gRPC client — query will run without attachment");
    return {};
  }
  log().debug("Attaching database for query db_path={:?}", *config_.database);
  return {AttachedDatabase{*config_.database, ""}};
}

QueryParam GrpcClient::query_param(std::string_view sql) const {
  QueryParam q;
  q.query = std::string(sql);
  q.attached_databases = attached_databases();
  q.output_format = static_cast<std::int32_t>(OutputFormat::ArrowIpc);
  q.settings = config_.settings;
  q.transfer_mode = static_cast<std::int32_t>(config_.transfer_mode);
  return q;
}

ClientResult<QueryExecutor> GrpcClient::start(std::string_view sql, std::string_view event) const {
  log().debug("{} sql={:?} format={} mode={}", event, sql, to_string(OutputFormat::ArrowIpc),
              to_string(config_.transfer_mode));
  QueryParam query = query_param(sql);
  QueryExecutor executor(service_, request_headers(), config_.transfer_mode);
  // A query that fails to start returns its error here, so callers receive only executors whose
  // execute succeeded.
  if (auto r = executor.execute(query); !r) return std::unexpected(std::move(r).error());
  return executor;
}

ClientResult<QueryExecutor> GrpcClient::start_query(std::string_view sql) const {
  return start(sql, "Executing query");
}

ClientResult<QueryResultStream> GrpcClient::execute_query(std::string_view sql) const {
  auto executor = start(sql, "Executing streaming query");
  if (!executor) return std::unexpected(std::move(executor).error());
  return QueryResultStream(std::move(*executor));
}

}  // namespace orvandb::core::grpc
