/*
 * Stands in for the workspace engine so that server tests run without an engine process. A test
 * fills a shared script and hands it to the services factory; the engines those services start
 * answer from the script and record in it what they were asked. The script is held by shared
 * pointer, so its counters stay readable after an engine is destroyed, and a second engine carries
 * on with the failures still queued. A separate line writer keeps what a peer is sent.
 */
#pragma once

// A scripted workspace engine for the server core's tests.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mcp/peer.hpp"
#include "server/server.hpp"

namespace rurezor::server::testing {

// The mutex guards failures and queries. The table list and the start flag are read without it, so
// set them before another thread uses the engine.
struct EngineScript {
  std::vector<Json> tables;
  std::deque<errors::McpError> failures;  // the next operations fail with these, in order
  std::atomic<int> starts{0};
  std::atomic<int> drops{0};
  std::atomic<int> catalog_runs{0};
  std::atomic<int> reports{0};
  std::atomic<int> heartbeats{0};
  bool start_fails = false;
  std::mutex mutex;
  std::vector<std::string> queries;

  // Takes one failure per call, and an empty queue means success. With two queued, a query and
  // then a table listing both fail, and the next operation succeeds.
  std::optional<errors::McpError> next_failure() {
    std::lock_guard lock(mutex);
    if (failures.empty()) return std::nullopt;
    auto f = failures.front();
    failures.pop_front();
    return f;
  }
};

class FakeEngine final : public EngineView {
 public:
  explicit FakeEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
  // Counting in the destructor lets a test see that the server really let go of an engine.
  ~FakeEngine() override { ++script_->drops; }

  std::filesystem::path primary_path() const override { return "/tmp/eph/scratch.orvan"; }
  std::optional<std::string> persistent_path() const override { return std::nullopt; }
  std::filesystem::path log_dir() const override { return "/tmp/eph"; }
  std::optional<std::uint16_t> daemon_health_port() const override { return 7485; }

  Result<std::string> resolve_database(const engine::DatabaseTarget& target) override {
    return target.alias("scratch");
  }
  Result<std::vector<Json>> list_tables_json() override {
    if (auto f = script_->next_failure()) return std::unexpected(*f);
    return script_->tables;
  }
  Result<Json> workspace_stats() override {
    if (auto f = script_->next_failure()) return std::unexpected(*f);
    return Json{{"table_count", script_->tables.size()}};
  }
  Result<Json> sample_table(std::optional<std::string_view>, std::string_view table,
                            std::size_t rows) override {
    if (auto f = script_->next_failure()) return std::unexpected(*f);
    return Json{{"table", table}, {"sample_size", rows}};
  }
  // The query is recorded before a failure is taken, so failed queries are listed too. The inner
  // block releases the mutex first, because next_failure locks the same one and it is not
  // recursive.
  Result<std::vector<Json>> query_json(std::string_view sql) override {
    {
      std::lock_guard lock(script_->mutex);
      script_->queries.emplace_back(sql);
    }
    if (auto f = script_->next_failure()) return std::unexpected(*f);
    return std::vector<Json>{Json{{"cnt", 3}}};
  }
  // Goes through query_json, so the SQL is recorded and a queued failure is used up. On success
  // the row vector is left untouched.
  Result<rurezor::engine::EscapedRowsCount> query_rows_escaped(std::string_view sql, std::size_t,
                                                               std::vector<std::string>&) override {
    auto rows = query_json(sql);
    if (!rows) return std::unexpected(rows.error());
    return rurezor::engine::EscapedRowsCount{};
  }
  // Leaves the failure queue alone, so a queued failure waits for the next operation that reads
  // it.
  Result<void> ensure_catalog_table(std::optional<std::string_view>) override {
    ++script_->catalog_runs;
    return {};
  }
  Result<void> reconcile_catalog(std::optional<std::string_view>) override { return {}; }

 private:
  std::shared_ptr<EngineScript> script_;
};

inline WorkspaceServices fake_services(const std::shared_ptr<EngineScript>& script) {
  auto services = placeholder_services(std::nullopt);
  services.start_engine = [script](std::optional<std::string>, engine::EngineLaunch,
                                   engine::SessionAccess) -> Result<std::unique_ptr<EngineView>> {
    // Counts attempts: a start that fails raises this number with no matching drop.
    ++script->starts;
    if (script->start_fails) {
      return std::unexpected(
          errors::McpError::make(errors::ErrorCode::OrvandNotFound, "no engine server"));
    }
    return std::make_unique<FakeEngine>(script);
  };
  services.daemon.report_engine_error = [script] { ++script->reports; };
  services.daemon.heartbeat = [script](std::uint16_t) { ++script->heartbeats; };
  return services;
}

/// Collects the lines a peer is sent.
class CapturingWriter final : public platform::mcp::LineWriter {
 public:
  std::expected<void, std::string> write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
  }
  // Returns a copy made under the lock, so a test can walk it while the peer is still writing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace rurezor::server::testing
