#pragma once

// The gate of the load tools over the workspace engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "iceberg/iceberg_loader.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"
#include "server/server.hpp"

namespace rurezor::server {

template <class Gate>
class GateCallContext;

/// What the load tools (`load_data`, `load_file`, `load_files`,
/// `load_iceberg`) and the query tools over data that is not kept
/// (`query_data`, `query_file`) do with the workspace engine: carry out a load
/// plan or load an Iceberg folder, record a load in the table catalog, answer
/// a query over the temporary table they loaded, and name what the pool of
/// `load_files` connects to.
class LoadGate {
 public:
  /// The plan carried out on the engine's own connection.
  Result<ingest::IngestResult> load(const ingest::LoadRequest& request,
                                    const ingest::PlanLoad& plan);
  /// The Iceberg table folder at `path` loaded into the primary.
  Result<ingest::IngestResult> load_iceberg(const paths::CheckedPath& path,
                                            const iceberg::IcebergLoadRequest& request);

  /// Records the load in the table catalog. A failure is logged and fails
  /// nothing (the data is loaded); the answer is then the notice for the
  /// load's answer that says so (`tools::note_catalog_gap`).
  [[nodiscard]] std::optional<std::string> record_load(
      std::string_view table, std::string_view load_tool,
      const std::optional<std::string>& load_params, std::uint64_t row_count,
      const engine::ResolvedTarget& target);

  /// A load into the query tools' temporary table, given its request.
  using TempLoad = std::function<ingest::Expected<ingest::IngestResult>(ingest::LoadRequest)>;
  /// Loads into the query tools' temporary table (even in a read-only
  /// session: the table is the tool's own, in the ephemeral primary), runs
  /// the read-only SQL with the table name pointed at it, drops the table on
  /// every path and answers {"sql", "result", "stats"}.
  Result<Json> query_over_temp_table(std::string_view sql, std::string_view table,
                                     const TempLoad& load);

  /// The engine endpoint, for the connections of another pool.
  [[nodiscard]] Result<std::string> endpoint() const;
  /// The primary database file.
  [[nodiscard]] const std::filesystem::path& primary_file() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& persistent_file() const;

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<LoadGate> open(const OrvanDbServer& server, engine::Engine* engine) {
    return LoadGate(server, *engine);
  }
  LoadGate(const OrvanDbServer& server, engine::Engine& engine)
      : server_(server), engine_(engine) {}

  const OrvanDbServer& server_;
  engine::Engine& engine_;
};

}  // namespace rurezor::server
