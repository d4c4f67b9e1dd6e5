#include "server/server.hpp"

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "process/log.hpp"
#include "server/session.hpp"

namespace orvand::server {
namespace {

// Connections in their start-up at one time (cancel requests included).
constexpr int kStartupSlots = 64;

void set_socket_options(int fd, bool tcp) {
  int sndbuf = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!tcp) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60, interval = 10;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

std::expected<std::pair<wire::UniqueFd, std::uint16_t>, std::string> bind_tcp(
    const ListenTarget& target) {
  wire::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target.port);
  ::inet_pton(AF_INET, target.host.c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected("could not listen on " + target.host + ":" +
                           std::to_string(target.port) + ": " + std::strerror(errno));
  }
  if (::listen(fd.get(), 128) != 0)
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return std::pair{std::move(fd), ntohs(a.sin_port)};
}

std::expected<wire::UniqueFd, std::string> bind_pipe(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // The socket's folder sits in a shared place: it must be our own private
  // folder, not a link or a folder another user made (who could put their
  // socket in place of ours).
  struct stat dir {};
  if (::lstat(p.parent_path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      dir.st_uid != ::geteuid() ||
      ((dir.st_mode & 077) != 0 && ::chmod(p.parent_path().c_str(), 0700) != 0)) {
    return std::unexpected("could not listen on " + path +
                           ": its folder is not a private folder of this user");
  }
  wire::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return std::unexpected("pipe path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0) return std::unexpected("could not listen on " + path + ": " + std::strerror(errno));
  if (::listen(fd.get(), 128) != 0)
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  return fd;
}

bool make_pipe(wire::UniqueFd (&p)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  p[0].reset(fds[0]);
  p[1].reset(fds[1]);
  return true;
}

}  // namespace

Server::Server(engine::Engine& engine, StatementRouter& router, ServerOptions options)
    : engine_(engine), router_(router), options_(std::move(options)) {}

std::expected<std::unique_ptr<Server>, std::string> Server::start(
    engine::Engine& engine, StatementRouter& router, ServerOptions options,
    const std::vector<ListenTarget>& listen) {
  std::unique_ptr<Server> s(new Server(engine, router, std::move(options)));
  if (!make_pipe(s->wake_) || !make_pipe(s->failure_pipe_))
    return std::unexpected("could not create a pipe");
  std::string grpc_descriptor;
  for (const auto& target : listen) {
    switch (target.kind) {
      case ListenTarget::Kind::Tcp: {
        auto bound = bind_tcp(target);
        if (!bound) return std::unexpected(bound.error());
        if (s->descriptor_.empty())
          s->descriptor_ = "qnl.tcp://127.0.0.1:" + std::to_string(bound->second);
        process::log_info("listening",
                          {{"endpoint", target.host + ":" + std::to_string(bound->second)}});
        s->listeners_.push_back(std::move(bound->first));
        s->listener_is_tcp_.push_back(true);
        break;
      }
      case ListenTarget::Kind::Pipe: {
        std::string path = pipe_socket_path(target.pipe_name).string();
        auto bound = bind_pipe(path);
        if (!bound) return std::unexpected(bound.error());
        if (s->descriptor_.empty()) s->descriptor_ = "qnl.pipe://./pipe/" + target.pipe_name;
        process::log_info("listening", {{"endpoint", path}});
        s->listeners_.push_back(std::move(*bound));
        s->listener_is_tcp_.push_back(false);
        s->pipe_paths_.push_back(path);
        break;
      }
      case ListenTarget::Kind::Grpc:
        process::log_warn("grpc-not-served",
                          {{"endpoint", target.host + ":" + std::to_string(target.port)}});
        break;
    }
  }
  if (s->listeners_.empty())
    return std::unexpected("nothing to listen on: this engine serves only the wire protocol");
  s->acceptor_ = std::thread([raw = s.get()] {
    ::pthread_setname_np(::pthread_self(), "orvand-accept");
    raw->accept_loop();
  });
  return s;
}

Server::~Server() {
  begin_shutdown();
  join_ended_sessions();
  {
    // Only a shutdown that gave up on its sessions gets here with threads
    // still running; the process ends at once then, and a joinable thread
    // must not end it first.
    std::lock_guard lock(mu_);
    for (auto& [id, t] : session_threads_) t.detach();
  }
  for (const auto& p : pipe_paths_) ::unlink(p.c_str());
}

void Server::accept_loop() {
  std::vector<pollfd> fds;
  for (const auto& l : listeners_) fds.push_back(pollfd{l.get(), POLLIN, 0});
  fds.push_back(pollfd{wake_[0].get(), POLLIN, 0});
  while (!stopping_.load()) {
    for (auto& f : fds) f.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), 200);
    join_ended_sessions();
    check_running_sessions();
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds.back().revents != 0) break;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      try {
        spawn_session(wire::UniqueFd(c), listener_is_tcp_[i]);
      } catch (...) {
        // Memory or threads ran out: this connection is not served (its
        // socket closes as the failure unwinds), the engine goes on.
      }
    }
  }
}

