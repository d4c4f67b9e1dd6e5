// Feeds arbitrary bytes, cut into parts whose sizes come from the input,
// through the decoding rules for gRPC result parts (streams cut anywhere,
// repeated or restarted), and the same bytes as one block.

#include <cstddef>
#include <cstdint>

#include "arrow_ipc_decode.hpp"
#include "platform/arrow/ipc_reader.hpp"

namespace pa = platform::arrow;
namespace ai = orvandb::arrow_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
  const std::size_t n = size - 1;
  auto block = pa::Buffer::copy_of({bytes, n});
  (void)ai::decode_stream(block);

  pa::StreamDecoder decoder(ai::result_limits());
  ai::BatchQueue queue;
  for (std::size_t at = 0; at < n; at += piece) {
    pa::Buffer part = pa::Buffer::copy_of({bytes + at, std::min(piece, n - at)});
    if (!ai::decode_buffer(decoder, part, queue)) break;
    if (part.size != 0) __builtin_trap();  // success uses the part up
    while (queue.size() > 16) queue.pop_front();
  }
  return 0;
}
