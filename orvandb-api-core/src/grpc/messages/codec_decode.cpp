/*
 * Decoding runs a cursor over one buffer: a default-built message is filled by merge_loop, which
 * hands each key it reads to the message's merge_field overload until the input ends. The first
 * error stops the loop and comes back in place of the message, carrying the path that
 * DecodeError::text prints. Beside the full decode, part_offset walks just the two nested headers
 * in front of a binary part's data to find where that data starts.
 */
#include "orvandb/core/grpc/codec.hpp"

#include <optional>
#include <span>
#include <string>

#include "message_fields.hpp"

namespace orvandb::core::grpc {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // The path is printed as stored. Levels are appended while the error travels outwards, so the
  // innermost field comes first.
  for (const auto& level : path) {
    out += level;
    out += ": ";
  }
  out += description;
  return out;
}

namespace {

using decoding::merge_loop;
using decoding::read_key;
using decoding::read_varint;
using decoding::Reader;
using decoding::WireType;
using wire::kPartDataField;
using wire::kPartField;

template <class T>
Decoded<T> decode_message(const SharedBytes& input) {
  // An empty input is valid and yields this default-built message. On an error the half-filled
  // message is dropped.
  T message;
  Reader r{input};
  if (auto e = merge_loop(r, message, input.size(), kRecursionLimit)) {
    return std::unexpected(std::move(*e));
  }
  return message;
}

template <class T>
std::optional<std::size_t> part_offset(std::span<const std::byte> head) {
  // The null owner makes this a borrowed view, so it must not outlive head.
  const SharedBytes bytes(nullptr, head.data(), head.size());
  Reader r{bytes};
  for (const std::uint32_t field : {kPartField<T>, kPartDataField}) {
    auto key = read_key(r);
    if (!key || key->field != field || key->type != WireType::LengthDelimited) return std::nullopt;
    // The length is read as a plain varint, not with read_length, because head may stop before the
    // data does and the bounds check would then refuse it.
    if (!read_varint(r)) return std::nullopt;
  }
  return r.pos;
}

}  // namespace

// Each type listed below needs a merge_field overload, which merge_loop calls.
#define ORVANDB_GRPC_DECODE(T)                     \
  template <>                                      \
  Decoded<T> decode<T>(const SharedBytes& input) { \
    return decode_message<T>(input);               \
  }

ORVANDB_GRPC_DECODE(Empty)
ORVANDB_GRPC_DECODE(Timestamp)
ORVANDB_GRPC_DECODE(QueryResultPartBinary)
ORVANDB_GRPC_DECODE(QueryResultPartString)
ORVANDB_GRPC_DECODE(ResultRange)
ORVANDB_GRPC_DECODE(AttachedDatabase)
ORVANDB_GRPC_DECODE(QueryParam)
ORVANDB_GRPC_DECODE(QueryInfoParam)
ORVANDB_GRPC_DECODE(QueryResultParam)
ORVANDB_GRPC_DECODE(NumericModifier)
ORVANDB_GRPC_DECODE(SqlTypeMessage)
ORVANDB_GRPC_DECODE(ColumnDescription)
ORVANDB_GRPC_DECODE(QueryResultSchema)
ORVANDB_GRPC_DECODE(QueryCommandOk)
ORVANDB_GRPC_DECODE(QueryResultHeader)
ORVANDB_GRPC_DECODE(QueryExecutionStatistics)
ORVANDB_GRPC_DECODE(QueryStatus)
ORVANDB_GRPC_DECODE(QueryInfo)
ORVANDB_GRPC_DECODE(QueryResult)
ORVANDB_GRPC_DECODE(ExecuteQueryResponse)
ORVANDB_GRPC_DECODE(ErrorInfo)
ORVANDB_GRPC_DECODE(AnyMessage)
ORVANDB_GRPC_DECODE(GoogleRpcStatus)

#undef ORVANDB_GRPC_DECODE

template <>
std::optional<std::size_t> binary_part_offset<ExecuteQueryResponse>(
    std::span<const std::byte> head) {
  return part_offset<ExecuteQueryResponse>(head);
}
template <>
std::optional<std::size_t> binary_part_offset<QueryResult>(std::span<const std::byte> head) {
  return part_offset<QueryResult>(head);
}

}  // namespace orvandb::core::grpc
