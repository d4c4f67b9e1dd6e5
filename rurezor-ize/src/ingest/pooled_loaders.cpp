#include "ingest/pooled_loaders.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "engine/json_batches.hpp"
#include "engine/json_inserts.hpp"
#include "engine/sql_util.hpp"
#include "engine/table_definition_query.hpp"
#include "engine/type_names.hpp"
#include "ingest/csv_loader.hpp"
#include "ingest/json_loader.hpp"
#include "ingest/pooled_arrow.hpp"
#include "orvandb/async_arrow_inserter.hpp"
#include "orvandb/async_transaction.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "schema/inference.hpp"
#include "schema/json_text.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::ingest");
  return logger;
}

// The pooled connection's target database is first on its search path: the
// table is named bare (always quoted, whatever the name).
std::string pooled_table(const LoadRequest& request) {
  return sql_util::target_table_name(std::nullopt, request.table);
}

Expected<void> check_types(std::span<const InferredColumn> columns) {
  if (columns.empty())
    return std::unexpected(McpError{ErrorCode::EmptyData, "No columns to create table from", {}});
  for (const auto& c : columns) {
    if (!engine::is_known_type_name(c.type_name))
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Unknown type '{}' for column '{}'", c.type_name, c.name)));
  }
  return {};
}

// The target's columns, read on the pooled connection (inside the load's
// transaction, so that a table it created is seen).
asio::awaitable<orvandb::Result<orvandb::TableDefinition>> pooled_definition(
    orvandb::AsyncConnection& connection, std::string_view table) {
  auto query = engine::TableDefinitionQuery::of(table);
  if (!query) co_return std::unexpected(std::move(query).error());
  auto results = co_await connection.execute_query(query->sql());
  if (!results) co_return std::unexpected(std::move(results).error());
  for (;;) {
    auto chunk = co_await results->next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    for (const auto& row : **chunk) query->add(row);
  }
  co_return std::move(*query).finish();
}

// The create statements, then the rows: as Arrow batches through the bulk
// COPY when every value lands exactly, else in multi-row INSERTs, each
// built just before it is sent; the rows the engine reports.
asio::awaitable<Expected<std::uint64_t>> send_json_rows(orvandb::AsyncConnection& connection,
                                                        std::span<const std::string> create,
                                                        std::string_view table,
                                                        std::span<const InferredColumn> columns,
                                                        std::span<const Json> rows) {
  if (auto made = co_await send_statements(connection, create, create.size()); !made)
    co_return std::unexpected(std::move(made).error());
  auto definition = co_await pooled_definition(connection, table);
  if (!definition) co_return std::unexpected(engine::to_mcp_error(std::move(definition).error()));
  if (auto batches = engine::JsonBatches::plan(*definition, columns, rows)) {
    auto inserter = orvandb::AsyncArrowInserter::make(connection, batches->definition());
    if (!inserter) co_return std::unexpected(engine::to_mcp_error(std::move(inserter).error()));
    auto sent = co_await stream_batches(
        *inserter, batches->schema(),
        [&]() -> Expected<std::optional<platform::arrow::RecordBatch>> { return batches->next(); });
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto copied = co_await std::move(*inserter).execute();
    if (!copied) co_return std::unexpected(engine::to_mcp_error(std::move(copied).error()));
    co_return *copied;
  }
  engine::JsonInserts inserts(table, columns, rows);
  std::uint64_t counted = 0;
  while (auto statement = inserts.next()) {
    auto r = co_await connection.execute_command(*statement);
    if (!r) co_return std::unexpected(engine::to_mcp_error(std::move(r).error()));
    counted += *r;
  }
  co_return counted;
}

McpError merge_refused() {
  return McpError::make(ErrorCode::InvalidArgument,
                        "Merge loads are not supported on pooled connections");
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

namespace {

// Infers the columns of parsed records, creates the table and sends the
// rows, in one transaction.
asio::awaitable<Expected<IngestResult>> load_parsed_pooled(orvandb::AsyncConnection& connection,
                                                           const Json& records,
                                                           const LoadRequest& request,
                                                           Clock::time_point started) {
  auto columns = schema::infer_json_records(records);
  if (!columns) co_return std::unexpected(std::move(columns).error());
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(*columns), *request.schema);
    if (!overridden) co_return std::unexpected(std::move(overridden).error());
    columns = std::move(overridden);
  }
  if (auto ok = check_names(request, *columns); !ok)
    co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_types(*columns); !ok) co_return std::unexpected(std::move(ok).error());
  IngestResult result;
  result.stats.schema_inference_ms = whole_ms_since(started);
  result.stats.operation = "load_data";
  result.stats.table = request.table;
  result.stats.file_format = "json";

  const auto create = pooled_create_statements(request, *columns);
  const std::string table = pooled_table(request);
  const auto& values = records.get_ref<const Json::array_t&>();
  auto rows = co_await in_pooled_transaction(
      connection, [&] { return send_json_rows(connection, create, table, *columns, values); });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  result.rows = *rows;
  result.stats.rows = *rows;
  result.columns = std::move(*columns);
  result.stats.elapsed_ms = whole_ms_since(started);
  co_return result;
}

}  // namespace

asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request) {
  if (request.is_merge()) co_return std::unexpected(merge_refused());
  const auto started = Clock::now();
  auto parsed = schema::parse_json(text, {.refuse_nul = true});
  if (!parsed) co_return std::unexpected(schema::invalid_json_array(parsed.error()));
  auto result = co_await load_parsed_pooled(connection, *parsed, request, started);
  if (!result) co_return result;
  result->stats.bytes_read = text.size();
  if (text.size() > kLargeInlineThreshold) result->stats.warning = std::string(kLargeInlineWarning);
  co_return result;
}

asio::awaitable<Expected<IngestResult>> load_json_file_pooled(orvandb::AsyncConnection& connection,
                                                              const paths::CheckedPath& path,
                                                              const LoadRequest& request) {
  const std::filesystem::path file{path.given()};
  auto text = read_text_file(file);
  if (!text) co_return std::unexpected(cannot_read_file(text.error()));
  const bool is_array = platform::utf8::trim_white_space(*text).starts_with('[');
  auto result = co_await [&]() -> asio::awaitable<Expected<IngestResult>> {
    if (is_array) co_return co_await load_json_records_pooled(connection, *text, request);
    auto records = jsonl_records(*text);
    if (!records) co_return std::unexpected(std::move(records).error());
    std::string().swap(*text);
    if (request.is_merge()) co_return std::unexpected(merge_refused());
    // Judged as the text of their array would be, without writing it.
    if (auto fault = schema::fault_when_read_back(*records, {.refuse_nul = true}))
      co_return std::unexpected(schema::invalid_json_array(*fault));
    co_return co_await load_parsed_pooled(connection, *records, request, Clock::now());
  }();
  if (!result) co_return std::unexpected(std::move(result).error());
  result->stats.operation = "load_file";
  result->stats.file_format = is_array ? "json" : "jsonl";
  result->stats.bytes_read = file_size_or_zero(file);
  result->stats.warning.reset();
  co_return result;
}

}  // namespace rurezor::ingest
