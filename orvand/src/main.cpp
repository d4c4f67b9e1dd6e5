// The engine server stand-in: `orvand run <switches>`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "grpc/query_service.hpp"
#include "process/callback.hpp"
#include "process/command_line.hpp"
#include "process/log.hpp"
#include "server/engine.hpp"
#include "server/listen_target.hpp"
#include "server/router_factory.hpp"
#include "server/server.hpp"
#include "server/statement_router.hpp"

namespace {

using namespace orvand;
using Clock = std::chrono::steady_clock;

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

void install_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

// The switch values that may be logged (never the password).
nlohmann::ordered_json loggable_switches(const process::CommandLine& cl) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cl.all()) out[k] = k == "password" ? std::string("(set)") : v;
  return out;
}

enum class StopReason { Callback, Signal, EngineFailure };

StopReason wait_for_stop(int callback_fd, int failure_fd) {
  std::vector<pollfd> fds;
  fds.push_back(pollfd{g_signal_pipe[0], POLLIN, 0});
  fds.push_back(pollfd{failure_fd, POLLIN, 0});
  if (callback_fd >= 0) fds.push_back(pollfd{callback_fd, POLLIN, 0});
  while (true) {
    for (auto& f : fds) f.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return StopReason::Signal;
    }
    if (fds[0].revents) {
      unsigned char sig = 0;
      [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &sig, 1);
      process::log_info("signal", {{"signal", static_cast<int>(sig)}});
      return StopReason::Signal;
    }
    if (fds[1].revents) return StopReason::EngineFailure;
    // EOF, an error or any byte on the lifeline.
    if (fds.size() > 2 && fds[2].revents) return StopReason::Callback;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the engine creates (its log, databases, write-ahead logs,
  // spill files, exports) is its owner's alone.
  ::umask(077);
  install_signals();
  std::vector<std::string> args(argv, argv + argc);
  auto cl = process::CommandLine::parse(args);
  if (!cl) {
    std::fputs(cl.error().c_str(), stderr);
    return 2;
  }
  std::error_code ec;
  std::filesystem::path log_dir = cl->get_or("log-dir", std::filesystem::current_path(ec).string());
  std::uint64_t size_limit =
      process::parse_size(cl->get_or("log-file-size-limit", "100M")).value_or(100ULL << 20);
  unsigned max_count = static_cast<unsigned>(
      std::strtoul(cl->get_or("log-file-max-count", "2").c_str(), nullptr, 10));
  process::Log::open(log_dir, size_limit, max_count,
                     process::Log::level_from_config(cl->get_or("log-config", "")));
  process::log_info("startup",
                    {{"pid", static_cast<long>(::getpid())}, {"switches", loggable_switches(*cl)}});
  for (const auto& u : cl->unknown_switches()) process::log_debug("unknown-switch", {{"name", u}});

  server::ServerOptions options;
  if (auto m = cl->get("auth-method")) {
    auto method = wire::parse_auth_method(*m);
    if (!method) {
      std::fputs(("unknown --auth-method \"" + *m + "\"\n").c_str(), stderr);
      process::log_error("startup-failed", {{"error", "unknown auth method"}});
      return 2;
    }
    options.auth = *method;
  }
  options.password = cl->get_or("password", "");
  if (options.password.empty()) {
    if (const char* env = std::getenv("ORVAND_TEST_PASSWORD")) options.password = env;
  }
  if (auto mc = cl->get("max-connections"))
    options.max_connections = std::max(1, std::atoi(mc->c_str()));
  if (auto t = cl->get("authentication-timeout"))
    options.startup_timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.05, std::atof(t->c_str())) * 1000));
  options.allow_multi_statement =
      cl->has("allow-multi-statement") && cl->get_or("allow-multi-statement", "") != "false";
  options.notices = cl->has("notices") && cl->get_or("notices", "") != "false";

  std::vector<server::ListenTarget> listen;
  {
    auto parsed =
        server::parse_listen_connection(cl->get_or("listen-connection", "qnl.tcp://localhost:0"));
    if (!parsed) {
      process::log_error("startup-failed", {{"error", parsed.error()}});
      return 1;
    }
    listen = std::move(*parsed);
  }
  // tcp.grpc:// targets are served by the gRPC query service, the others by
  // the wire server.
  std::vector<server::ListenTarget> grpc_listen;
  std::erase_if(listen, [&](const server::ListenTarget& t) {
    if (t.kind != server::ListenTarget::Kind::Grpc) return false;
    grpc_listen.push_back(t);
    return true;
  });

  server::EngineOptions eo;
  eo.threads = cl->get("threads");
  eo.memory_limit = cl->get("memory-limit");
  eo.allowed_directories = cl->get("allowed-directories");
  eo.temp_directory = log_dir / ("orvand-tmp-" + std::to_string(::getpid()));
  auto engine = server::Engine::open(eo);
  if (!engine) {
    process::log_error("startup-failed", {{"error", engine.error()}});
    return 1;
  }
  auto router = server::make_router(**engine, cl->get_or("init-user", "quenlo_internal_user"));
  if (!router) {
    process::log_error("startup-failed", {{"error", router.error()}});
    return 1;
  }
  if (auto locked = (*engine)->lock_configuration(); !locked) {
    process::log_error("startup-failed", {{"error", locked.error()}});
    return 1;
  }
  std::vector<std::unique_ptr<grpc_service::QueryServer>> grpc_servers;
  grpc_service::ServiceOptions grpc_options;
  if (auto t = cl->get("grpc-threads")) grpc_options.threads = std::max(1, std::atoi(t->c_str()));
  grpc_options.persist_results = cl->get_or("grpc-persist-results", "true") != "false";
  for (const auto& target : grpc_listen) {
    auto g = grpc_service::QueryServer::start(**engine, **router, target.host, target.port,
                                              grpc_options);
    if (!g) {
      process::log_error("startup-failed", {{"error", g.error()}});
      return 1;
    }
    grpc_servers.push_back(std::move(*g));
  }
  std::expected<std::unique_ptr<server::Server>, std::string> srv =
      std::unique_ptr<server::Server>();
  std::string descriptor;
  if (!listen.empty() || grpc_servers.empty()) {
    srv = server::Server::start(**engine, **router, options, listen);
    if (!srv) {
      process::log_error("startup-failed", {{"error", srv.error()}});
      return 1;
    }
    descriptor = (*srv)->descriptor();
  } else {
    descriptor = "tcp.grpc://127.0.0.1:" + std::to_string(grpc_servers.front()->port());
  }

  wire::UniqueFd callback;
  if (auto cb = cl->get("callback-connection")) {
    auto address = process::parse_callback_address(*cb);
    if (!address) {
      process::log_error("startup-failed", {{"error", address.error()}});
      return 1;
    }
    auto fd = process::connect_callback(*address, std::chrono::seconds(10));
    if (!fd) {
      process::log_error("startup-failed", {{"error", fd.error()}});
      return 1;
    }
    if (auto sent = process::send_descriptor(fd->get(), descriptor); !sent) {
      process::log_error("startup-failed", {{"error", sent.error()}});
      return 1;
    }
    callback = std::move(*fd);
    process::log_info("handshake", {{"descriptor", descriptor}});
  } else {
    process::log_warn("no-callback", {{"descriptor", descriptor}});
  }

  auto* wire_server = srv->get();
  StopReason reason = wait_for_stop(callback.get(), wire_server ? wire_server->failure_fd() : -1);
  const int code =
      reason == StopReason::EngineFailure || (wire_server && wire_server->failed()) ? 1 : 0;
  auto t0 = Clock::now();
  process::log_info("shutdown", {{"reason", reason == StopReason::Callback ? "callback"
                                            : reason == StopReason::Signal ? "signal"
                                                                           : "engine-failure"}});
  // Whatever hangs, the process is gone before its owner kills it.
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    process::log_warn("shutdown-watchdog");
    process::Log::flush();
    ::_exit(code);
  }).detach();

  if (wire_server) wire_server->begin_shutdown();
  for (auto& g : grpc_servers) g->shutdown(std::chrono::milliseconds(500));
  grpc_servers.clear();
  bool all_ended =
      !wire_server || wire_server->wait_for_sessions(t0 + std::chrono::milliseconds(1800));
  if (!all_ended) {
    process::log_warn("shutdown-sessions-left");
    process::Log::flush();
    std::filesystem::remove_all(eo.temp_directory, ec);
    ::_exit(code);
  }
  srv->reset();
  router->reset();
  (*engine)->close();
  std::filesystem::remove_all(eo.temp_directory, ec);
  process::log_info(
      "shutdown-complete",
      {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()}});
  process::Log::flush();
  return code;
}
