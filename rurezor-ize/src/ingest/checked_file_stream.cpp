#include "ingest/checked_file_stream.hpp"

#include <utility>

namespace rurezor::ingest {

void CheckedFileStream::drain() {
  if (fault_) return;
  if (auto drained = window_.drain(kChunk); !drained) fault_ = std::move(drained).error();
}

CheckedFileStream::int_type CheckedFileStream::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  given_ += piece_.size();
  piece_.clear();
  setg(nullptr, nullptr, nullptr);
  while (!fault_) {
    if (auto filled = window_.fill(kChunk); !filled) {
      fault_ = std::move(filled).error();
      break;
    }
    // A character cut by the end of what is held waits for the next piece;
    // a piece of characters that are all beyond ASCII is a piece like any.
    const std::size_t n = window_.whole_characters();
    if (n == 0) {
      if (window_.at_end()) break;
      continue;
    }
    piece_.assign(window_.text().substr(0, n));
    if (auto consumed = window_.consume(n); !consumed) {
      fault_ = std::move(consumed).error();
      piece_.clear();
      break;
    }
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(*gptr());
  }
  return traits_type::eof();
}

}  // namespace rurezor::ingest
