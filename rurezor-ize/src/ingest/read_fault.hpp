// Why a file could not be read as text: a kind, which picks the answer, and
// the text the reader had for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace rurezor::ingest {

enum class ReadFaultKind : std::uint8_t {
  Io,          // the system's error: not found, a folder, a failed or short read
  NotRegular,  // a FIFO, device or socket, refused before it is read
  Private,     // refused by the engine's rule on the private files of sessions
  Compressed,  // the first bytes are a compression's magic; `detail` names it
  NotUtf8,     // `detail` says where the first byte that is not UTF-8 is
};

struct ReadFault {
  ReadFaultKind kind = ReadFaultKind::Io;
  /// The whole text, as a log or a plain message shows it.
  std::string text;
  /// The compression's name, or where the invalid byte is; else empty.
  std::string detail;

  [[nodiscard]] static ReadFault io(std::string text) {
    return {ReadFaultKind::Io, std::move(text), {}};
  }
};

}  // namespace rurezor::ingest
