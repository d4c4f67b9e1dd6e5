/*
 * Serves read-only SQL over gRPC as three server-streaming methods that work on raw message
 * buffers. A query passes the peer check, is split and classified by the router, then runs on a
 * connection of its own while its rows are encoded into parts. Depending on the transfer mode the
 * parts go straight to the client or are gathered into chunks in the query store, from which the
 * two follow-up methods answer by query id. QueryServer::start gives the service its bound address
 * once the server is up; shutdown raises a stop flag that running queries poll between data
 * chunks.
 */
#include "grpc/query_service.hpp"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "engine/handles.hpp"
#include "grpc/call_messages.hpp"
#include "grpc/cancel_watch.hpp"
#include "grpc/peer_address.hpp"
#include "grpc/query_store.hpp"
#include "grpc/result_parts.hpp"
#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/grpc/config.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "platform/peer_owner.hpp"
#include "process/log.hpp"
#include "server/failure_answer.hpp"
#include "sql/quote.hpp"

namespace orvand::grpc_service {

namespace pb = orvandb::core::grpc;
namespace state = orvandb::core::protocol::sqlstate;

namespace {

constexpr std::size_t kMaxMessage = pb::kMaxMessageSize;
// Rows gathered into one result part.
constexpr idx_t kRowsPerPart = 65'536;
// Parts gathered into one chunk of an Async or Adaptive result.
constexpr std::size_t kPartsPerChunk = 2;

constexpr std::string_view kForeignPeer =
    "this engine serves only the operating-system user who runs it";

constexpr std::string_view kReadOnly =
    "the gRPC query service is read-only: only queries are accepted";

// Formats two 64-bit draws as a version 4 UUID. The fixed 4 is the version digit; the fourth group
// keeps 14 random bits and sets the top bit, so 0x0000 becomes 8000 and 0x3fff becomes bfff. The
// generator is shared by all calls, hence the lock.
std::string new_query_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  const std::uint64_t a = rng();
  const std::uint64_t b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
}

// Looks the key up in the client's metadata, a sorted multimap. When a key was sent more than
// once, the loop runs through its entries and the last one is returned; a key that was not sent
// gives nullopt, while an empty value gives an empty string.
std::optional<std::string> metadata_value(const ::grpc::ServerContext& ctx, std::string_view key) {
  const auto& md = ctx.client_metadata();
  std::optional<std::string> value;
  for (auto it = md.lower_bound(::grpc::string_ref(key.data(), key.size()));
       it != md.end() && it->first == ::grpc::string_ref(key.data(), key.size()); ++it) {
    value = std::string(it->second.data(), it->second.size());
  }
  return value;
}

// Holds the handlers and what they share across gRPC's threads: the stored results, the stop flag,
// the session counter and the bound address. Each of the three handlers checks the caller's socket
// before it decodes the request.
class Service final : public ::grpc::Service {
 public:
  Service(engine::Engine& engine, server::StatementRouter& router, ServiceOptions options)
      : engine_(engine),
        router_(router),
        options_(options),
        store_(options.keep_results, options.max_kept_bytes) {
    using Handler =
        ::grpc::internal::ServerStreamingHandler<Service, ::grpc::ByteBuffer, ::grpc::ByteBuffer>;
    using Method = ::grpc::internal::RpcServiceMethod;
    constexpr auto kind = ::grpc::internal::RpcMethod::SERVER_STREAMING;
    AddMethod(new Method(pb::kExecuteQueryPath.data(), kind,
                         new Handler(std::mem_fn(&Service::execute_query), this)));
    AddMethod(new Method(pb::kGetQueryInfoPath.data(), kind,
                         new Handler(std::mem_fn(&Service::get_query_info), this)));
    AddMethod(new Method(pb::kGetQueryResultPath.data(), kind,
                         new Handler(std::mem_fn(&Service::get_query_result), this)));
  }

