/*
 * Runs the blocking connection: opens it over gRPC, a named pipe or TCP, sets up the database and
 * sends statements and queries. After a wire client connects, prepare_database creates and then
 * attaches the database before the connection is returned; gRPC instead carries the name in its
 * configuration. Commands funnel through execute_on_transport, which refuses gRPC and first brings
 * the session's read-only mode up to date. Two pieces of session state are remembered, the
 * read-only mode last sent and the last applied setting, and a call that might change the setting
 * must clear setting_in_force_ first.
 */
#include "orvandb/connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database_setup.hpp"
#include "errors.hpp"
#include "log.hpp"

#include "platform/sql/lexer.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb {

namespace fs = std::filesystem;

namespace {

// A single SELECT, WITH or VALUES statement: it cannot change the session's
// settings. Read by the lexer under both readings of strings, so a ";" inside
// a string or a comment counts for nothing and no reading hides a second
// statement. Anything else (a leading comment included) may change them.
bool is_plain_query(std::string_view sql) {
  using platform::sql::TokenKind;
  for (const auto strings : {platform::sql::Strings::Escaped, platform::sql::Strings::Plain}) {
    const auto tokens = platform::sql::lex(sql, strings);
    // A false answer is the cautious one: execute_query then forgets the remembered setting, and
    // apply_setting sends it again. Text without tokens, or whose first token is not a word,
    // therefore counts as not plain.
    if (tokens.empty() || tokens.front().kind != TokenKind::Word) return false;
    const std::string_view first = tokens.front().text(sql);
    if (!platform::ascii_iequals(first, "select") && !platform::ascii_iequals(first, "with") &&
        !platform::ascii_iequals(first, "values"))
      return false;
    // Only semicolons and comments may follow the first semicolon: "SELECT 1; -- done" passes,
    // "SELECT 1; SET x = 1" does not. Without a semicolon, end is tokens.end() and the second
    // search covers nothing.
    const auto end = std::find_if(tokens.begin(), tokens.end(), [](const platform::sql::Token& t) {
      return t.kind == TokenKind::Semicolon;
    });
    if (std::any_of(end, tokens.end(), [](const platform::sql::Token& t) {
          return t.kind != TokenKind::Semicolon && !t.is_comment();
        }))
      return false;
  }
  return true;
}

constexpr std::string_view kGrpcCreateRefused =
    "gRPC transport is read-only. Use CreateMode::DoNotCreate for gRPC connections.";

using database_setup::path_text;

// The result parts of one gRPC query, the first one already read.
class GrpcChunks final : public arrow_ipc::ChunkSource {
 public:
  GrpcChunks(core::grpc::QueryResultStream stream, std::optional<core::grpc::SharedBytes> first)
      : stream_(std::move(stream)) {
    first_.emplace(std::move(first));
  }

  // Hands out the stored first part once, then reads on from the stream. An empty optional marks
  // the end, and ended_ makes later calls repeat it without asking the stream again.
  Result<std::optional<core::grpc::SharedBytes>> next() override {
    if (first_) {
      auto first = std::move(*first_);
      first_.reset();
      if (!first) ended_ = true;
      return first;
    }
    if (ended_) return std::optional<core::grpc::SharedBytes>{};
    auto chunk = stream_.next_chunk();
    if (!chunk) return std::unexpected(Error::from_client_error(std::move(chunk).error()));
    if (!*chunk) ended_ = true;
    return std::move(*chunk);
  }

 private:
  core::grpc::QueryResultStream stream_;
  // The outer optional tells whether the first part is still to be delivered; the inner one is
  // empty when the stream ended before giving any part.
  std::optional<std::optional<core::grpc::SharedBytes>> first_;
  bool ended_ = false;
};

}  // namespace

// Compares prefixes only, and with their case; whatever matches none of them is taken as TCP, so
// "localhost:7000" needs no scheme. The escaped literal in the pipe test is two backslashes, the
// start of a Windows path such as \\.\pipe\name.
Transport transport_from_endpoint(std::string_view endpoint) noexcept {
  if (endpoint.starts_with("https://") || endpoint.starts_with("http://")) return Transport::Grpc;
  if (endpoint.starts_with("qnl.pipe://") || endpoint.starts_with("\\\\")) {
    return Transport::NamedPipe;
  }
  return Transport::Tcp;
}

