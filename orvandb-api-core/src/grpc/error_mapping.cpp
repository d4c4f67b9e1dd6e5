/*
 * Turns the status of a failed gRPC call into a ClientError. from_status tries three sources in
 * order and takes the first that yields an error: the encoded status details, tags inside the
 * message text, then the bare code with its message. The kind follows the gRPC code for the first
 * and last source, but the SQLSTATE for tagged text.
 */
#include "orvandb/core/grpc/error_mapping.hpp"

#include <fmt/format.h>

#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core::grpc {

CallStatus service_not_ready(std::string_view reason) {
  // Code 2 is UNKNOWN in gRPC, which kind_from_code maps to Server.
  return CallStatus{2, fmt::format("Service was not ready: {}", reason), {}};
}

namespace error {

ClientErrorKind kind_from_code(int code) noexcept {
  switch (code) {
    case 0:
      // 0 is OK in gRPC, so an error that carries it contradicts itself and counts as Internal.
      return ClientErrorKind::Internal;
    case 1:
      return ClientErrorKind::Cancelled;
    case 4:
      return ClientErrorKind::Timeout;
    case 7:
    case 16:
      return ClientErrorKind::Authentication;
    case 12:
      return ClientErrorKind::FeatureNotSupported;
    case 14:
      return ClientErrorKind::Connection;
    default:
      return ClientErrorKind::Server;
  }
}

// Takes the first opening tag and the first closing tag after it: "<hint>retry</hint>" gives
// "retry". An empty pair gives an empty string, while a missing half gives nullopt.
std::optional<std::string> extract_tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t begin = start + open.size();
  const std::size_t end = text.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

namespace {

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<ClientError> from_details(const CallStatus& status) {
  if (status.details.empty()) return std::nullopt;
  auto rpc = decode<GoogleRpcStatus>(SharedBytes::copy_of(std::string_view(status.details)));
  // Details that can't be decoded are not reported; from_status goes on to the tags.
  if (!rpc) return std::nullopt;
  for (const auto& any : rpc->details) {
    if (!std::string_view(any.type_url).ends_with(kErrorInfoTypeName)) continue;
    auto info = decode<ErrorInfo>(any.value);
    if (!info) continue;
    ClientError e;
    e.kind = kind_from_code(status.code);
    e.message = info->customer_detail.empty()
                    ? info->primary_message
                    : fmt::format("{}: {}", info->primary_message, info->customer_detail);
    e.sqlstate = non_empty(std::move(info->sqlstate));
    // customer_detail is moved out only now because message was formatted from it above.
    e.detail = non_empty(std::move(info->customer_detail));
    e.hint = non_empty(std::move(info->customer_hint));
    return e;
  }
  return std::nullopt;
}

ClientErrorKind kind_from_sqlstate(const std::optional<std::string>& sqlstate) {
  if (!sqlstate) return ClientErrorKind::Server;
  const std::string_view s = *sqlstate;
  // This one code is compared whole, before the class prefixes are tried; a code too short to hold
  // a class is Server.
  if (s == protocol::sqlstate::kQueryCanceled) return ClientErrorKind::Cancelled;
  if (s.size() < 2) return ClientErrorKind::Server;
  if (s.starts_with(protocol::sqlstate::kInvalidAuthorizationClass))
    return ClientErrorKind::Authentication;
  if (s.starts_with(protocol::sqlstate::kConnectionExceptionClass))
    return ClientErrorKind::Connection;
  if (s == protocol::sqlstate::kFeatureNotSupported) return ClientErrorKind::FeatureNotSupported;
  return ClientErrorKind::Server;
}

std::optional<ClientError> from_tags(const CallStatus& status) {
  const std::string_view text = status.message;
  // A detail or hint tag alone does not count as tagged text; from_status then keeps the message
  // as it came.
  if (text.find("<sqlstate>") == std::string_view::npos &&
      text.find("<primary>") == std::string_view::npos) {
    return std::nullopt;
  }
  ClientError e;
  e.sqlstate = extract_tag(text, "sqlstate");
  auto primary = extract_tag(text, "primary");
  e.detail = extract_tag(text, "detail");
  e.hint = extract_tag(text, "hint");
  if (primary && e.detail) {
    e.message = fmt::format("{}: {}", *primary, *e.detail);
  } else if (primary) {
    e.message = *primary;
  } else if (e.detail) {
    e.message = *e.detail;
  } else {
    // Without a usable primary or detail the raw message is kept, tags included.
    e.message = status.message;
  }
  e.kind = kind_from_sqlstate(e.sqlstate);
  return e;
}

}  // namespace

ClientError from_status(CallStatus status) {
  if (auto e = from_details(status)) return std::move(*e);
  if (auto e = from_tags(status)) return std::move(*e);
  return ClientError::make(kind_from_code(status.code), std::move(status.message));
}

}  // namespace error
}  // namespace orvandb::core::grpc
