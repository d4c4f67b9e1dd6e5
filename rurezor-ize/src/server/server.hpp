#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/mcp_error.hpp"
#include "orvandb/core/client/async_semaphore.hpp"
#include "platform/mcp/cancel.hpp"
#include "platform/mcp/model.hpp"
#include "server/locked.hpp"
#include "server/workspace.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::watcher {
class WatcherRegistry;
}

namespace rurezor::server {

using EngineSlot = Locked<std::unique_ptr<EngineView>>;

/// The most pooled connections (watched folders and `load_files` together)
/// one session has to its engine at once. The shared engine serves every
/// session of the user: one session's watchers must leave it room for the
/// others, however many folders it watches and however wide each is.
inline constexpr std::size_t kSessionPoolConnections = 32;

/// The state of one MCP session. The long-lived members are shared handles
/// that background tasks keep clones of.
struct ServerState {
  std::optional<std::string> persistent_db;
  std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
  std::shared_ptr<Locked<bool>> catalog_ensured = std::make_shared<Locked<bool>>(false);
  std::shared_ptr<saved_queries::QueryStore> saved_queries;
  std::shared_ptr<subscriptions::Subscriptions> subscriptions =
      std::make_shared<subscriptions::Subscriptions>();
  std::shared_ptr<Attachments> attachments;
  Locked<std::chrono::steady_clock::time_point> last_heartbeat{std::chrono::steady_clock::now()};
  Locked<std::optional<std::string>> client_label;
  bool read_only = false;
  bool no_daemon = false;
  EngineStarter start_engine;
  DaemonLink daemon;
  std::shared_ptr<watcher::WatcherRegistry> watchers;
  /// Every pool of the session takes its connections from here.
  std::shared_ptr<orvandb::core::AsyncSemaphore> pool_budget =
      std::make_shared<orvandb::core::AsyncSemaphore>(kSessionPoolConnections);
};

/// The engine slot, locked, holding an engine. Keep it for the whole piece of work.
class EngineGuard {
 public:
  explicit EngineGuard(EngineSlot::Guard guard) : guard_(std::move(guard)) {}
  EngineView& engine() { return **guard_; }
  /// Empties the slot; the engine's teardown runs now, under the lock.
  void drop_engine() { guard_->reset(); }

 private:
  EngineSlot::Guard guard_;
};

/// How a background task of the session reaches its live engine (see
/// `OrvanDbServer::live_engine_road`).
using LiveEngineRoad = std::function<Result<EngineGuard>()>;

/// The MCP server record. Cheap to copy: the shared state lives behind a
/// shared_ptr, so every request gets its own copy of the record.
/// How the server runs: refusing every writing tool, and never using the shared daemon.
struct ServerOptions {
  bool read_only = false;
  bool no_daemon = false;
};

class OrvanDbServer {
 public:
  /// A record with the given workspace services (the session's real ones,
  /// `workspace_services`, are put together by the program's entry point).
  static OrvanDbServer make_with(std::optional<std::string> persistent_path, ServerOptions options,
                                 WorkspaceServices services);

  [[nodiscard]] const std::shared_ptr<ServerState>& state() const { return state_; }
  [[nodiscard]] bool read_only() const { return state_->read_only; }
  [[nodiscard]] bool no_daemon() const { return state_->no_daemon; }

