#pragma once
// Builders for the error cases this library raises itself.

#include <cerrno>
#include <string>
#include <string_view>

#include "orvandb/error.hpp"

namespace orvandb::errors {

/// The refusal of every statement but a query on a gRPC connection.
inline constexpr std::string_view kGrpcReadOnly =
    "gRPC transport is read-only. Write operations (INSERT, UPDATE, DELETE, DDL) are not yet "
    "supported over gRPC. Use a TCP connection for write operations.";

inline Error invalid_name(std::string text) {
  return Error{Error::InvalidName{std::move(text)}};
}

inline Error conversion(std::string text) {
  return Error{Error::Conversion{std::move(text)}};
}

inline Error feature_not_supported(std::string text) {
  return Error{Error::FeatureNotSupported{std::move(text)}};
}

/// A Connection error caused by the operating-system error `err` (an errno value).
inline Error os_connection(std::string message, int err) {
  return Error{Error::Connection{std::move(message), core::IoError::from_errno(err), std::nullopt}};
}

}  // namespace orvandb::errors
