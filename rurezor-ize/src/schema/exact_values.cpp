#include "schema/exact_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/text/utf8.hpp"
#include "schema/type_names.hpp"

namespace rurezor::schema {
namespace {

// A decimal number as its digits: value = ±digits × 10^(point − digits'
// length), with neither leading nor trailing zeros (none at all for zero).
struct Digits {
  bool negative = false;
  std::string digits;
  std::int64_t point = 0;  // digits before the decimal point

  [[nodiscard]] std::int64_t integer_digits() const noexcept {
    return std::max<std::int64_t>(0, point);
  }
  [[nodiscard]] std::int64_t fraction_digits() const noexcept {
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(digits.size()) - point);
  }
};

// An exponent past this makes any number with a digit too large, or too
// small, for every column judged here.
constexpr std::int64_t kExponentBound = 1'000'000;

// The digits of a JSON number's text, or of a text holding one (an optional
// sign, digits with an optional point, an optional exponent); none otherwise.
std::optional<Digits> digits_of(std::string_view text) {
  Digits out;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) out.negative = text[i++] == '-';
  std::size_t seen = 0;
  bool point_seen = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++seen;
      if (out.digits.empty() && c == '0') {
        if (point_seen) --out.point;  // a leading zero after the point
        continue;
      }
      out.digits.push_back(c);
      if (!point_seen) ++out.point;
    } else if (c == '.' && !point_seen) {
      point_seen = true;
    } else {
      break;
    }
  }
  if (seen == 0) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative_exponent = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t exponent = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      exponent = std::min(kExponentBound, exponent * 10 + (text[i] - '0'));
    }
    out.point += negative_exponent ? -exponent : exponent;
  }
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  if (out.digits.empty()) out = Digits{};
  return out;
}

// The digits of a value bound for a judged column; none for a value that
// is no number.
std::optional<Digits> value_digits(const Json& value) {
  if (value.is_number_integer() || value.is_number_float() || is_number_text(value))
    return digits_of(number_source_text(value));
  if (value.is_string())
    return digits_of(platform::utf8::trim_white_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

bool integer_fits(const Digits& d, const ExactTarget& target) {
  if (d.digits.empty()) return true;
  if (d.fraction_digits() > 0 || d.integer_digits() > 19) return false;
  unsigned __int128 magnitude = 0;
  for (char c : d.digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  for (auto k = static_cast<std::int64_t>(d.digits.size()); k < d.point; ++k) magnitude *= 10;
  if (d.negative)
    return magnitude <= static_cast<unsigned __int128>(-static_cast<__int128>(target.lowest));
  return magnitude <= static_cast<unsigned __int128>(target.highest);
}

bool numeric_fits(const Digits& d, const ExactTarget& target) {
  return d.fraction_digits() <= static_cast<std::int64_t>(target.scale) &&
         d.integer_digits() <= static_cast<std::int64_t>(target.precision - target.scale);
}

}  // namespace

std::optional<ExactTarget> exact_target(std::string_view type_name) {
  const auto type = parse_sql_type(type_name);
  if (!type) return std::nullopt;
  using Kind = SqlType::Kind;
  ExactTarget out;
  out.integer = true;
  switch (type->kind()) {
    case Kind::SmallInt:
      out.lowest = std::numeric_limits<std::int16_t>::min();
      out.highest = std::numeric_limits<std::int16_t>::max();
      return out;
    case Kind::Int:
      out.lowest = std::numeric_limits<std::int32_t>::min();
      out.highest = std::numeric_limits<std::int32_t>::max();
      return out;
    case Kind::BigInt:
      out.lowest = std::numeric_limits<std::int64_t>::min();
      out.highest = std::numeric_limits<std::int64_t>::max();
      return out;
    case Kind::Numeric:
      out.integer = false;
      out.precision = type->precision();
      out.scale = type->scale();
      return out;
    default:
      return std::nullopt;
  }
}

bool holds_exactly(const Json& value, const ExactTarget& target) {
  if (value.is_null()) return true;
  const auto d = value_digits(value);
  if (!d) return false;
  return target.integer ? integer_fits(*d, target) : numeric_fits(*d, target);
}

std::string exact_value_suggestion(const Json& value, const ExactTarget& target,
                                   std::string_view column) {
  const auto d = value_digits(value);
  if (!d) return fmt::format("Correct the value, or override '{}' as TEXT", column);
  constexpr auto kMax = static_cast<std::int64_t>(SqlType::kMaxNumericPrecision);
  const std::int64_t scale =
      std::max<std::int64_t>(d->fraction_digits(), target.integer ? 0 : target.scale);
  const std::int64_t needed = d->integer_digits();
  if (needed + scale > kMax)
    return fmt::format(
        "No NUMERIC holds more than 38 digits: override '{}' as TEXT, which keeps the digits as "
        "written, or as DOUBLE PRECISION, which keeps about 15 of them",
        column);
  // The whole digits the column held already stay, as far as 38 digits go:
  // the other values need them.
  const std::int64_t held = target.integer
                                ? static_cast<std::int64_t>(std::to_string(target.highest).size())
                                : static_cast<std::int64_t>(target.precision - target.scale);
  const std::int64_t integer = std::min(std::max(needed, held), kMax - scale);
  return fmt::format("Override '{}' as NUMERIC({}, {}), which holds every digit of it{}", column,
                     std::max<std::int64_t>(1, integer + scale), scale,
                     target.integer && scale > 0 ? ", or as DOUBLE PRECISION" : "");
}

}  // namespace rurezor::schema
