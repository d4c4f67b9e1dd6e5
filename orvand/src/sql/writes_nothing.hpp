#pragma once
// Statements that cannot change any database whatever the catalog holds:
// a SELECT or VALUES that names no table and calls no function. Anything
// that reaches the catalog (a table or view, a table function, a macro, a
// sequence function) is left to the engine's own checks.

#include <string_view>

namespace orvand::sql {

/// True for `SELECT 1`, `SELECT 'a' AS x, 2 * 3`, `VALUES (1, NULL)`; false
/// for any text with FROM or INTO, a name followed by `(`, more than one
/// statement, a lexical error, or another first word. Texts longer than a
/// few kilobytes answer false unread.
bool writes_nothing(std::string_view sql);

}  // namespace orvand::sql
