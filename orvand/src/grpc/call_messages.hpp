#pragma once
// The bytes of a gRPC query call: requests decoded from their buffers,
// answers and result parts framed without copying, and engine errors in the
// shape the client reads them.

#include <duckdb.h>
#include <grpcpp/grpcpp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvandb/core/grpc/codec.hpp"

namespace orvand::grpc_service {

/// An engine error as the client reads it: the ErrorInfo detail, and the
/// same fields as tags in the message for clients that read only the message.
::grpc::Status sql_error(::grpc::StatusCode code, std::string_view sqlstate,
                         std::string_view message);

/// `bytes` as one message, owned by the buffer.
::grpc::ByteBuffer to_buffer(std::string bytes);

/// A result part framed as the message `T` without copying its bytes: the
/// framing and the part's storage travel as two slices of one message.
template <class T>
::grpc::ByteBuffer part_buffer(std::shared_ptr<const std::string> part) {
  namespace pb = orvandb::core::grpc;
  const std::string prefix = pb::binary_part_prefix<T>(part->size());
  auto* owner = new std::shared_ptr<const std::string>(std::move(part));
  ::grpc::Slice slices[2] = {
      ::grpc::Slice(prefix),
      ::grpc::Slice(
          const_cast<char*>((*owner)->data()), (*owner)->size(),
          [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owner)};
  return ::grpc::ByteBuffer(slices, 2);
}

/// The request message `T` of a call; a buffer that does not decode is the
/// caller's invalid argument.
template <class T>
std::expected<T, ::grpc::Status> decode_request(const ::grpc::ByteBuffer& buffer) {
  namespace pb = orvandb::core::grpc;
  ::grpc::Slice slice;
  if (auto s = buffer.DumpToSingleSlice(&slice); !s.ok()) return std::unexpected(s);
  auto bytes = pb::SharedBytes::copy_of(
      std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()));
  auto message = pb::decode<T>(bytes);
  if (!message) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, message.error().text()));
  }
  return std::move(*message);
}

/// A result column as the query's schema names it.
orvandb::core::grpc::ColumnDescription describe(duckdb_logical_type type, std::string name);

}  // namespace orvand::grpc_service
