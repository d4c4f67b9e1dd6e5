/*
 * Decodes Arrow IPC results into record batches, either from one complete block or chunk by chunk
 * from a source. In the buffered form everything is decoded up front and a cursor walks the
 * batches. In the streaming form, opening reads just far enough to learn the schema, and later
 * calls pull further chunks as the queue of decoded batches runs dry. Both forms are then read
 * through the same call, which yields one batch at a time and an empty optional at the end.
 */
#include "orvandb/arrow_ipc.hpp"

#include <cstring>

#include "arrow_ipc_decode.hpp"
#include "errors.hpp"

namespace orvandb::arrow_ipc {

namespace pa = platform::arrow;
using core::grpc::SharedBytes;

// The form decides which members are in use: the buffered one needs `batches` and `cursor`, the
// streaming one the rest. The schema starts out as the shared empty one, so it can be read even
// when no data arrived.
struct ArrowBatchStream::State {
  Form form = Form::Buffered;
  std::shared_ptr<const pa::Schema> schema = empty_schema();
  // Buffered
  std::vector<Batch> batches;
  std::size_t cursor = 0;
  // Streaming
  pa::StreamDecoder decoder{result_limits()};
  BatchQueue queue;
  std::unique_ptr<ChunkSource> source;
  // Bytes the decoder left over from the last buffer; they must be fed before the next chunk to
  // keep the stream in order.
  std::optional<pa::Buffer> pending;
  bool finished = false;
};

ArrowBatchStream::ArrowBatchStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defaulted here, where State is a complete type, because destroying the owned state requires its
// full definition.
ArrowBatchStream::ArrowBatchStream(ArrowBatchStream&&) noexcept = default;
ArrowBatchStream& ArrowBatchStream::operator=(ArrowBatchStream&&) noexcept = default;
ArrowBatchStream::~ArrowBatchStream() = default;

ArrowBatchStream::Form ArrowBatchStream::form() const noexcept {
  return s_->form;
}

const std::shared_ptr<const pa::Schema>& ArrowBatchStream::schema() const noexcept {
  return s_->schema;
}

// The returned buffer owns a copy of the handle, so it may outlive the argument. The pointer is
// taken from the argument itself, which relies on copies of SharedBytes sharing one storage.
pa::Buffer to_buffer(const SharedBytes& bytes) {
  if (bytes.empty()) return pa::Buffer{};
  auto keep = std::make_shared<const SharedBytes>(bytes);
  return pa::Buffer{std::shared_ptr<const void>(keep), bytes.data(), bytes.size()};
}

SharedBytes bytes_collect(core::grpc::ResultBatch batch) {
  auto& parts = batch.parts;
  if (parts.empty()) return SharedBytes{};
  // A single part is handed over without copying; several are joined in order, so parts of 3 and 5
  // bytes fill one block of 8, the second starting at 3.
  if (parts.size() == 1) return std::move(parts.front().data);
  std::size_t total = 0;
  for (const auto& p : parts) total += p.data.size();
  std::string block;
  block.resize(total);
  std::size_t at = 0;
  for (const auto& p : parts) {
    if (p.data.empty()) continue;
    std::memcpy(block.data() + at, p.data.data(), p.data.size());
    at += p.data.size();
  }
  return SharedBytes::from_string(std::move(block));
}

Result<ArrowBatchStream> decode_part(SharedBytes block) {
  auto state = std::make_unique<ArrowBatchStream::State>();
  state->form = ArrowBatchStream::Form::Buffered;
  // An empty block is a valid result with no batches and the empty schema, not a parse error.
  if (block.empty()) return ArrowBatchStream(std::move(state));
  auto decoded = decode_stream(to_buffer(block));
  if (!decoded) return std::unexpected(errors::conversion(std::move(decoded).error()));
  state->schema = std::move(decoded->schema);
  state->batches = std::move(decoded->batches);
  return ArrowBatchStream(std::move(state));
}

namespace {

// The next buffer to feed: the pending bytes, else the next non-empty
// chunk; nothing once the source has ended.
Result<std::optional<pa::Buffer>> next_buffer(ArrowBatchStream::State& s) {
  // The exchange clears `pending` as it hands the bytes out, so they are not fed twice.
  if (s.pending) return std::exchange(s.pending, std::nullopt);
  while (!s.finished) {
    auto chunk = s.source->next();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) {
      s.finished = true;
      break;
    }
    // An empty chunk does not end the stream; only a missing one does.
    if ((*chunk)->empty()) continue;
    return std::optional<pa::Buffer>(to_buffer(**chunk));
  }
  return std::optional<pa::Buffer>{};
}

Result<void> feed(ArrowBatchStream::State& s, pa::Buffer buffer) {
  if (auto fed = decode_buffer(s.decoder, buffer, s.queue); !fed) {
    return std::unexpected(errors::conversion(std::move(fed).error()));
  }
  // decode_buffer() advances `buffer` past what it consumed, so a remaining size means unread
  // bytes.
  if (buffer.size > 0) s.pending = buffer;
  return {};
}

}  // namespace

Result<ArrowBatchStream> decode_result_stream(std::unique_ptr<ChunkSource> source) {
  auto state = std::make_unique<ArrowBatchStream::State>();
  state->form = ArrowBatchStream::Form::Streaming;
  state->source = std::move(source);
  auto& s = *state;
  // Batches decoded on the way to the schema stay in the queue for decode_parts(). A source that
  // ends before any schema gives a stream with the empty schema, while a failing read or decode is
  // returned as an error.
  while (!s.decoder.schema() && !s.finished) {
    auto buffer = next_buffer(s);
    if (!buffer) return std::unexpected(std::move(buffer).error());
    if (!*buffer) break;
    if (auto fed = feed(s, std::move(**buffer)); !fed) return std::unexpected(fed.error());
  }
  if (s.decoder.schema()) s.schema = s.decoder.schema();
  return ArrowBatchStream(std::move(state));
}

Result<std::optional<Batch>> decode_parts(ArrowBatchStream& stream) {
  auto& s = *stream.s_;
  if (s.form == ArrowBatchStream::Form::Buffered) {
    if (s.cursor >= s.batches.size()) return std::optional<Batch>{};
    return std::optional<Batch>(s.batches[s.cursor++]);
  }
  while (true) {
    // One buffer can hold several batches, so the queue is emptied before more input is read.
    if (!s.queue.empty()) {
      Batch batch = std::move(s.queue.front());
      s.queue.pop_front();
      return std::optional<Batch>(std::move(batch));
    }
    // The end needs both conditions: leftover bytes may still hold batches after the source has
    // finished.
    if (s.finished && !s.pending) return std::optional<Batch>{};
    auto buffer = next_buffer(s);
    if (!buffer) return std::unexpected(std::move(buffer).error());
    if (!*buffer) return std::optional<Batch>{};
    if (auto fed = feed(s, std::move(**buffer)); !fed) return std::unexpected(fed.error());
  }
}

}  // namespace orvandb::arrow_ipc
