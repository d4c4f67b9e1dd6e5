#pragma once
// The growable byte buffer that backend messages are encoded into. Hot
// paths reserve room once per row and write through raw pointers, so the
// buffer never zero-fills and never allocates per cell.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace orvand::wire {

class OutBuffer {
 public:
  explicit OutBuffer(std::size_t capacity = 64 * 1024)
      : data_(std::make_unique_for_overwrite<char[]>(capacity)), cap_(capacity) {}

  [[nodiscard]] const char* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

  /// Makes room for n more bytes.
  void reserve_more(std::size_t n) {
    if (size_ + n <= cap_) return;
    std::size_t cap = cap_ * 2;
    while (cap < size_ + n) cap *= 2;
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    cap_ = cap;
  }
  /// Room for n bytes at the end; the caller writes exactly n bytes.
  char* append_raw(std::size_t n) {
    reserve_more(n);
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  /// Unchecked variant after reserve_more.
  char* append_unchecked(std::size_t n) noexcept {
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }

  void u8(std::uint8_t v) { *append_raw(1) = static_cast<char>(v); }
  void i16(std::int16_t v) {
    char* p = append_raw(2);
    p[0] = static_cast<char>((v >> 8) & 0xFF);
    p[1] = static_cast<char>(v & 0xFF);
  }
  void i32(std::int32_t v) { put_be32(append_raw(4), static_cast<std::uint32_t>(v)); }
  void bytes(std::string_view s) {
    // An empty view may have no data at all: memcpy from a null pointer is
    // undefined even for zero bytes.
    if (s.empty()) return;
    std::memcpy(append_raw(s.size()), s.data(), s.size());
  }
  void cstring(std::string_view s) {
    bytes(s);
    u8(0);
  }

  /// Starts a message: tag and a length placeholder; returns its offset.
  std::size_t begin(char tag) {
    std::size_t at = size_;
    char* p = append_raw(5);
    p[0] = tag;
    return at;
  }
  /// Patches the length of the message begun at `at`.
  void end(std::size_t at) noexcept {
    put_be32(data_.get() + at + 1, static_cast<std::uint32_t>(size_ - at - 1));
  }
  /// Drops everything after `at` (a message that could not be finished).
  void truncate(std::size_t at) noexcept {
    if (at < size_) size_ = at;
  }

  static void put_be32(char* p, std::uint32_t v) noexcept {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_;
  std::size_t size_ = 0;
};

}  // namespace orvand::wire
