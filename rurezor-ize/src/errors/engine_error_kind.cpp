/*
 * Turns the client library's error, a variant with one type per case, into a plain enum value that
 * the classifier can switch on and an McpError can store. One overload per case type gives its
 * enum value, and a visit over the variant picks the overload.
 */
#include "errors/engine_error_kind.hpp"

#include <variant>

#include "orvandb/core/client/error.hpp"

namespace rurezor::errors {
namespace {

using E = orvandb::core::Error;
using K = EngineErrorKind;

// The overloads read nothing from their argument, whose type alone carries the answer; that is why
// the parameters have no names.
constexpr K kind_of(const E::Connection&) {
  return K::Connection;
}
constexpr K kind_of(const E::Authentication&) {
  return K::Authentication;
}
constexpr K kind_of(const E::Tls&) {
  return K::Tls;
}
constexpr K kind_of(const E::Server&) {
  return K::Server;
}
constexpr K kind_of(const E::Protocol&) {
  return K::Protocol;
}
constexpr K kind_of(const E::Io&) {
  return K::Io;
}
constexpr K kind_of(const E::Closed&) {
  return K::Closed;
}
constexpr K kind_of(const E::Timeout&) {
  return K::Timeout;
}
constexpr K kind_of(const E::Cancelled&) {
  return K::Cancelled;
}
constexpr K kind_of(const E::Conversion&) {
  return K::Conversion;
}
constexpr K kind_of(const E::Config&) {
  return K::Config;
}
constexpr K kind_of(const E::FeatureNotSupported&) {
  return K::FeatureNotSupported;
}
constexpr K kind_of(const E::InvalidName&) {
  return K::InvalidName;
}
constexpr K kind_of(const E::InvalidTableDefinition&) {
  return K::InvalidTableDefinition;
}
constexpr K kind_of(const E::NotFound&) {
  return K::NotFound;
}
constexpr K kind_of(const E::AlreadyExists&) {
  return K::AlreadyExists;
}
constexpr K kind_of(const E::InvalidOperation&) {
  return K::InvalidOperation;
}
constexpr K kind_of(const E::Column&) {
  return K::Column;
}
constexpr K kind_of(const E::ColumnIndexOutOfBounds&) {
  return K::ColumnIndexOutOfBounds;
}
constexpr K kind_of(const E::Internal&) {
  return K::Internal;
}

}  // namespace

EngineErrorKind engine_error_kind(const orvandb::core::Error& error) {
  // The generic lambda is instantiated for each alternative of the variant, so overload resolution
  // chooses kind_of at compile time and only the dispatch on the held case happens at run time.
  return std::visit([](const auto& c) { return kind_of(c); }, error.value());
}

}  // namespace rurezor::errors
