#pragma once

#include <cstdint>
#include <span>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"

namespace platform::arrow {

enum class BodyCodec : std::uint8_t { Lz4Frame, Zstd };

/// One buffer of a compressed body: an 8-byte little-endian uncompressed
/// length (-1: the rest is stored as is) and the compressed bytes. The
/// decompressed size must be exactly the announced one and fit `budget`,
/// which is reduced by it; the error names `cap`, the budget of a whole batch.
ArrowResult<Buffer> decompress_buffer(BodyCodec codec, std::span<const std::byte> stored,
                                      std::uint64_t& budget, std::uint64_t cap);

}  // namespace platform::arrow
