#pragma once
// The blocking database connection: opened on an endpoint or an engine
// process, optionally creating its database file and attaching it so that
// unqualified names resolve inside it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/create_mode.hpp"
#include "orvandb/error.hpp"
#include "orvandb/process.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {

/// The user every connection of the system logs in as (no password).
inline constexpr std::string_view kInternalUser = "quenlo_internal_user";

/// Rows per chunk of a query result.
inline constexpr std::size_t kQueryBatchRows = 65'536;

/// The kind of an endpoint text, by its first characters (case-sensitive):
/// "https://" or "http://" is the gRPC query service, "qnl.pipe://" or two
/// leading backslashes a named pipe, anything else a TCP connection string.
enum class Transport : std::uint8_t { Grpc, NamedPipe, Tcp };

[[nodiscard]] Transport transport_from_endpoint(std::string_view endpoint) noexcept;

struct ConnectionConfig {
  std::string endpoint;
  /// The database file to create (per `create_mode`) and attach after connecting.
  std::optional<std::filesystem::path> database;
  std::optional<std::string> user = std::string(kInternalUser);
  std::optional<std::string> password;
  /// TCP only.
  std::optional<std::string> application_name;
  /// TCP only; the wire client has no connect time-out yet, so this is kept
  /// for callers but not applied.
  std::optional<std::chrono::milliseconds> connect_timeout;
  CreateMode create_mode = CreateMode::DoNotCreate;
  /// gRPC only: replaces the gRPC configuration's transfer mode.
  std::optional<core::grpc::TransferMode> transfer_mode;
};

namespace blocking_connection {
[[nodiscard]] ConnectionConfig default_config(std::string endpoint);
[[nodiscard]] ConnectionConfig with_database(ConnectionConfig config,
                                             std::filesystem::path database);
/// The alias a database file is attached under: its file stem ("db" when
/// the path has no usable file name).
[[nodiscard]] std::string attach_alias(const std::filesystem::path& database);
}  // namespace blocking_connection

/// One connection, used by one thread at a time.
class Connection {
 public:
  /// A connection string or endpoint text, the database file and what to do
  /// to it before attaching.
  [[nodiscard]] static Result<Connection> connect(std::string_view endpoint,
                                                  const std::filesystem::path& database,
                                                  CreateMode mode);
  /// On the PostgreSQL-protocol endpoint of an engine this program started.
  [[nodiscard]] static Result<Connection> make(const OrvanProcess& process,
                                               const std::filesystem::path& database,
                                               CreateMode mode);
  [[nodiscard]] static Result<Connection> open(const ConnectionConfig& config);
  [[nodiscard]] static Result<Connection> connect_endpoint(const core::Endpoint& endpoint,
                                                           const std::filesystem::path& database,
                                                           CreateMode mode);
  /// The gRPC query service at the configuration's endpoint (read-only).
  [[nodiscard]] static Result<core::grpc::GrpcClientSync> connect_grpc(
      const core::grpc::GrpcConfig& config);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs the statements of `mode` on the quoted path. CreateIfNotExists
  /// accepts an "already exists" SQLSTATE; CreateAndReplace ignores the DROP.
  [[nodiscard]] Result<void> apply_create_mode(const std::filesystem::path& database,
                                               CreateMode mode);
  /// ATTACH DATABASE "path" AS "stem", then SET search_path TO "stem", public.
  [[nodiscard]] Result<void> attach_database(const std::filesystem::path& database);

  /// One simple-query exchange; the affected-row count of its command tags.
  [[nodiscard]] Result<std::uint64_t> execute_on_transport(std::string_view sql);
  /// The SQL is sent unchanged: build it with the quoting helpers.
  [[nodiscard]] Result<std::uint64_t> execute_command(std::string_view sql);

  /// Runs a session setting (a `SET …` statement) unless it is the one last
  /// run here and nothing since could have changed the session: only single
  /// plain queries (SELECT, WITH, VALUES) went over the connection, and the
  /// server has sent nothing more and not closed it. Anything else sent here,
  /// or the wire client handed out, means the setting is run again.
  [[nodiscard]] Result<void> apply_setting(std::string_view statement);
  /// Whether apply_setting(statement) would send nothing now.
  [[nodiscard]] bool setting_in_force(std::string_view statement) const;

  /// Whether the statements sent from now on run read-only in the engine
  /// (its session setting default_transaction_read_only): one that would
  /// change any database fails there with 25006 and changes nothing. The
  /// setting goes out just before the next statement, and only when the
  /// engine's session holds the other value; change it outside transactions.
  void set_read_only(bool on) noexcept { read_only_ = on; }
  [[nodiscard]] bool read_only() const noexcept { return read_only_; }

  [[nodiscard]] Result<void> begin_transaction();
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();

  /// Starts the query; its error surfaces from the first `next_chunk`.
  [[nodiscard]] Result<ResultSet> execute_query(std::string_view sql);
  /// The same with wire chunks of at most `batch_rows` rows (at least 1),
  /// for a reader that works on each chunk while the next one is on its way.
  [[nodiscard]] Result<ResultSet> execute_query(std::string_view sql, std::size_t batch_rows);
  /// The first column of the first row as an integer; absent for NULL or a
  /// non-integer; Conversion "Query returned no rows" without a row.
  [[nodiscard]] Result<std::optional<std::int64_t>> fetch_scalar(std::string_view sql);
  /// The first row of the query.
  [[nodiscard]] Result<Row> fetch_one(std::string_view sql);

  /// The database path the connection was opened with, as UTF-8 text.
  [[nodiscard]] const std::optional<std::string>& database() const noexcept { return database_; }
  /// Whether the wire connection lost track of the server and must be discarded.
  [[nodiscard]] bool is_desynchronized() const;
  /// Cancels the statement running on this connection from any thread (a
  /// cancel request over a connection of its own); outlives the connection.
  [[nodiscard]] std::shared_ptr<const core::QueryCanceller> canceller() const noexcept;
  /// The wire client of a connection over the engine's wire protocol (TCP
  /// or a local socket); nullptr on a transport without COPY.
  [[nodiscard]] core::Client* wire_client() noexcept;

 private:
  struct Wire {
    core::Client client;
  };
  struct Grpc {
    core::grpc::GrpcClientSync client;
  };
  Connection(Wire wire, std::optional<std::string> database)
      : transport_(std::move(wire)), database_(std::move(database)) {}
  Connection(Grpc grpc, std::optional<std::string> database)
      : transport_(std::move(grpc)), database_(std::move(database)) {}
  [[nodiscard]] static Result<ResultSet> execute_grpc_query(const Grpc& grpc, std::string_view sql);
  [[nodiscard]] Result<void> prepare_database(const std::optional<std::filesystem::path>& database,
                                              CreateMode mode);

  std::variant<Wire, Grpc> transport_;
  std::optional<std::string> database_;
  // The setting apply_setting last ran, while nothing since can have undone
  // it; empty otherwise.
  std::string setting_in_force_;
  // Sends the read-only setting when the session holds the other value.
  [[nodiscard]] Result<void> send_read_only_mode();
  bool read_only_ = false;
  bool read_only_in_force_ = false;  // as the engine's session holds it
};

}  // namespace orvandb
