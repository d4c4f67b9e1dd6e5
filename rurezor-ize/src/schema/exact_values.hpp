// Whether a column of an integer or NUMERIC type holds a loaded value as it
// was written, judged on the value's decimal digits: the engine would round
// a fraction (or the digits past a NUMERIC's scale) without a word, and a
// load must never change the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schema/json_text.hpp"

namespace rurezor::schema {

/// A column type whose values are judged: SMALLINT, INTEGER, BIGINT or
/// NUMERIC(p, s).
struct ExactTarget {
  bool integer = false;
  // An integer type's range.
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  // A NUMERIC's precision and scale.
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
};

/// The target of a column type text; none for a type that is not judged.
[[nodiscard]] std::optional<ExactTarget> exact_target(std::string_view type_name);

/// Whether `value` lands in `target` unchanged: null, a JSON number (one
/// kept as its text included) or a text of a number whose digits fit,
/// never a fraction in an integer, a truth value or a nested value.
[[nodiscard]] bool holds_exactly(const Json& value, const ExactTarget& target);

/// The advice for a value that `holds_exactly` refused in column `column`:
/// the NUMERIC(p, s) that holds both its digits and the target's, or TEXT
/// and DOUBLE PRECISION when no NUMERIC can.
[[nodiscard]] std::string exact_value_suggestion(const Json& value, const ExactTarget& target,
                                                 std::string_view column);

}  // namespace rurezor::schema
