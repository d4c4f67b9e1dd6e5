#pragma once
// Division by zero is an error (22012), not an infinite or missing value:
// the right operand of every `/` is passed through a guard that raises
// "division by zero" for a zero divisor.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/edits.hpp"
#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

/// The engine macro that guards a divisor.
inline constexpr std::string_view kDivisorGuard = "__orvan_sys.pg.divisor";

/// Records the wrapping of the right operand of each binary `/` in the
/// guard (a dialect pass: it reads the statement as the client wrote it).
std::expected<void, SqlError> guard_divisions(std::string_view text,
                                              const std::vector<Token>& tokens, Edits& edits);

/// Whether the name parts `parts` name the guard.
bool is_divisor_guard(const std::vector<std::string>& parts);

}  // namespace orvand::sql