void Server::spawn_session(wire::UniqueFd fd, bool tcp) {
  set_socket_options(fd.get(), tcp);
  std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
  {
    std::lock_guard lock(mu_);
    // Connections that have not finished their start-up have slots of their
    // own, apart from the sessions': a crowd of silent sockets can take
    // neither the sessions' slots nor, for long, the start-up slots (the
    // oldest start-up makes room for a new one, and each has a deadline).
    int starting = 0;
    for (const auto& [id, c] : sessions_)
      if (!c->admitted && !c->evicted) ++starting;
    if (starting >= kStartupSlots && !evict_oldest_startup_locked()) {
      process::log_warn("connection-refused", {{"reason", "too many connections"}});
      return;
    }
    // Evicted start-ups take a moment to notice: beyond that the
    // connection is not served at all.
    if (threads_ >= options_.max_connections + 2 * kStartupSlots) {
      process::log_warn("connection-refused", {{"reason", "too many connections"}});
      return;
    }
    ++threads_;
    control->id = next_id_++;
    if (next_id_ <= 0) next_id_ = 1;
    sessions_[control->id] = control;
  }
  control->fd = fd.get();
  // Started under the lock, so that the thread is in session_threads_
  // before its end (which takes the lock) can look for itself there.
  std::lock_guard lock(mu_);
  // A session whose thread cannot start is forgotten again, its slot freed.
  struct Unstarted {
    Server& server;
    std::int32_t id;
    bool started = false;
    ~Unstarted() {
      if (started) return;
      server.session_threads_.erase(id);
      server.sessions_.erase(id);
      --server.threads_;
    }
  } unstarted{*this, control->id};
  session_threads_[control->id] = std::thread([this, control, fd = std::move(fd)]() mutable {
    char name[16];
    std::snprintf(name, sizeof name, "orvand-s%d", static_cast<int>(control->id % 1000000));
    ::pthread_setname_np(::pthread_self(), name);
    run_session(*this, control, std::move(fd));
    std::lock_guard lock(mu_);
    if (control->admitted) --admitted_;
    sessions_.erase(control->id);
    auto self = session_threads_.find(control->id);
    try {
      ended_threads_.push_back(std::move(self->second));
    } catch (...) {
      self->second.detach();  // no room to be joined: it ends by itself
    }
    session_threads_.erase(self);
    --threads_;
    cv_.notify_all();
  });
  unstarted.started = true;
}

void Server::join_ended_sessions() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_threads_);
  }
  for (auto& t : ended) t.join();
}

bool Server::evict_oldest_startup_locked() {
  for (auto& [id, c] : sessions_) {
    if (c->admitted || c->evicted) continue;
    c->evicted = true;
    c->stop.store(true);
    return true;
  }
  return false;
}

bool Server::admit(const std::shared_ptr<SessionControl>& control, bool pooled) {
  std::lock_guard lock(mu_);
  if (stopping_.load() || control->evicted) return false;
  const int limit = pooled ? options_.max_connections - pool_reserve(options_.max_connections)
                           : options_.max_connections;
  if (admitted_ >= limit) return false;
  control->admitted = true;
  ++admitted_;
  return true;
}

void Server::check_running_sessions() {
  std::vector<std::shared_ptr<SessionControl>> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : sessions_)
      if (c->admitted) running.push_back(c);
  }
  for (auto& c : running) {
    std::lock_guard lock(c->mu);
    if (!c->running || !c->conn) continue;
    if (c->deadline && std::chrono::steady_clock::now() >= *c->deadline) {
      c->deadline.reset();
      c->timed_out.store(true);
      c->cancel.store(true);
      duckdb_interrupt(c->conn);
      process::log_info("statement-timeout", {{"session", c->id}});
      continue;
    }
    if (c->fd < 0) continue;
    // A client that closed its end will never read the answer: its
    // statement need not run to the end.
    pollfd p{c->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      c->cancel.store(true);
      duckdb_interrupt(c->conn);
      process::log_info("client-gone", {{"session", c->id}});
    }
  }
}

void Server::cancel(std::int32_t id, std::int32_t secret) {
  std::shared_ptr<SessionControl> target;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second->admitted) target = it->second;
  }
  if (!target) return;
  std::string_view a(reinterpret_cast<const char*>(&secret), sizeof secret);
  std::string_view b(reinterpret_cast<const char*>(&target->secret), sizeof target->secret);
  if (!wire::constant_time_equal(a, b)) return;
  std::lock_guard lock(target->mu);
  if (!target->conn || !(target->running || target->busy)) return;
  target->cancel.store(true);
  if (target->running) duckdb_interrupt(target->conn);
  process::log_info("cancel", {{"session", id}});
}

void Server::begin_shutdown() {
  if (!stopping_.exchange(true)) {
    process::log_info("listeners-closing");
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1].get(), &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  listeners_.clear();
  std::vector<std::shared_ptr<SessionControl>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : sessions_) all.push_back(c);
  }
  for (auto& c : all) {
    c->stop.store(true);
    std::lock_guard lock(c->mu);
    if (c->running && c->conn) duckdb_interrupt(c->conn);
  }
}

bool Server::wait_for_sessions(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return threads_ == 0; })) return false;
  }
  // Every session has said it is done; joining them waits out the little
  // that is left of each thread, its thread-local destructors.
  join_ended_sessions();
  return true;
}

void Server::engine_failed() {
  if (failed_.exchange(true)) return;
  char b = 1;
  [[maybe_unused]] auto n = ::write(failure_pipe_[1].get(), &b, 1);
}

}  // namespace orvand::server
