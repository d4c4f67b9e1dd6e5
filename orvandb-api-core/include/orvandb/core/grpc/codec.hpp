#pragma once
// Protocol-buffers encoding and decoding of the query service's messages.
// Our own codec rather than generated classes: decoding failures must name
// the failing field and every enclosing message, innermost first, and binary
// payloads must stay slices of the received buffer.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "orvandb/core/grpc/messages.hpp"
#include "orvandb/core/grpc/shared_bytes.hpp"

namespace orvandb::core::grpc {

/// Nested messages deeper than this fail to decode.
inline constexpr int kRecursionLimit = 100;

struct DecodeError {
  std::string description;
  /// "Message.field" per level, innermost first.
  std::vector<std::string> path;

  /// "failed to decode Protobuf message: " + each level + ": " + description.
  [[nodiscard]] std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

/// Encodes every message of the package (requests on the client, responses
/// in the engine stand-in); the length is computed first, then the bytes are
/// written in one pass.
template <class T>
[[nodiscard]] std::string encode(const T& message);
template <class T>
[[nodiscard]] std::size_t encoded_size(const T& message);

/// Decodes a message; byte fields of the result are slices of `input`.
template <class T>
[[nodiscard]] Decoded<T> decode(const SharedBytes& input);

}  // namespace orvandb::core::grpc
