#pragma once
// COPY from the client: the writer owns the client's connection from the
// start of the copy until `finish` or `cancel`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvandb/core/client/client.hpp"

namespace orvandb::core {

class CopyInWriter {
 public:
  explicit CopyInWriter(detail::ConnectionGuard guard) : guard_(std::move(guard)) {}
  CopyInWriter(CopyInWriter&&) noexcept = default;
  CopyInWriter& operator=(CopyInWriter&&) noexcept = default;
  /// Dropped without `finish` or `cancel` it only releases the connection;
  /// the server still waits for copy data, so owners always end the copy.
  ~CopyInWriter() = default;

  /// One CopyData message, written out at once.
  ClientResult<void> write(std::span<const std::byte> chunk);
  /// CopyDone; answers the server's row count. Releases the connection.
  ClientResult<std::uint64_t> finish() &&;
  /// CopyFail with `message`; succeeds once the server has ended the copy.
  /// Releases the connection.
  ClientResult<void> cancel(std::string_view message) &&;

 private:
  detail::ConnectionGuard guard_;
};

}  // namespace orvandb::core
