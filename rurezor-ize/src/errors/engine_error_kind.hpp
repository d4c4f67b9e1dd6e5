#pragma once

#include <cstdint>

namespace orvandb::core {
class Error;
}

namespace rurezor::errors {

/// The cases of the engine client library's error value.
enum class EngineErrorKind : std::uint8_t {
  Connection,
  Authentication,
  Tls,
  Server,
  Protocol,
  Io,
  Closed,
  Timeout,
  Cancelled,
  Conversion,
  Config,
  FeatureNotSupported,
  InvalidName,
  InvalidTableDefinition,
  NotFound,
  AlreadyExists,
  InvalidOperation,
  Column,
  ColumnIndexOutOfBounds,
  Internal,
};

/// The case an engine client failure holds. Every case of the library's value
/// is named here, so a case it adds fails to compile until it is mapped.
EngineErrorKind engine_error_kind(const orvandb::core::Error& error);

}  // namespace rurezor::errors
