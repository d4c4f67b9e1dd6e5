/*
 * Turns the parsed switches into the log and a filled `RunOptions`. `open_log` has to run first:
 * it returns the log folder, under which `read_options` places the engine's temporary directory.
 * Numbers out of range are mostly raised to a minimum, while an unknown authentication method or
 * an unreadable listen target refuses the start.
 */
#include "main/run_options.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "process/log.hpp"

namespace orvand::run {
namespace {

// The switch values that may be logged (never the password).
nlohmann::ordered_json loggable_switches(const process::CommandLine& cl) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cl.all()) out[k] = k == "password" ? std::string("(set)") : v;
  return out;
}

// An absent switch is off and a bare `--notices` (stored as "") is on. Only the exact text "false"
// turns a given switch off, so `--notices=0` counts as on.
bool switch_on(const process::CommandLine& cl, const std::string& name) {
  return cl.has(name) && cl.get_or(name, "") != "false";
}

}  // namespace

std::filesystem::path open_log(const process::CommandLine& cl) {
  std::error_code ec;
  // The fallback is computed even when `log-dir` is given; the `ec` overload keeps an unreadable
  // working directory from throwing.
  std::filesystem::path log_dir = cl.get_or("log-dir", std::filesystem::current_path(ec).string());
  // An unreadable size gives the same limit as the default: "100M" is 100 * 1024 * 1024 =
  // 104857600 bytes.
  std::uint64_t size_limit =
      process::parse_size(cl.get_or("log-file-size-limit", "100M")).value_or(100ULL << 20);
  unsigned max_count = static_cast<unsigned>(
      std::strtoul(cl.get_or("log-file-max-count", "2").c_str(), nullptr, 10));
  process::Log::open(log_dir, size_limit, max_count,
                     process::Log::level_from_config(cl.get_or("log-config", "")));
  process::log_info("startup",
                    {{"pid", static_cast<long>(::getpid())}, {"switches", loggable_switches(cl)}});
  // Unknown switches are reported, not refused, so a starter may pass ones the engine doesn't
  // handle.
  for (const auto& u : cl.unknown_switches()) process::log_debug("unknown-switch", {{"name", u}});
  return log_dir;
}

std::expected<RunOptions, OptionFailure> read_options(const process::CommandLine& cl,
                                                      const std::filesystem::path& log_dir) {
  RunOptions o;
  o.log_dir = log_dir;
  if (auto m = cl.get("auth-method")) {
    auto method = wire::parse_auth_method(*m);
    if (!method) {
      return std::unexpected(
          OptionFailure{2, "unknown --auth-method \"" + *m + "\"\n", "unknown auth method"});
    }
    o.server.auth = *method;
  }
  o.server.password = cl.get_or("password", "");
  // `--password=` with nothing after it counts as not given, so the environment is consulted then
  // too.
  if (o.server.password.empty()) {
    if (const char* env = std::getenv("ORVAND_TEST_PASSWORD")) o.server.password = env;
  }
  // `atoi` yields 0 for text that isn't a number, which the lower bound turns into 1.
  if (auto mc = cl.get("max-connections"))
    o.server.max_connections = std::max(1, std::atoi(mc->c_str()));
  // Given in seconds, fractions allowed: "2.5" becomes 2500 ms, while "0" is raised to 0.05 s,
  // that is 50 ms.
  if (auto t = cl.get("authentication-timeout"))
    o.server.startup_timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.05, std::atof(t->c_str())) * 1000));
  o.server.allow_multi_statement = switch_on(cl, "allow-multi-statement");
  o.server.notices = switch_on(cl, "notices");

  auto parsed =
      server::parse_listen_connection(cl.get_or("listen-connection", "qnl.tcp://localhost:0"));
  // The empty standard error text means this refusal is only logged.
  if (!parsed) return std::unexpected(OptionFailure{1, "", parsed.error()});
  // tcp.grpc:// targets are served by the gRPC query service, the others by
  // the wire server.
  for (auto& t : *parsed) {
    (t.kind == server::ListenTarget::Kind::Grpc ? o.grpc_listen : o.wire_listen)
        .push_back(std::move(t));
  }

  o.engine.threads = cl.get("threads");
  o.engine.memory_limit = cl.get("memory-limit");
  o.engine.helpers_trace = switch_on(cl, "helpers-trace");
  o.engine.allowed_directories = cl.get("allowed-directories");
  // The process id keeps engines sharing a log folder apart; `shut_down` deletes this whole
  // directory.
  o.engine.temp_directory = log_dir / ("orvand-tmp-" + std::to_string(::getpid()));
  o.init_user = cl.get_or("init-user", "quenlo_internal_user");
  if (auto t = cl.get("grpc-threads")) o.grpc.threads = std::max(1, std::atoi(t->c_str()));
  // On unless "false", so unlike the switches read by `switch_on` it is also on when absent.
  o.grpc.persist_results = cl.get_or("grpc-persist-results", "true") != "false";
  o.callback = cl.get("callback-connection");
  return o;
}

}  // namespace orvand::run
