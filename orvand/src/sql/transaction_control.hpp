#pragma once
// Whether a statement begins or ends a transaction block, read from its
// first keywords before any rewriting.

#include <string_view>

namespace orvand::sql {

enum class Control { None, Begin, Commit, Rollback };

/// BEGIN / START TRANSACTION, COMMIT / END, ROLLBACK / ABORT (not ROLLBACK
/// TO a savepoint).
Control transaction_control(std::string_view sql);

}  // namespace orvand::sql
