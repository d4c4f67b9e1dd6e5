#pragma once
// An immutable, reference-counted byte range. Slices and copies of it share
// the storage of the buffer they came from (a received message, a text whose
// storage was taken over), so result payloads are never copied on their way
// from the network to the decoder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvandb::core::grpc {

class SharedBytes {
 public:
  SharedBytes() = default;
  /// A range inside storage that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  /// Takes the text's storage over without copying its bytes.
  static SharedBytes from_string(std::string text);
  static SharedBytes copy_of(std::span<const std::byte> bytes);
  static SharedBytes copy_of(std::string_view bytes);
  /// The pieces copied in order into one block of their own, placed so that
  /// byte `aligned_at` of the result lies on an 8-byte boundary (where the
  /// readers of what it holds want their data aligned).
  static SharedBytes join(std::span<const std::span<const std::byte>> pieces,
                          std::size_t aligned_at);

  [[nodiscard]] const std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  /// `length` bytes from `offset`, sharing the storage; the caller keeps the
  /// range inside this one.
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const noexcept {
    return SharedBytes(owner_, data_ + offset, length);
  }
  /// Whether both share one storage block (for tests of the no-copy paths).
  [[nodiscard]] bool shares_storage_with(const SharedBytes& other) const noexcept {
    return owner_ != nullptr && owner_ == other.owner_;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvandb::core::grpc
