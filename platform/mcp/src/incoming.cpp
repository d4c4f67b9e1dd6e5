/*
 * Sorts one input line into a request, notification, response or invalid message. classify checks
 * from the outside in, and the first fault ends it with the error set. Kind starts as Invalid and
 * changes just before a successful return, so an early return needs no kind of its own.
 */
#include "incoming.hpp"

#include "platform/mcp/json_builder.hpp"

namespace platform::mcp {

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned() ||
         id.is_number_float();
}

Incoming classify(const std::string& line) {
  Incoming in;
  std::string id_text;
  Json message = parse_ordered_or_discarded(line, id_text);
  if (message.is_discarded()) {
    in.error = ErrorObject::parse_error();
    return in;
  }
  if (!message.is_object()) {
    in.error = ErrorObject::invalid_request(message.is_array()
                                                ? "Invalid Request: batches are not supported"
                                                : "Invalid Request: expected an object");
    return in;
  }
  auto id = message.find("id");
  const bool has_id = id != message.end();
  // Taken before the other checks so that their errors can be answered to it:
  // {"jsonrpc":"2.0","id":7,"method":5} is Invalid but keeps id 7.
  if (has_id && valid_id(*id)) {
    in.id = *id;
    if (id->is_number_float()) in.id_text = std::move(id_text);
  }
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    in.error = ErrorObject::invalid_request("Invalid Request: \"jsonrpc\" must be \"2.0\"");
    return in;
  }
  auto method = message.find("method");
  if (method == message.end()) {
    // Tested before the id's type, so an error response with a null id still counts as a response.
    if (has_id && (message.contains("result") || message.contains("error"))) {
      in.kind = Incoming::Kind::Response;
      return in;
    }
    in.error = ErrorObject::invalid_request("Invalid Request: missing \"method\"");
    return in;
  }
  if (!method->is_string()) {
    in.error = ErrorObject::invalid_request("Invalid Request: \"method\" must be a string");
    return in;
  }
  // A null id beside a method is a fault, not a notification; that needs the member to be absent.
  if (has_id && !valid_id(*id)) {
    in.error = ErrorObject::invalid_request("Invalid Request: \"id\" must be a string or a number");
    return in;
  }
  in.method = method->get<std::string>();
  auto params = message.find("params");
  if (params != message.end()) in.params = std::move(*params);
  in.kind = has_id ? Incoming::Kind::Request : Incoming::Kind::Notification;
  return in;
}

Incoming unreadable_message() noexcept {
  Incoming in;
  // If even this text does not fit, the message stays Invalid with its default error.
  try {
    in.error = ErrorObject::internal_error(
        "Out of memory: the message needed more memory than the server could get");
  } catch (...) {
  }
  return in;
}

}  // namespace platform::mcp
