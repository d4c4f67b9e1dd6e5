/*
 * Turns JSON values and counts into the sentences that explain why an argument was refused.
 * describe_value picks the wording from the stored JSON type, plain_decimal supplies the digits
 * for floating-point values, and invalid_type and invalid_value put the result in front of what
 * was expected. The functions keep no state, so calls need no order.
 */
#include "server/params/failure_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "platform/text/quoted_text.hpp"

namespace rurezor::server::params {

std::string plain_decimal(double value) {
  // Fixed notation without a precision gives the fewest digits that round-trip; the largest
  // double needs 309 digits before the point and the smallest subnormal ~770 after it.
  std::array<char, 1100> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string text(buf.data(), end);
  // 5.0 comes out of to_chars as "5" and becomes "5.0" here, which keeps it distinct from the
  // integer `5` in a message; 0.25 is left alone.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe_value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // nlohmann's parser stores a non-negative integer as unsigned, so 7 lands here and -1 in the
    // case above; reading through int64 would misstate values above 9223372036854775807.
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", plain_decimal(value.get<double>()));
    case Type::string:
      return "string " + platform::quoted_text(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    // Leaves the switch for the fallback after it; having no default label lets a compiler warn
    // about an enumerator without a case.
    case Type::discarded:
      break;
  }
  return "unit value";
}

std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

}  // namespace rurezor::server::params
