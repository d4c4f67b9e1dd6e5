/*
 * Pulls record batches from a callback and sends them through an inserter as one growing Arrow IPC
 * stream. stream_batches writes each batch into the encoder's buffer, and send_piece empties that
 * buffer whenever enough has gathered and once more at the end. The inserter's execute() is left
 * to the caller.
 */
#include "ingest/pooled_arrow.hpp"

#include <fmt/format.h>

#include "engine/engine.hpp"

namespace rurezor::ingest {
namespace {

namespace pa = platform::arrow;
using errors::ErrorCode;

// The stream goes out in pieces of about this size, each one CopyData.
constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;

asio::awaitable<Expected<void>> send_piece(orvandb::AsyncArrowInserter& inserter,
                                           IpcStreamEncoder& encoder, bool& started) {
  const auto piece = encoder.take();
  // The first piece starts with the schema message and goes through insert_data; later ones
  // continue the same stream. `started` belongs to stream_batches and changes only after a
  // successful send.
  auto sent = started ? co_await inserter.insert_record_batches(piece)
                      : co_await inserter.insert_data(piece);
  if (!sent) co_return std::unexpected(engine::to_mcp_error(std::move(sent).error()));
  started = true;
  co_return Expected<void>{};
}

}  // namespace

Expected<IpcStreamEncoder> IpcStreamEncoder::open(std::shared_ptr<const pa::Schema> schema) {
  auto state = std::make_unique<State>();
  auto writer = pa::StreamWriter::open(state->sink, std::move(schema));
  if (!writer) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("Failed to create Arrow IPC StreamWriter: {}", writer.error().message)));
  }
  state->writer.emplace(std::move(*writer));
  return IpcStreamEncoder(std::move(state));
}

Expected<void> IpcStreamEncoder::write(const pa::RecordBatch& batch) {
  if (auto written = state_->writer->write_batch(batch); !written) {
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Failed to write Arrow batch: {}", written.error().message)));
  }
  return {};
}

// Sends nothing itself: the end marker stays in the buffer until the next take().
Expected<void> IpcStreamEncoder::finish() {
  if (auto finished = state_->writer->finish(); !finished) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("Failed to finish Arrow IPC stream: {}", finished.error().message)));
  }
  return {};
}

asio::awaitable<Expected<void>> stream_batches(orvandb::AsyncArrowInserter& inserter,
                                               std::shared_ptr<const pa::Schema> schema,
                                               NextBatch next) {
  auto encoder = IpcStreamEncoder::open(std::move(schema));
  if (!encoder) co_return std::unexpected(std::move(encoder).error());
  bool started = false;
  for (;;) {
    auto batch = next();
    if (!batch) co_return std::unexpected(std::move(batch).error());
    // An empty value ends the input, while an error has already returned above, without an end
    // marker.
    if (!*batch) break;
    if (auto written = encoder->write(**batch); !written) co_return written;
    // Tested after a whole batch, so pieces can exceed the limit: 3 MiB pending plus a 2 MiB batch
    // goes out as 5 MiB.
    if (encoder->pending() < kPieceBytes) continue;
    if (auto sent = co_await send_piece(inserter, *encoder, started); !sent) co_return sent;
  }
  if (auto finished = encoder->finish(); !finished) co_return finished;
  // Runs even when no batch came: that single piece then holds the schema and the end marker, and
  // opens the stream through insert_data.
  co_return co_await send_piece(inserter, *encoder, started);
}

}  // namespace rurezor::ingest
