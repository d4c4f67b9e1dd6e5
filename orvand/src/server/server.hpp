#pragma once
// The wire server: listeners, the accept loop, the sessions and the cancel
// registry. One thread per client connection; every write to a client
// happens on its session's thread.

#include <duckdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "server/listen_target.hpp"
#include "server/statement_router.hpp"
#include "wire/auth.hpp"
#include "wire/unique_fd.hpp"

namespace orvand::server {

struct ServerOptions {
  wire::AuthMethod auth = wire::AuthMethod::Trust;
  std::string password;  // for the password modes
  int max_connections = 256;
  /// How long a connection may take from accept to ReadyForQuery.
  std::chrono::milliseconds startup_timeout{10000};
  bool allow_multi_statement = false;
  bool notices = false;
};

/// The connection slots that pooled connections may not take: an eighth of
/// `max_connections`, at most 16 (16 of the default 256), so that a new
/// session's own connection, psql or a status probe is served while pools
/// hold all the rest.
[[nodiscard]] constexpr int pool_reserve(int max_connections) noexcept {
  return max_connections / 8 < 16 ? max_connections / 8 : 16;
}

/// What other threads may do to a session: cancel its statement or stop it.
struct SessionControl {
  std::int32_t id = 0;
  std::int32_t secret = 0;
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards conn, running and busy
  duckdb_connection conn = nullptr;
  bool running = false;
  // Working on what its client sent, not waiting for more: a cancel request
  // that comes now, before the statement runs, cancels it when it starts.
  // (One that comes while the session waits for its client is dropped.)
  bool busy = false;
  // The end of the running statement's time (statement_timeout); passing
  // it cancels the statement as a cancel request would, with timed_out set.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::atomic<bool> timed_out{false};
  bool admitted = false;  // guarded by the server's mutex
  bool evicted = false;   // guarded by the server's mutex: made room for a newer start-up
  int fd = -1;            // the client socket, watched while a statement runs
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(
      engine::Engine& engine, StatementRouter& router, ServerOptions options,
      const std::vector<ListenTarget>& listen);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The descriptor to report through the callback connection.
  [[nodiscard]] const std::string& descriptor() const noexcept { return descriptor_; }

  /// Closes the listeners and asks every session to end: running statements
  /// are interrupted, idle sessions get a FATAL message.
  void begin_shutdown();
  /// Waits until every session has ended or the deadline passed. On true,
  /// every session thread has also been joined: nothing it kept for itself
  /// (the crypto library's per-thread state among it) outlives it, so the
  /// process can exit without a thread still running beside its exit.
  bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);

  /// A cancel request: interrupts the statement of the matching session,
  /// if it runs one.
  void cancel(std::int32_t id, std::int32_t secret);

  /// The engine reported a failure it cannot go on from.
  void engine_failed();
  /// Readable when the engine failed (for the main thread's poll).
  [[nodiscard]] int failure_fd() const noexcept { return failure_pipe_[0].get(); }
  [[nodiscard]] bool failed() const noexcept { return failed_.load(); }

  // Used by sessions.
  engine::Engine& engine() noexcept { return engine_; }
  StatementRouter& router() noexcept { return router_; }
  [[nodiscard]] const ServerOptions& options() const noexcept { return options_; }
  /// Registers an authenticated session; false when the limit is reached.
  /// A pooled connection is refused already when only the reserve is left.
  bool admit(const std::shared_ptr<SessionControl>& control, bool pooled);
  [[nodiscard]] bool stopping() const noexcept { return stopping_.load(); }

 private:
  Server(engine::Engine& engine, StatementRouter& router, ServerOptions options);
  void accept_loop();
  /// Interrupts the statements of sessions whose client has gone away.
  void check_running_sessions();
  void spawn_session(wire::UniqueFd fd, bool tcp);
  /// Stops the oldest connection still in its start-up; false when none is.
  bool evict_oldest_startup_locked();
  /// Joins the session threads that have finished their work.
  void join_ended_sessions();

  engine::Engine& engine_;
  StatementRouter& router_;
  ServerOptions options_;
  std::string descriptor_;
  std::vector<wire::UniqueFd> listeners_;
  std::vector<bool> listener_is_tcp_;
  std::vector<std::string> pipe_paths_;
  wire::UniqueFd wake_[2];
  wire::UniqueFd failure_pipe_[2];
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int32_t, std::shared_ptr<SessionControl>> sessions_;  // every live session thread
  std::map<std::int32_t, std::thread> session_threads_;               // their threads
  std::vector<std::thread> ended_threads_;  // done with their session, not joined yet
  int admitted_ = 0;                        // sessions past start-up
  int threads_ = 0;                         // live session threads
  std::int32_t next_id_ = 1;
};

}  // namespace orvand::server
