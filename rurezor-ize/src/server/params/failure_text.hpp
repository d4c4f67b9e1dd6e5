#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The four shapes of a reading failure. The texts reach the assistant word for word, so it can
// correct its call; none of them carries a position.

namespace rurezor::server::params {

/// How an offending value is named in a failure: "null", "boolean `true`", "integer `-1`",
/// "floating point `5.0`", "string \"a\"", "sequence" or "map".
std::string describe_value(const nlohmann::ordered_json& value);

/// "invalid type: {value}, expected {expected}".
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

/// "invalid value: {value}, expected {expected}".
std::string invalid_value(const nlohmann::ordered_json& value, std::string_view expected);

/// "invalid length {count}, expected {expected}".
std::string invalid_length(std::size_t count, std::string_view expected);

/// "missing field `{name}`".
std::string missing_field(std::string_view name);

/// The shortest decimal text that reads back as the same double, never with an exponent, with
/// ".0" appended when it has no decimal point.
std::string plain_decimal(double value);

}  // namespace rurezor::server::params
