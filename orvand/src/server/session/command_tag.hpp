#pragma once
// The CommandComplete tag of a statement the engine ran: its verb and, for
// the verbs that report one, the row count ("INSERT 0 3", "SELECT 10",
// "CREATE TABLE"). No engine, no sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/outcome.hpp"

namespace orvand::server {

/// Whole-word, case-insensitive search of an upper-case `word` in `sql`;
/// good enough to tell a RETURNING clause or a CREATE TABLE … AS.
bool has_word(std::string_view sql, std::string_view word);

/// `engine_count`: the count the engine answered in place of rows (DML,
/// CREATE TABLE … AS), nullopt when rows were sent; `rows_sent`: the rows
/// this Execute sent.
std::string command_tag(const engine::Run& run, std::optional<std::uint64_t> engine_count,
                        std::uint64_t rows_sent);

}  // namespace orvand::server
