#pragma once

#include <cstdint>

namespace platform::arrow {

/// Caps on what one input may make this layer allocate. Anything past a cap
/// is an error, never a larger allocation.
struct ReadLimits {
  std::uint32_t max_metadata_bytes = 64u << 20;  // one flatbuffer message
  std::uint64_t max_body_bytes = 1ull << 30;     // one message body, as sent
  // One body decompressed (or its misaligned buffers copied): what one batch
  // may allocate. A few hundred bytes of ZSTD can announce a gigabyte, so
  // the cap is the memory a reader is willing to give one batch: far above
  // the batches writers make (tens of thousands of rows, a few MiB), low
  // enough that a reader holding a batch and its re-encoding stays bounded.
  std::uint64_t max_decompressed_bytes = 256ull << 20;
  std::uint32_t max_nesting = 64;                   // nested field depth
  std::uint32_t max_fields = 100'000;               // fields in a schema, all levels
  std::uint64_t max_dictionary_bytes = 1ull << 30;  // all dictionaries held at once
};

}  // namespace platform::arrow