namespace blocking_connection {

ConnectionConfig default_config(std::string endpoint) {
  ConnectionConfig c;
  c.endpoint = std::move(endpoint);
  return c;
}

ConnectionConfig with_database(ConnectionConfig config, fs::path database) {
  config.database = std::move(database);
  return config;
}

// Takes the last component of the path without its final extension: "/tmp/sales.v2.db/" gives
// "sales.v2". A leading dot starts no extension, so ".cache" stays whole. Paths that leave no
// usable name, such as "/" or "..", and stems that are not valid UTF-8 give "db". Two files with
// the same stem get the same alias.
std::string attach_alias(const fs::path& database) {
  // Both separators split components, so Windows paths name their file too.
  const std::string& text = database.native();
  std::string_view last;
  std::size_t end = text.size();
  // Walks back from the end, cutting one trailing separator or "." component per pass. For "dir/."
  // the first pass finds "." and sets end to 3, the second finds no separator and keeps "dir".
  while (true) {
    // end is tested for 0 so that end - 1 cannot wrap. begin is then 0 too and the part is empty,
    // which ends the loop for a path like "/".
    const std::size_t sep = text.find_last_of("/\\", end == 0 ? 0 : end - 1);
    const std::size_t begin = (sep == std::string::npos || end == 0) ? 0 : sep + 1;
    std::string_view part(text.data() + begin, end - begin);
    if (sep != std::string::npos && end > 0 && part.empty()) {
      end = sep;  // a trailing separator
      continue;
    }
    if (part == "." && sep != std::string::npos) {
      end = sep;  // "dir/." names dir
      continue;
    }
    last = part;
    break;
  }
  if (last.empty() || last == ".." || last == ".") return "db";
  std::string_view stem = last;
  const std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot > 0) stem = last.substr(0, dot);
  if (stem.empty() || !platform::utf8::is_valid(stem)) return "db";
  return std::string(stem);
}

}  // namespace blocking_connection

Result<Connection> Connection::connect(std::string_view endpoint, const fs::path& database,
                                       CreateMode mode) {
  auto config = blocking_connection::with_database(
      blocking_connection::default_config(std::string(endpoint)), database);
  config.create_mode = mode;
  return open(config);
}

Result<Connection> Connection::make(const OrvanProcess& process, const fs::path& database,
                                    CreateMode mode) {
  // Prefers the endpoint object the process already holds; only without one is its text form
  // fetched and handed to connect, which goes through open.
  if (const auto& endpoint = process.connection_endpoint()) {
    return connect_endpoint(*endpoint, database, mode);
  }
  auto text = process.endpoint();
  if (!text) return std::unexpected(std::move(text).error());
  return connect(*text, database, mode);
}

Result<Connection> Connection::connect_endpoint(const core::Endpoint& endpoint,
                                                const fs::path& database, CreateMode mode) {
  core::Config config;
  config.user = std::string(kInternalUser);
  config.own_user_server = true;
  auto client = core::Client::connect(endpoint, config);
  if (!client) return std::unexpected(Error::from_client_error(std::move(client).error()));
  Connection conn(Wire{std::move(*client)}, path_text(database));
  if (auto r = conn.prepare_database(database, mode); !r)
    return std::unexpected(std::move(r).error());
  return conn;
}

Result<Connection> Connection::open(const ConnectionConfig& config) {
  std::optional<std::string> database_text;
  if (config.database) database_text = path_text(*config.database);

  switch (transport_from_endpoint(config.endpoint)) {
    case Transport::Grpc:
      // Creating would need commands, which gRPC refuses, so the mode is rejected before a channel
      // is opened.
      if (config.create_mode != CreateMode::DoNotCreate) {
        return std::unexpected(errors::feature_not_supported(std::string(kGrpcCreateRefused)));
      }
      {
        auto grpc = core::grpc::GrpcConfig::from_endpoint(config.endpoint);
        grpc.database = database_text;
        if (config.transfer_mode) grpc.transfer_mode = *config.transfer_mode;
        auto client = connect_grpc(grpc);
        if (!client) return std::unexpected(std::move(client).error());
        return Connection(Grpc{std::move(*client)}, database_text);
      }

    case Transport::NamedPipe: {
      auto pipe_path = database_setup::pipe_path(config.endpoint);
      if (!pipe_path) return std::unexpected(std::move(pipe_path).error());
      core::Config wire;
      wire.own_user_server = true;
      if (config.user) wire.user = config.user;
      if (config.password) wire.password = config.password;
      auto client = core::Client::connect_named_pipe(*pipe_path, wire);
      if (!client) return std::unexpected(Error::from_client_error(std::move(client).error()));
      Connection conn(Wire{std::move(*client)}, database_text);
      if (auto r = conn.prepare_database(config.database, config.create_mode); !r) {
        return std::unexpected(std::move(r).error());
      }
      return conn;
    }

    case Transport::Tcp:
      break;
  }

  auto wire = core::Config::parse(config.endpoint);
  if (!wire) {
    return std::unexpected(Error::config(fmt::format("invalid endpoint: {}", wire.error())));
  }
  wire->own_user_server = true;
  // Fields set in config are laid over the parsed endpoint, so an explicit user, password or
  // application name wins over one written in the endpoint text.
  if (config.user) wire->user = config.user;
  if (config.password) wire->password = config.password;
  if (config.application_name) wire->application_name = config.application_name;
  // The database file is attached after connecting, never named at start-up;
  // a database part of the connection string itself is passed on as written.
  auto client = core::Client::connect_tcp(*wire);
  if (!client) return std::unexpected(Error::from_client_error(std::move(client).error()));
  Connection conn(Wire{std::move(*client)}, database_text);
  if (auto r = conn.prepare_database(config.database, config.create_mode); !r) {
    return std::unexpected(std::move(r).error());
  }
  return conn;
}