  // Nothing lowers the flag again. It does not interrupt DuckDB: run_select sees it before it
  // fetches its next chunk.
  void stop() { stopping_.store(true); }

  // The listening address, known once the server is bound; the owner check
  // of every call needs it to find the caller's socket.
  void bound_to(const sockaddr_in& local) {
    std::lock_guard lock(local_mutex_);
    local_ = local;
  }

 private:
  using Writer = ::grpc::ServerWriter<::grpc::ByteBuffer>;

  // Every local user can reach a loopback port, and a call runs with the
  // engine's rights (its file readers see what the engine's user sees), so a
  // call is served only when the caller's socket belongs to that user or root.
  // An owner that cannot be told is refused, not guessed.
  std::optional<::grpc::Status> refuse_foreign_peer(const ::grpc::ServerContext& ctx) const {
    sockaddr_in local{};
    {
      std::lock_guard lock(local_mutex_);
      local = local_;
    }
    const auto peer = ipv4_peer(ctx.peer());
    // Both ends are needed to pick out the one connection; a peer that is not IPv4 yields no
    // socket and falls through to the refusal.
    const auto socket = peer ? platform::tcp_socket_between(*peer, local) : std::nullopt;
    if (socket && platform::is_same_user(socket->uid)) return std::nullopt;
    process::log_warn("connection-refused", {{"listener", "grpc"}, {"reason", "other user"}});
    return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, std::string(kForeignPeer));
  }

  static bool send(Writer* writer, const pb::ExecuteQueryResponse& m) {
    return writer->Write(to_buffer(pb::encode(m)));
  }

