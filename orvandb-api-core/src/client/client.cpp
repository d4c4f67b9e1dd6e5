/*
 * Implements the blocking client: it connects over TCP or a named pipe, runs simple queries,
 * streams rows, copies data in and cancels running queries. Exchanges share one ConnectionSlot,
 * locked through a ConnectionGuard; query_stream and copy_in move their guard into the object they
 * return, so the connection stays locked until that object is done with it. Cancelling opens a
 * connection of its own with the stored endpoint and key and needs no lock. If a guard is released
 * while an exception unwinds, the slot is poisoned and lock_connection refuses it from then on.
 */
#include "orvandb/core/client/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "connect_steps.hpp"
#include "core_log.hpp"
#include "orvandb/core/client/copy_in.hpp"
#include "orvandb/core/protocol/message/command_tag.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"
#include "orvandb/core/protocol/message/notice.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"
#include "socket.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;

namespace detail {

// The lock's initialiser reads slot_, so slot_ has to be declared before lock_. The exception
// count taken here is the baseline for release.
ConnectionGuard::ConnectionGuard(std::shared_ptr<ConnectionSlot> slot)
    : slot_(std::move(slot)), lock_(slot_->mutex), uncaught_(std::uncaught_exceptions()) {}

// Carries the original exception count over rather than taking a new one. The moved-from lock owns
// nothing, so releasing that guard leaves the slot alone.
ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : slot_(std::move(other.slot_)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    // The old mutex must be unlocked while slot_ still keeps it alive.
    release();
    slot_ = std::move(other.slot_);
    lock_ = std::move(other.lock_);
    uncaught_ = other.uncaught_;
  }
  return *this;
}

void ConnectionGuard::release() noexcept {
  if (lock_.owns_lock()) {
    // More exceptions in flight than at locking time means unwinding cut the exchange short. With
    // a baseline of 0, a throw makes the count 1 and poisons the slot; a guard made during earlier
    // unwinding starts at 1 and is not misjudged.
    if (std::uncaught_exceptions() > uncaught_) slot_->poisoned = true;
    lock_.unlock();
  }
  lock_ = {};
}

ClientResult<ConnectionGuard> lock_connection(const std::shared_ptr<ConnectionSlot>& slot) {
  ConnectionGuard guard(slot);
  // Read with the mutex held, because release sets the flag under it.
  if (slot->poisoned) {
    guard.release();
    return std::unexpected(
        ClientError::make(ClientErrorKind::Connection, "connection mutex poisoned"));
  }
  return guard;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Cancel requests

namespace {

// Opens a separate connection, since the client's own one may be busy with the query to be
// cancelled. A failure is logged and wrapped with the address in shown.
ClientResult<UniqueFd> open_cancel_stream(const Endpoint& endpoint, const std::string& shown) {
  auto fail = [&](const std::string& why) -> ClientResult<UniqueFd> {
    detail::log().warn("query-cancel-connect-failed addr={:?} error={:?}", shown, why);
    return std::unexpected(ClientError::make(
        ClientErrorKind::Connection,
        fmt::format("failed to connect for cancel request to {}: {}", shown, why)));
  };
  if (const auto* tcp = endpoint.as_tcp()) {
    auto fd = detail::connect_tcp_socket(tcp->host, tcp->port);
    if (!fd) return fail(fd.error());
    detail::set_no_delay(fd->get());
    return std::move(*fd);
  }
  const auto* pipe = endpoint.as_pipe();
  auto fd = detail::open_pipe(pipe->host, pipe->name);
  if (!fd) return fail(fd.error().second);
  return std::move(*fd);
}

void wait_for_close(int fd) {
  constexpr auto kLimit = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  char sink[64];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed on each pass, so received bytes and interrupted calls do not extend the wait:
    // data after 2 seconds leaves about 3000 ms. Returning at zero or below also keeps a negative
    // timeout from poll, which would wait without limit.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    // Received bytes are thrown away; what counts is the close.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // closed, or the connection failed: either way nothing more comes
  }
}

}  // namespace

