#include "arrow_ipc_decode.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace orvandb::arrow_ipc {

namespace pa = platform::arrow;

namespace {

constexpr std::byte kEndOfStream[8] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                       std::byte{0xFF}, std::byte{0},    std::byte{0},
                                       std::byte{0},    std::byte{0}};
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Texts of the decoder that mean "a new stream begins here".
constexpr std::string_view kSecondSchema = "Not expecting a schema when messages are read";
constexpr std::string_view kBytesAfterEnd = "Unexpected EOS";

std::uint32_t load_u32(const std::byte* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void advance(pa::Buffer& buffer, std::size_t n) noexcept {
  buffer.data += n;
  buffer.size -= n;
}

std::string parse_failure(std::string_view text) {
  return fmt::format("Failed to parse Arrow IPC data: {}", text);
}

// The length of the schema message at the head of `buffer` (prefix and
// metadata; a schema has no body), or nothing when the head is anything
// else or not all there.
std::optional<std::size_t> schema_message_at_head(const pa::Buffer& buffer,
                                                  const pa::ReadLimits& limits) {
  if (buffer.size < 4) return std::nullopt;
  std::uint32_t length = load_u32(buffer.data);
  std::size_t prefix = 4;
  if (length == kContinuation) {
    if (buffer.size < 8) return std::nullopt;
    length = load_u32(buffer.data + 4);
    prefix = 8;
  }
  if (length > buffer.size - prefix) return std::nullopt;
  auto header = pa::message_header_type({buffer.data + prefix, length}, limits);
  if (!header || *header != static_cast<std::uint8_t>(pa::MessageHeaderType::Schema)) {
    return std::nullopt;
  }
  return prefix + length;
}

}  // namespace

pa::ReadLimits result_limits() noexcept {
  // Every part is one gRPC message of at most 64 MiB, and the engine cuts
  // its streams between batches, so a larger message is malformed input;
  // the decoder allocates an announced body up front, so the cap is also
  // what a bad length can make it allocate.
  pa::ReadLimits limits;
  limits.max_metadata_bytes = 64u << 20;
  limits.max_body_bytes = 64u << 20;
  limits.max_decompressed_bytes = 256u << 20;
  return limits;
}

const std::shared_ptr<const pa::Schema>& empty_schema() {
  static const auto schema = std::make_shared<const pa::Schema>();
  return schema;
}

DecodeResult decode_buffer(pa::StreamDecoder& decoder, pa::Buffer& buffer, BatchQueue& queue) {
  // Where the last restart put the bytes back, and why: the same text at
  // the same place again would repeat forever.
  std::optional<std::size_t> restart_at;
  std::string restart_text;
  const pa::ReadLimits limits = result_limits();
  while (buffer.size > 0) {
    if (buffer.size >= 8 && std::memcmp(buffer.data, kEndOfStream, 8) == 0) {
      advance(buffer, 8);
      if (buffer.size > 0) decoder = pa::StreamDecoder(limits);
      continue;
    }
    if (decoder.schema()) {
      if (auto skip = schema_message_at_head(buffer, limits)) {
        advance(buffer, *skip);
        continue;
      }
    }
    const pa::Buffer remembered = buffer;
    auto batch = decoder.next(buffer);
    if (batch) {
      if (!*batch) return {};  // the buffer is used up
      queue.push_back(std::make_shared<const pa::RecordBatch>(std::move(**batch)));
      continue;
    }
    const std::string& text = batch.error().message;
    const bool after_end = text.find(kBytesAfterEnd) != std::string::npos;
    if (!after_end && text.find(kSecondSchema) == std::string::npos) {
      return std::unexpected(parse_failure(text));
    }
    // The decoder stops right behind a marker it took in itself (one cut
    // between parts), so a new stream is read from there; a second schema
    // is read again, whole, by the fresh decoder.
    if (!after_end) buffer = remembered;
    if (restart_at == buffer.size && restart_text == text) {
      return std::unexpected(parse_failure(text));
    }
    restart_at = buffer.size;
    restart_text = text;
    decoder = pa::StreamDecoder(limits);
  }
  return {};
}

std::expected<DecodedStream, std::string> decode_stream(pa::Buffer buffer) {
  pa::StreamDecoder decoder(result_limits());
  BatchQueue queue;
  while (buffer.size > 0) {
    const std::size_t before = buffer.size;
    if (auto fed = decode_buffer(decoder, buffer, queue); !fed) {
      return std::unexpected(std::move(fed).error());
    }
    if (buffer.size == before) {
      return std::unexpected(parse_failure("decoder made no progress"));
    }
  }
  DecodedStream out;
  out.schema = decoder.schema() ? decoder.schema() : empty_schema();
  out.batches.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  return out;
}

}  // namespace orvandb::arrow_ipc
