#pragma once

// The argument records of every tool and prompt, how a call's arguments are read into them, and
// the argument schemas the prompt list publishes (a tool publishes its record's own).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/params/attach_records.hpp"
#include "server/params/batch_watch_records.hpp"
#include "server/params/catalog_records.hpp"
#include "server/params/load_records.hpp"
#include "server/params/merge_key.hpp"
#include "server/params/no_arguments.hpp"
#include "server/params/oneshot_output_records.hpp"
#include "server/params/prompt_records.hpp"
#include "server/params/query_records.hpp"
#include "server/params/value_types.hpp"

namespace rurezor::server::params {

/// The schema of a prompt's argument record, by prompt name; nullptr for an unknown prompt.
const nlohmann::ordered_json* prompt_schema(std::string_view prompt);

/// One declared argument of a prompt, taken from its record's schema.
struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

/// The declared arguments of a prompt in property order; nullptr for an unknown prompt.
const std::vector<PromptArgument>* prompt_arguments(std::string_view prompt);

/// The invalid-params (-32602) message for a reading failure: tools say "failed to deserialize
/// parameters: …"; prompts say "Missing required parameters: …" when the request carried no
/// arguments and "Failed to parse parameters: …" otherwise.
std::string extraction_message(ArgumentsOf source, bool arguments_absent,
                               std::string_view reading_error);

/// "invalid type: …, expected struct <record>": arguments that are neither an object nor absent.
std::string record_expected(const nlohmann::ordered_json& arguments, std::string_view record);

/// Reads a call's arguments (object or null/absent) into record R; failure = the exact -32602
/// message text. Absent arguments read as an empty object; arguments that are not an object are
/// refused as the record's invalid type, never read by position.
template <class R>
std::expected<R, std::string> read(const nlohmann::ordered_json& arguments) {
  const bool absent = arguments.is_null();
  std::expected<R, std::string> record = std::unexpected(std::string());
  if (absent) {
    record = R::deserialize(nlohmann::ordered_json::object());
  } else if (arguments.is_object()) {
    record = R::deserialize(arguments);
  } else {
    record = std::unexpected(record_expected(arguments, R::kName));
  }
  if (!record) {
    return std::unexpected(extraction_message(R::kArgumentsOf, absent, record.error()));
  }
  return record;
}

}  // namespace rurezor::server::params
