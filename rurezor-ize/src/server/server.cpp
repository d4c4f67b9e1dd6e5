/*
 * Runs the life of a session's engine: it is started on first need, lent out under a lock and
 * dropped once its connection is lost. The slot sits in shared state, so copies of the server
 * record work on the same engine, and an EngineGuard keeps the slot locked while its holder works.
 * Work passed to with_engine goes through ensure_engine, ensure_table_catalog and
 * heartbeat_if_idle, and its failures reach after_failed_work. That empties the slot on a lost
 * connection, so the next ensure_engine starts afresh. The catalog flag belongs to the current
 * engine and is cleared when one is started or dropped.
 */
#include "server/server.hpp"
#include "watcher/registry.hpp"

#include <fmt/ranges.h>

#include "engine/routing.hpp"
#include "errors/logged_error.hpp"
#include "platform/log/log.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "platform/wait_notice.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

auto logger() {
  return platform::log::get("orvandb_mcp");
}

}  // namespace

// Only fills in the state; the engine slot stays empty until ensure_engine first runs. Members not
// set here, such as the subscriptions and the pool budget, keep the defaults from ServerState.
OrvanDbServer OrvanDbServer::make_with(std::optional<std::string> persistent_path,
                                       ServerOptions options, WorkspaceServices services) {
  auto state = std::make_shared<ServerState>();
  state->persistent_db = std::move(persistent_path);
  state->saved_queries = std::move(services.saved_queries);
  state->attachments = std::move(services.attachments);
  state->read_only = options.read_only;
  state->no_daemon = options.no_daemon;
  state->start_engine = std::move(services.start_engine);
  state->daemon = std::move(services.daemon);
  state->watchers = std::make_shared<watcher::WatcherRegistry>();
  return OrvanDbServer(std::move(state));
}

Result<EngineGuard> OrvanDbServer::ensure_engine() const {
  // The lock is held through the whole start below, so a second caller waits here and then finds
  // the engine instead of starting another. The returned guard carries the same lock on to the
  // caller.
  auto slot = state_->engine->lock();
  if (slot.poisoned()) {
    return std::unexpected(McpError::make(ErrorCode::InternalError, "Lock poisoned"));
  }
  if (*slot) return EngineGuard(std::move(slot));

  logger()->info("initializing orvan engine persistent_db={:?} no_daemon={}",
                 state_->persistent_db.value_or("<ephemeral-only>"), state_->no_daemon);
  // Starting an engine waits on another process.
  platform::WaitNotice::about_to_wait();
  auto started = state_->start_engine(
      state_->persistent_db,
      state_->no_daemon ? engine::EngineLaunch::PrivateServer : engine::EngineLaunch::DaemonFirst,
      state_->read_only ? engine::SessionAccess::ReadOnly : engine::SessionAccess::ReadWrite);
  // A failed start leaves the slot empty, so the next call tries again.
  if (!started) return std::unexpected(std::move(started).error());
  std::unique_ptr<EngineView> engine = std::move(*started);
  auto persistent = engine->persistent_path();
  logger()->info("engine ready ephemeral_path={:?} persistent_path={:?} log_dir={:?}",
                 engine->primary_path().string(), persistent.value_or(""),
                 engine->log_dir().string());
  // This cleanup and the replay of attachments both run before the engine enters the slot, so
  // other callers cannot use it half prepared. A failed replay is only logged, and the engine is
  // then used without whatever could not be attached.
  if (!state_->read_only) engine->remove_orphaned_staging_tables();
  if (auto replayed = state_->attachments->replay_all(*engine); !replayed) {
    logger()->warn("failed to replay attachments on new engine err={:?}",
                   errors::logged(replayed.error()));
  }
  *slot = std::move(engine);
  {
    // Taken while the engine slot is still locked. Keep that order, slot first and flag second, as
    // with_engine and after_failed_work do; the reverse order elsewhere could deadlock.
    auto flag = state_->catalog_ensured->lock();
    if (!flag.poisoned()) *flag = false;
  }
  return EngineGuard(std::move(slot));
}

Result<EngineGuard> OrvanDbServer::ensure_live_engine() const {
  {
    // The inner block ends this guard before ensure_engine runs again below; otherwise the thread
    // would ask for a slot lock that it already holds.
    auto guard = ensure_engine();
    if (!guard) return std::unexpected(std::move(guard).error());
    auto probed = guard->engine().begin_call();
    // Only a lost connection makes the engine worth replacing. Any other probe error still returns
    // the guard, and the caller meets that error in its own work.
    if (probed || probed.error().code != ErrorCode::ConnectionLost) return guard;
    after_failed_work(*guard, probed.error());
  }
  // The slot is free for a moment: whoever takes it first starts the engine,
  // and the other finds it there.
  return ensure_engine();
}

LiveEngineRoad OrvanDbServer::live_engine_road() const {
  // A state of the road's own that shares the engine slot and what starting
  // an engine needs, but not the watchers: the road never keeps the session
  // alive, and the session never ends on a watcher's thread.
  auto road = std::make_shared<ServerState>();
  // The watchers pointer stays null in this state, so nothing reached through the road may
  // dereference it. The heartbeat time, client label and pool budget are the road's own defaults,
  // not the session's.
  road->persistent_db = state_->persistent_db;
  road->engine = state_->engine;
  road->catalog_ensured = state_->catalog_ensured;
  road->saved_queries = state_->saved_queries;
  road->subscriptions = state_->subscriptions;
  road->attachments = state_->attachments;
  road->read_only = state_->read_only;
  road->no_daemon = state_->no_daemon;
  road->start_engine = state_->start_engine;
  road->daemon = state_->daemon;
  // The closure owns the road's state and with it a share of the engine slot, so the slot outlives
  // the session's record for as long as a task holds the road.
  return [road = std::move(road)] { return OrvanDbServer(road).ensure_live_engine(); };
}