ClientResult<void> send_cancel_request(const Endpoint& endpoint, const BackendKey& key) {
  detail::log().info("query-cancel-request process_id={}", key.process_id);
  std::string shown = endpoint.display();
  auto fd = open_cancel_stream(endpoint, shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  auto request = frontend::cancel_request(key.process_id, key.secret_key);
  std::size_t done = 0;
  while (done < request.size()) {
    // A send may accept part of the buffer, so done tracks the position. MSG_NOSIGNAL turns a
    // closed peer into an error code instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd->get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so that case gets an error of its own.
    IoError err =
        n == 0 ? IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"}
               : IoError::from_errno(errno);
    detail::log().warn("query-cancel-send-failed error={:?}", err.text);
    return std::unexpected(ClientError::from_io(std::move(err)));
  }
  // The server answers a cancel request by closing once it has acted on it.
  // Waiting for that close keeps a late cancel from landing on the next
  // statement this connection sends; the wait is bounded, as the cancel is
  // best-effort.
  wait_for_close(fd->get());
  detail::log().debug("query-cancel-sent process_id={}", key.process_id);
  return {};
}

// ---------------------------------------------------------------------------
// Connecting

Client::Client(std::shared_ptr<detail::ConnectionSlot> slot,
               std::shared_ptr<const detail::EndpointCanceller> canceller)
    : slot_(std::move(slot)), canceller_(std::move(canceller)) {}

// The endpoint's host and port replace those in config for TCP; the change is made on a copy, so
// the caller's config stays as it was.
ClientResult<Client> Client::connect(const Endpoint& endpoint, const Config& config) {
  if (const auto* tcp = endpoint.as_tcp()) {
    Config copy = config;
    copy.host = tcp->host;
    copy.port = tcp->port;
    return connect_tcp(copy);
  }
  const auto* pipe = endpoint.as_pipe();
  return connect_named_pipe(endpoint::pipe_path(pipe->host, pipe->name), config);
}

// Takes over an open stream, performs the startup exchange and builds the client. The backend key
// is read after startup has succeeded and is stored with the endpoint in the canceller, so later
// cancels do not have to ask the connection for it.
ClientResult<Client> Client::start(StreamKind kind, UniqueFd stream, Endpoint endpoint,
                                   const Config& config) {
  auto slot = std::make_shared<detail::ConnectionSlot>(kind, std::move(stream));
  if (auto ok = slot->conn.startup(config.startup_params(), config.password); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  const BackendKey key = slot->conn.backend_key();
  detail::log_established(kind, key);
  return Client(std::move(slot),
                std::make_shared<const detail::EndpointCanceller>(std::move(endpoint), key));
}

ClientResult<Client> Client::connect_tcp(const Config& config) {
  detail::log_tcp_connect(config);
  const std::string addr = fmt::format("{}:{}", config.host, config.port);
  auto fd = detail::connect_tcp_socket(config.host, config.port);
  if (!fd) return std::unexpected(detail::tcp_connect_failed(addr, fd.error()));
  // Runs before start, so a refused server receives neither the startup parameters nor the
  // password.
  if (auto refused = detail::refuse_foreign_server(fd->get(), config.own_user_server, addr)) {
    return std::unexpected(ClientError::make(ClientErrorKind::Connection, std::move(*refused)));
  }
  detail::tune_query_socket(fd->get());
  return start(StreamKind::Tcp, std::move(*fd), Endpoint::tcp(config.host, config.port), config);
}

ClientResult<Client> Client::connect_named_pipe(std::string_view pipe_path, const Config& config) {
  detail::log_pipe_connect(pipe_path, config);
  Endpoint endpoint = detail::endpoint_from_pipe_path(pipe_path);
  // Points into endpoint, so it must not be used once endpoint has been moved into start below.
  const auto* pipe = endpoint.as_pipe();
  const detail::PipeRetry retry;
  auto fd = detail::open_pipe(pipe->host, pipe->name);
  // Blocks the calling thread for kPause between attempts. PipeRetry decides from the latest
  // result whether to go on, and that result is the one reported.
  while (retry.again(fd)) {
    std::this_thread::sleep_for(detail::PipeRetry::kPause);
    fd = detail::open_pipe(pipe->host, pipe->name);
  }
  if (!fd) return std::unexpected(detail::pipe_connect_failed(pipe_path, fd.error().second));
  if (auto refused = detail::refuse_foreign_server(fd->get(), config.own_user_server, pipe_path)) {
    return std::unexpected(ClientError::make(ClientErrorKind::Connection, std::move(*refused)));
  }
  return start(StreamKind::NamedPipe, std::move(*fd), std::move(endpoint), config);
}

const Endpoint& Client::endpoint() const noexcept {
  return canceller_->endpoint();
}
BackendKey Client::backend_key() const noexcept {
  return canceller_->key();
}
std::shared_ptr<const QueryCanceller> Client::canceller() const noexcept {
  return canceller_;
}
bool Client::is_desynchronized() const {
  return slot_->conn.is_desynchronized();
}

// Tries the lock instead of waiting, so a connection in use by another thread gives false at once.
// A poisoned slot does not count as quiet either.
bool Client::is_quiet() const {
  std::unique_lock lock(slot_->mutex, std::try_to_lock);
  return lock.owns_lock() && !slot_->poisoned && slot_->conn.is_quiet();
}

// Skips the connection mutex, so it can be called while another thread is inside a query on this
// client. Unlike cancel_best_effort, it reports failure to the caller.
ClientResult<void> Client::cancel() const {
  return send_cancel_request(canceller_->endpoint(), canceller_->key());
}

void Client::cancel_best_effort() const {
  canceller_->cancel();
}

// ---------------------------------------------------------------------------
// Simple queries

namespace {

// Messages of other kinds are passed over. A notice without a severity is logged as NOTICE, and
// one without a code gets an empty string.
void log_notices(const std::vector<backend::BackendMessage>& messages) {
  for (const auto& m : messages) {
    const auto* n = m.get_if<backend::NoticeResponse>();
    if (n == nullptr) continue;
    Notice notice = notice::parse_fields(n->fields);
    detail::log().warn("server-notice severity={:?} code={:?} message={:?}",
                       notice.severity.value_or("NOTICE"), notice.code.value_or(""),
                       notice.message);
  }
}

}  // namespace

// Returns the row count of the last command whose tag yields one. If the tags of three statements
// yield 3, 2 and no count, the result is 2; with no counts at all it is 0.
ClientResult<std::uint64_t> Client::simple_query(std::string_view sql) {
  auto guard = detail::lock_connection(slot_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto owned = guard->conn().simple_query(sql);
  // The connection is freed before notices are logged and tags parsed, on failure as well as
  // success, so that work does not hold up other callers.
  guard->release();
  if (!owned) return std::unexpected(std::move(owned).error());
  auto messages = owned->all();
  log_notices(messages);
  std::uint64_t rows = 0;
  for (const auto& m : messages) {
    const auto* cc = m.get_if<backend::CommandComplete>();
    if (cc == nullptr || !platform::utf8::is_valid(cc->tag)) continue;
    if (auto n = backend::tag_row_count(backend::as_text(cc->tag))) rows = *n;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Streams

ClientResult<QueryStream> Client::query_stream(std::string_view sql, std::size_t batch_size,
                                               std::int16_t result_format) {
  // The guard is moved into the stream at the end; an early return drops it with the local and so
  // frees the connection.
  auto guard = detail::lock_connection(slot_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // Checked before sending, because on a connection that has lost its place the replies could not
  // be matched to this query.
  if (auto ok = check_synchronized(guard->conn().is_desynchronized()); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  auto op = StreamOperation::query(sql, result_format, batch_size, DropPolicy::CancelAndDrain);
  if (!op) return std::unexpected(std::move(op).error());
  if (auto ok = guard->conn().send(*op); !ok) return std::unexpected(std::move(ok).error());
  return QueryStream(std::move(*guard), canceller_, std::move(*op));
}

QueryStream::QueryStream(detail::ConnectionGuard guard,
                         std::shared_ptr<const QueryCanceller> canceller, StreamOperation op)
    : guard_(std::move(guard)), canceller_(std::move(canceller)), op_(std::move(op)) {}

// The stream held here is wound down first; overwriting guard_ straight away would unlock the
// connection with replies unread.
QueryStream& QueryStream::operator=(QueryStream&& other) noexcept {
  if (this != &other) {
    finish_early(0);
    guard_ = std::move(other.guard_);
    canceller_ = std::move(other.canceller_);
    op_ = std::move(other.op_);
  }
  return *this;
}

QueryStream::~QueryStream() {
  finish_early(0);
}

// Winds down an unfinished stream so that the connection is either usable again or marked
// desynchronized. The exchange says how many rows may be read past after a cancel, and its drop
// plan covers what is still open: cancel, drain, discard. A guard no longer held means the stream
// finished or was moved from, so nothing is left to do.
void QueryStream::finish_early(std::size_t skip_rows) noexcept {
  if (!guard_.held()) return;
  QueryExchange& exchange = op_.exchange();
  if (const std::size_t budget = exchange.rows_to_skip(skip_rows); budget > 0) {
    // Rows already on their way when the cancel arrives cannot be recalled:
    // read past them, and the cancel's error (or the normal end) leaves the
    // connection at ReadyForQuery.
    if (canceller_) canceller_->cancel();
    std::size_t skipped = 0;
    // Whole batches are counted, so the budget can be overshot: with a budget of 100 and batches
    // of 64, the loop stops after the second batch at 128. An error or the end of the rows stops
    // it sooner.
    while (skipped < budget) {
      auto batch = next_batch();
      if (!batch || !*batch) break;
      skipped += (*batch)->size();
    }
    // next_batch releases the guard when the exchange finishes, and then no drop is needed.
    if (!guard_.held()) return;
  }
  const auto drop = exchange.drop();
  if (!drop) return;
  // Cancelling before the drain cuts down what the server still has to send.
  if (drop->cancel && canceller_) canceller_->cancel();
  WireConnection& conn = guard_.conn();
  if (drop->drain > 0) conn.drain_until_ready_bounded();
  if (drop->discard) conn.mark_desynchronized();
  // Logged after the drain and the discard, so it shows the final state. The lock goes last
  // because conn is used up to here.
  exchange.log_drop(conn.is_desynchronized());
  guard_.release();
}

// Runs the exchange until it yields or ends. A finished or moved-from stream returns an empty
// optional without touching the connection, so calling again after the end is harmless.
ClientResult<std::optional<RowBatch>> QueryStream::next_batch() {
  if (op_.exchange().finished() || !guard_.held()) return std::optional<RowBatch>{};
  auto ran = guard_.conn().run(op_);
  // Unlocks as soon as the exchange is over, before the error check, so a query that ended in an
  // error does not keep the connection locked. Rows already collected live in op_ and can still be
  // taken.
  if (op_.exchange().finished()) guard_.release();
  if (!ran) return std::unexpected(std::move(ran).error());
  return op_.take_rows();
}

// ---------------------------------------------------------------------------
// COPY from the client

ClientResult<CopyInWriter> Client::copy_in(std::string_view table,
                                           std::span<const std::string> columns,
                                           std::string_view format) {
  // The guard passes to the writer, so no other exchange can slip in between the COPY start and
  // its finish or cancel.
  auto guard = detail::lock_connection(slot_);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (auto ok = guard->conn().copy_in_start(table, columns, format); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return CopyInWriter(std::move(*guard));
}

// Needs the guard still held, so it must not be called after finish or cancel.
ClientResult<void> CopyInWriter::write(std::span<const std::byte> chunk) {
  return guard_.conn().copy_data(chunk);
}

// Callable on an rvalue, which marks the writer as used up. The guard is released whether or not
// copy_finish succeeded.
ClientResult<std::uint64_t> CopyInWriter::finish() && {
  auto result = guard_.conn().copy_finish();
  guard_.release();
  return result;
}

// Counterpart of finish that abandons the COPY, with message as the reason; it too frees the
// connection on either result.
ClientResult<void> CopyInWriter::cancel(std::string_view message) && {
  auto result = guard_.conn().copy_fail(message);
  guard_.release();
  return result;
}

}  // namespace orvandb::core
