/*
 * Streams Arrow IPC bytes into a table through one COPY on the wire connection, without looking
 * into the bytes. make() checks the target, the first non-empty insert_data() opens the COPY,
 * insert_record_batches() adds further pieces, and execute() ends it and yields the row count. An
 * engaged copy_writer_ marks an open COPY and schema_sent_ a started stream; the two together
 * enforce the order of calls.
 */
#include "orvandb/async_arrow_inserter.hpp"

#include "inserter_shared.hpp"
#include "log.hpp"

namespace orvandb {

namespace {

Error grpc_refused() {
  return Error{Error::FeatureNotSupported{
      "AsyncArrowInserter requires a TCP connection. gRPC connections do not support COPY "
      "operations."}};
}

}  // namespace

Result<AsyncArrowInserter> AsyncArrowInserter::make(AsyncConnection& connection,
                                                    const TableDefinition& definition) {
  auto columns = inserter::columns_of(definition);
  if (!columns) return std::unexpected(std::move(columns).error());
  // A connection without a wire client is the gRPC case. It is refused here, before any inserter
  // exists, so the caller learns of it before preparing data.
  if (connection.wire_client() == nullptr) return std::unexpected(grpc_refused());
  return AsyncArrowInserter{connection, definition.qualified_name(), std::move(*columns)};
}

// Moving an optional leaves the source engaged with a moved-from writer, so the reset in the body
// is what keeps the source's destructor quiet.
AsyncArrowInserter::AsyncArrowInserter(AsyncArrowInserter&& other) noexcept
    : connection_(other.connection_),
      table_(std::move(other.table_)),
      columns_(std::move(other.columns_)),
      started_at_(other.started_at_),
      copy_writer_(std::move(other.copy_writer_)),
      total_bytes_(other.total_bytes_),
      chunks_(other.chunks_),
      buffered_bytes_(other.buffered_bytes_),
      schema_sent_(other.schema_sent_) {
  // The moved-from inserter owns no COPY and must not cancel this one's.
  other.copy_writer_.reset();
}

// An engaged copy_writer_ means a COPY was opened and never ended. execute() empties it first, so
// a finished inserter passes through silently.
AsyncArrowInserter::~AsyncArrowInserter() {
  if (!copy_writer_) return;
  library_log()->warn(
      "AsyncArrowInserter dropped without calling execute() or cancel(). Data may be lost. The "
      "underlying AsyncCopyInWriter will attempt a best-effort cancel to restore the connection. "
      "chunks={} total_bytes={} table={:?}",
      chunks_, total_bytes_, table_);
  // The writer's destructor queues the CopyFail.
  copy_writer_.reset();
}

asio::awaitable<Result<void>> AsyncArrowInserter::insert_data(std::span<const std::byte> stream) {
  // An empty piece neither opens the COPY nor counts as the start of the stream.
  if (stream.empty()) co_return Result<void>{};
  if (schema_sent_) {
    co_return std::unexpected(Error{Error::Internal{
        "Arrow schema was already sent. Use insert_record_batches() for subsequent chunks "
        "without schema, or use insert_data() only once with the complete Arrow IPC stream."}});
  }
  // Opening is put off until there are bytes to send, so an inserter that got none costs the
  // server nothing.
  if (!copy_writer_) {
    auto* wire = connection_->wire_client();
    if (wire == nullptr) co_return std::unexpected(grpc_refused());
    auto writer = co_await wire->copy_in(table_, columns_, "ARROWSTREAM");
    if (!writer) co_return std::unexpected(Error::from_client_error(std::move(writer).error()));
    copy_writer_.emplace(std::move(*writer));
  }
  if (auto sent = co_await send_piece(stream); !sent) co_return sent;
  // Set only after the send succeeded; after a failed first piece insert_record_batches() still
  // refuses to continue the stream.
  schema_sent_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AsyncArrowInserter::insert_record_batches(
    std::span<const std::byte> piece) {
  if (piece.empty()) co_return Result<void>{};
  if (!schema_sent_ || !copy_writer_) {
    co_return std::unexpected(Error{Error::Internal{
        "No Arrow stream was started. Send its first piece, schema message first, with "
        "insert_data()."}});
  }
  co_return co_await send_piece(piece);
}

// Needs an engaged copy_writer_, which both callers ensure. The span only refers to the caller's
// bytes, so these must stay alive until the awaited call completes.
asio::awaitable<Result<void>> AsyncArrowInserter::send_piece(std::span<const std::byte> bytes) {
  if (auto sent = co_await copy_writer_->send(bytes); !sent)
    co_return std::unexpected(Error::from_client_error(std::move(sent).error()));
  buffered_bytes_ += bytes.size();
  // The count restarts at zero and carries no remainder. With the 16 MiB threshold, two pieces of
  // 10 MiB give one mark at 20 MiB, and the next piece counts from 0 again.
  if (buffered_bytes_ >= inserter::kFlushThreshold) {
    library_log()->debug("async-arrow-inserter-flush flushed_bytes={} threshold={}",
                         buffered_bytes_, inserter::kFlushThreshold);
    buffered_bytes_ = 0;
  }
  total_bytes_ += bytes.size();
  ++chunks_;
  library_log()->debug(
      "async-arrow-inserter-chunk chunk={} bytes={} total_bytes={} buffered_bytes={}", chunks_,
      bytes.size(), total_bytes_, buffered_bytes_);
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> AsyncArrowInserter::execute() && {
  // Nothing was sent: there is no COPY to end, and the server is not asked.
  if (!copy_writer_) co_return std::uint64_t{0};
  // The writer leaves the member before the wait, so that even when finish() fails, the destructor
  // sees no open COPY and does not warn about one.
  auto writer = std::move(*copy_writer_);
  copy_writer_.reset();
  auto rows = co_await writer.finish();
  if (!rows) co_return std::unexpected(Error::from_client_error(std::move(rows).error()));
  library_log()->info(
      "async-arrow-inserter-end rows={} chunks={} total_bytes={} duration_ms={} table={:?}", *rows,
      chunks_, total_bytes_, inserter::elapsed_ms(started_at_), table_);
  co_return *rows;
}

}  // namespace orvandb
