/*
 * SharedBytes values are built here as a shared owner plus a pointer and size into what it owns.
 * Both copy_of overloads go through from_string, while join gathers several pieces into one
 * aligned block. The remaining functions turn enum and status values into names that are string
 * literals, so the returned views stay valid.
 */
#include <cstring>

#include "orvandb/core/grpc/messages.hpp"
#include "orvandb/core/grpc/shared_bytes.hpp"

namespace orvandb::core::grpc {

SharedBytes SharedBytes::from_string(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  // Taken after the move into the owner: a short string may keep its characters inside the string
  // object itself, so a pointer into text would not carry over.
  const auto* data = reinterpret_cast<const std::byte*>(owner->data());
  const std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes) {
  return from_string(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  return from_string(std::string(bytes));
}

SharedBytes SharedBytes::join(std::span<const std::span<const std::byte>> pieces,
                              std::size_t aligned_at) {
  constexpr std::size_t kAlignment = 8;
  // The lead is computed from the block's start, so the block itself has to begin on a multiple of
  // 8.
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ % kAlignment == 0);
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  if (total == 0) return SharedBytes{};
  // Padding that puts the byte at offset aligned_at of the joined data on an 8-byte boundary: 7
  // needs a lead of 1, while 0 and 8 need none.
  const std::size_t lead = (kAlignment - aligned_at % kAlignment) % kAlignment;
  // Not zeroed: every byte but the lead is written below.
  std::shared_ptr<std::byte[]> block(new std::byte[lead + total]);
  std::byte* at = block.get() + lead;
  for (const auto piece : pieces) {
    // An empty piece may have a null pointer, which memcpy must not be given.
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  // Read before block is moved away. The owner keeps the whole block alive, lead included, though
  // data starts after it.
  const std::byte* data = block.get() + lead;
  return SharedBytes(std::shared_ptr<const void>(std::move(block)), data, total);
}

std::string_view to_string(TransferMode mode) noexcept {
  switch (mode) {
    case TransferMode::Unspecified:
      return "Unspecified";
    case TransferMode::Async:
      return "Async";
    case TransferMode::Sync:
      return "Sync";
    case TransferMode::Adaptive:
      return "Adaptive";
  }
  // Reached when the enum holds a number that has no enumerator.
  return "Unknown";
}

std::string_view to_string(OutputFormat format) noexcept {
  switch (format) {
    case OutputFormat::Unspecified:
      return "Unspecified";
    case OutputFormat::ArrowLegacy:
      return "ArrowLegacy";
    case OutputFormat::JsonLegacyDict:
      return "JsonLegacyDict";
    case OutputFormat::ArrowLegacyIpc:
      return "ArrowLegacyIpc";
    case OutputFormat::ArrowIpc:
      return "ArrowIpc";
    case OutputFormat::JsonArray:
      return "JsonArray";
  }
  return "Unknown";
}

// Takes the raw number, so a status without a name here, such as 3, gives nullopt instead of a
// made-up name.
std::optional<std::string_view> completion_status_name(std::int32_t value) noexcept {
  switch (value) {
    case 0:
      return "RunningOrUnspecified";
    case 1:
      return "ResultsProduced";
    case 2:
      return "Finished";
    default:
      return std::nullopt;
  }
}

}  // namespace orvandb::core::grpc
