/*
 * Builds the texts that report arguments which could not be read, with a prefix picked by the
 * argument source and the value wording taken from failure_text.
 */
#include <fmt/format.h>

#include "server/params/failure_text.hpp"
#include "server/params/params.hpp"

namespace rurezor::server::params {

std::string extraction_message(ArgumentsOf source, bool arguments_absent,
                               std::string_view reading_error) {
  // Tested first, so a tool gets this one prefix whether or not its arguments were absent.
  if (source == ArgumentsOf::Tool) {
    return fmt::format("failed to deserialize parameters: {}", reading_error);
  }
  if (arguments_absent) return fmt::format("Missing required parameters: {}", reading_error);
  return fmt::format("Failed to parse parameters: {}", reading_error);
}

// An array given for SaveQueryParams yields "invalid type: sequence, expected struct
// SaveQueryParams".
std::string record_expected(const nlohmann::ordered_json& arguments, std::string_view record) {
  return invalid_type(arguments, fmt::format("struct {}", record));
}

}  // namespace rurezor::server::params