void eager_engine_init(OrvanDbServer& server) {
  auto guard = server.ensure_engine();
  if (guard) {
    logger()->info("engine initialized eagerly at startup");
    return;
  }
  logger()->warn(
      "eager engine initialization failed at startup; will retry on first data-plane tool call "
      "err={:?}",
      errors::logged(guard.error()));
}

void OrvanDbServer::ensure_table_catalog(EngineView& engine) const {
  if (state_->read_only) return;
  auto flag = state_->catalog_ensured->lock();
  if (flag.poisoned() || *flag) return;
  // The flag is set at the end even when either step fails, so a failing catalog costs one attempt
  // per engine and not one per tool call. Clearing the flag, on an engine start or drop, allows
  // the next attempt.
  if (auto ensured = engine.ensure_catalog_table(std::nullopt); !ensured) {
    logger()->warn("failed to ensure _table_catalog exists err={:?}",
                   errors::logged(ensured.error()));
  }
  if (auto reconciled = engine.reconcile_catalog(std::nullopt); !reconciled) {
    logger()->warn("failed to reconcile _table_catalog on startup err={:?}",
                   errors::logged(reconciled.error()));
  }
  *flag = true;
}

void OrvanDbServer::heartbeat_if_idle(std::optional<std::uint16_t> health_port) const {
  std::int64_t elapsed = 0;
  {
    // The lock covers only this read, so it is not held during the round trip to the daemon.
    auto last = state_->last_heartbeat.lock();
    if (last.poisoned()) return;
    elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *last)
            .count();
  }
  // Whole seconds are compared and fractions are cut off: 59.9 s counts as 59 and sends nothing.
  // Without a port the time is not stamped either, so a port that turns up later is used at once
  // if the wait is over.
  if (elapsed < 60 || !health_port) return;
  if (state_->daemon.heartbeat) {
    platform::WaitNotice::about_to_wait();  // a round trip to the daemon
    state_->daemon.heartbeat(*health_port);
  }
  // Stamped after the attempt whatever came of it, so a daemon that does not answer is not tried
  // again on each call.
  auto last = state_->last_heartbeat.lock();
  if (!last.poisoned()) *last = std::chrono::steady_clock::now();
}

Result<engine::ResolvedTarget> OrvanDbServer::resolve_target_database(
    EngineView& engine, const engine::DatabaseTarget& target, engine::TargetAccess access) const {
  auto alias = engine.resolve_database(target);
  if (!alias) return std::unexpected(std::move(alias).error());
  if (*alias == engine.primary_alias()) return engine::ResolvedTarget::primary();
  // Reads need no attachment record, and neither does the persistent database. Any other write
  // must find its alias in the registry with the writable flag set: a write to an alias attached
  // with writable false ends in InvalidArgument.
  if (access == engine::TargetAccess::Write && !target.is_persistent()) {
    auto attachment = state_->attachments->get(*alias);
    if (!attachment) {
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          "database '" + *alias +
              "' is not attached. Call attach_database first, or use \"persistent\"."));
    }
    if (!attachment->writable) {
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          "database '" + *alias +
              "' was attached read-only. Re-attach with writable:true to write to it."));
    }
  }
  return engine::ResolvedTarget::database(std::move(*alias));
}

void OrvanDbServer::set_client_label(std::string label) const {
  auto stored = state_->client_label.lock();
  if (stored.poisoned()) return;
  *stored = std::move(label);
}

std::optional<std::string> OrvanDbServer::client_label() const {
  auto stored = state_->client_label.lock();
  if (stored.poisoned()) return std::nullopt;
  return *stored;
}

McpError OrvanDbServer::cancelled_error() {
  return McpError::make(ErrorCode::InternalError, "Request cancelled by the client");
}

void OrvanDbServer::after_failed_work(EngineGuard& guard, const McpError& error) const {
  logger()->debug("tool call returned error code={} message={:?}", errors::display_name(error.code),
                  errors::logged_text(error.message));
  if (error.code != ErrorCode::ConnectionLost) return;
  logger()->warn(
      "connection to orvand lost or desynchronized ({}); dropping engine so next call reconnects",
      errors::logged_text(error.message));
  platform::WaitNotice::about_to_wait();  // the engine's teardown waits on its process
  // The guard still holds the lock, but its slot is now empty: engine() on it, or an EngineView
  // reference taken earlier, must not be used after this.
  guard.drop_engine();
  {
    auto flag = state_->catalog_ensured->lock();
    if (!flag.poisoned()) *flag = false;
  }
  // Reported only after the drop, and not at all in a session that runs without the daemon.
  if (!state_->no_daemon && state_->daemon.report_engine_error)
    state_->daemon.report_engine_error();
}

namespace {

std::string fenced_json(const Json& value) {
  return "```json\n" + platform::mcp::dump_pretty(value) + "\n```";
}

}  // namespace

std::string OrvanDbServer::table_context_json(std::string_view table) const {
  // A failure becomes part of the returned text, so callers have no error to check; running out of
  // memory still leaves with_engine as an exception.
  auto sample =
      with_engine([&](EngineView& engine) { return engine.sample_table(std::nullopt, table, 5); });
  if (!sample) return "(Could not load table context: " + sample.error().display() + ")";
  return fenced_json(*sample);
}

std::string OrvanDbServer::table_context_with_heading(std::string_view table) const {
  auto sample =
      with_engine([&](EngineView& engine) { return engine.sample_table(std::nullopt, table, 10); });
  if (!sample) return "(Could not load table context: " + sample.error().display() + ")";
  return "Schema and sample:\n" + fenced_json(*sample);
}

}  // namespace rurezor::server
