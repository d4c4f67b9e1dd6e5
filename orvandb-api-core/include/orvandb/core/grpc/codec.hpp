#pragma once
// Protocol-buffers encoding and decoding of the query service's messages.
// Our own codec rather than generated classes: decoding failures must name
// the failing field and every enclosing message, innermost first, and binary
// payloads must stay slices of the received buffer.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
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

/// The two messages that carry a result part as their first field,
/// ExecuteQueryResponse and QueryResult, framed around part bytes that are
/// built and received in blocks of their own.
///
/// The encoding of such a message whose part holds `size` bytes, up to where
/// those bytes begin: the prefix followed by the bytes is `encode` of it.
template <class T>
[[nodiscard]] std::string binary_part_prefix(std::size_t size);
/// Where the part's bytes begin in an encoded message whose first bytes are
/// `head`, when it begins with a part; nothing otherwise or when `head` is too
/// short to tell. A placement hint only: the message is decoded and checked
/// in full all the same.
template <class T>
[[nodiscard]] std::optional<std::size_t> binary_part_offset(std::span<const std::byte> head);

}  // namespace orvandb::core::grpc
