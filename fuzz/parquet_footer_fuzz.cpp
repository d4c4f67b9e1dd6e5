// Reads arbitrary bytes as the Thrift metadata of a Parquet footer, and as a
// whole file (magic, length, footer).

#include <cstddef>
#include <cstdint>

#include "platform/arrow/parquet_footer.hpp"

namespace pa = platform::arrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  (void)pa::decode_parquet_metadata({bytes, size});
  (void)pa::read_parquet_footer({bytes, size});
  return 0;
}
