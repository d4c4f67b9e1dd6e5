#pragma once
// The first keywords of a statement, upper-cased, skipping white space and
// comments. Enough to recognise transaction control before any rewriting.

#include <string>
#include <string_view>
#include <vector>

namespace orvand::server {

std::vector<std::string> leading_words(std::string_view sql, std::size_t max_words);

enum class Control { None, Begin, Commit, Rollback };

/// BEGIN / START TRANSACTION, COMMIT / END, ROLLBACK / ABORT (not ROLLBACK
/// TO a savepoint).
Control transaction_control(std::string_view sql);

}  // namespace orvand::server
