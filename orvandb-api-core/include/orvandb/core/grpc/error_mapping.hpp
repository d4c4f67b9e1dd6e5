#pragma once
// A failed gRPC call turned into the protocol level's `ClientError`: from the
// engine's ErrorInfo in the status details, else from tags written into the
// status message, else from the status code alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core::grpc {

/// The parts of a gRPC status that the mapping reads.
struct CallStatus {
  int code = 0;
  std::string message;
  /// The "grpc-status-details-bin" trailer (a google.rpc.Status), or empty.
  std::string details;
};

/// Status code Unknown (2): the channel could not take a call.
CallStatus service_not_ready(std::string_view reason);

namespace error {

/// Never fails: the last source always gives a result.
[[nodiscard]] ClientError from_status(CallStatus status);

/// The text between the first "<name>" and the first "</name>" after it.
[[nodiscard]] std::optional<std::string> extract_tag(std::string_view text, std::string_view name);

/// The kind for a status code (0 to 16; others are Server).
[[nodiscard]] ClientErrorKind kind_from_code(int code) noexcept;

}  // namespace error
}  // namespace orvandb::core::grpc