Result<core::grpc::GrpcClientSync> Connection::connect_grpc(const core::grpc::GrpcConfig& config) {
  auto client = core::grpc::GrpcClientSync::connect(config);
  if (!client) return std::unexpected(Error::from_client_error(std::move(client).error()));
  return std::move(*client);
}

// Without a database neither step runs and mode has no effect. A failed create returns before the
// attach, so the attach only follows a create step that passed or whose errors were tolerated.
Result<void> Connection::prepare_database(const std::optional<fs::path>& database,
                                          CreateMode mode) {
  if (!database) return {};
  if (auto r = apply_create_mode(*database, mode); !r) return r;
  return attach_database(*database);
}

namespace {

// Runs the statements in order, stopping at the first error that stop_on gives back. The tolerance
// passed here differs from the None of the asynchronous connection, so the two may treat the same
// server error differently.
Result<void> run_setup(Connection& conn, const std::vector<database_setup::Statement>& statements,
                       const fs::path& database) {
  for (const auto& statement : statements) {
    auto r = conn.execute_on_transport(statement.sql);
    if (r) continue;
    if (auto stop =
            database_setup::stop_on(statement, std::move(r).error(),
                                    database_setup::Tolerance::AlreadyExistsAndDrop, database)) {
      return std::unexpected(std::move(*stop));
    }
  }
  return {};
}

}  // namespace

Result<void> Connection::apply_create_mode(const fs::path& database, CreateMode mode) {
  return run_setup(*this, database_setup::create_statements(database, mode), database);
}

Result<void> Connection::attach_database(const fs::path& database) {
  return run_setup(*this, database_setup::attach_statements(database), database);
}

// Brings the server's read-only mode in line with read_only_, sending a SET only when the two
// differ. It talks to the client directly, because execute_on_transport calls this function and
// would call it again without end.
Result<void> Connection::send_read_only_mode() {
  auto* wire = std::get_if<Wire>(&transport_);
  if (!wire || read_only_ == read_only_in_force_) return {};
  auto r = wire->client.simple_query(read_only_ ? "SET default_transaction_read_only = on"
                                                : "SET default_transaction_read_only = off");
  if (!r) return std::unexpected(Error::from_client_error(std::move(r).error()));
  // Recorded only after success, so a failed SET is tried again before the next statement.
  read_only_in_force_ = read_only_;
  return {};
}

Result<std::uint64_t> Connection::execute_on_transport(std::string_view sql) {
  // Forgotten before anything can fail: the statement may change the setting, and a ROLLBACK may
  // undo it. apply_setting stores its text again after its own statement succeeds.
  setting_in_force_.clear();
  // Refused before anything is sent: the gRPC service answers queries only.
  if (std::holds_alternative<Grpc>(transport_)) {
    return std::unexpected(errors::feature_not_supported(std::string(errors::kGrpcReadOnly)));
  }
  if (auto mode = send_read_only_mode(); !mode) return std::unexpected(std::move(mode).error());
  auto& wire = std::get<Wire>(transport_);
  auto r = wire.client.simple_query(sql);
  if (!r) return std::unexpected(Error::from_client_error(std::move(r).error()));
  return *r;
}

