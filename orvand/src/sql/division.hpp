#pragma once
// Division by zero is an error (22012), not an infinite or missing value:
// the right operand of every `/` is passed through a guard that raises
// "division by zero" for a zero divisor.

#include <string>
#include <string_view>
#include <vector>

#include "sql/token.hpp"

namespace orvand::sql {

/// The engine macro that guards a divisor.
inline constexpr std::string_view kDivisorGuard = "__orvan_sys.pg.divisor";

/// `text` with the right operand of each binary `/` wrapped in the guard;
/// `text` itself when it divides nothing.
std::string guard_divisions(std::string_view text, const std::vector<Token>& tokens);

}  // namespace orvand::sql
