#pragma once
// A line of the input stream read as a JSON-RPC message: what kind it is,
// the id to answer it with, and the fault that makes it unanswerable.

#include <string>

#include "platform/mcp/json_rpc.hpp"

namespace platform::mcp {

struct Incoming {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  Json id;  // null when the message has none we can answer to
  // The id as written, when it is a number a double may not give back
  // exactly (1e23, 2^70): answers echo it as sent.
  std::string id_text;
  std::string method;
  Json params;
  ErrorObject error;
};

/// Whether `id` is one a request may carry: a string or a number.
bool valid_id(const Json& id);

/// The message one input line holds; an Invalid one carries the error to
/// answer it with.
Incoming classify(const std::string& line);

/// A message that could not be read for want of memory: answered, with no id
/// to answer to, as the internal error it met.
Incoming unreadable_message() noexcept;

}  // namespace platform::mcp
