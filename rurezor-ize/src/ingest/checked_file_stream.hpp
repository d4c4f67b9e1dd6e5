// A file read on as a stream through a window of it, for the JSON parser's
// input: whole characters only, each piece checked as UTF-8 before the
// parser sees it. The stream ends at the file's end or at the first fault,
// which it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "ingest/read_fault.hpp"
#include "ingest/request.hpp"

namespace rurezor::ingest {

class CheckedFileStream final : public std::streambuf {
 public:
  /// The bytes read into the window at a time.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  /// Reads `window` from where it stands; the window must outlive this.
  explicit CheckedFileStream(TextFileWindow& window) : window_(window) {}

  /// The bytes the parser has taken so far.
  [[nodiscard]] std::uint64_t taken() const noexcept {
    return given_ + static_cast<std::uint64_t>(gptr() - eback());
  }
  /// The bytes given out in the current piece.
  [[nodiscard]] std::string_view piece() const noexcept { return piece_; }
  /// Why the stream ended before the file did, if it did.
  [[nodiscard]] const std::optional<ReadFault>& fault() const noexcept { return fault_; }

  /// Reads and checks the rest of the file, for a parser that stopped early.
  void drain();

 protected:
  int_type underflow() override;

 private:
  TextFileWindow& window_;
  std::string piece_;
  std::uint64_t given_ = 0;  // bytes of the pieces before this one
  std::optional<ReadFault> fault_;
};

}  // namespace rurezor::ingest
