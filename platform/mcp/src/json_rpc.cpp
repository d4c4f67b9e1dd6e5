/*
 * Builds the JSON-RPC error values and turns them, and JSON in general, into output. Both dump
 * functions replace invalid UTF-8 instead of throwing, so a stray byte cannot cost a reply.
 */
#include "platform/mcp/json_rpc.hpp"

namespace platform::mcp {

ErrorObject ErrorObject::parse_error() {
  return {error_code::kParseError, "Parse error", {}};
}

ErrorObject ErrorObject::invalid_request(std::string message) {
  return {error_code::kInvalidRequest, std::move(message), {}};
}

ErrorObject ErrorObject::method_not_found(std::string method) {
  return {error_code::kMethodNotFound, std::move(method), {}};
}

ErrorObject ErrorObject::invalid_params(std::string message, std::optional<Json> data) {
  return {error_code::kInvalidParams, std::move(message), std::move(data)};
}

ErrorObject ErrorObject::internal_error(std::string message) {
  return {error_code::kInternalError, std::move(message), {}};
}

Json to_json(const ErrorObject& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  // Left out when unset, not written as null.
  if (error.data) out["data"] = *error.data;
  return out;
}

std::string dump_compact(const Json& value) {
  // An indent of -1 keeps everything on one line; line breaks inside strings come out escaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::mcp
