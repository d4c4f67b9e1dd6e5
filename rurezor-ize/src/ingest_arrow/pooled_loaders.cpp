#include "ingest_arrow/pooled_loaders.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/sql_util.hpp"
#include "ingest/pooled_loaders.hpp"
#include "ingest/pooled_runner.hpp"
#include "ingest_arrow/arrow_loader.hpp"
#include "ingest_arrow/parquet_loader.hpp"
#include "ingest_arrow/reading.hpp"

namespace rurezor::ingest_arrow {
namespace {

using errors::ErrorCode;
using errors::McpError;
using ingest::Expected;
using ingest::IngestResult;
using Clock = std::chrono::steady_clock;

// The pooled connection's target database is first on its search path.
std::string bare_table(const ingest::LoadRequest& request) {
  return sql_util::target_table_name(std::nullopt, request.table);
}

IngestResult filled(const ingest::LoadRequest& request, std::string_view format,
                    schema::Columns columns, std::uint64_t rows, std::uint64_t bytes,
                    Clock::time_point started) {
  IngestResult result;
  result.rows = rows;
  result.columns = std::move(columns);
  result.stats.operation = "load_file";
  result.stats.table = request.table;
  result.stats.file_format = std::string(format);
  result.stats.rows = rows;
  result.stats.schema_inference_ms = 0;
  result.stats.bytes_read = bytes;
  result.stats.elapsed_ms = ingest::whole_ms_since(started);
  return result;
}

}  // namespace

asio::awaitable<Expected<IngestResult>> load_parquet_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request) {
  const auto started = Clock::now();
  auto resolved = resolve_input_path(path);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  auto columns = ingest::run_file_task(
      [canonical = resolved->canonical, overrides = request.schema]() mutable {
        return infer_parquet_file_schema(std::move(canonical), std::move(overrides));
      });
  if (!columns) co_return std::unexpected(std::move(columns).error());
  if (auto ok = ingest::check_names(request, columns->effective); !ok)
    co_return std::unexpected(std::move(ok).error());

  const bool replace = request.replaces();
  const std::string table = bare_table(request);
  std::vector<std::string> statements;
  if (replace) statements.push_back(fmt::format("DROP TABLE IF EXISTS {}", table));
  statements.push_back(parquet_load_sql(request.table, resolved->canonical,
                                        parquet_select_list(columns->file, columns->effective),
                                        replace, std::nullopt));
  auto loaded = co_await ingest::in_pooled_transaction(connection, [&] {
    return ingest::send_statements(connection, statements, statements.size() - 1);
  });
  if (!loaded) co_return std::unexpected(std::move(loaded).error());

  std::uint64_t rows = *loaded;
  if (replace) {
    // After COMMIT: a failure here is reported although the rows stay loaded.
    auto counted = co_await connection.fetch_one(fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!counted) co_return std::unexpected(engine::to_mcp_error(std::move(counted).error()));
    auto n = row_count_cell(*counted);
    if (!n)
      co_return std::unexpected(McpError::make(ErrorCode::InternalError,
                                               "Could not read row count after parquet ingest"));
    rows = *n;
  }
  co_return filled(request, "parquet", std::move(columns->effective), rows, resolved->size,
                   started);
}

asio::awaitable<Expected<IngestResult>> load_arrow_ipc_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request) {
  co_return co_await ingest::load_pooled(
      connection, request, ingest::PooledMerge::Replaces, [&](const ingest::LoadRequest& r) {
        return ingest::run_file_task(
            [&] { return plan_arrow_ipc_file(path.given(), r, BatchlessFile::Refused); });
      });
}

}  // namespace rurezor::ingest_arrow
