#pragma once
// The asynchronous database connection: a wire client whose database file
// was created (per `CreateMode`) and attached first on the search path, or a
// read-only gRPC client whose queries name the database themselves. Every
// operation runs on the caller's task; statements on one wire connection run
// one after another under its mutex, gRPC queries side by side.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "orvandb/async_result.hpp"
#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/create_mode.hpp"
#include "orvandb/error.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {

class AsyncConnection {
 public:
  /// Opens the transport of `endpoint`, applies `mode` to `database`, then
  /// attaches it. A connection is returned only fully prepared. A gRPC
  /// endpoint sends nothing here: `mode` is not looked at and the database
  /// travels with each query. A wire connection names itself
  /// `application_name` at start-up when one is given.
  static asio::awaitable<Result<AsyncConnection>> connect(
      std::string endpoint, std::filesystem::path database, CreateMode mode,
      std::optional<std::string> application_name = {});
  /// The same over TCP as `user` with `password` (the endpoint is always read
  /// as host and port).
  static asio::awaitable<Result<AsyncConnection>> connect_with_auth(
      std::string endpoint, std::filesystem::path database, CreateMode mode, std::string user,
      std::string password, std::optional<std::string> application_name = {});

  /// The gRPC query service with a configuration of the caller's own (its
  /// transfer mode, headers, settings); the database is the configured one.
  static asio::awaitable<Result<AsyncConnection>> connect_grpc(core::grpc::GrpcConfig config);

  AsyncConnection(core::AsyncClient client, std::string database)
      : transport_(std::move(client)), database_(std::move(database)) {}
  AsyncConnection(core::grpc::GrpcClient client, std::string database)
      : transport_(std::move(client)), database_(std::move(database)) {}
  AsyncConnection(AsyncConnection&&) noexcept = default;
  AsyncConnection& operator=(AsyncConnection&&) noexcept = default;

  /// One simple query; the count of the first command tag whose last word
  /// is a number (0 when none is). Rows it returns are read and dropped.
  /// Refused on a gRPC connection without sending anything.
  asio::awaitable<Result<std::uint64_t>> execute_command(std::string_view sql);
  /// ATTACH DATABASE "path" AS "stem", then SET search_path TO "stem", public.
  asio::awaitable<Result<void>> attach_database(const std::filesystem::path& database);
  /// The statements of `mode` on the quoted path; no error is tolerated, and
  /// CreateAndReplace creates only after its DROP succeeded.
  asio::awaitable<Result<void>> apply_create_mode(const std::filesystem::path& database,
                                                  CreateMode mode);
  /// Starts the query; its error surfaces from the first `next_chunk`. On
  /// gRPC the query runs to its end on a channel of its own and its error
  /// is returned here.
  asio::awaitable<Result<AsyncResultSet>> execute_query(std::string_view sql);
  /// The first row of the query's first chunk. A wire result of 65,536 rows
  /// or more is cut off unfinished, which leaves the connection
  /// desynchronized.
  asio::awaitable<Result<Row>> fetch_one(std::string_view sql);

  asio::awaitable<Result<void>> begin_transaction();
  asio::awaitable<Result<void>> commit();
  asio::awaitable<Result<void>> rollback();

  /// The database path the connection was opened with ("" when none).
  [[nodiscard]] const std::string& database() const noexcept { return database_; }
  /// The wire client under the connection (for COPY); nullptr on gRPC.
  [[nodiscard]] core::AsyncClient* wire_client() noexcept {
    return std::get_if<core::AsyncClient>(&transport_);
  }
  [[nodiscard]] bool is_grpc() const noexcept {
    return std::holds_alternative<core::grpc::GrpcClient>(transport_);
  }
  /// The wire connection's state, or nothing while a task is using it. A
  /// gRPC connection keeps no session between queries: always between
  /// exchanges, outside a transaction.
  [[nodiscard]] std::optional<core::AsyncConnectionState> try_state() const {
    const auto* wire = std::get_if<core::AsyncClient>(&transport_);
    if (wire == nullptr) return core::AsyncConnectionState{.at_ready = true};
    return wire->try_state();
  }

 private:
  static asio::awaitable<Result<AsyncConnection>> prepare(Result<core::AsyncClient> client,
                                                          std::filesystem::path database,
                                                          CreateMode mode);

  std::variant<core::AsyncClient, core::grpc::GrpcClient> transport_;
  std::string database_;
};

}  // namespace orvandb
