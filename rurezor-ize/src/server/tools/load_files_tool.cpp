// `load_files`: a batch of files, each into its own table of one target
// database, several at a time on connections of the call's own pool. The
// engine slot is held only to choose the target and, afterwards, to record
// the loads in the table catalog; the files load with the slot free.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "errors/logged_error.hpp"
#include "ingest/pooled_runner.hpp"
#include "orvandb/pool.hpp"
#include "paths/paths.hpp"
#include "platform/log/log.hpp"
#include "schema/overrides.hpp"
#include "server/gates/load_gate.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/load_target.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "sql/sql_util.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::load_files");
  return logger;
}

constexpr std::uint32_t kDefaultConcurrency = 8;
constexpr std::uint32_t kMaxConcurrency = 16;

// The result of one entry as ingest_one leaves it: either `loaded` or `failure` is set, not both.
struct LoadFilesOutcome {
  std::string table;
  std::optional<ingest::IngestResult> loaded;
  std::optional<McpError> failure;
  // Set from the mode before the load runs, so it is also true for a failed replace; read it only
  // together with `loaded`.
  bool replaced = false;
};

// What must outlive the engine slot: the endpoint and the file path are held as strings of its
// own, so the pool can be built after the slot is given back.
struct BatchTarget {
  engine::ResolvedTarget database;
  std::string endpoint;
  std::string database_file;
};

// Caps the wish by the number of files and then by the limits 1 and 16: the default 8 with 3 files
// gives 3, 40 asked for 30 files gives 16, and 0 gives 1. The result sizes both the thread pool
// and the connection pool, so it must not be 0.
std::uint32_t effective_concurrency(std::optional<std::uint32_t> asked, std::size_t entries) {
  const std::uint64_t wanted = asked.value_or(kDefaultConcurrency);
  const std::uint64_t bounded = std::min<std::uint64_t>(wanted, entries);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bounded, 1, kMaxConcurrency));
}

McpError for_entry(std::size_t i, const params::LoadFilesEntry& entry, McpError error) {
  error.message = fmt::format("entry {} (table '{}'): {}", i, entry.table, error.message);
  return error;
}

// Every entry's checks, then the targets across entries; the mode of each
// entry when the whole batch may run. Nothing is loaded when one is refused.
// One entry as checked: its file and its mode.
struct CheckedEntry {
  paths::CheckedPath path;
  ingest::LoadMode mode;
};

// Two passes: the first checks entries one by one and stops at the first refusal, the second looks
// for entries that clash over a table. The returned list has one element per entry at the same
// index, which run_parallel relies on to pair them.
Result<std::vector<CheckedEntry>> check_batch(const params::LoadFilesParams& record) {
  if (record.files.empty())
    return std::unexpected(
        McpError::make(ErrorCode::EmptyData, "load_files: `files` must not be empty"));
  std::vector<CheckedEntry> checked_entries;
  checked_entries.reserve(record.files.size());
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& entry = record.files[i];
    auto checked = paths::validate_input_path(entry.path, "data file");
    if (!checked) return std::unexpected(for_entry(i, entry, std::move(checked).error()));
    // Comes before parse_load_mode so that a merge, or a stray merge_key under another mode, gets
    // the advice to use load_file.
    if ((entry.mode && *entry.mode == "merge") || entry.merge_key) {
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format("load_files does not support mode=merge yet (entry {}, table '{}'). Call "
                      "load_file once per file when you need merge semantics.",
                      i, entry.table)));
    }
    auto mode = ingest::parse_load_mode("load_files", entry.mode,
                                        {ingest::LoadMode::Replace, ingest::LoadMode::Append});
    if (!mode) return std::unexpected(for_entry(i, entry, std::move(mode).error()));
    if (auto refused = tools::refuse_system_target("load_files", entry.table))
      return std::unexpected(for_entry(i, entry, std::move(*refused)));
    checked_entries.push_back({std::move(*checked), *mode});
  }
  // The files load side by side: a table that one entry replaces and another
  // also writes would end up holding whichever finished last. Appends to one
  // table add up in any order and stay allowed.
  struct Seen {
    // The first entry that writes the table, named when a later entry replaces it.
    std::size_t first;
    // The entry that replaces the table, if one does; a later append is reported against it.
    std::optional<std::size_t> replacing;
  };
  std::unordered_map<std::string, Seen> tables;
  for (std::size_t j = 0; j < record.files.size(); ++j) {
    const bool replaces = checked_entries[j].mode != ingest::LoadMode::Append;
    // Keyed by the engine's view of a name, so `Orders` and `orders` count as one table.
    // try_emplace leaves an existing record untouched, which keeps `first` at the earliest entry.
    auto [it, fresh] =
        tables.try_emplace(tools::table_name_key(record.files[j].table), Seen{j, {}});
    // Append, append, replace on one table stops at j = 2 and names entries 0 and 2; replace,
    // append stops at j = 1 and names 0 and 1. Append after append passes.
    if (!fresh && (replaces || it->second.replacing)) {
      const std::size_t i = replaces ? it->second.first : *it->second.replacing;
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format("entries {} and {} both write table '{}' and at least one replaces it; the "
                      "files of one load_files call load at the same time, so the table would "
                      "hold whichever finished last. Replace a table from one entry only and "
                      "give the others mode='append', or use separate calls.",
                      i, j, record.files[j].table)));
    }
    if (replaces && !it->second.replacing) it->second.replacing = j;
  }
  return checked_entries;
}

