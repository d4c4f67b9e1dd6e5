#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/iso_timestamps.hpp"
#include "engine/json_text.hpp"
#include "engine/setting_pins.hpp"

namespace orvand::engine {
namespace {

std::string result_error(duckdb_result* r) {
  const char* e = duckdb_result_error(r);
  return e ? e : "statement failed";
}

// A statement shorter than this runs on its own thread alone: waking the
// helpers costs more than it could save. Longer ones get a helper for each
// of their tasks that waits.
constexpr std::chrono::microseconds kHelpersAfter{1000};

}  // namespace

std::expected<std::unique_ptr<Engine>, std::string> Engine::open(const EngineOptions& options) {
  ConfigOwner cfg;
  if (duckdb_create_config(cfg.out()) != DuckDBSuccess)
    return std::unexpected("could not create the engine configuration");
  auto set = [&](const char* name, const std::string& value) -> std::expected<void, std::string> {
    if (duckdb_set_config(cfg.get(), name, value.c_str()) != DuckDBSuccess) {
      return std::unexpected(std::string("could not set engine option ") + name);
    }
    return {};
  };
  // Nothing may be fetched or loaded from outside at run time.
  for (const char* off : {"autoinstall_known_extensions", "autoload_known_extensions",
                          "allow_community_extensions", "allow_unsigned_extensions"}) {
    if (auto r = set(off, "false"); !r) return std::unexpected(r.error());
  }
  if (options.threads) {
    if (auto r = set("threads", *options.threads); !r) return std::unexpected(r.error());
  }
  if (options.memory_limit) {
    if (auto r = set("memory_limit", *options.memory_limit); !r) return std::unexpected(r.error());
  }
  if (!options.temp_directory.empty()) {
    if (auto r = set("temp_directory", options.temp_directory.string()); !r)
      return std::unexpected(r.error());
  }
  if (options.allowed_directories) {
    if (auto r = set("allowed_directories", "[" + *options.allowed_directories + "]"); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = set("enable_external_access", "false"); !r) return std::unexpected(r.error());
  }
  DatabaseOwner db;
  char* err = nullptr;
  if (duckdb_open_ext(nullptr, db.out(), cfg.get(), &err) != DuckDBSuccess) {
    std::string msg = err ? err : "could not open the engine";
    if (err) duckdb_free(err);
    return std::unexpected(msg);
  }
  std::unique_ptr<Engine> engine(new Engine(std::move(db)));
  // The time zone is a setting of the bundled ICU extension, so it is set
  // once the instance runs.
  if (auto r = engine->run_private("SET GLOBAL TimeZone = 'UTC'"); !r)
    return std::unexpected(r.error());
  {
    auto c = engine->connect();
    if (!c) return std::unexpected("could not connect to the engine");
    ConnectionOwner owner(*c);
    if (auto r = pin_per_statement_settings(owner.get()); !r) return std::unexpected(r.error());
    if (auto r = register_iso_timestamps(owner.get()); !r) return std::unexpected(r.error());
    if (auto r = register_json_text(owner.get()); !r) return std::unexpected(r.error());
  }
  if (auto r = engine->start_helpers(options.helpers_trace); !r) return std::unexpected(r.error());
  return engine;
}

std::expected<void, std::string> Engine::start_helpers(bool trace) {
  auto c = connect();
  if (!c) return std::unexpected("could not connect to the engine");
  ConnectionOwner owner(*c);
  ResultOwner r;
  if (duckdb_query(owner.get(), "SELECT current_setting('threads')::BIGINT", r.out()) !=
      DuckDBSuccess)
    return std::unexpected(result_error(r.get()));
  const std::int64_t threads = duckdb_value_int64(r.get(), 0, 0);
  r.reset();
  if (threads < 1) return std::unexpected("the engine reports no threads");
  // Every thread is external: the engine starts none of its own, the thread
  // running a statement runs its tasks, and the helpers are the others.
  if (auto set = run_private("SET GLOBAL external_threads = " + std::to_string(threads)); !set)
    return std::unexpected(set.error());
  helpers_ = std::make_unique<TaskHelpers>(db_.get(), static_cast<unsigned>(threads - 1),
                                           kHelpersAfter, trace);
  return {};
}

Engine::~Engine() {
  close();
}

void Engine::close() {
  helpers_.reset();
  db_.reset();
}

std::optional<duckdb_connection> Engine::connect() const {
  duckdb_connection c = nullptr;
  if (!db_ || duckdb_connect(db_.get(), &c) != DuckDBSuccess) return std::nullopt;
  return c;
}

std::expected<void, std::string> Engine::run_private(const std::string& sql) const {
  auto c = connect();
  if (!c) return std::unexpected("could not connect to the engine");
  ConnectionOwner owner(*c);
  ResultOwner r;
  if (duckdb_query(owner.get(), sql.c_str(), r.out()) != DuckDBSuccess)
    return std::unexpected(result_error(r.get()));
  return {};
}

std::expected<void, std::string> Engine::lock_configuration() const {
  return run_private("SET lock_configuration = true");
}

}  // namespace orvand::engine
