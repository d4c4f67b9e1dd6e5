/*
 * Streams Arrow record batches into a table through one COPY. The first batch opens the COPY and
 * then the IPC stream; each batch is encoded into buffer_, and write_buffer passes those bytes to
 * copy_writer_ and empties the buffer. execute ends the IPC stream before the COPY and returns the
 * row count. An engaged copy_writer_ means a COPY is still open, and the destructor cancels it.
 */
#include "orvandb/arrow_inserter.hpp"

#include <limits>

#include "inserter_shared.hpp"
#include "log.hpp"

namespace orvandb {
namespace {

constexpr std::string_view kGrpcRefusal =
    "ArrowInserter requires a TCP connection. gRPC connections do not support COPY operations.";

}  // namespace

Result<ArrowInserter> ArrowInserter::make(Connection& connection,
                                          const TableDefinition& definition) {
  // The definition is checked before the connection, so its error wins when both are unsuitable.
  // No COPY is started until the first batch.
  auto columns = inserter::columns_of(definition);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (connection.wire_client() == nullptr) {
    return std::unexpected(Error{Error::FeatureNotSupported{std::string(kGrpcRefusal)}});
  }
  return ArrowInserter{connection, definition.qualified_name(), std::move(*columns)};
}

ArrowInserter::ArrowInserter(ArrowInserter&& other) noexcept
    : connection_(other.connection_),
      table_(std::move(other.table_)),
      columns_(std::move(other.columns_)),
      started_at_(other.started_at_),
      buffer_(std::move(other.buffer_)),
      ipc_writer_(std::move(other.ipc_writer_)),
      copy_writer_(std::move(other.copy_writer_)),
      total_bytes_(other.total_bytes_),
      chunks_(other.chunks_),
      buffered_bytes_(other.buffered_bytes_) {
  // The moved-from inserter owns no COPY and must not cancel this one's.
  other.copy_writer_.reset();
  // A moved-from optional still counts as holding a value; without these resets the destructor's
  // test would succeed in both objects.
  other.ipc_writer_.reset();
}

ArrowInserter::~ArrowInserter() {
  if (!copy_writer_) return;
  auto writer = std::move(*copy_writer_);
  copy_writer_.reset();
  // A destructor can't return an error, so a failed cancel is only logged.
  auto cancelled = std::move(writer).cancel("Arrow inserter dropped without execute");
  if (!cancelled) {
    library_log()->debug("arrow-inserter-cancel-failed error={:?}",
                         Error::from_client_error(std::move(cancelled).error()).display());
  }
}

Result<void> ArrowInserter::start_copy() {
  // insert_batch calls this for each batch; from the second on, the COPY is already open and this
  // returns at once.
  if (copy_writer_) return {};
  core::Client* client = connection_->wire_client();
  if (client == nullptr)
    return std::unexpected(Error{Error::FeatureNotSupported{std::string(kGrpcRefusal)}});
  auto writer = client->copy_in(table_, columns_, "ARROWSTREAM");
  if (!writer) return std::unexpected(Error::from_client_error(std::move(writer).error()));
  copy_writer_.emplace(std::move(*writer));
  return {};
}

// Needs an open COPY, since copy_writer_ is dereferenced unchecked. The counters rise only after
// the write succeeds, and must read the size before the buffer is cleared.
Result<void> ArrowInserter::write_buffer() {
  auto& bytes = buffer_->bytes;
  if (bytes.empty()) return {};
  if (auto ok = copy_writer_->write(bytes); !ok)
    return std::unexpected(Error::from_client_error(std::move(ok).error()));
  buffered_bytes_ += bytes.size();
  total_bytes_ += bytes.size();
  bytes.clear();
  flush_if_full();
  return {};
}

// The bytes have already gone to copy_writer_; this only logs and restarts the count, once it
// reaches the threshold or passes it.
void ArrowInserter::flush_if_full() {
  if (buffered_bytes_ < kFlushThreshold) return;
  library_log()->debug("arrow-inserter-flush flushed_bytes={} threshold={}", buffered_bytes_,
                       kFlushThreshold);
  buffered_bytes_ = 0;
}

Result<void> ArrowInserter::insert_batch(const platform::arrow::RecordBatch& batch) {
  if (auto ok = start_copy(); !ok) return ok;
  if (!ipc_writer_) {
    // The stream is opened with the first batch's schema, and later batches go through the same
    // writer.
    auto writer = platform::arrow::StreamWriter::open(*buffer_, batch.schema,
                                                      platform::arrow::WriteOptions{64});
    if (!writer) {
      return std::unexpected(
          Error{Error::Conversion{"Failed to create Arrow IPC writer: " + writer.error().message}});
    }
    ipc_writer_.emplace(std::move(*writer));
    // Whatever opening the stream put in the buffer is sent ahead of the first batch; an empty
    // buffer is fine.
    if (auto ok = write_buffer(); !ok) return ok;
  }
  if (auto ok = ipc_writer_->write_batch(batch); !ok) {
    // Drops any partly encoded batch, so that its bytes are not sent along with the next one.
    buffer_->bytes.clear();
    return std::unexpected(
        Error{Error::Conversion{"Failed to write Arrow batch: " + ok.error().message}});
  }
  if (auto ok = write_buffer(); !ok) return ok;
  ++chunks_;
  library_log()->debug("arrow-inserter-batch chunk={} total_bytes={} buffered_bytes={}", chunks_,
                       total_bytes_, buffered_bytes_);
  return {};
}

Result<std::uint64_t> ArrowInserter::execute() && {
  if (ipc_writer_) {
    auto writer = std::move(*ipc_writer_);
    ipc_writer_.reset();
    // Finishing may leave closing bytes in the buffer, which must be sent before the COPY ends.
    // They are not added to total_bytes_. If either step fails, copy_writer_ is still engaged and
    // the destructor cancels the COPY.
    if (auto ok = writer.finish(); !ok)
      return std::unexpected(Error{Error::Conversion{ok.error().message}});
    if (copy_writer_ && !buffer_->bytes.empty()) {
      if (auto ok = copy_writer_->write(buffer_->bytes); !ok) {
        return std::unexpected(Error::from_client_error(std::move(ok).error()));
      }
      buffer_->bytes.clear();
    }
  }
  // Without any batch no COPY was opened, so the result is zero rows.
  if (!copy_writer_) return std::uint64_t{0};
  auto writer = std::move(*copy_writer_);
  // Emptied before finish, so the destructor won't try to cancel this COPY even when finish fails.
  copy_writer_.reset();
  auto rows = std::move(writer).finish();
  if (!rows) return std::unexpected(Error::from_client_error(std::move(rows).error()));
  library_log()->info(
      "arrow-inserter-end rows={} chunks={} total_bytes={} duration_ms={} table={:?}", *rows,
      chunks_, total_bytes_, inserter::elapsed_ms(started_at_), table_);
  return *rows;
}

}  // namespace orvandb
