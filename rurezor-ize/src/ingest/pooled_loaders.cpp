#include "ingest/pooled_loaders.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "engine/sql_util.hpp"
#include "ingest/csv_loader.hpp"
#include "ingest/json_loader.hpp"
#include "orvandb/async_transaction.hpp"
#include "platform/log/log.hpp"

namespace rurezor::ingest {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::ingest");
  return logger;
}

// The pooled connection's target database is first on its search path: the
// table is named bare (always quoted, whatever the name).
std::string pooled_table(const LoadRequest& request) {
  return sql_util::target_table_name(std::nullopt, request.table);
}

}  // namespace

std::vector<std::string> pooled_create_statements(const LoadRequest& request,
                                                  const Columns& columns) {
  std::vector<std::string> out;
  const std::string table = pooled_table(request);
  if (request.replaces()) out.push_back(fmt::format("DROP TABLE IF EXISTS {}", table));
  std::vector<std::string> definitions;
  definitions.reserve(columns.size());
  for (const auto& c : columns) definitions.push_back(sql_util::column_ddl(c));
  out.push_back(
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", table, sql_util::join(definitions)));
  return out;
}

asio::awaitable<Expected<std::uint64_t>> send_statements(orvandb::AsyncConnection& connection,
                                                         std::span<const std::string> statements,
                                                         std::size_t counted_from) {
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto r = co_await connection.execute_command(statements[i]);
    if (!r) co_return std::unexpected(engine::to_mcp_error(std::move(r).error()));
    if (i >= counted_from) counted += *r;
  }
  co_return counted;
}

// A rollback that fails (the connection is gone, most often) leaves the
// connection for the pool to discard or roll back before it is handed out.
asio::awaitable<Expected<std::uint64_t>> in_pooled_transaction(orvandb::AsyncConnection& connection,
                                                               PooledSteps steps) {
  auto tx = co_await orvandb::AsyncTransaction::begin(connection);
  if (!tx) co_return std::unexpected(engine::to_mcp_error(std::move(tx).error()));
  auto done = co_await steps();
  if (!done) {
    if (auto rolled = co_await tx->rollback(); !rolled)
      log()->warn("rollback after error failed: {}", rolled.error().display());
    co_return std::unexpected(std::move(done).error());
  }
  if (auto committed = co_await tx->commit(); !committed)
    co_return std::unexpected(engine::to_mcp_error(std::move(committed).error()));
  co_return done;
}

asio::awaitable<Expected<IngestResult>> load_csv_file_pooled(orvandb::AsyncConnection& connection,
                                                             const paths::CheckedPath& path,
                                                             const LoadRequest& request) {
  co_return co_await load_pooled(
      connection, request, PooledMerge::Refused,
      [&](const LoadRequest& r) { return plan_csv_file(path.given(), r); });
}

asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request) {
  co_return co_await load_pooled(connection, request, PooledMerge::Refused,
                                 [&](const LoadRequest& r) { return plan_json_text(text, r); });
}

asio::awaitable<Expected<IngestResult>> load_json_file_pooled(orvandb::AsyncConnection& connection,
                                                              const paths::CheckedPath& path,
                                                              const LoadRequest& request) {
  auto file = JsonFile::read(path.given());
  if (!file) co_return std::unexpected(std::move(file).error());
  auto result = co_await load_pooled(connection, request, PooledMerge::Refused,
                                     [&](const LoadRequest& r) { return file->plan(r); });
  if (result) file->label(*result);
  co_return result;
}

}  // namespace rurezor::ingest
