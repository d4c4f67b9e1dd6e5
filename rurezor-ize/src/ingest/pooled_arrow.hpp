// Record batches sent to the engine's bulk COPY on a pooled connection: the
// batches re-encoded as one Arrow IPC stream and sent in pieces, so that a
// load holds one piece and one batch's encoding, never the whole stream.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "orvandb/async_arrow_inserter.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace rurezor::ingest {

/// Record batches re-encoded as one Arrow IPC stream (schema message first,
/// each batch after the dictionaries it needs, the end-of-stream marker
/// last), handed out in pieces: only the bytes not yet taken are held.
class IpcStreamEncoder {
 public:
  /// Writes the schema message; INTERNAL_ERROR "Failed to create Arrow IPC
  /// StreamWriter: {}".
  [[nodiscard]] static Expected<IpcStreamEncoder> open(
      std::shared_ptr<const platform::arrow::Schema> schema);
  /// INTERNAL_ERROR "Failed to write Arrow batch: {}".
  [[nodiscard]] Expected<void> write(const platform::arrow::RecordBatch& batch);
  /// The end-of-stream marker; INTERNAL_ERROR "Failed to finish Arrow IPC
  /// stream: {}".
  [[nodiscard]] Expected<void> finish();
  [[nodiscard]] std::size_t pending() const noexcept { return state_->buffer.size(); }
  /// The bytes written since the last take.
  [[nodiscard]] std::vector<std::byte> take() { return std::exchange(state_->buffer, {}); }

 private:
  // Behind a pointer: the writer keeps the address of the sink, and the
  // sink that of the buffer.
  struct State {
    std::vector<std::byte> buffer;
    platform::arrow::VectorSink sink{buffer};
    std::optional<platform::arrow::StreamWriter> writer;
  };
  explicit IpcStreamEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

/// Opens the inserter's COPY with the schema message and the first batches,
/// then sends the rest of the stream, the end-of-stream marker last. Each
/// batch is encoded before the next is asked for.
[[nodiscard]] asio::awaitable<Expected<void>> stream_batches(
    orvandb::AsyncArrowInserter& inserter, std::shared_ptr<const platform::arrow::Schema> schema,
    NextBatch next);

}  // namespace rurezor::ingest
