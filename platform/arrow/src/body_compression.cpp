/*
 * Turns one stored body buffer into plain bytes: an 8-byte length prefix is read, then the payload
 * is copied as it is or decompressed with ZSTD or LZ4. The announced length is charged to the
 * caller's budget before memory is allocated, and output of another length is an error.
 */
#include "body_compression.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace platform::arrow {

ArrowResult<Buffer> decompress_buffer(BodyCodec codec, std::span<const std::byte> stored,
                                      std::uint64_t& budget, std::uint64_t cap) {
  if (stored.empty()) return Buffer::copy_of({});
  if (stored.size() < 8) return arrow_fail("compressed buffer shorter than its length prefix");
  std::int64_t announced;
  std::memcpy(&announced, stored.data(), 8);
  const auto payload = stored.subspan(8);
  // A length of -1 marks a payload stored uncompressed.
  if (announced == -1) {
    Buffer out = Buffer::copy_of(payload);
    return out;
  }
  if (announced < 0)
    return arrow_fail(fmt::format("compressed buffer announces {} bytes", announced));
  const auto size = static_cast<std::uint64_t>(announced);
  // Checked before anything is allocated: the prefix is the writer's word.
  if (size > budget) {
    return arrow_fail(fmt::format(
        "a record batch decompresses to more than {} bytes ({} MiB), the most one batch may take",
        cap, cap >> 20));
  }
  // The budget is the caller's variable, so charges add up over calls: from 100, a buffer of 60
  // leaves 40 and a following one of 50 is refused.
  budget -= size;
  // At least one byte is allocated, so the pointer handed to the decoder is never null.
  std::shared_ptr<std::byte[]> storage(new std::byte[size == 0 ? 1 : size]);
  if (codec == BodyCodec::Zstd) {
    const std::size_t got = ZSTD_decompress(storage.get(), size, payload.data(), payload.size());
    if (ZSTD_isError(got)) return arrow_fail(fmt::format("ZSTD body: {}", ZSTD_getErrorName(got)));
    if (got != size) {
      return arrow_fail(fmt::format("ZSTD buffer holds {} bytes, not the announced {}", got, size));
    }
  } else {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
      return arrow_fail("LZ4 decompression context could not be created");
    }
    std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(
        ctx, LZ4F_freeDecompressionContext);
    std::size_t in_pos = 0, out_pos = 0;
    // LZ4F_decompress returns 0 once the frame is complete; starting at 1 lets the loop begin.
    std::size_t status = 1;
    while (status != 0) {
      std::size_t in_n = payload.size() - in_pos;
      std::size_t out_n = size - out_pos;
      // Both counts go in as the space available and come back as bytes consumed and produced.
      status = LZ4F_decompress(ctx, storage.get() + out_pos, &out_n, payload.data() + in_pos, &in_n,
                               nullptr);
      if (LZ4F_isError(status))
        return arrow_fail(fmt::format("LZ4 body: {}", LZ4F_getErrorName(status)));
      in_pos += in_n;
      out_pos += out_n;
      if (status == 0) break;
      // A step without progress would repeat forever. Full output means the frame holds more than
      // announced; otherwise the input ran out.
      if (in_n == 0 && out_n == 0) {
        return arrow_fail(
            out_pos == size ? fmt::format("LZ4 buffer holds more than the announced {} bytes", size)
                            : std::string("LZ4 buffer is truncated"));
      }
    }
    if (out_pos != size) {
      return arrow_fail(
          fmt::format("LZ4 buffer holds {} bytes, not the announced {}", out_pos, size));
    }
  }
  Buffer out;
  out.data = storage.get();
  out.size = size;
  out.owner = std::move(storage);
  return out;
}

}  // namespace platform::arrow
