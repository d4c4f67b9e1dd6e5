// Feeds arbitrary bytes to the push decoder of Arrow IPC streams in pieces
// whose sizes come from the input, and re-encodes what it decodes.

#include <cstddef>
#include <cstdint>

#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace pa = platform::arrow;

namespace {

// Writes each decoded schema and batch straight back out as a stream held in memory, so one input
// exercises the writer as well as the decoder. on_schema must come first, because it creates the
// writer that on_batch uses.
class Reencode final : public pa::StreamListener {
 public:
  pa::ArrowResult<void> on_schema(const std::shared_ptr<const pa::Schema>& schema) override {
    auto w = pa::StreamWriter::open(sink_, schema);
    if (!w) return std::unexpected(w.error());
    writer_.emplace(std::move(*w));
    return {};
  }
  pa::ArrowResult<void> on_batch(pa::RecordBatch batch) override {
    // Once the output reaches 4 MiB further batches are dropped, which bounds memory while
    // decoding goes on.
    if (out_.size() < (1u << 22)) (void)writer_->write_batch(batch);
    return {};
  }

 private:
  // The sink refers to this vector, so it is declared first and destroyed last.
  std::vector<std::byte> out_;
  pa::VectorSink sink_{out_};
  std::optional<pa::StreamWriter> writer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A first byte of 130 gives pieces of 3, so ten further bytes arrive as 3, 3, 3 and 1.
  const std::size_t piece = 1 + data[0] % 64;
  pa::ReadLimits limits;
  limits.max_body_bytes = 1u << 20;
  limits.max_decompressed_bytes = 1u << 20;
  limits.max_dictionary_bytes = 1u << 20;
  pa::StreamDecoder decoder{limits};
  Reencode listener;
  const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
  const std::size_t n = size - 1;
  for (std::size_t at = 0; at < n; at += piece) {
    if (!decoder.feed({bytes + at, std::min(piece, n - at)}, listener)) return 0;
  }
  (void)decoder.finish();
  return 0;
}
