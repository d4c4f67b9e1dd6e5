#pragma once

#include <cstdint>

namespace platform::arrow {

/// Caps on what one input may make this layer allocate. Anything past a cap
/// is an error, never a larger allocation.
struct ReadLimits {
  std::uint32_t max_metadata_bytes = 64u << 20;       // one flatbuffer message
  std::uint64_t max_body_bytes = 1ull << 30;          // one message body, as sent
  std::uint64_t max_decompressed_bytes = 1ull << 30;  // one body, decompressed
  std::uint32_t max_nesting = 64;                     // nested field depth
  std::uint32_t max_fields = 100'000;                 // fields in a schema, all levels
  std::uint64_t max_dictionary_bytes = 1ull << 30;    // all dictionaries held at once
};

}  // namespace platform::arrow
