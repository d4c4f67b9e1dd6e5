#pragma once

// What the encoder and the decoder agree on: the wire types of a field's
// key, and where a binary result part's data sits.

#include <cstdint>

#include "orvandb/core/grpc/codec.hpp"

namespace orvandb::core::grpc::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

template <class T>
inline constexpr std::uint32_t kPartField = 0;
template <>
inline constexpr std::uint32_t kPartField<ExecuteQueryResponse> = 4;
template <>
inline constexpr std::uint32_t kPartField<QueryResult> = 1;
constexpr std::uint32_t kPartDataField = 127;

constexpr std::uint64_t key_value(std::uint32_t field) {
  return (std::uint64_t{field} << 3) | static_cast<std::uint8_t>(WireType::LengthDelimited);
}

}  // namespace orvandb::core::grpc::wire