  ::grpc::Status execute_query(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* request,
                               Writer* writer) {
    // Peer, request, output format and statement count are settled before a connection is opened,
    // so a call refused for one of these costs the engine none.
    if (auto refused = refuse_foreign_peer(*ctx)) return *refused;
    auto query = decode_request<pb::QueryParam>(*request);
    if (!query) return query.error();
    const auto mode = static_cast<pb::TransferMode>(query->transfer_mode);
    if (query->output_format != static_cast<std::int32_t>(pb::OutputFormat::ArrowIpc)) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                            "only the Arrow IPC output format is served");
    }
    std::optional<std::string> database;
    // The first attached database wins over the x-orvan-database header; further entries in the
    // list are not looked at.
    if (!query->attached_databases.empty()) database = query->attached_databases.front().path;
    if (!database) database = metadata_value(*ctx, "x-orvan-database");
    const std::uint64_t id = next_session_.fetch_add(1);
    process::log_info("grpc-query", {{"call", id}, {"mode", pb::to_string(mode)}});

    auto statements = router_.split(query->query);
    if (auto* refused = std::get_if<engine::Refuse>(&statements)) {
      return sql_error(::grpc::StatusCode::UNKNOWN, refused->sqlstate, refused->message);
    }
    auto& list = std::get<std::vector<std::string>>(statements);
    // An empty list is refused here too, so front() below is valid.
    if (list.size() != 1) {
      auto refused = router_.several_statements(list.size());
      return sql_error(::grpc::StatusCode::UNKNOWN, refused.sqlstate, refused.message);
    }
    // Statements the shim carries out itself change databases or the
    // session: none of them is a query.
    if (router_.handled_by_shim(list.front())) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, std::string(kReadOnly));
    }

    auto raw = engine_.connect();
    if (!raw) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "no engine connection");
    // Declared before scope and therefore destroyed after it: the session scope ends while its
    // connection is still open.
    engine::ConnectionOwner conn(*raw);
    const auto busy = engine_.helpers().busy();
    // No socket of its own (gRPC++ holds it): the call counts as no client
    // process, so it never reaches another session's private databases.
    auto scope = router_.open_session(conn.get(), id, -1);
    if (!scope) return ::grpc::Status(::grpc::StatusCode::INTERNAL, scope.error());

    if (database) {
      if (auto s = attach_read_only(**scope, conn.get(), *database); !s.ok()) return s;
    }
    auto outcome = (*scope)->dispatch(conn.get(), list.front(), engine::TxnMode::Autocommit);
    if (auto* refused = std::get_if<engine::Refuse>(&outcome)) {
      return sql_error(::grpc::StatusCode::UNKNOWN, refused->sqlstate, refused->message);
    }
    if (auto* failed = std::get_if<engine::Failed>(&outcome)) {
      return mapped(**scope, failed->type, failed->message);
    }
    auto* run = std::get_if<engine::Run>(&outcome);
    // Tested after dispatch because its outcome carries the statement's class; whatever is not a
    // SELECT to run is answered as a refused write.
    if (!run || run->cls != engine::StatementClass::Select) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, std::string(kReadOnly));
    }
    return run_select(*ctx, **scope, conn.get(), *run, mode, writer);
  }

  ::grpc::Status attach_read_only(server::SessionScope& scope, duckdb_connection conn,
                                  const std::string& path) {
    // The alias is the file name without its last extension: "/data/sales.duckdb" attaches as
    // sales, "/data/a.b.db" as a.b. Quoting it keeps such a dot from being read as a separator.
    std::string alias = std::filesystem::path(path).stem().string();
    if (alias.empty()) alias = "db";
    // The order matters: the search path can only name the alias once the attach has succeeded, so
    // the first refusal or failure ends the loop.
    const std::string statements[] = {
        fmt::format("ATTACH DATABASE {} AS {} (READ_ONLY)", sql::quote_identifier(path),
                    sql::quote_identifier(alias)),
        fmt::format("SET search_path TO {}, public", sql::quote_identifier(alias)),
    };
    for (const auto& text : statements) {
      auto outcome = scope.dispatch(conn, text, engine::TxnMode::Autocommit);
      if (auto* refused = std::get_if<engine::Refuse>(&outcome)) {
        return sql_error(::grpc::StatusCode::UNKNOWN, refused->sqlstate, refused->message);
      }
      if (auto* failed = std::get_if<engine::Failed>(&outcome)) {
        return mapped(scope, failed->type, failed->message);
      }
      if (auto* run = std::get_if<engine::Run>(&outcome)) {
        engine::ResultOwner r;
        if (duckdb_query(conn, run->sql.c_str(), r.out()) != DuckDBSuccess) {
          return mapped(scope, duckdb_result_error_type(r.get()), duckdb_result_error(r.get()));
        }
      }
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status mapped(server::SessionScope& scope, duckdb_error_type type,
                        std::string_view text) {
    // An interrupt arrives here as an ordinary engine error, so it is picked out first and
    // answered as a cancellation, just as cancelled() does.
    if (type == DUCKDB_ERROR_INTERRUPT) {
      return sql_error(::grpc::StatusCode::CANCELLED, state::kQueryCanceled,
                       "canceling statement due to user request");
    }
    const sql::MappedError m =
        server::failure_answer(&scope, scope.take_failed_in_engine(), type, text);
    process::log_info("grpc-query-error", {{"sqlstate", m.sqlstate}});
    return sql_error(::grpc::StatusCode::UNKNOWN, m.sqlstate, m.message);
  }

  ::grpc::Status run_select(::grpc::ServerContext& ctx, server::SessionScope& scope,
                            duckdb_connection conn, const engine::Run& run, pb::TransferMode mode,
                            Writer* writer) {
    duckdb_prepared_statement raw = nullptr;
    const bool prepared_ok = duckdb_prepare(conn, run.sql.c_str(), &raw) == DuckDBSuccess;
    // DuckDB can hand back a statement even when preparing fails: it carries the error text and
    // still has to be destroyed, so the owner takes it before the check.
    const engine::PreparedOwner prepared(raw);
    if (!prepared_ok) {
      const char* e = prepared ? duckdb_prepare_error(prepared.get()) : nullptr;
      return mapped(scope, DUCKDB_ERROR_INVALID, e ? e : "could not prepare the statement");
    }
    // The watch starts only now, so an early end of the call interrupts executing and fetching,
    // not preparing. As a local of this function it joins its thread on return, before
    // execute_query lets go of the connection it interrupts.
    CancelWatch watch(ctx, conn);
    engine::ResultOwner owner;
    duckdb_result* result = owner.out();
    if (duckdb_execute_prepared_streaming(prepared.get(), result) != DuckDBSuccess) {
      if (watch.cancelled()) return cancelled();
      return mapped(scope, duckdb_result_error_type(result), duckdb_result_error(result));
    }

    pb::QueryResultSchema schema;
    std::vector<std::string> names;
    describe_result(scope, result, schema, names);
    auto parts = open_result_parts(*result, names);
    if (!parts) return ::grpc::Status(::grpc::StatusCode::INTERNAL, parts.error());

    // The header goes out before the fetch loop in each mode, so the client learns the columns
    // even when no row follows.
    if (!send(writer, pb::ExecuteQueryResponse{pb::QueryResultHeader{std::move(schema)}, false})) {
      return cancelled();
    }
    const bool keep = mode == pb::TransferMode::Async || mode == pb::TransferMode::Adaptive;
    auto stored = std::make_shared<StoredQuery>();
    stored->id = new_query_id();
    std::vector<std::string> chunk;
    idx_t rows_in_part = 0;

    // Takes the bytes encoded since the last call and resets the row count. Without keep they are
    // written to the client at once; with keep they are added to chunk, which moves into stored
    // when end_of_chunk is set. The stream is ended before the bytes are taken, so that its end
    // belongs to the chunk being closed.
    auto flush_part = [&](bool end_of_chunk) -> ::grpc::Status {
      if (keep && end_of_chunk) {
        if (auto r = (*parts)->end_stream(); !r) {
          return ::grpc::Status(::grpc::StatusCode::INTERNAL, r.error());
        }
      }
      std::string bytes = (*parts)->take();
      rows_in_part = 0;
      if (bytes.empty()) return ::grpc::Status::OK;
      if (!keep) {
        auto part = std::make_shared<const std::string>(std::move(bytes));
        if (!writer->Write(part_buffer<pb::ExecuteQueryResponse>(std::move(part)))) {
          return cancelled();
        }
        return ::grpc::Status::OK;
      }
      stored->bytes += bytes.size();
      chunk.push_back(std::move(bytes));
      if (end_of_chunk) stored->chunks.push_back(std::exchange(chunk, {}));
      return ::grpc::Status::OK;
    };

    while (true) {
      // Both flags are looked at once per chunk. A stop takes effect when the running fetch
      // returns, while a cancelled call also interrupts the fetch itself.
      if (stopping_.load() || watch.cancelled()) return cancelled();
      const engine::ChunkOwner data(duckdb_fetch_chunk(*result));
      // A null chunk means that the rows are used up or that the fetch failed; the checks after
      // the loop tell which.
      if (!data.get()) break;
      const idx_t n = duckdb_data_chunk_get_size(data.get());
      auto added = (*parts)->add(data.get());
      if (!added) return ::grpc::Status(::grpc::StatusCode::INTERNAL, added.error());
      stored->row_count += n;
      rows_in_part += n;
      // Parts are cut at data chunk boundaries and may run over the limit. With DuckDB's usual
      // 2,048 rows in a full chunk, 32 of them give exactly 65,536.
      if (rows_in_part >= kRowsPerPart) {
        // The part about to be flushed is counted in: with two parts per chunk, the first sees 0 +
        // 1 and leaves the chunk open, the second sees 1 + 1 and closes it.
        const bool chunk_full = keep && chunk.size() + 1 >= kPartsPerChunk;
        if (auto s = flush_part(chunk_full); !s.ok()) return s;
      }
    }
    if (watch.cancelled()) return cancelled();
    if (const char* e = duckdb_result_error(result); e && *e) {
      return mapped(scope, duckdb_result_error_type(result), e);
    }
    if (!keep) {
      // flush_part ends the stream only for kept results, so here it is ended separately before
      // the last bytes go out.
      if (auto r = (*parts)->end_stream(); !r) {
        return ::grpc::Status(::grpc::StatusCode::INTERNAL, r.error());
      }
      return flush_part(false);
    }
    if (auto s = flush_part(true); !s.ok()) return s;
    return keep_result(std::move(stored), mode, writer);
  }

  // The names and types of `result`'s columns, as the session shows them.
  static void describe_result(server::SessionScope& scope, duckdb_result* result,
                              pb::QueryResultSchema& schema, std::vector<std::string>& names) {
    const idx_t columns = duckdb_column_count(result);
    for (idx_t i = 0; i < columns; ++i) {
      const engine::LogicalTypeOwner t(duckdb_column_logical_type(result, i));
      names.push_back(scope.column_name(duckdb_column_name(result, i)));
      schema.columns.push_back(describe(t.get(), names.back()));
    }
  }

  // Keeps a finished Async or Adaptive result for its follow-up calls.
  ::grpc::Status keep_result(std::shared_ptr<StoredQuery> stored, pb::TransferMode mode,
                             Writer* writer) {
    // A result without chunks gets one that has no parts, so front() is valid and a request for
    // chunk 0 succeeds.
    if (stored->chunks.empty()) stored->chunks.emplace_back();
    stored->completion_status = static_cast<std::int32_t>(pb::CompletionStatus::Finished);

    // Adaptive sends chunk 0 inline; both modes then name the query.
    if (mode == pb::TransferMode::Adaptive) {
      for (const auto& part : stored->chunks.front()) {
        // The slice keeps the stored result alive, not a copy of the part.
        std::shared_ptr<const std::string> shared(stored, &part);
        if (!writer->Write(part_buffer<pb::ExecuteQueryResponse>(std::move(shared)))) {
          return cancelled();
        }
      }
    }
    // The result is stored before its id is sent, so that a follow-up call cannot come too early.
    // From here on other threads may read it, so it must no longer change.
    if (!store_.put(stored)) {
      return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "too many unfetched results are kept; fetch or drop them first");
    }
    pb::ExecuteQueryResponse info;
    info.result = pb::QueryInfo{status_of(*stored), false};
    if (!send(writer, info)) return cancelled();
    return ::grpc::Status::OK;
  }

  static ::grpc::Status cancelled() {
    return sql_error(::grpc::StatusCode::CANCELLED, state::kQueryCanceled,
                     "canceling statement due to user request");
  }

  static ::grpc::Status unknown_query(const std::string& id) {
    return ::grpc::Status(::grpc::StatusCode::NOT_FOUND,
                          fmt::format("no query with id \"{}\" (unknown or expired)", id));
  }

  ::grpc::Status get_query_info(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* request,
                                Writer* writer) {
    if (auto refused = refuse_foreign_peer(*ctx)) return *refused;
    auto param = decode_request<pb::QueryInfoParam>(*request);
    if (!param) return param.error();
    // The stream is held until the status changes or the call's own deadline
    // nears, so that a client asking again at once cannot spin.
    const auto deadline =
        std::min(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                 std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         ctx->deadline() - std::chrono::system_clock::now()));
    // The deadline turns the call's wall-clock limit into a steady-clock one, capped at 30
    // seconds: a call with 10 seconds left waits 10 at most, one with five minutes left waits 30.
    auto query = store_.wait_for_change(param->query_id, std::nullopt, deadline);
    if (!query) return unknown_query(param->query_id);
    pb::QueryInfo info;
    info.content = status_of(*query);
    writer->Write(to_buffer(pb::encode(info)));
    return ::grpc::Status::OK;
  }

  ::grpc::Status get_query_result(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* request,
                                  Writer* writer) {
    if (auto refused = refuse_foreign_peer(*ctx)) return *refused;
    auto param = decode_request<pb::QueryResultParam>(*request);
    if (!param) return param.error();
    // The shared handle, copied into each slice below, keeps the chunks alive until gRPC has
    // finished with them, even if the store drops the query meanwhile.
    auto query = store_.find(param->query_id);
    if (!query) return unknown_query(param->query_id);
    const auto* chunk_id = param->chunk_id();
    if (!chunk_id) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "only chunk requests are served");
    }
    // Chunk ids count from 0: a result of 3 chunks answers ids 0 to 2.
    if (*chunk_id >= query->chunks.size()) {
      return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                            fmt::format("chunk {} is beyond the {} chunks of the result", *chunk_id,
                                        query->chunks.size()));
    }
    for (const auto& part : query->chunks[*chunk_id]) {
      std::shared_ptr<const std::string> shared(query, &part);
      if (!writer->Write(part_buffer<pb::QueryResult>(std::move(shared)))) break;
    }
    return ::grpc::Status::OK;
  }

  engine::Engine& engine_;
  server::StatementRouter& router_;
  ServiceOptions options_;
  QueryStore store_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex local_mutex_;
  sockaddr_in local_{};
  // Numbers the calls' sessions apart from the wire sessions.
  std::atomic<std::uint64_t> next_session_{std::uint64_t{1} << 40};
};