// Runs while the engine slot is held and loads nothing: it resolves the target for writing and
// then finds the file behind it. No alias means the primary file, the persistent alias means the
// persistent file, and any other alias is looked up among the attachments.
Result<BatchTarget> choose_target(const LoadCallContext& ctx, EngineView& view,
                                  const params::LoadFilesParams& record) {
  const OrvanDbServer& server = ctx.server;
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto resolved = server.resolve_target_database(
      view, engine::DatabaseTarget::from_arguments(record.database, record.persist),
      engine::TargetAccess::Write);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const auto& alias = resolved->alias();
  auto endpoint = gate->endpoint();
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  // `*resolved` is copied, not moved, because `alias` is still read below and may refer into it.
  BatchTarget target{*resolved, std::move(*endpoint), {}};
  std::filesystem::path file;
  if (!alias) {
    file = gate->primary_file();
  } else if (engine::ascii_lower(*alias) == engine::kPersistentAlias) {
    if (!gate->persistent_file())
      return std::unexpected(
          McpError::make(ErrorCode::InvalidArgument,
                         "target 'persistent' but the server is in --ephemeral-only mode"));
    file = *gate->persistent_file();
  } else {
    auto attachment = server.state()->attachments->get(*alias);
    if (!attachment)
      return std::unexpected(McpError::make(ErrorCode::InvalidArgument,
                                            fmt::format("database '{}' is not attached", *alias)));
    file = attachment->path;
  }
  target.database_file = file.string();
  return target;
}

// One file: its overrides, a pooled connection (waiting for a free one
// without a time limit), the load in one transaction on it.
asio::awaitable<LoadFilesOutcome> ingest_one(params::LoadFilesEntry entry, CheckedEntry checked,
                                             std::shared_ptr<orvandb::ConnectionPool> pool) {
  // The parameters are taken by value so that the coroutine frame owns them: it can suspend and
  // resume on a worker after the statement that spawned it has ended.
  LoadFilesOutcome outcome;
  outcome.replaced = checked.mode == ingest::LoadMode::Replace;
  outcome.table = entry.table;
  auto overrides = schema::parse_schema_param(entry.schema);
  if (!overrides) {
    outcome.failure = std::move(overrides).error();
    co_return outcome;
  }
  ingest::LoadRequest request;
  request.table = entry.table;
  request.mode = checked.mode;
  request.schema = std::move(*overrides);
  auto connection = co_await pool->get();
  if (!connection) {
    outcome.failure = McpError::make(
        ErrorCode::InternalError,
        fmt::format("Failed to check out connection: {}", connection.error().display()));
    co_return outcome;
  }
  const ingest::FileLoadOptions options{ingest::FileRoad::Pooled, entry.json_extract_path};
  auto loaded = co_await ingest::load_file_pooled(**connection, checked.path, options, request);
  if (loaded)
    outcome.loaded = std::move(*loaded);
  else
    outcome.failure = std::move(loaded).error();
  co_return outcome;
}

// Every file is its own task on a pool of `concurrency` threads of the call's
// own (never the request threads); the pool of connections bounds how many
// hold a connection at once. Waits for every task; the outcomes in entry order.
std::vector<LoadFilesOutcome> run_parallel(const std::vector<params::LoadFilesEntry>& entries,
                                           const std::vector<CheckedEntry>& checked,
                                           std::shared_ptr<orvandb::ConnectionPool> pool,
                                           std::uint32_t concurrency) {
  asio::thread_pool workers(concurrency);
  std::vector<std::future<LoadFilesOutcome>> tasks;
  tasks.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    tasks.push_back(
        asio::co_spawn(workers, ingest_one(entries[i], checked[i], pool), asio::use_future));
  std::vector<LoadFilesOutcome> outcomes;
  outcomes.reserve(entries.size());
  // Read in entry order, whatever order the loads finish in. get() blocks until the task has ended
  // and rethrows what it threw; catching inside the loop lets the remaining futures still be read.
  for (auto& task : tasks) {
    try {
      outcomes.push_back(task.get());
    } catch (const std::exception& e) {
      log()->warn("load_files task join error: {}", e.what());
    }
  }
  workers.join();
  // The idle connections live on the workers' threads: closed before they go.
  pool.reset();
  return outcomes;
}

