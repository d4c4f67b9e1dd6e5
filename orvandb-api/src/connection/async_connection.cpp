/*
 * Opens an asynchronous connection over gRPC or the wire protocol and runs statements, queries and
 * transaction commands on it. A wire client goes through prepare, which creates the database as
 * the mode asks and then attaches it; a gRPC client skips both steps, since its configuration
 * carries the database. Later calls choose their path by the client held in transport_: commands
 * need the wire client and are refused over gRPC, while queries work on both and end in the same
 * AsyncResultSet.
 */
#include "orvandb/async_connection.hpp"

#include "async_grpc.hpp"
#include "database_setup.hpp"
#include "errors.hpp"
#include "orvandb/async_transport.hpp"
#include "orvandb/connection.hpp"

namespace orvandb {

namespace fs = std::filesystem;
namespace backend = core::protocol::backend;

using database_setup::path_text;

namespace {

// Every failure of a statement is returned unchanged; a failed DROP sends no
// CREATE.
asio::awaitable<Result<void>> run_setup(AsyncConnection& conn,
                                        std::vector<database_setup::Statement> statements,
                                        fs::path database) {
  for (const auto& statement : statements) {
    auto r = co_await conn.execute_command(statement.sql);
    if (r) continue;
    // stop_on decides whether the error ends the setup: a returned value is passed up at once and
    // the remaining statements are not sent, while an empty one lets the loop go on.
    if (auto stop = database_setup::stop_on(statement, std::move(r).error(),
                                            database_setup::Tolerance::None, database)) {
      co_return std::unexpected(std::move(*stop));
    }
  }
  co_return Result<void>{};
}

}  // namespace

// Takes a Result so that connect_with_auth can pass its outcome on unchecked; a failed client is
// returned here before any statement is sent. Creation comes before attaching, and an error in
// either step is returned in place of the connection.
asio::awaitable<Result<AsyncConnection>> AsyncConnection::prepare(Result<core::AsyncClient> client,
                                                                  fs::path database,
                                                                  CreateMode mode) {
  if (!client) co_return std::unexpected(std::move(client).error());
  AsyncConnection conn(std::move(*client), path_text(database));
  auto created = co_await conn.apply_create_mode(database, mode);
  if (!created) co_return std::unexpected(std::move(created).error());
  auto attached = co_await conn.attach_database(database);
  if (!attached) co_return std::unexpected(std::move(attached).error());
  co_return std::move(conn);
}

asio::awaitable<Result<AsyncConnection>> AsyncConnection::connect(
    std::string endpoint, fs::path database, CreateMode mode,
    std::optional<std::string> application_name) {
  auto opened = co_await async_transport::connect(std::move(endpoint), path_text(database),
                                                  std::move(application_name));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (auto* grpc = std::get_if<core::grpc::GrpcClient>(&*opened)) {
    // Nothing to create or attach: every query names the database itself.
    co_return AsyncConnection(std::move(*grpc), path_text(database));
  }
  co_return co_await prepare(std::move(std::get<core::AsyncClient>(*opened)), std::move(database),
                             mode);
}

asio::awaitable<Result<AsyncConnection>> AsyncConnection::connect_grpc(
    core::grpc::GrpcConfig config) {
  // Copied out first, because the next line moves config away and the connection still needs the
  // name afterwards.
  std::string database = config.database.value_or("");
  auto client = co_await async_grpc::connect(std::move(config));
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return AsyncConnection(std::move(*client), std::move(database));
}

asio::awaitable<Result<AsyncConnection>> AsyncConnection::connect_with_auth(
    std::string endpoint, fs::path database, CreateMode mode, std::string user,
    std::string password, std::optional<std::string> application_name) {
  auto client = co_await async_transport::connect_tcp_with_auth(
      std::move(endpoint), std::move(user), std::move(password), std::move(application_name));
  co_return co_await prepare(std::move(client), std::move(database), mode);
}

asio::awaitable<Result<std::uint64_t>> AsyncConnection::execute_command(std::string_view sql) {
  auto* wire = wire_client();
  // A null client here means the gRPC transport, and the command is refused before anything is
  // sent.
  if (wire == nullptr) {
    co_return std::unexpected(errors::feature_not_supported(std::string(errors::kGrpcReadOnly)));
  }
  auto messages = co_await wire->execute(sql);
  if (!messages) co_return std::unexpected(Error::from_client_error(std::move(messages).error()));
  const auto all = messages->all();
  co_return backend::rows_affected(all);
}

asio::awaitable<Result<void>> AsyncConnection::attach_database(const fs::path& database) {
  co_return co_await run_setup(*this, database_setup::attach_statements(database), database);
}

asio::awaitable<Result<void>> AsyncConnection::apply_create_mode(const fs::path& database,
                                                                 CreateMode mode) {
  co_return co_await run_setup(*this, database_setup::create_statements(database, mode), database);
}

asio::awaitable<Result<AsyncResultSet>> AsyncConnection::execute_query(std::string_view sql) {
  if (const auto* grpc = std::get_if<core::grpc::GrpcClient>(&transport_)) {
    // The query gets the configuration rather than the client, because each one opens its own
    // channel. It is named before it is awaited, for the compiler reason given in async_grpc.cpp.
    auto query = async_grpc::query(grpc->config(), std::string(sql));
    auto batches = co_await std::move(query);
    if (!batches) co_return std::unexpected(std::move(batches).error());
    co_return AsyncResultSet(std::move(*batches));
  }
  auto stream = co_await std::get<core::AsyncClient>(transport_).query_stream(sql, kQueryBatchRows);
  if (!stream) co_return std::unexpected(Error::from_client_error(std::move(stream).error()));
  co_return AsyncResultSet(std::move(*stream));
}

asio::awaitable<Result<Row>> AsyncConnection::fetch_one(std::string_view sql) {
  // Declared outside the block so that the row outlives the result set it came from, which is
  // destroyed at the closing brace before the function answers.
  std::optional<Row> first;
  {
    auto results = co_await execute_query(sql);
    if (!results) co_return std::unexpected(std::move(results).error());
    auto chunk = co_await results->next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    // A finished stream gives an empty optional and a batch may hold no rows; both leave first
    // unset and end in the conversion error below.
    if (*chunk && !(*chunk)->empty()) first.emplace(std::move((**chunk)[0]));
    // The result ends here: a wire stream still unfinished is dropped,
    // which cancels the statement and gives up the connection.
  }
  if (!first) co_return std::unexpected(errors::conversion("Query returned no rows"));
  co_return std::move(*first);
}

// Goes through execute_command, so it is refused over gRPC like the other commands; commit and
// rollback do the same. The affected-row count is dropped, as the caller only needs success or
// error.
asio::awaitable<Result<void>> AsyncConnection::begin_transaction() {
  auto r = co_await execute_command("BEGIN TRANSACTION");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AsyncConnection::commit() {
  auto r = co_await execute_command("COMMIT");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AsyncConnection::rollback() {
  auto r = co_await execute_command("ROLLBACK");
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Result<void>{};
}

}  // namespace orvandb
