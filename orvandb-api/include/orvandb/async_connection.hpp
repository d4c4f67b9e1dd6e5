#pragma once
// The asynchronous database connection: a wire client whose database file
// was created (per `CreateMode`) and attached first on the search path. Every
// operation runs on the caller's task; statements on one connection run one
// after another under the wire connection's mutex.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvandb/async_result.hpp"
#include "orvandb/core/client/async_client.hpp"
#include "orvandb/create_mode.hpp"
#include "orvandb/error.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {

class AsyncConnection {
 public:
  /// Opens the transport of `endpoint`, applies `mode` to `database`, then
  /// attaches it. A connection is returned only fully prepared.
  static asio::awaitable<Result<AsyncConnection>> connect(std::string endpoint,
                                                          std::filesystem::path database,
                                                          CreateMode mode);
  /// The same over TCP as `user` with `password` (the endpoint is always read
  /// as host and port).
  static asio::awaitable<Result<AsyncConnection>> connect_with_auth(std::string endpoint,
                                                                    std::filesystem::path database,
                                                                    CreateMode mode,
                                                                    std::string user,
                                                                    std::string password);

  AsyncConnection(core::AsyncClient client, std::string database)
      : client_(std::move(client)), database_(std::move(database)) {}
  AsyncConnection(AsyncConnection&&) noexcept = default;
  AsyncConnection& operator=(AsyncConnection&&) noexcept = default;

  /// One simple query; the count of the first command tag whose last word
  /// is a number (0 when none is). Rows it returns are read and dropped.
  asio::awaitable<Result<std::uint64_t>> execute_command(std::string_view sql);
  /// ATTACH DATABASE "path" AS "stem", then SET search_path TO "stem", public.
  asio::awaitable<Result<void>> attach_database(const std::filesystem::path& database);
  /// The statements of `mode` on the quoted path; no error is tolerated, and
  /// CreateAndReplace creates only after its DROP succeeded.
  asio::awaitable<Result<void>> apply_create_mode(const std::filesystem::path& database,
                                                  CreateMode mode);
  /// Starts the query; its error surfaces from the first `next_chunk`.
  asio::awaitable<Result<AsyncResultSet>> execute_query(std::string_view sql);
  /// The first row of the query's first chunk. A result of 65,536 rows or
  /// more is cut off unfinished, which leaves the connection desynchronized.
  asio::awaitable<Result<Row>> fetch_one(std::string_view sql);

  asio::awaitable<Result<void>> begin_transaction();
  asio::awaitable<Result<void>> commit();
  asio::awaitable<Result<void>> rollback();

  /// The database path the connection was opened with ("" when none).
  [[nodiscard]] const std::string& database() const noexcept { return database_; }
  /// The wire client under the connection (for COPY).
  [[nodiscard]] core::AsyncClient& wire_client() noexcept { return client_; }
  /// The wire connection's state, or nothing while a task is using it.
  [[nodiscard]] std::optional<core::AsyncConnectionState> try_state() const {
    return client_.try_state();
  }

 private:
  static asio::awaitable<Result<AsyncConnection>> prepare(Result<core::AsyncClient> client,
                                                          std::filesystem::path database,
                                                          CreateMode mode);

  core::AsyncClient client_;
  std::string database_;
};

}  // namespace orvandb