core::Client* Connection::wire_client() noexcept {
  // Whatever its holder sends is unknown here. A failed read-only setting
  // fails the holder's first statement, or leaves it read-only.
  setting_in_force_.clear();
  (void)send_read_only_mode();
  auto* wire = std::get_if<Wire>(&transport_);
  return wire ? &wire->client : nullptr;
}

Result<std::uint64_t> Connection::execute_command(std::string_view sql) {
  return execute_on_transport(sql);
}

Result<void> Connection::begin_transaction() {
  if (auto r = execute_on_transport("BEGIN TRANSACTION"); !r) return std::unexpected(r.error());
  return {};
}

Result<void> Connection::commit() {
  if (auto r = execute_on_transport("COMMIT"); !r) return std::unexpected(r.error());
  return {};
}

Result<void> Connection::rollback() {
  if (auto r = execute_on_transport("ROLLBACK"); !r) return std::unexpected(r.error());
  return {};
}

// Skips a statement known to be in force, which saves a round trip when the same setting is
// applied repeatedly. The match is by exact text, so "SET x = 1" and "set x = 1" count as
// different.
Result<void> Connection::apply_setting(std::string_view statement) {
  if (setting_in_force(statement)) return {};
  if (auto r = execute_on_transport(statement); !r) return std::unexpected(std::move(r).error());
  setting_in_force_ = std::string(statement);
  return {};
}

// The empty test matters because a cleared setting_in_force_ is itself empty and would match an
// empty statement. The client must also report itself quiet; otherwise apply_setting goes on to
// execute_on_transport.
bool Connection::setting_in_force(std::string_view statement) const {
  const auto* wire = std::get_if<Wire>(&transport_);
  return wire && !statement.empty() && setting_in_force_ == statement && wire->client.is_quiet();
}

Result<ResultSet> Connection::execute_query(std::string_view sql) {
  return execute_query(sql, kQueryBatchRows);
}

Result<ResultSet> Connection::execute_query(std::string_view sql, std::size_t batch_rows) {
  // Only a plain query leaves the remembered setting standing. This is checked before anything is
  // sent, so a query that fails has already cleared it.
  if (!is_plain_query(sql)) setting_in_force_.clear();
  if (auto* grpc = std::get_if<Grpc>(&transport_)) return execute_grpc_query(*grpc, sql);
  if (auto mode = send_read_only_mode(); !mode) return std::unexpected(std::move(mode).error());
  auto& wire = std::get<Wire>(transport_);
  auto stream = wire.client.query_stream(sql, batch_rows);
  if (!stream) return std::unexpected(Error::from_client_error(std::move(stream).error()));
  return ResultSet(std::move(*stream), wire.client.canceller());
}

Result<ResultSet> Connection::execute_grpc_query(const Grpc& grpc, std::string_view sql) {
  // Every query travels on a channel of its own, opened from the kept
  // configuration.
  auto client = connect_grpc(grpc.client.config());
  if (!client) return std::unexpected(std::move(client).error());
  auto stream = client->execute_query(sql);
  if (!stream) return std::unexpected(Error::from_client_error(std::move(stream).error()));
  // The engine's answer up to the first result part: its errors surface here.
  auto first = stream->next_chunk();
  if (!first) return std::unexpected(Error::from_client_error(std::move(first).error()));
  // The part already read goes in front of the stream, so the decoder sees the whole result from
  // its start.
  auto source = std::make_unique<GrpcChunks>(std::move(*stream), std::move(*first));
  auto batches = arrow_ipc::decode_result_stream(std::move(source));
  if (!batches) return std::unexpected(std::move(batches).error());
  return ResultSet(std::move(*batches));
}

Result<std::optional<std::int64_t>> Connection::fetch_scalar(std::string_view sql) {
  auto results = execute_query(sql);
  if (!results) return std::unexpected(std::move(results).error());
  return result::first_integer(std::move(*results));
}

Result<Row> Connection::fetch_one(std::string_view sql) {
  auto results = execute_query(sql);
  if (!results) return std::unexpected(std::move(results).error());
  return std::move(*results).first_row();
}

// Asks the wire client; a gRPC connection answers false, as each of its queries has a channel of
// its own.
bool Connection::is_desynchronized() const {
  const auto* wire = std::get_if<Wire>(&transport_);
  return wire && wire->client.is_desynchronized();
}

std::shared_ptr<const core::QueryCanceller> Connection::canceller() const noexcept {
  return std::get<Wire>(transport_).client.canceller();
}

}  // namespace orvandb
