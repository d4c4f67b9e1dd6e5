// Opens arbitrary bytes as an Arrow IPC file and decodes every batch, then
// exports each as C data slices the way the engine stand-in imports them.

#include <cstddef>
#include <cstdint>

#include "platform/arrow/c_data.hpp"
#include "platform/arrow/ipc_reader.hpp"

namespace pa = platform::arrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pa::Buffer file = pa::Buffer::copy_of({reinterpret_cast<const std::byte*>(data), size});
  pa::ReadLimits limits;
  limits.max_body_bytes = 1u << 20;
  limits.max_decompressed_bytes = 1u << 20;
  limits.max_dictionary_bytes = 1u << 20;
  auto reader = pa::IpcFileReader::open(file, limits);
  if (!reader) return 0;
  for (std::size_t i = 0; i < reader->batch_count(); ++i) {
    auto batch = reader->read_batch(i);
    if (!batch) continue;
    ArrowArray array{};
    if (pa::export_batch_slice(*batch, 0, batch->length, &array)) array.release(&array);
  }
  return 0;
}