  /// The locked slot with an engine in it, starting one when the slot is empty.
  /// Fails with INTERNAL_ERROR "Lock poisoned" or the start's own error.
  Result<EngineGuard> ensure_engine() const;
  /// `ensure_engine`, then the engine asked to answer: one whose connection is
  /// lost is dropped (and reported, as after a tool's lost connection) and a
  /// new one started in its place, so that a caller that met the lost
  /// connection elsewhere gets a live engine without waiting for a tool call.
  Result<EngineGuard> ensure_live_engine() const;
  /// `ensure_live_engine` for a background task (a watched folder's pool
  /// rebuild), on the same engine slot.
  [[nodiscard]] LiveEngineRoad live_engine_road() const;
  /// Creates and reconciles the table catalog once per engine; never in a
  /// read-only session. Failures are only logged.
  void ensure_table_catalog(EngineView& engine) const;
  /// Sends one heartbeat to `health_port` when 60 s have passed since the last attempt.
  void heartbeat_if_idle(std::optional<std::uint16_t> health_port) const;
  /// The database a tool call reaches: the engine's answer for `target`,
  /// and for a write to an attached database, that it is attached writable.
  Result<engine::ResolvedTarget> resolve_target_database(EngineView& engine,
                                                         const engine::DatabaseTarget& target,
                                                         engine::TargetAccess access) const;

  /// Replaces the connected client's label; a poisoned lock keeps the old one.
  void set_client_label(std::string label) const;
  /// A copy of the label; none when unset or the lock is poisoned.
  [[nodiscard]] std::optional<std::string> client_label() const;

  /// The fixed sequence around one piece of engine work: engine, catalog,
  /// heartbeat, the work, then the failure handling (a lost connection drops
  /// the engine so that the next call reconnects). Gives the work's result.
  template <class Op>
  auto with_engine(Op&& op) const -> std::invoke_result_t<Op, EngineView&> {
    // A request the client cancelled while it waited for the engine does not start.
    const auto& token = platform::mcp::current_cancel_token();
    if (token && token->cancelled()) return std::unexpected(cancelled_error());
    auto guard = ensure_engine();
    if (!guard) return std::unexpected(std::move(guard).error());
    EngineView& engine = guard->engine();
    if (token && token->cancelled()) return std::unexpected(cancelled_error());
    // A cancel from the client stops the running statement, and the work
    // ends with its error, releasing the engine.
    std::optional<platform::mcp::CancelToken::Registration> stop;
    if (token) {
      if (auto canceller = engine.statement_canceller())
        stop.emplace(platform::mcp::CancelToken::on_cancel(token, std::move(canceller)));
    }
    if (auto begun = engine.begin_call(); !begun) {
      after_failed_work(*guard, begun.error());
      return std::unexpected(std::move(begun).error());
    }
    ensure_table_catalog(engine);
    if (!state_->no_daemon) heartbeat_if_idle(engine.daemon_health_port());
    try {
      auto result = op(engine);
      if (!result) after_failed_work(*guard, result.error());
      return result;
    } catch (const std::bad_alloc&) {
      // Memory that ran out is no fault of the engine: the client let go of
      // the statement it was reading (drained, or the connection marked for
      // a new one), so the engine's lock is let go unpoisoned and the
      // failure passes on once it is.
    }
    stop.reset();
    { const EngineGuard released = std::move(*guard); }
    throw std::bad_alloc();
  }
  /// What a cancelled request's work ends with (never answered to the client).
  [[nodiscard]] static errors::McpError cancelled_error();
  /// The failure half of `with_engine`, for tool bodies that run the sequence inline.
  void after_failed_work(EngineGuard& guard, const errors::McpError& error) const;

  /// The answer to "initialize".
  [[nodiscard]] platform::mcp::InitializeResult get_info() const;

  /// A sample of `table` (5 rows) as a fenced JSON block, or the failure text.
  [[nodiscard]] std::string table_context_json(std::string_view table) const;
  /// "Schema and sample:" and a fenced block of 10 rows, or the failure text.
  [[nodiscard]] std::string table_context_with_heading(std::string_view table) const;

 private:
  explicit OrvanDbServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<ServerState> state_;
};

/// Starts the workspace engine; a failure is only logged (as for a failing start) and retried
/// later.
void eager_engine_init(OrvanDbServer& server);

/// Serves one MCP session on stdin/stdout until the client closes the input stream.
/// An initialisation failure of the framework (input closed before the handshake ...) comes back
/// as its debug text.
std::expected<void, std::string> serve_stdio(OrvanDbServer server);

}  // namespace rurezor::server