// A failed file becomes an `error` object inside its own result, with the code as its display
// name, so the other results keep their rows.
Json outcome_json(const LoadFilesOutcome& outcome) {
  Json out = Json::object();
  out["table"] = outcome.table;
  if (outcome.loaded) {
    out["rows"] = outcome.loaded->rows;
    out["schema"] = sql_util::columns_json(outcome.loaded->columns);
    out["stats"] = outcome.loaded->stats.to_json();
  } else if (outcome.failure) {
    Json error = Json::object();
    error["code"] = std::string(errors::display_name(outcome.failure->code));
    error["message"] = outcome.failure->message;
    out["error"] = std::move(error);
  }
  return out;
}

}  // namespace

// Refuses the whole call only for what goes wrong before the files load: the batch checks, the
// target or the pool. From then on a file's failure is part of a normal answer.
ToolOutcome tool_load_files(LoadCallContext& ctx, params::LoadFilesParams record) {
  auto checked = check_batch(record);
  if (!checked) return error_tool_result(std::move(checked).error());

  auto target =
      ctx.server.with_engine([&](EngineView& view) { return choose_target(ctx, view, record); });
  if (!target) return error_tool_result(std::move(target).error());

  const std::uint32_t concurrency = effective_concurrency(record.concurrency, record.files.size());
  orvandb::PoolConfig config;
  config.endpoint = target->endpoint;
  config.database = target->database_file;
  config.max_size = concurrency;
  config.create_mode = orvandb::CreateMode::DoNotCreate;
  config.budget = ctx.server.state()->pool_budget;
  auto pool = orvandb::ConnectionPool::build(std::move(config));
  if (!pool)
    return error_tool_result(McpError::make(
        ErrorCode::InternalError,
        fmt::format("Failed to build connection pool for load_files: {}", pool.error().display())));
  auto shared_pool = std::make_shared<orvandb::ConnectionPool>(std::move(*pool));
  auto outcomes = run_parallel(record.files, *checked, std::move(shared_pool), concurrency);

  Json results = Json::array();
  // Pointers into `outcomes`, which must not grow or be reordered from here on.
  std::vector<const LoadFilesOutcome*> loaded;
  bool any_replaced = false;
  for (const auto& outcome : outcomes) {
    results.push_back(outcome_json(outcome));
    if (!outcome.loaded) continue;
    loaded.push_back(&outcome);
    any_replaced = any_replaced || outcome.replaced;
  }

  if (!loaded.empty()) {
    // Each loaded file's notice, in the order of `loaded`, when its entry
    // could not be recorded.
    std::vector<std::optional<std::string>> gaps(loaded.size());
    // Takes the engine slot a second time and records the loads under one gate. The bool is just a
    // sign of success; the notices come back through `gaps`.
    auto recorded = ctx.server.with_engine([&](EngineView& view) -> Result<bool> {
      auto gate = ctx.open(view);
      if (!gate) return std::unexpected(std::move(gate).error());
      // The entries are recorded as `load_file` and without parameters, unlike those of the
      // single-file tool, which passes them.
      for (std::size_t i = 0; i < loaded.size(); ++i)
        gaps[i] = gate->record_load(loaded[i]->table, "load_file", std::nullopt,
                                    loaded[i]->loaded->rows, target->database);
      return true;
    });
    // The files are already loaded when the slot or the gate fails, so the call still succeeds and
    // the failure is told as a notice on each loaded file.
    if (!recorded) {
      log()->warn("load_files: catalog update batch failed: {}", errors::logged(recorded.error()));
      for (std::size_t i = 0; i < loaded.size(); ++i)
        gaps[i] = tools::catalog_gap_notice(loaded[i]->table, recorded.error());
    }
    // `i` walks outcomes and results, `k` walks the loaded ones alone. With loaded, failed,
    // loaded, gaps[0] goes to results[0] and gaps[1] to results[2].
    for (std::size_t i = 0, k = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].loaded) continue;
      tools::note_catalog_gap(results[i], gaps[k++]);
    }
    // Sent after the engine slot is given back. A table that two entries append to is notified
    // twice, while the list change below goes out once per call.
    for (const auto* outcome : loaded) notify_after_ingest(ctx.server, outcome->table);
    if (any_replaced)
      subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  }

  Json summary = Json::object();
  summary["total"] = outcomes.size();
  summary["succeeded"] = loaded.size();
  summary["failed"] = outcomes.size() - loaded.size();
  summary["concurrency"] = concurrency;
  Json answer = Json::object();
  answer["results"] = std::move(results);
  answer["summary"] = std::move(summary);
  return json_tool_result(std::move(answer));
}

}  // namespace rurezor::server
