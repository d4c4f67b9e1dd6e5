// Feeds arbitrary bytes to the decoder of every message the gRPC client
// receives, re-encodes what decodes (which must decode to the same encoding),
// looks for a result part's place in them and maps the bytes as status
// details.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/grpc/error_mapping.hpp"

namespace g = orvandb::core::grpc;

namespace {

template <class T>
void round_trip(const g::SharedBytes& input) {
  auto decoded = g::decode<T>(input);
  if (!decoded) {
    if (decoded.error().text().empty()) std::abort();
    return;
  }
  const std::string bytes = g::encode(*decoded);
  if (bytes.size() != g::encoded_size(*decoded)) std::abort();
  auto again = g::decode<T>(g::SharedBytes::from_string(bytes));
  if (!again) std::abort();
  if constexpr (std::is_same_v<T, g::QueryParam>) {
    // Map entries are written in no particular order.
    if (!(*again == *decoded)) std::abort();
  } else {
    // Compared by encoding: a NaN progress is not equal to itself.
    if (g::encode(*again) != bytes) std::abort();
  }
}

// The place found for a part's bytes lies inside the message.
template <class T>
void part_place(const g::SharedBytes& input) {
  const auto at = g::binary_part_offset<T>(input.bytes());
  if (at && *at > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view view(reinterpret_cast<const char*>(data), size);
  const auto input = g::SharedBytes::copy_of(view);
  round_trip<g::ExecuteQueryResponse>(input);
  round_trip<g::QueryInfo>(input);
  round_trip<g::QueryResult>(input);
  round_trip<g::GoogleRpcStatus>(input);
  round_trip<g::ErrorInfo>(input);
  round_trip<g::QueryParam>(input);
  part_place<g::ExecuteQueryResponse>(input);
  part_place<g::QueryResult>(input);
  (void)g::error::from_status(g::CallStatus{2, std::string(view), std::string(view)});
  return 0;
}