// Owns the service and the gRPC server built on it. gRPC keeps only a plain pointer to the
// service, so server_ is declared after service_ and is destroyed before it.
class Server final : public QueryServer {
 public:
  Server(std::unique_ptr<Service> service, std::unique_ptr<::grpc::Server> server, int port)
      : service_(std::move(service)), server_(std::move(server)), port_(port) {}
  ~Server() override { shutdown(std::chrono::milliseconds(0)); }

  [[nodiscard]] std::uint16_t port() const noexcept override {
    return static_cast<std::uint16_t>(port_);
  }

  // The stop flag is raised first so that running queries can end by themselves within the grace
  // time. Shutdown then cancels the calls still open at the deadline, and Wait returns once the
  // handlers are done. Clearing server_ makes a second call, such as the destructor's, do nothing.
  void shutdown(std::chrono::milliseconds grace) override {
    if (!server_) return;
    service_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
    server_.reset();
  }

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_;
};

}  // namespace

std::expected<std::unique_ptr<QueryServer>, std::string> QueryServer::start(
    engine::Engine& engine, server::StatementRouter& router, const std::string& host,
    std::uint16_t port, ServiceOptions options) {
  auto service = std::make_unique<Service>(engine, router, options);
  ::grpc::ServerBuilder builder;
  // Stays 0 when the port could not be taken; when port is 0, it receives the one the system
  // chose.
  int bound = 0;
  builder.AddListeningPort(fmt::format("{}:{}", host, port), ::grpc::InsecureServerCredentials(),
                           &bound);
  // The builder does not take ownership, so the service must outlive the server; both move into
  // Server at the end.
  builder.RegisterService(service.get());
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessage));
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxMessage));
  const int threads = std::max(1, options.threads);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, threads);
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    return std::unexpected(fmt::format("could not listen for gRPC on {}:{}", host, port));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(bound));
  // Only loopback hosts are listened on; "localhost" is 127.0.0.1.
  if (::inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) {
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // Possible only after the start, because a port requested as 0 is not known before.
  service->bound_to(local);
  process::log_info("listening", {{"endpoint", fmt::format("{}:{}", host, bound)}, {"grpc", true}});
  return std::make_unique<Server>(std::move(service), std::move(server), bound);
}

}  // namespace orvand::grpc_service
