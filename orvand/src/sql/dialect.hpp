#pragma once
// The forms of the taught dialect that DuckDB spells differently or lacks,
// rewritten on tokens before the name rewriting sees the statement, and the
// forms the dialect does not have, refused with advice an assistant can act on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

/// The statement in DuckDB's spelling, or nothing when `text` needs no change:
/// `SELECT TOP n`, `COUNT(DISTINCT *)`, `modified_rank()`, `nth_value(…)
/// FROM FIRST | FROM LAST`, IGNORE / RESPECT NULLS after the call,
/// `GROUP BY DISTINCT`. Refuses ON CONFLICT and the other upsert forms, and
/// IGNORE NULLS, ORDER BY or DISTINCT where window functions take none.
std::expected<std::optional<std::string>, SqlError> rewrite_dialect(
    std::string_view text, const std::vector<Token>& tokens);

}  // namespace orvand::sql
